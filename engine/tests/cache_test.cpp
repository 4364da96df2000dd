// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <variant>
#include <vector>

namespace {

using dwelmor_engine::cache::Entry;
using dwelmor_engine::cache::FrameCache;
using dwelmor_engine::cache::Key;
using dwelmor_engine::cache::KeySet;
using dwelmor_engine::media::DecodedFrame;
using dwelmor_engine::media::OwnedTexture;
using dwelmor_engine::media::PixelBytes;

// Builds a 1×1 CPU frame whose pixel buffer is `bytes` long, so the cache charges exactly `bytes`
// for it. Every byte figure in these tests is that argument.
DecodedFrame cpu_frame(std::uint64_t frame, std::size_t bytes) {
  return DecodedFrame{.pixels = PixelBytes(bytes), .frame = frame, .width = 1, .height = 1};
}

// The cache operations are kept as plain values so that a table row can hold a whole sequence of
// them.
struct Insert {
  Key key;
  std::size_t bytes;
};
struct Get {
  Key key;
};
struct Pin {
  std::vector<Key> keys;
};
using Op = std::variant<Insert, Get, Pin>;

// Dispatches one operation. Pin hands set_pinned the complete key set, so each Pin replaces the
// previous pins instead of adding to them, just as ReferenceCache::pin does.
void apply(FrameCache& cache, const Op& op) {
  if (const auto* i = std::get_if<Insert>(&op)) {
    cache.insert(i->key.source, cpu_frame(i->key.frame, i->bytes));
  } else if (const auto* g = std::get_if<Get>(&op)) {
    cache.get(g->key.source, g->key.frame);
  } else {
    const auto& keys = std::get<Pin>(op).keys;
    cache.set_pinned(KeySet(keys.begin(), keys.end()));
  }
}

// Keys are {source, frame}: A and B share source 1, C and D share source 2.
constexpr Key A{1, 0}, B{1, 1}, C{2, 0}, D{2, 1};

// Every case starts from an empty cache with a 100-byte budget. Worked row: "one byte over" holds
// 50 + 50 + 1 = 101 > 100, so the oldest entry A goes: 51 bytes remain and one eviction is
// counted. dropped counts refused inserts, and evicted counts entries removed to make room.
TEST(FrameCache, EvictionTable) {
  const struct {
    const char* name;
    std::vector<Op> ops;
    std::vector<Key> want_lru_first;
    std::uint64_t want_bytes, want_dropped, want_evicted;
  } cases[] = {
      {"filling the budget exactly evicts nothing",
       {Insert{A, 50}, Insert{B, 50}},
       {A, B},
       100,
       0,
       0},
      {"one byte over the budget evicts the oldest",
       {Insert{A, 50}, Insert{B, 50}, Insert{C, 1}},
       {B, C},
       51,
       0,
       1},
      {"a hit changes which entry goes next",
       {Insert{A, 40}, Insert{B, 40}, Get{A}, Insert{C, 40}},
       {A, C},
       80,
       0,
       1},
      {"eviction walks past pinned entries",
       {Pin{{A}}, Insert{A, 40}, Insert{B, 40}, Insert{C, 40}},
       {A, C},
       80,
       0,
       1},
      {"all pinned refuses an unpinned newcomer",
       {Pin{{A, B}}, Insert{A, 50}, Insert{B, 50}, Insert{C, 10}},
       {A, B},
       100,
       1,
       0},
      {"all pinned lets a pinned newcomer evict the oldest pinned",
       {Pin{{A, B, C}}, Insert{A, 50}, Insert{B, 50}, Insert{C, 10}},
       {B, C},
       60,
       0,
       1},
      {"an oversize frame evicts everything and is stored",
       {Insert{A, 40}, Insert{B, 40}, Insert{C, 500}},
       {C},
       500,
       0,
       2},
      {"an oversize frame is refused while pinned entries remain",
       {Pin{{A}}, Insert{A, 40}, Insert{B, 40}, Insert{C, 500}},
       {A},
       40,
       1,
       1},
      {"re-insertion replaces without counting an eviction",
       {Insert{A, 40}, Insert{B, 40}, Insert{A, 60}},
       {B, A},
       100,
       0,
       0},
      {"re-insertion removes the old frame even when the new one is refused",
       {Pin{{B, C}}, Insert{A, 40}, Insert{B, 30}, Insert{C, 30}, Insert{A, 60}},
       {B, C},
       60,
       1,
       0},
      {"pins do not touch entries", {Insert{A, 40}, Pin{{D}}, Insert{B, 70}}, {B}, 70, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCache cache(100);
    for (const auto& op : c.ops) apply(cache, op);
    EXPECT_EQ(cache.recency_order(), c.want_lru_first);
    EXPECT_EQ(cache.bytes(), c.want_bytes);
    EXPECT_EQ(cache.dropped(), c.want_dropped);
    EXPECT_EQ(cache.evicted(), c.want_evicted);
    // The entry count must equal the length of the recency list, so every stored entry appears in
    // that list exactly once.
    EXPECT_EQ(cache.size(), c.want_lru_first.size());
  }
}

// Five 10-byte frames make 50 bytes. Frame 0 is pinned and frame 1 is touched last, so trim_to(25)
// removes the unpinned least recent frames 2, 3 and 4 (three evictions, 20 bytes left). trim_to(0)
// then removes frame 1 but must still keep the pinned frame.
TEST(FrameCache, TrimmingDropsTheLeastRecentlyUsedUnpinnedEntries) {
  FrameCache cache(1000);
  for (std::uint64_t f = 0; f < 5; ++f) cache.insert(1, cpu_frame(f, 10));
  cache.set_pinned({{1, 0}});
  ASSERT_NE(cache.get(1, 1), nullptr);  // now the most recently used
  cache.trim_to(25);
  EXPECT_EQ(cache.bytes(), 20u);
  EXPECT_EQ(cache.evicted(), 3u);
  EXPECT_NE(cache.find({1, 0}), nullptr) << "pinned";
  EXPECT_NE(cache.find({1, 1}), nullptr) << "used last";
  cache.trim_to(0);
  EXPECT_EQ(cache.bytes(), 10u) << "the pinned entry stays";
  EXPECT_EQ(cache.recency_order(), (std::vector<Key>{{1, 0}}));
}

// Frame 30 is inserted before frame 12, yet lowest_of must still answer 12. get matches frames
// exactly, so frame 13 misses even though 12 is cached. Sources 6 and 9 lie just below and just
// above the cached ones and have no frames.
TEST(FrameCache, GetMissesAndLowestFrameOfASource) {
  FrameCache cache(1000);
  cache.insert(7, cpu_frame(30, 4));
  cache.insert(7, cpu_frame(12, 4));
  cache.insert(8, cpu_frame(1, 4));
  EXPECT_EQ(cache.get(7, 13), nullptr);
  ASSERT_NE(cache.get(7, 30), nullptr);
  EXPECT_EQ(cache.get(7, 30)->frame, 30u);
  ASSERT_NE(cache.lowest_of(7), nullptr);
  EXPECT_EQ(cache.lowest_of(7)->frame.frame, 12u);
  EXPECT_EQ(cache.lowest_of(6), nullptr);
  EXPECT_EQ(cache.lowest_of(9), nullptr);
}

TEST(FrameCache, GpuFramesCountTheirPicturesAndAreFreedAtOnce) {
  // The test keeps only a weak reference, so `watch` expires only once the cache drops the last
  // strong reference to the texture.
  auto tex = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 4, 2});
  std::weak_ptr<const OwnedTexture> watch = tex;
  FrameCache cache(100);
  cache.insert(1, DecodedFrame::gpu(4, 2, 0, std::move(tex)));
  // A 4×2 GPU frame is charged 32 bytes, which is 4 bytes per pixel, even though it holds no CPU
  // pixels.
  EXPECT_EQ(cache.bytes(), 32u);
  cache.retire_all();
  // GPU frames must be released on retire rather than parked in the graveyard, which stays empty.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(cache.graveyard().empty());
  EXPECT_EQ(cache.bytes(), 0u);

