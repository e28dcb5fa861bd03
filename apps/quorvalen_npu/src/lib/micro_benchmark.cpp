#include "lib/micro_benchmark.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/math_runtime.h"

namespace qv {
namespace {

// An opaque use of the memory at `p`: the compiler must assume that this empty statement reads
// and writes any memory reachable from it, so the stores before it are really made and nothing
// it guards is folded away or moved across it. GCC and MinGW GCC both accept the syntax.
inline void keep_observable(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The 4 MiB buffer of the memory interval: 1048576 floats.
constexpr std::size_t MEMORY_ELEMENTS = 1048576;
// Bytes (and floating-point operations, 2 * 128^3) in units of 1e9.
constexpr double GIGA_OPS = 0.004194304;

// One read of every element of `data`. The bit patterns are summed as integers, whose additions
// are independent of one another, so the pass runs at the speed of the reads and not at the
// latency of a chain of float additions.
std::uint32_t read_pass(const std::vector<float>& data) {
  std::uint32_t sum = 0;
  for (float value : data) sum += std::bit_cast<std::uint32_t>(value);
  return sum;
}

}  // namespace

BenchmarkResult benchmark_figures(std::string_view compute_core, const BenchmarkTimings& timings) {
  BenchmarkResult r;
  r.compute_core = std::string(compute_core);
  r.gflops_fp32 = GIGA_OPS / std::max(timings.matrix_seconds, 1e-7);
  r.tflops_fp16 = 2.1 * r.gflops_fp32 / 1000.0;
  r.npu_int8_tops = r.tflops_fp16 + r.tflops_fp16;
  r.memory_gbps = timings.memory_seconds == 0.0 ? 100.0 : GIGA_OPS / timings.memory_seconds;
  r.ttft_ms = std::max(timings.sine_seconds * 1000.0, 0.01);
  r.tokens_per_sec = timings.cosine_seconds > 0.0 ? 128.0 / timings.cosine_seconds : 150.0;
  return r;
}

void multiply_benchmark_matrices(std::span<const float, BENCHMARK_MATRIX_ELEMENTS> a,
                                 std::span<const float, BENCHMARK_MATRIX_ELEMENTS> b,
                                 std::span<float, BENCHMARK_MATRIX_ELEMENTS> c) {
  constexpr std::size_t n = BENCHMARK_MATRIX_SIDE;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < n; ++k) sum = sum + a[i * n + k] * b[k * n + j];
      c[i * n + j] = sum;
    }
  }
}

Result<BenchmarkResult> run_micro_benchmark(std::string_view compute_core) {
  // The platform's sinf and cosf are resolved (their library loaded, on first use) before the
  // first clock reading, so that no interval includes the loading.
  const Result<MathRuntime>& loaded = math_runtime();
  if (!loaded.ok()) return loaded.error();
  const MathRuntime& math = loaded.value();
  BenchmarkTimings timings{};

  // Buffers are filled, and made opaque so that their contents count as unknown, before the
  // first clock reading; nothing is allocated inside an interval.
  std::vector<float> a(BENCHMARK_MATRIX_ELEMENTS, 0.5f);
  std::vector<float> b(BENCHMARK_MATRIX_ELEMENTS, 0.25f);
  std::vector<float> c(BENCHMARK_MATRIX_ELEMENTS, 0.0f);
  keep_observable(a.data());
  keep_observable(b.data());
  keep_observable(c.data());

  std::uint64_t start = monotonic_nanos();
  multiply_benchmark_matrices(std::span<const float, BENCHMARK_MATRIX_ELEMENTS>(a),
                              std::span<const float, BENCHMARK_MATRIX_ELEMENTS>(b),
                              std::span<float, BENCHMARK_MATRIX_ELEMENTS>(c));
  keep_observable(c.data());
  timings.matrix_seconds = elapsed_seconds(start, monotonic_nanos());

  {
    std::vector<float> d(MEMORY_ELEMENTS, 1.0f);
    keep_observable(d.data());
    start = monotonic_nanos();
    const std::uint32_t checksum = read_pass(d);
    keep_observable(&checksum);
    timings.memory_seconds = elapsed_seconds(start, monotonic_nanos());
  }  // D is released here, before the sine interval.

  start = monotonic_nanos();
  float sine_sum = 0.0f;
  for (int i = 0; i < 512; ++i) sine_sum = sine_sum + math.sinf(static_cast<float>(i));
  keep_observable(&sine_sum);
  timings.sine_seconds = elapsed_seconds(start, monotonic_nanos());

  start = monotonic_nanos();
  float x = 1.0f;
  for (int step = 0; step < 128; ++step) x = math.cosf(x * 1.0001f);
  keep_observable(&x);
  timings.cosine_seconds = elapsed_seconds(start, monotonic_nanos());

  return benchmark_figures(compute_core, timings);
}

}  // namespace qv
