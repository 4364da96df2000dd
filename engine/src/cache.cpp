// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/cache.hpp"

#include <algorithm>
#include <utility>

#include "saturating.hpp"

namespace dwelmor_engine::cache {
using detail::sat_add;

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  // Sources are small and frames dense: mix them so neighbouring keys spread over buckets.
  std::uint64_t h = k.source * 0x9E3779B97F4A7C15ull ^ (k.frame + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

// On a hit the entry gets a fresh stamp, so it becomes the newest in recency_. A miss changes
// nothing. The pointer aims into entries_ and stays valid until the entry is taken.
const media::DecodedFrame* FrameCache::get(std::uint64_t source, std::uint64_t frame) {
  auto it = entries_.find(Key{source, frame});
  if (it == entries_.end()) return nullptr;
  recency_.erase(it->second.stamp);
  it->second.stamp = next_stamp_++;
  recency_.emplace(it->second.stamp, it->first);
  return &it->second.frame;
}

const Entry* FrameCache::find(Key key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Returns the entry at or after {source, 0}, but only when it belongs to the same source.
const Entry* FrameCache::lowest_of(std::uint64_t source) const {
  auto it = entries_.lower_bound(Key{source, 0});
  return it != entries_.end() && it->first.source == source ? &it->second : nullptr;
}

// Callers pass a stamp not yet present in recency_, so each resident entry has exactly one recency
// record. The byte count saturates rather than wrapping.
void FrameCache::place(Key key, Entry entry) {
  bytes_ = sat_add(bytes_, entry.frame.byte_size());
  recency_.emplace(entry.stamp, key);
  entries_.emplace(key, std::move(entry));
}

// Undoes place(): the entry leaves entries_, its recency record and its share of bytes_. The entry
// is returned to the caller.
Entry FrameCache::take(std::map<Key, Entry>::iterator it) {
  Entry entry = std::move(it->second);
  recency_.erase(entry.stamp);
  bytes_ -= entry.frame.byte_size();
  entries_.erase(it);
  return entry;
}

// Prefers the oldest unpinned entry. When every entry is pinned, an unpinned incoming frame gets
// no victim, and insert() drops it. A pinned incoming frame evicts the oldest entry even though
// that entry is pinned. Callers keep recency_ non-empty.
std::optional<Key> FrameCache::victim(Key incoming) const {
  for (const auto& [stamp, key] : recency_) {
    if (!pinned_.contains(key)) return key;
  }
  if (!pinned_.contains(incoming)) return std::nullopt;
  return recency_.begin()->second;
}

void FrameCache::insert(std::uint64_t source, media::DecodedFrame frame) {
  const std::uint64_t size = frame.byte_size();
  const Key key{source, frame.frame};
  // A frame already cached under this key is removed first, so its bytes are not counted twice
  // while making room.
  if (auto it = entries_.find(key); it != entries_.end()) take(it);
  // Evicts until the new frame fits or the cache is empty. A frame larger than the whole budget is
  // still placed once the cache is empty. Example: budget 100, 90 bytes held and a 30-byte frame
  // means evicting until at most 70 remain.
  while (sat_add(bytes_, size) > budget_ && !entries_.empty()) {
    auto chosen = victim(key);
    if (!chosen) {
      ++dropped_;
      return;
    }
    take(entries_.find(*chosen));
    ++evicted_;
  }
  place(key, Entry{std::move(frame), next_stamp_++});
}

void FrameCache::trim_to(std::uint64_t bytes) {
  // Walks oldest first and skips pinned entries, so it can stop above the target when only pinned
  // entries remain.
  for (auto it = recency_.begin(); bytes_ > bytes && it != recency_.end();) {
    const Key key = it->second;
    ++it;  // take() drops this record
    if (pinned_.contains(key)) continue;
    take(entries_.find(key));
    ++evicted_;
  }
}

void FrameCache::retire(Entry entry) {
  if (entry.frame.on_gpu()) return;  // the texture reference goes now
  graveyard_.push_back(std::move(entry));
}

// Drops the oldest retired entries from the front, keeping the newest kGraveyardCap.
void FrameCache::cap_graveyard() {
  if (graveyard_.size() <= kGraveyardCap) return;
  const auto excess = static_cast<std::ptrdiff_t>(graveyard_.size() - kGraveyardCap);
  graveyard_.erase(graveyard_.begin(), graveyard_.begin() + excess);
}

// Releases up to kGraveyardStep entries from the back, the most recently retired ones.
void FrameCache::step_graveyard() {
  const std::size_t n = std::min(graveyard_.size(), kGraveyardStep);
  graveyard_.resize(graveyard_.size() - n);
}

void FrameCache::renumber(
    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& new_source) {
  // Entries keep their stamps, so recency order survives the rebuild. Pins do not survive, and old
  // entries are visited in key order.
  auto old = std::exchange(entries_, {});
  recency_.clear();
  pinned_.clear();
  bytes_ = 0;
  for (auto& [key, entry] : old) {
    auto source = new_source(key.source);
    // Two old sources may map to one new source; the first keeps the key, so every resident
    // entry keeps exactly one recency record.
    if (source && !entries_.contains(Key{*source, key.frame})) {
      place(Key{*source, key.frame}, std::move(entry));
    } else {
      retire(std::move(entry));
    }
  }
  cap_graveyard();
}

void FrameCache::retire_all() {
  // Every source maps to nothing, so each entry is retired and the graveyard is then capped.
  renumber([](std::uint64_t) { return std::nullopt; });
}

// Keys come oldest first, following the stamp order.
std::vector<Key> FrameCache::recency_order() const {
  std::vector<Key> out;
  out.reserve(recency_.size());
  for (const auto& [stamp, key] : recency_) out.push_back(key);
  return out;
}

}  // namespace dwelmor_engine::cache
