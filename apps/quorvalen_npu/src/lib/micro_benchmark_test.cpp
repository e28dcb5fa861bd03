#include "lib/micro_benchmark.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(MicroBenchmark, FiguresFromMeasuredIntervals) {
  struct Case {
    const char* name;
    BenchmarkTimings timings;
    double gflops, fp16, int8, memory, ttft, tokens;
  };
  // The expected figures are the double results of the formulas (2.1 * 41943.04 / 1000 is
  // 88.08038400000001 in double arithmetic, not 88.080384).
  // One case a row, as the figures line up.
  // clang-format off
  const Case cases[] = {
      // Every interval zero: the floor of 1e-7 s and the three fallbacks.
      {"zero", {0.0, 0.0, 0.0, 0.0}, 41943.04, 88.08038400000001, 176.16076800000002, 100.0, 0.01,
       150.0},
      // 1e-7 s is the floor itself; 100 ns for the memory pass gives 41943.04 GB/s; a sine sum
      // under 10 microseconds still shows 0.01 ms.
      {"floors", {1e-7, 1e-7, 5e-6, 1e-300}, 41943.04, 88.08038400000001, 176.16076800000002,
       41943.04, 0.01, 1.2799999999999999e302},
      {"measured", {0.5, 0.25, 0.5, 0.5}, 0.008388608, 1.7616076800000003e-05, 3.5232153600000006e-05,
       0.016777216, 500.0, 256.0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BenchmarkResult r = benchmark_figures("core", c.timings);
    EXPECT_EQ(r.compute_core, "core");
    EXPECT_EQ(bits(r.gflops_fp32), bits(c.gflops));
    EXPECT_EQ(bits(r.tflops_fp16), bits(c.fp16));
    EXPECT_EQ(bits(r.npu_int8_tops), bits(c.int8));
    EXPECT_EQ(bits(r.memory_gbps), bits(c.memory));
    EXPECT_EQ(bits(r.ttft_ms), bits(c.ttft));
    EXPECT_EQ(bits(r.tokens_per_sec), bits(c.tokens));
  }
}

TEST(MicroBenchmark, MatrixProductSumsInOrder) {
  constexpr std::size_t n = BENCHMARK_MATRIX_SIDE;
  std::vector<float> a(BENCHMARK_MATRIX_ELEMENTS, 0.5f), b(BENCHMARK_MATRIX_ELEMENTS, 0.25f);
  std::vector<float> c(BENCHMARK_MATRIX_ELEMENTS, -1.0f);
  const auto product = [&] {
    multiply_benchmark_matrices(std::span<const float, BENCHMARK_MATRIX_ELEMENTS>(a),
                                std::span<const float, BENCHMARK_MATRIX_ELEMENTS>(b),
                                std::span<float, BENCHMARK_MATRIX_ELEMENTS>(c));
  };
  product();
  for (float v : c) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(16.0f));

  // A row-major identity times a matrix of distinct values gives that matrix back, and the
  // reverse; a transposed index would not.
  std::vector<float> identity(BENCHMARK_MATRIX_ELEMENTS, 0.0f), values(BENCHMARK_MATRIX_ELEMENTS);
  for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0f;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f;
  a = identity;
  b = values;
  product();
  EXPECT_EQ(c, values);
  a = values;
  b = identity;
  product();
  EXPECT_EQ(c, values);

  // Rounding per term, in ascending k, with no fused multiply-add. Column 0: 2^24 + 1 + 1 stays
  // 2^24 when added one by one (2 + 2^24 if reassociated). Column 1: (1 + 2^-12)^2 rounds to
  // 1 + 2^-11 and cancels the first term exactly; a fused multiply-add would leave 2^-24.
  std::fill(a.begin(), a.end(), 0.0f);
  std::fill(b.begin(), b.end(), 0.0f);
  const float x = 1.0f + 0x1p-12f;
  a[0] = 16777216.0f;
  a[1] = 1.0f;
  a[2] = 1.0f;
  b[0] = b[n] = b[2 * n] = 1.0f;
  a[n + 0] = -(1.0f + 0x1p-11f);
  a[n + 1] = x;
  b[1] = 1.0f;
  b[n + 1] = x;
  product();
  EXPECT_EQ(c[0], 16777216.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c[n + 1]), 0u);
}

TEST(MicroBenchmark, RunReportsConsistentFiguresAndCopiesTheName) {
  for (const char* name : {"Quorvalen Silicon DirectML Core", ""}) {
    const Result<BenchmarkResult> run = run_micro_benchmark(name);
    ASSERT_TRUE(run.ok()) << run.error().report();
    const BenchmarkResult& r = run.value();
    EXPECT_EQ(r.compute_core, name);
    for (double figure : {r.gflops_fp32, r.memory_gbps, r.ttft_ms, r.tokens_per_sec}) {
      EXPECT_TRUE(std::isfinite(figure) && figure > 0.0) << figure;
    }
    EXPECT_LE(r.gflops_fp32, 41943.04);
    EXPECT_GE(r.ttft_ms, 0.01);
    EXPECT_EQ(bits(r.tflops_fp16), bits(2.1 * r.gflops_fp32 / 1000.0));
    EXPECT_EQ(bits(r.npu_int8_tops), bits(r.tflops_fp16 + r.tflops_fp16));
  }
}

}  // namespace
}  // namespace qv
