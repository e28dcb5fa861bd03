#include "lib/silicon_context.h"

#include "base/number_format.h"

namespace qv {
namespace {

std::vector<SiliconAdapter> fixed_inventory() {
  return {
      {SiliconAdapter::DirectMlGpu{"DirectX 12 DirectML Hardware Compute Engine", 8192}},
      {SiliconAdapter::IntelNpu{"Intel AI Boost NPU Coprocessor", 11.5f}},
      {SiliconAdapter::CpuSimd{16}},
  };
}

struct Describe {
  std::string operator()(const SiliconAdapter::DirectMlGpu& a) const {
    return "DirectML GPU: " + a.name + " (" + std::to_string(a.vram_mb) + " MB VRAM)";
  }
  std::string operator()(const SiliconAdapter::IntelNpu& a) const {
    return "Intel NPU: " + a.name + " (" + format_fixed(a.tops, 1) + " TOPS)";
  }
  std::string operator()(const SiliconAdapter::HexagonNpu& a) const {
    return "Qualcomm Hexagon NPU (" + format_fixed(a.tops, 1) + " TOPS)";
  }
  std::string operator()(const SiliconAdapter::CpuSimd& a) const {
    return "CPU SIMD AVX2/AVX-512 (" + std::to_string(a.cores) + " Cores)";
  }
};

}  // namespace

std::string SiliconAdapter::description() const { return std::visit(Describe{}, variant); }

SiliconContext::SiliconContext()
    : adapters(fixed_inventory()),
      active_device(adapters.front()),
      compute_core_name("Quorvalen Silicon DirectML Core"),
      kv_cache(KV_CACHE_NUM_BLOCKS, KV_CACHE_BLOCK_SIZE, KV_CACHE_KV_DIM),
      npu_available(true),
      gpu_available(true),
      npu_full_offload(false),
      uma_capacity_bytes(67108864),
      uma_allocated_bytes(0),
      acceptance_threshold(0.75f) {}

SiliconStatus SiliconContext::status() const {
  return SiliconStatus{
      .device_description = active_device.description(),
      .adapter_count = adapters.size(),
      .uma_capacity_mb = uma_capacity_bytes >> 20,
      .uma_allocated_mb = uma_allocated_bytes >> 20,
      .speculative_lookahead = 4,
      .fragmentation_ratio = 0.0f,
      .free_kv_blocks = kv_cache.free_block_count(),
  };
}

}  // namespace qv
