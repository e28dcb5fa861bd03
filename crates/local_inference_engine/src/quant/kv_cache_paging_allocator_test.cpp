#include "quant/kv_cache_paging_allocator.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// The pool that the execution context builds: 64 blocks of 16 tokens, 32 floats per vector.
KvCachePagingAllocator context_pool() { return KvCachePagingAllocator(64, 16, 32); }

std::vector<std::uint64_t> ids(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::string message_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }
std::string message_of(const Result<float>& r) { return r.ok() ? "ok" : r.error().message(); }

// Everything the allocator holds, compared whole to show that a failed call changed nothing.
struct Snapshot {
  std::vector<PhysicalBlock> blocks;
  std::unordered_map<std::uint64_t, SequenceBlockTable> sequences;
  std::unordered_map<BlockKey, std::vector<float>, BlockKeyHash> storage;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const KvCachePagingAllocator& a) {
  return {a.blocks(), a.sequences(), a.kv_storage()};
}

TEST(KvCachePagingAllocator, FreshPoolHoldsOnlyFreeBlockRecords) {
  const KvCachePagingAllocator a = context_pool();
  ASSERT_EQ(a.blocks().size(), 64u);
  for (std::uint64_t i = 0; i < 64; ++i) {
    EXPECT_EQ(a.blocks()[i], (PhysicalBlock{i, 16, 0, true}));
  }
  EXPECT_TRUE(a.sequences().empty());
  EXPECT_TRUE(a.kv_storage().empty());
  EXPECT_EQ(a.free_block_count(), 64u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.fragmentation_ratio()), 0u);  // +0.0
  EXPECT_EQ(a.block_size(), 16u);
  EXPECT_EQ(a.num_blocks(), 64u);
  EXPECT_EQ(a.kv_dim(), 32u);
}

TEST(KvCachePagingAllocator, SimulatedSequencesTakeTheLowestBlocksInOrder) {
  struct Case {
    std::uint64_t tokens;
    std::uint64_t blocks;  // ceil(tokens / 16)
  };
  const Case cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {64, 4}, {100, 7}, {1024, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    KvCachePagingAllocator a = context_pool();
    const Result<float> ratio = a.simulate_sequence(2026, c.tokens);
    ASSERT_TRUE(ratio.ok()) << message_of(ratio);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ratio.value()), 0u);
    EXPECT_EQ(a.sequences().at(2026), (SequenceBlockTable{ids(0, c.blocks), 2026, c.tokens}));
    EXPECT_EQ(a.free_block_count(), 64 - c.blocks);
    for (std::uint64_t i = 0; i < 64; ++i) {
      const bool held = i < c.blocks;
      EXPECT_EQ(a.blocks()[i], (PhysicalBlock{i, 16, held ? 1u : 0u, !held}));
    }
    // One storage array per written block, each holding 64 floats of 0.1 per token, with its
    // full room of 1024 floats reserved; a half-filled last block does not change the ratio.
    ASSERT_EQ(a.kv_storage().size(), c.blocks);
    for (std::uint64_t b = 0; b < c.blocks; ++b) {
      const std::vector<float>& s = a.kv_storage().at({0, b});
      const std::uint64_t tokens_in_block = std::min<std::uint64_t>(16, c.tokens - b * 16);
      EXPECT_EQ(s.size(), tokens_in_block * 64);
      EXPECT_EQ(s.capacity(), 1024u);
      for (float f : s)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(0.1f));
    }
    EXPECT_EQ(a.fragmentation_ratio(), 0.0f);
  }
}

