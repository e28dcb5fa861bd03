#include "main/reports.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capturing_sink.h"

namespace qv {
namespace {

using testing::CapturingSink;

const std::string RULE(66, '=');

// The demonstration's lines up to the heading of stage 4 (lines 2 to 4 of stage 2 are measured).
void expect_demo_until_stage_four(const std::vector<std::string>& lines) {
  ASSERT_EQ(lines.size(), 17u);
  const std::vector<std::string> fixed = {
      RULE,
      "   VANTORELL QUORVALEN NPU & MODEL ACCELERATION STUDIO (14-in-1)  ",
      "   Slaying: Nvidia TensorRT ($3B), llama.cpp & vLLM Memory Bloat  ",
      RULE,
      "\n[1/5] HARDWARE SILICON HUD & ZERO-COPY UMA BUFFER",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, wrapped
      " • Active Device     : DirectML GPU: DirectX 12 DirectML Hardware Compute Engine (8192 MB "
      "VRAM)",
      " • Adapters Detected : 3",
      " • UMA Memory Pool   : 64 MB Unified Heap (Zero PCI-e Copy Overhead)",
      "\n[2/5] DIRECTML & SILICON SPEED MICRO-BENCHMARK",
      " • Compute Core      : Quorvalen Silicon DirectML Core",
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i], fixed[i]) << i;
  EXPECT_TRUE(lines[10].starts_with(" • Raw Throughput    : "));
  EXPECT_TRUE(lines[11].starts_with(" • Memory Bandwidth  : "));
  EXPECT_TRUE(lines[12].starts_with(" • Token Throughput  : "));
  EXPECT_EQ(lines[13], "\n[3/5] AVX2 / AVX-512 INT4 LOSSLESS QUANTIZATION");
  EXPECT_EQ(lines[14], " • Compressed Size   : 16 bytes (4x reduction from 128 bytes)");
  EXPECT_EQ(lines[15], " • Q4 SIMD Dot-Prod  : 13.6000 (Single-cycle vector execution)");
  EXPECT_EQ(lines[16], "\n[4/5] PAGEDATTENTION KV-CACHE ALLOCATOR (vLLM SLAYER)");
}

TEST(ReportDemo, StageFourFailureEndsTheReportAfterItsHeading) {
  struct Case {
    const char* name;
    std::uint64_t seq_id;
    std::uint64_t tokens;
    const char* error;
  };
  const Case cases[] = {
      {"sequence 8888 already registered", 8888, 0, "Sequence 8888 already exists"},
      {"pool exhausted", 1, 1024, "KV-Cache Out of Memory: All 64 blocks allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiliconContext context;
    ASSERT_TRUE(context.kv_cache.simulate_sequence(c.seq_id, c.tokens).ok());
    CapturingSink out;
    const Result<void> r = report_demo(context, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().cause(), nullptr);
    expect_demo_until_stage_four(out.lines());
  }
}

TEST(ReportDemo, FreshContextGainsSequence8888) {
  SiliconContext context;
  CapturingSink out;
  ASSERT_TRUE(report_demo(context, out).ok());
  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 27u);
  expect_demo_until_stage_four({lines.begin(), lines.begin() + 17});
  EXPECT_EQ(context.kv_cache.sequences().at(8888).block_ids, std::vector<std::uint64_t>{0});
  EXPECT_EQ(lines[18], " • Free Block Pool   : 63 virtual memory blocks");
}

TEST(ReportPagedAttention, AllocatorErrorsPassUnchangedAfterTheFirstLine) {
  SiliconContext context;
  CapturingSink first;
  ASSERT_TRUE(report_paged_attention(context, 20, first).ok());
  EXPECT_EQ(first.lines().size(), 5u);
  // The same context again: sequence 2026 exists, so only line 1 is written.
  CapturingSink again;
  const Result<void> r = report_paged_attention(context, 20, again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Sequence 2026 already exists");
  EXPECT_EQ(again.text(),
            "[*] Initializing PagedAttention Virtual Block Allocator (tokens: 20)...\n");
}

// A report line is put together on the stack up to 256 bytes and on the heap beyond; the compute
// core's name is the one piece of a line that a context chooses freely.
TEST(ReportBenchmark, ALineIsWholeOnEitherSideOfTheStackBuffer) {
  const std::string prefix = "[+] Silicon Compute Core      : ";
  for (const std::size_t length : {255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(length);
    SiliconContext context;
    context.compute_core_name = std::string(length - prefix.size() - 1, 'c') + "!";
    CapturingSink out;
    ASSERT_TRUE(report_benchmark(context, out).ok());
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], prefix + context.compute_core_name);
    EXPECT_EQ(lines[1].size(), length);
  }
}

TEST(ReportSchedule, TargetColumnIsPaddedToTwentyCharacters) {
  SiliconContext context;
  context.npu_available = false;
  context.gpu_available = false;
  CapturingSink out;
  ASSERT_TRUE(report_schedule(context, 123, out).ok());
  EXPECT_EQ(out.lines().at(1), "    Layer 00 -> Target: CpuSimdFallback      | Power: 15.0W");
  EXPECT_EQ(out.lines().at(7), "    ... [117 additional layers dynamically balanced] ...");
}

}  // namespace
}  // namespace qv
