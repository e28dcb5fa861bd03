#ifndef QV_QUORVALEN_NPU_LIB_MICRO_BENCHMARK_H_
#define QV_QUORVALEN_NPU_LIB_MICRO_BENCHMARK_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// The figures of one micro-benchmark run, owned by the caller. All rates are 64-bit floats.
struct BenchmarkResult {
  std::string compute_core;  // the name the caller passed
  double gflops_fp32;        // single-precision 128 x 128 matrix product, GFLOPs
  double tflops_fp16;        // 2.1 * gflops_fp32 / 1000
  double npu_int8_tops;      // tflops_fp16 + tflops_fp16
  double memory_gbps;        // one read of a 4 MiB buffer, GB/s
  double ttft_ms;            // a 512-term sine sum, milliseconds, at least 0.01
  double tokens_per_sec;     // a 128-step cosine chain, one token per step
};

// The four measured intervals of a run, in seconds, each >= 0.
struct BenchmarkTimings {
  double matrix_seconds;  // t1: the matrix product
  double memory_seconds;  // t2: the pass over the 4 MiB buffer
  double sine_seconds;    // t3: the sine sum
  double cosine_seconds;  // t4: the cosine chain
};

// The figures that a run with these intervals reports; a pure function, so the floors and
// fallbacks of the formulas hold exactly: a matrix interval below 1e-7 s counts as 1e-7 s, a
// memory interval of 0 gives 100.0 GB/s, a cosine interval of 0 gives 150.0 tokens/s and the
// time to first token is at least 0.01 ms.
BenchmarkResult benchmark_figures(std::string_view compute_core, const BenchmarkTimings& timings);

// The size of the benchmark's square matrices.
inline constexpr std::size_t BENCHMARK_MATRIX_SIDE = 128;
inline constexpr std::size_t BENCHMARK_MATRIX_ELEMENTS =
    BENCHMARK_MATRIX_SIDE * BENCHMARK_MATRIX_SIDE;

// C = A x B for row-major 128 x 128 single-precision matrices: each element of C is a sum that
// starts at 0.0 and adds A[i][k] * B[k][j] for k ascending, one rounded multiplication and one
// rounded addition per term.
void multiply_benchmark_matrices(std::span<const float, BENCHMARK_MATRIX_ELEMENTS> a,
                                 std::span<const float, BENCHMARK_MATRIX_ELEMENTS> b,
                                 std::span<float, BENCHMARK_MATRIX_ELEMENTS> c);

// Times the matrix product, a read of a 4 MiB buffer, the sine sum and the cosine chain on the
// calling thread and returns the figures of benchmark_figures for those intervals. All its
// buffers are created before the intervals start and released before it returns. Figures
// differ from run to run. The sine and cosine are the platform's (math_runtime); the only error
// is that they cannot be loaded.
Result<BenchmarkResult> run_micro_benchmark(std::string_view compute_core);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_LIB_MICRO_BENCHMARK_H_