  // Evicted and replaced GPU frames go at once too.
  auto t1 = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 4, 2});
  auto t2 = std::make_shared<const OwnedTexture>(OwnedTexture{nullptr, 4, 2});
  std::weak_ptr<const OwnedTexture> w1 = t1, w2 = t2;
  cache.insert(1, DecodedFrame::gpu(4, 2, 0, std::move(t1)));
  // Inserting at the same key replaces the first GPU frame, which must free t1 at once.
  cache.insert(1, DecodedFrame::gpu(4, 2, 0, std::move(t2)));
  EXPECT_TRUE(w1.expired());
  // 32 + 90 = 122 exceeds the 100-byte budget, so the GPU frame is evicted and t2 must be freed
  // immediately.
  cache.insert(2, cpu_frame(0, 90));
  EXPECT_TRUE(w2.expired());
}

// 300 four-byte frames are all retired. The graveyard is capped at 256, so 300 - 256 = 44 frames
// are discarded outright. Each step frees 8 from the back, which takes 256 to 248, and 31 steps
// empty it; 40 steps leave margin.
TEST(FrameCache, GraveyardCapAndStepsFreeFromTheRightEnd) {
  FrameCache cache(1'000'000);
  for (std::uint64_t f = 0; f < 300; ++f) cache.insert(1, cpu_frame(f, 4));
  cache.retire_all();
  ASSERT_EQ(cache.graveyard().size(), 256u);
  EXPECT_EQ(cache.size(), 0u);
  // Entries leave in key order, so the newest retired is frame 299 and the oldest kept is 44.
  EXPECT_EQ(cache.graveyard().front().frame.frame, 44u);
  EXPECT_EQ(cache.graveyard().back().frame.frame, 299u);
  cache.step_graveyard();
  ASSERT_EQ(cache.graveyard().size(), 248u);
  EXPECT_EQ(cache.graveyard().back().frame.frame, 291u);
  for (int i = 0; i < 40; ++i) cache.step_graveyard();
  EXPECT_TRUE(cache.graveyard().empty());
}

