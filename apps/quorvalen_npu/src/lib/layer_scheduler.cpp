#include "lib/layer_scheduler.h"

#include "base/number_format.h"

namespace qv {

float power_watts(ComputeTarget target) {
  switch (target) {
    case ComputeTarget::NpuDedicated: return 2.5f;
    case ComputeTarget::GpuBurst: return 35.0f;
    case ComputeTarget::CpuSimdFallback: break;
  }
  return 15.0f;
}

std::string_view target_text(ComputeTarget target) {
  switch (target) {
    case ComputeTarget::NpuDedicated: return "NpuDedicated";
    case ComputeTarget::GpuBurst: return "GpuBurst";
    case ComputeTarget::CpuSimdFallback: break;
  }
  return "CpuSimdFallback";
}

ComputeTarget assign_layer(const SiliconContext& context, std::uint64_t layer,
                           std::uint64_t num_layers) {
  const bool boundary = layer == 0 || layer == num_layers - 1;
  if (boundary) {
    // Prompt ingestion and the output head favour the GPU's burst throughput unless the NPU is
    // told to take the whole model.
    if (context.npu_available && context.npu_full_offload) return ComputeTarget::NpuDedicated;
    if (context.gpu_available) return ComputeTarget::GpuBurst;
    if (context.npu_available) return ComputeTarget::NpuDedicated;
    return ComputeTarget::CpuSimdFallback;
  }
  if (context.npu_available) return ComputeTarget::NpuDedicated;
  if (context.gpu_available) return ComputeTarget::GpuBurst;
  return ComputeTarget::CpuSimdFallback;
}

LayerAssignment layer_assignment(const SiliconContext& context, std::uint64_t layer,
                                 std::uint64_t num_layers) {
  const ComputeTarget target = assign_layer(context, layer, num_layers);
  return LayerAssignment{
      .layer = layer,
      .target = std::string(target_text(target)),
      .power = format_fixed(power_watts(target), 1) + "W",
  };
}

std::vector<LayerAssignment> schedule_layers(const SiliconContext& context,
                                             std::uint64_t num_layers) {
  std::vector<LayerAssignment> schedule;
  schedule.reserve(num_layers);
  for (std::uint64_t layer = 0; layer < num_layers; ++layer) {
    schedule.push_back(layer_assignment(context, layer, num_layers));
  }
  return schedule;
}

}  // namespace qv
