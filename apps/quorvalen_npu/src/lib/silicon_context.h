#ifndef QV_QUORVALEN_NPU_LIB_SILICON_CONTEXT_H_
#define QV_QUORVALEN_NPU_LIB_SILICON_CONTEXT_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quant/kv_cache_paging_allocator.h"

namespace qv {

// One compute adapter of the fixed silicon inventory. A tagged union, copied by value (a copy
// owns its own name text).
struct SiliconAdapter {
  struct DirectMlGpu {
    std::string name;
    std::uint64_t vram_mb;
  };
  struct IntelNpu {
    std::string name;
    float tops;
  };
  struct HexagonNpu {
    float tops;
  };
  struct CpuSimd {
    std::uint64_t cores;
  };
  std::variant<DirectMlGpu, IntelNpu, HexagonNpu, CpuSimd> variant;

  // One line describing the adapter, e.g. "CPU SIMD AVX2/AVX-512 (16 Cores)".
  std::string description() const;
};

// The status snapshot that the status and demo reports print.
struct SiliconStatus {
  std::string device_description;
  std::uint64_t adapter_count;
  std::uint64_t uma_capacity_mb;
  std::uint64_t uma_allocated_mb;
  std::uint64_t speculative_lookahead;
  float fragmentation_ratio;
  std::uint64_t free_kv_blocks;  // free blocks of the KV cache when the snapshot was taken
};

// The execution context: the fixed silicon inventory and the engine state that the commands
// share. Built once per command run, whatever the command, and dropped when it ends; building it
// queries neither the operating system nor the processor, so every figure is the same on every
// machine.
//
// Invariants: `adapters` is never empty and `active_device` equals its first entry; after
// construction no member changes except `kv_cache`, which the paged-attention and demo commands
// fill. Owns everything it holds. Not thread-safe: used by the one task that runs the command.
struct SiliconContext {
  // The context with the fixed inventory: a DirectML GPU, an Intel NPU and the CPU SIMD units.
  SiliconContext();

  // A new snapshot of the context's figures.
  SiliconStatus status() const;

  std::vector<SiliconAdapter> adapters;
  SiliconAdapter active_device;
  std::string compute_core_name;
  // The paged KV cache, with the figures KV_CACHE_NUM_BLOCKS, KV_CACHE_BLOCK_SIZE and
  // KV_CACHE_KV_DIM. Declared here so that it is built between the core name and the routing
  // flags.
  KvCachePagingAllocator kv_cache;
  bool npu_available;
  bool gpu_available;
  bool npu_full_offload;
  std::uint64_t uma_capacity_bytes;
  std::uint64_t uma_allocated_bytes;
  float acceptance_threshold;
};

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_LIB_SILICON_CONTEXT_H_