// Before renumbering, the recency order is source 2, then 0, because get(0, 5) refreshed source 0.
// Dropping source 1 leaves that order under the new numbers. Bytes are 10 + 30 = 40. The pin set
// is cleared because its keys no longer name the same frames.
TEST(FrameCache, RenumberKeepsStampsAndRetiresTheRest) {
  FrameCache cache(1000);
  cache.insert(0, cpu_frame(5, 10));
  cache.insert(1, cpu_frame(5, 20));
  cache.insert(2, cpu_frame(5, 30));
  cache.get(0, 5);
  cache.set_pinned({{1, 5}});
  // 0 -> 1, 1 retired, 2 -> 3.
  cache.renumber([](std::uint64_t s) -> std::optional<std::uint64_t> {
    if (s == 1) return std::nullopt;
    return s + 1;
  });
  EXPECT_EQ(cache.recency_order(), (std::vector<Key>{{3, 5}, {1, 5}}));
  EXPECT_EQ(cache.bytes(), 40u);
  EXPECT_TRUE(cache.pinned().empty());
  ASSERT_EQ(cache.graveyard().size(), 1u);
  EXPECT_EQ(cache.graveyard()[0].frame.byte_size(), 20u);
}

// Both sources map to key {9, 5}. The entry from source 0 (10 bytes) stays, and the colliding
// 20-byte frame is moved to the graveyard rather than counted twice.
TEST(FrameCache, RenumberOntoOneSourceKeepsTheFirst) {
  FrameCache cache(1000);
  cache.insert(0, cpu_frame(5, 10));
  cache.insert(1, cpu_frame(5, 20));
  cache.renumber([](std::uint64_t) -> std::optional<std::uint64_t> { return 9; });
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find({9, 5})->frame.byte_size(), 10u);
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ(cache.recency_order().size(), 1u);
  EXPECT_EQ(cache.graveyard().size(), 1u);
}

