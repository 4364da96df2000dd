// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The byte-budgeted cache of decoded frames, keyed by (source key, frame number), with a recency
// order for least-recently-used eviction, a pinned set that eviction avoids while it can, and a
// graveyard that spreads the release of frames retired in bulk over several rendered frames.
//
//   cache::FrameCache cache(cache::kEngineBudget);
//   cache.set_pinned({{3, 10}, {3, 11}});
//   cache.insert(3, std::move(frame));          // may evict, or drop an unpinned frame
//   if (const auto* f = cache.get(3, 10)) ...   // a hit refreshes recency
//
// Used by one thread at a time; no locks.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "dwelmor_engine/media.hpp"

namespace dwelmor_engine::cache {

inline constexpr std::uint64_t kEngineBudget = 805'306'368;  // 768 MiB
inline constexpr std::size_t kGraveyardCap = 256;
inline constexpr std::size_t kGraveyardStep = 8;

struct Key {
  std::uint64_t source = 0;
  std::uint64_t frame = 0;
  auto operator<=>(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept;
};

using KeySet = std::unordered_set<Key, KeyHash>;

struct Entry {
  media::DecodedFrame frame;
  std::uint64_t stamp = 0;
};

class FrameCache {
 public:
  explicit FrameCache(std::uint64_t budget) : budget_(budget) {}

  // The resident frame under (source, frame), or null. A hit becomes the most recently used.
  const media::DecodedFrame* get(std::uint64_t source, std::uint64_t frame);
  // The resident entry under the key without touching recency.
  const Entry* find(Key key) const;
  // The resident entry of `source` with the lowest frame number, or null.
  const Entry* lowest_of(std::uint64_t source) const;

  // Stores `frame` under (source, frame.frame), replacing what was there. While the new size
  // would exceed the budget, evicts the least recently used unpinned entry; when only pinned
  // entries remain, an unpinned newcomer is dropped and a pinned one evicts the oldest entry.
  // A frame larger than the whole budget is stored anyway once nothing else may go.
  void insert(std::uint64_t source, media::DecodedFrame frame);

  // Evicts least recently used unpinned entries until at most `bytes` are held, or only pinned
  // entries are left. Each eviction is counted.
  void trim_to(std::uint64_t bytes);

  // Empties the pinned set and pins exactly `keys`; entries are not touched.
  void set_pinned(KeySet keys) { pinned_ = std::move(keys); }
  bool is_pinned(Key key) const { return pinned_.contains(key); }

  // A GPU frame is dropped at once; a frame in memory waits in the graveyard.
  void retire(Entry entry);
  // Keeps the newest kGraveyardCap graveyard entries, freeing the older ones.
  void cap_graveyard();
  // Frees the newest kGraveyardStep graveyard entries (all when fewer): run once per render.
  void step_graveyard();

  // Takes every entry out. An entry whose source maps to a new source goes back in under that
  // source with its frame number, frame and recency stamp; every other entry is retired. The
  // pinned set is emptied and the graveyard capped. Used when a timeline is reloaded.
  void renumber(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& new_source);
  // Retires every entry, empties the pinned set and caps the graveyard.
  void retire_all();

  std::uint64_t budget() const { return budget_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }
  // Ordered by source, then frame: walk one source's frames in a range with lower_bound.
  const std::map<Key, Entry>& entries() const { return entries_; }
  const KeySet& pinned() const { return pinned_; }
  // Oldest first.
  const std::vector<Entry>& graveyard() const { return graveyard_; }
  // Frames refused because only pinned entries were left to evict.
  std::uint64_t dropped() const { return dropped_; }
  // Entries removed to make room (replacements by the same key do not count).
  std::uint64_t evicted() const { return evicted_; }
  // Least recently used first.
  std::vector<Key> recency_order() const;

 private:
  // Stores an entry under `key` that is known to be absent; keeps its stamp.
  void place(Key key, Entry entry);
  // Removes a resident entry and its recency record; returns it.
  Entry take(std::map<Key, Entry>::iterator it);
  // The key eviction would choose for a newcomer under `incoming`, or none when it is refused.
  std::optional<Key> victim(Key incoming) const;

  std::vector<Entry> graveyard_;
  KeySet pinned_;
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, Key> recency_;
  std::uint64_t next_stamp_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace dwelmor_engine::cache
