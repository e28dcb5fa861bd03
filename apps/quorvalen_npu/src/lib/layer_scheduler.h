#ifndef QV_QUORVALEN_NPU_LIB_LAYER_SCHEDULER_H_
#define QV_QUORVALEN_NPU_LIB_LAYER_SCHEDULER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/silicon_context.h"

namespace qv {

// A compute target that a transformer layer can be placed on.
enum class ComputeTarget {
  NpuDedicated,
  GpuBurst,
  CpuSimdFallback,
};

// The fixed power figure of a target in watts: 2.5, 35.0 or 15.0.
float power_watts(ComputeTarget target);

// The text form of a target: its name, "NpuDedicated", "GpuBurst" or "CpuSimdFallback".
std::string_view target_text(ComputeTarget target);

// One placed layer. Owns its texts; keeps no reference to the target or the context.
struct LayerAssignment {
  std::uint64_t layer;  // counted from 0
  std::string target;   // the target's text form
  std::string power;    // the target's power as "{:.1}W", e.g. "2.5W"

  friend bool operator==(const LayerAssignment&, const LayerAssignment&) = default;
};

// The target of layer `layer` in a model of `num_layers` layers: a pure function of the two
// counts and the context's routing flags (npu_available, gpu_available, npu_full_offload), so
// any layer of any model can be placed without building the whole schedule. The first and the
// last layer are boundary layers; with one layer, layer 0 is both. Precondition:
// layer < num_layers.
ComputeTarget assign_layer(const SiliconContext& context, std::uint64_t layer,
                           std::uint64_t num_layers);

// The entry of `layer` in the schedule of `num_layers` layers. Precondition: layer < num_layers.
LayerAssignment layer_assignment(const SiliconContext& context, std::uint64_t layer,
                                 std::uint64_t num_layers);

// The whole schedule: exactly `num_layers` entries, entry n holding layer n, reserved at once
// before the first is made. The list must fit in memory (one entry and two short texts per
// layer); a count that does not fit ends the program as any exhausted allocation does, so a
// caller that needs only some layers of a huge model asks layer_assignment for them.
std::vector<LayerAssignment> schedule_layers(const SiliconContext& context,
                                             std::uint64_t num_layers);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_LIB_LAYER_SCHEDULER_H_