// A deliberately plain model of the cache: one list, linear scans.
class ReferenceCache {
 public:
  // The budget caps the sum of item sizes, except that a lone oversize item may remain.
  explicit ReferenceCache(std::uint64_t budget) : budget_(budget) {}
  // stamp is taken from a counter that rises on every insert and hit, so a smaller stamp means
  // less recently used.
  struct Item {
    Key key;
    std::uint64_t size, stamp;
  };
  // An existing item with the same key is removed first and is not counted as an eviction. Then
  // the oldest unpinned item is removed until the newcomer fits. If only pinned items remain, an
  // unpinned newcomer is refused and counted as dropped, while a pinned newcomer evicts the oldest
  // pinned item. The loop stops on an empty list, so an oversize newcomer is stored alone.
  void insert(Key key, std::uint64_t size) {
    std::erase_if(items_, [&](const Item& i) { return i.key == key; });
    while (total() + size > budget_ && !items_.empty()) {
      auto oldest = [&](bool skip_pinned) {
        const Item* best = nullptr;
        for (const auto& i : items_) {
          if (skip_pinned && pinned_.contains(i.key)) continue;
          if (!best || i.stamp < best->stamp) best = &i;
        }
        return best;
      };
      const Item* v = oldest(true);
      if (!v) {
        if (!pinned_.contains(key)) {
          ++dropped;
          return;
        }
        v = oldest(false);
      }
      Key gone = v->key;
      std::erase_if(items_, [&](const Item& i) { return i.key == gone; });
      ++evicted;
    }
    items_.push_back({key, size, stamp_++});
  }
  // A miss changes nothing; a hit gives the item a fresh stamp, making it the most recent.
  void get(Key key) {
    for (auto& i : items_) {
      if (i.key == key) i.stamp = stamp_++;
    }
  }
  void pin(KeySet keys) { pinned_ = std::move(keys); }
  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (const auto& i : items_) t += i.size;
    return t;
  }
  // Sorting a copy by stamp, ascending, gives the least recently used key first, matching
  // recency_order.
  std::vector<Key> lru_first() const {
    auto sorted = items_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Item& a, const Item& b) { return a.stamp < b.stamp; });
    std::vector<Key> out;
    for (const auto& i : sorted) out.push_back(i.key);
    return out;
  }
  std::uint64_t dropped = 0, evicted = 0;

 private:
  std::uint64_t budget_;
  std::uint64_t stamp_ = 0;
  std::vector<Item> items_;
  KeySet pinned_;
};

// With 4 sources × 12 frames there are only 48 keys, so re-inserts, hits and pins on stored keys
// are frequent. pick(10) chooses an action: 0 repins (10%), 1 to 3 do a get (30%), and the rest
// insert (60%). A pin set has 0 to 7 draws; duplicates collapse and an empty set clears all pins.
TEST(FrameCache, MatchesTheReferenceModelOnSeededRandomWork) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    FrameCache cache(1000);
    ReferenceCache ref(1000);
    for (int step = 0; step < 3000; ++step) {
      Key key{pick(4), pick(12)};
      switch (pick(10)) {
        case 0: {
          KeySet pins;
          for (std::uint32_t i = pick(8); i > 0; --i) pins.insert(Key{pick(4), pick(12)});
          cache.set_pinned(pins);
          ref.pin(pins);
          break;
        }
        case 1:
        case 2:
        case 3:
          cache.get(key.source, key.frame);
          ref.get(key);
          break;
        default: {
          // Mostly small frames, now and then one larger than the budget.
          std::uint64_t size = pick(20) == 0 ? 1200 : 4 * (1 + pick(60));
          cache.insert(key.source, cpu_frame(key.frame, size));
          ref.insert(key, size);
        }
      }
      // ASSERT stops the seed at its first divergence, and the message names that step.
      ASSERT_EQ(cache.recency_order(), ref.lru_first()) << "step " << step;
      ASSERT_EQ(cache.bytes(), ref.total()) << "step " << step;
      ASSERT_EQ(cache.dropped(), ref.dropped) << "step " << step;
      ASSERT_EQ(cache.evicted(), ref.evicted) << "step " << step;
    }
  }
}

}  // namespace
