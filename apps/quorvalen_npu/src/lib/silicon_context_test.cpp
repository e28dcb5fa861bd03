#include "lib/silicon_context.h"

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SiliconContext, FreshContextCarriesAnEmptyKvCache) {
  const SiliconContext context;
  EXPECT_EQ(context.kv_cache.num_blocks(), 64u);
  EXPECT_EQ(context.kv_cache.block_size(), 16u);
  EXPECT_EQ(context.kv_cache.kv_dim(), 32u);
  EXPECT_TRUE(context.kv_cache.sequences().empty());

  const SiliconStatus s = context.status();
  EXPECT_EQ(s.device_description,
            "DirectML GPU: DirectX 12 DirectML Hardware Compute Engine (8192 MB VRAM)");
  EXPECT_EQ(s.adapter_count, 3u);
  EXPECT_EQ(s.uma_capacity_mb, 64u);
  EXPECT_EQ(s.uma_allocated_mb, 0u);
  EXPECT_EQ(s.speculative_lookahead, 4u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s.fragmentation_ratio), 0u);
  EXPECT_EQ(s.free_kv_blocks, 64u);
}

TEST(SiliconContext, SnapshotShowsTheFreeBlocksAtTheTimeOfTheCall) {
  SiliconContext context;
  ASSERT_TRUE(context.kv_cache.simulate_sequence(8888, 16).ok());
  EXPECT_EQ(context.status().free_kv_blocks, 63u);
  ASSERT_TRUE(context.kv_cache.simulate_sequence(2026, 17).ok());
  EXPECT_EQ(context.status().free_kv_blocks, 61u);
}

}  // namespace
}  // namespace qv
