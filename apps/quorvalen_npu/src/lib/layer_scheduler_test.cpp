#include "lib/layer_scheduler.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

const char* const NPU = "NpuDedicated";
const char* const GPU = "GpuBurst";
const char* const CPU = "CpuSimdFallback";

std::string power_of(const std::string& target) {
  if (target == NPU) return "2.5W";
  if (target == GPU) return "35.0W";
  return "15.0W";
}

// The schedule of `n` layers whose first and last layer go to `boundary` and the rest to `other`.
std::vector<LayerAssignment> expected_schedule(std::uint64_t n, const char* boundary,
                                               const char* other) {
  std::vector<LayerAssignment> s;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string t = (i == 0 || i == n - 1) ? boundary : other;
    s.push_back({i, t, power_of(t)});
  }
  return s;
}

TEST(LayerScheduler, TargetsAndTheirPowerFigures) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(power_watts(ComputeTarget::NpuDedicated)),
            std::bit_cast<std::uint32_t>(2.5f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(power_watts(ComputeTarget::GpuBurst)),
            std::bit_cast<std::uint32_t>(35.0f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(power_watts(ComputeTarget::CpuSimdFallback)),
            std::bit_cast<std::uint32_t>(15.0f));
  EXPECT_EQ(target_text(ComputeTarget::NpuDedicated), NPU);
  EXPECT_EQ(target_text(ComputeTarget::GpuBurst), GPU);
  EXPECT_EQ(target_text(ComputeTarget::CpuSimdFallback), CPU);
}

TEST(LayerScheduler, LayerCountsOnTheFixedContext) {
  const SiliconContext context;
  EXPECT_TRUE(schedule_layers(context, 0).empty());
  for (std::uint64_t n : {1u, 2u, 3u, 7u, 32u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(schedule_layers(context, n), expected_schedule(n, GPU, NPU));
  }
}

TEST(LayerScheduler, EveryCombinationOfTheRoutingFlags) {
  struct Case {
    bool npu, gpu, full_offload;
    const char* boundary;
    const char* other;
  };
  const Case cases[] = {
      {true, true, true, NPU, NPU},   {true, true, false, GPU, NPU},
      {true, false, true, NPU, NPU},  {true, false, false, NPU, NPU},
      {false, true, true, GPU, GPU},  {false, true, false, GPU, GPU},
      {false, false, true, CPU, CPU}, {false, false, false, CPU, CPU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.npu << c.gpu << c.full_offload);
    SiliconContext context;
    context.npu_available = c.npu;
    context.gpu_available = c.gpu;
    context.npu_full_offload = c.full_offload;
    EXPECT_EQ(schedule_layers(context, 5), expected_schedule(5, c.boundary, c.other));
    EXPECT_EQ(schedule_layers(context, 1), expected_schedule(1, c.boundary, c.other));
  }
}

TEST(LayerScheduler, AnyLayerOfAHugeModelWithoutTheWholeList) {
  const SiliconContext context;
  const std::uint64_t n = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(layer_assignment(context, 0, n), (LayerAssignment{0, GPU, "35.0W"}));
  for (std::uint64_t i = 1; i < 6; ++i) {
    EXPECT_EQ(layer_assignment(context, i, n), (LayerAssignment{i, NPU, "2.5W"}));
  }
  EXPECT_EQ(layer_assignment(context, n - 2, n), (LayerAssignment{n - 2, NPU, "2.5W"}));
  EXPECT_EQ(layer_assignment(context, n - 1, n), (LayerAssignment{n - 1, GPU, "35.0W"}));
}

}  // namespace
}  // namespace qv