TEST(KvCachePagingAllocator, ExhaustedPoolFailsAfterStoringWhatFits) {
  // The largest count fails as soon as the pool is full, after 1025 appends.
  for (std::uint64_t tokens :
       {std::uint64_t{1025}, std::uint64_t{2000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(tokens);
    KvCachePagingAllocator a = context_pool();
    const Result<float> r = a.simulate_sequence(2026, tokens);
    EXPECT_EQ(message_of(r), "KV-Cache Out of Memory: All 64 blocks allocated");
    // No rollback: the sequence keeps the 1024 tokens it stored in all 64 blocks.
    EXPECT_EQ(a.sequences().at(2026), (SequenceBlockTable{ids(0, 64), 2026, 1024}));
    EXPECT_EQ(a.free_block_count(), 0u);
    for (const auto& [key, s] : a.kv_storage()) EXPECT_EQ(s.size(), 1024u);
  }
}

TEST(KvCachePagingAllocator, FailedAppendLeavesEveryPartUnchanged) {
  KvCachePagingAllocator a(2, 2, 2);
  const std::vector<float> kv = {1.0f, 2.0f};
  ASSERT_TRUE(a.allocate_sequence(5).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.append_token(5, kv, kv).ok());
  const Snapshot full = snapshot(a);

  const std::vector<float> short_kv = {1.0f};
  const std::vector<float> long_kv = {1.0f, 2.0f, 3.0f};
  struct Case {
    std::uint64_t seq;
    const std::vector<float>* key;
    const std::vector<float>* value;
    const char* expected;
  };
  const Case cases[] = {
      {5, &kv, &kv, "KV-Cache Out of Memory: All 2 blocks allocated"},
      {5, &short_kv, &kv, "KV dimension mismatch: expected 2"},
      {5, &kv, &long_kv, "KV dimension mismatch: expected 2"},
      // The length is checked before the sequence is looked up.
      {7, &short_kv, &kv, "KV dimension mismatch: expected 2"},
      {7, &kv, &kv, "Sequence 7 not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(a.append_token(c.seq, *c.key, *c.value)), c.expected);
    EXPECT_TRUE(snapshot(a) == full) << c.expected;
  }
  EXPECT_EQ(message_of(a.allocate_sequence(5)), "Sequence 5 already exists");
  EXPECT_TRUE(snapshot(a) == full);
}

TEST(KvCachePagingAllocator, SimulationErrorsOfTheContextPool) {
  KvCachePagingAllocator a = context_pool();
  const std::vector<float> key(31, 0.5f), value(32, 0.5f);
  ASSERT_TRUE(a.allocate_sequence(1).ok());
  EXPECT_EQ(message_of(a.append_token(1, key, value)), "KV dimension mismatch: expected 32");
  EXPECT_EQ(message_of(a.append_token(7, value, value)), "Sequence 7 not found");

  // A second simulation of the same id fails before appending anything.
  ASSERT_TRUE(a.simulate_sequence(2026, 20).ok());
  EXPECT_EQ(message_of(a.simulate_sequence(2026, 5)), "Sequence 2026 already exists");
  EXPECT_EQ(a.sequences().at(2026).num_tokens, 20u);
  EXPECT_EQ(a.free_block_count(), 62u);

  // The simulated token has 32 floats whatever the pool's kv_dim: another dimension fails on
  // the first append and leaves the sequence registered and empty.
  KvCachePagingAllocator narrow(4, 2, 8);
  EXPECT_EQ(message_of(narrow.simulate_sequence(3, 1)), "KV dimension mismatch: expected 8");
  EXPECT_EQ(narrow.sequences().at(3), (SequenceBlockTable{{}, 3, 0}));
  EXPECT_TRUE(narrow.simulate_sequence(4, 0).ok());
}

TEST(KvCachePagingAllocator, SequencesShareThePoolFirstFit) {
  KvCachePagingAllocator a = context_pool();
  ASSERT_TRUE(a.simulate_sequence(2026, 20).ok());  // blocks 0, 1
  ASSERT_TRUE(a.simulate_sequence(8888, 40).ok());  // continues with 2, 3, 4
  EXPECT_EQ(a.sequences().at(2026).block_ids, ids(0, 2));
  EXPECT_EQ(a.sequences().at(8888).block_ids, ids(2, 3));

  // Interleaved appends: a sequence's next block is the lowest free one when it needs it, and
  // tokens go on filling its own partly filled block first.
  const std::vector<float> kv(32, 1.0f);
  ASSERT_TRUE(a.allocate_sequence(1).ok());
  ASSERT_TRUE(a.allocate_sequence(2).ok());
  ASSERT_TRUE(a.append_token(1, kv, kv).ok());                               // block 5
  ASSERT_TRUE(a.append_token(2, kv, kv).ok());                               // block 6
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.append_token(1, kv, kv).ok());  // 17th: block 7
  EXPECT_EQ(a.sequences().at(1).block_ids, (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(a.sequences().at(2).block_ids, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(a.free_block_count(), 56u);
}

TEST(KvCachePagingAllocator, TokensLieAtTheirOffsetsAndStorageNeverMoves) {
  KvCachePagingAllocator a(4, 4, 3);
  ASSERT_TRUE(a.allocate_sequence(9).ok());
  const float* first_block_data = nullptr;
  for (int t = 0; t < 10; ++t) {
    const std::vector<float> key = {t + 0.25f, t + 0.5f, t + 0.75f};
    const std::vector<float> value = {-t - 0.25f, -t - 0.5f, -t - 0.75f};
    ASSERT_TRUE(a.append_token(9, key, value).ok());
    if (t == 0) first_block_data = a.kv_storage().at({0, 0}).data();
  }
  // Filling a block never reallocates its storage.
  EXPECT_EQ(a.kv_storage().at({0, 0}).data(), first_block_data);
  for (int t = 0; t < 10; ++t) {
    const std::vector<float>& s = a.kv_storage().at({0, static_cast<std::uint64_t>(t / 4)});
    EXPECT_EQ(s.capacity(), 24u);
    const std::size_t at = static_cast<std::size_t>(t % 4) * 6;
    const std::vector<float> token(s.begin() + at, s.begin() + at + 6);
    EXPECT_EQ(token, (std::vector<float>{t + 0.25f, t + 0.5f, t + 0.75f, -t - 0.25f, -t - 0.5f,
                                         -t - 0.75f}))
        << t;
  }
  EXPECT_EQ(a.kv_storage().at({0, 2}).size(), 12u);  // the half-filled last block
}

}  // namespace
}  // namespace qv
