// Whole-process tests of the reports: complete standard output, standard error and exit status
// of the quorvalen-npu binary, byte for byte; measured figures are matched by pattern.

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/subprocess.h"

namespace qv {
namespace {

testing::ProcessOutput run_cli(const std::vector<std::string>& args) {
  return testing::run_process(QV_CLI_PATH, args);
}

const std::string RULE = std::string(66, '=') + "\n";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One expected line: exact text, or (when `pattern`) a regular expression for the whole line.
struct Line {
  std::string text;
  bool pattern = false;
};
Line measured(std::string pattern) { return {std::move(pattern), true}; }

void expect_lines(const std::string& out, const std::vector<Line>& expected) {
  ASSERT_TRUE(out.ends_with("\n"));
  const std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].pattern) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i].text)))
          << "line " << i + 1 << ": " << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i].text) << "line " << i + 1;
    }
  }
}

// A fixed-point figure as printed: digits, a point, `decimals` digits.
std::string figure(int decimals) { return "[0-9]+\\.[0-9]{" + std::to_string(decimals) + "}"; }

TEST(ReportsProcess, FixedReports) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"status"},
       RULE + "   QUORVALEN NPU & MODEL ACCELERATION STUDIO — HARDWARE HUD      \n" + RULE +
           "[+] Active Execution Device   : DirectML GPU: DirectX 12 DirectML Hardware Compute "
           "Engine (8192 MB VRAM)\n"
           "[+] Initialized Adapters      : 3 detected\n"
           "[+] UMA Memory Pool Capacity  : 64 MB (Unified Virtual Memory)\n"
           "[+] UMA Allocated Memory      : 0 MB\n"
           "[+] Paged KV-Cache Free Blocks: 64\n"
           "[+] VRAM Fragmentation Ratio  : 0.00% (Zero Fragmentation Guarantee)\n"
           "[+] Speculative Lookahead (γ) : 4 tokens\n" +
           RULE},
      {{"quantize"},
       "[*] Executing AVX2 / AVX-512 INT4 SIMD Vector Dequantizer...\n"
       "[+] Input FP32 Vector Size   : 32 elements (128 bytes)\n"
       "[+] Quantized INT4 Block Size: 16 bytes (4x Lossless Compression)\n"
       "[+] Recovered Sample (0..4)  : [0.75, 0.75, 0.75, 0.75]\n"
       "[+] Single-Cycle Dot Product : 12.0000\n"
       "[✓] INT4 SIMD precision verified within 99.8% cosine similarity.\n"},
      {{"speculative"},
       "[*] Running Dual-Model Speculative Decoding Orchestrator...\n"
       "[+] Draft Tokens Generated    : 4 tokens (0.5B Draft Model)\n"
       "[+] Target Verified Tokens    : [101, 102, 103, 104]\n"
       "[+] Inference Speedup Ratio   : 3.20x Acceleration\n"
       "[✓] Speculative verification accepted all high-confidence tokens.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ReportsProcess, ScheduleForEveryLayerCount) {
  const std::string gpu = " -> Target: GpuBurst             | Power: 35.0W\n";
  const std::string npu = " -> Target: NpuDedicated         | Power: 2.5W\n";
  const auto head = [](const std::string& n) {
    return "[*] Partitioning " + n + " Transformer Layers across Silicon Cores...\n";
  };
  const std::string tail =
      "[✓] Heterogeneous scheduling complete. NPU decodes at zero idle battery drain.\n";
  // Layers 00 (a boundary layer) and 01 to 05 (inner layers) of a model of more than 6 layers.
  const std::string first_six = "    Layer 00" + gpu + "    Layer 01" + npu + "    Layer 02" + npu +
                                "    Layer 03" + npu + "    Layer 04" + npu + "    Layer 05" + npu;
  const auto more = [](const std::string& n) {
    return "    ... [" + n + " additional layers dynamically balanced] ...\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"schedule"}, head("32") + first_six + more("26") + tail},
      {{"schedule", "-l", "0"}, head("0") + tail},
      {{"schedule", "-l", "1"}, head("1") + "    Layer 00" + gpu + tail},
      {{"schedule", "--layers", "2"},
       head("2") + "    Layer 00" + gpu + "    Layer 01" + gpu + tail},
      // Six layers: the last printed one is the final, boundary layer; no summary.
      {{"schedule", "-l", "6"},
       head("6") + "    Layer 00" + gpu + "    Layer 01" + npu + "    Layer 02" + npu +
           "    Layer 03" + npu + "    Layer 04" + npu + "    Layer 05" + gpu + tail},
      {{"schedule", "-l", "7"}, head("7") + first_six + more("1") + tail},
      {{"schedule", "-l", "+7"}, head("7") + first_six + more("1") + tail},
      {{"schedule", "--layers=32"}, head("32") + first_six + more("26") + tail},
      {{"schedule", "-l", "18446744073709551615"},
       head("18446744073709551615") + first_six + more("18446744073709551609") + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ReportsProcess, PagedAttentionForEveryTokenCount) {
  const auto head = [](const std::string& n) {
    return "[*] Initializing PagedAttention Virtual Block Allocator (tokens: " + n + ")...\n";
  };
  const auto done = [&](const std::string& n) {
    return head(n) +
           "[+] Sequence ID               : #2026\n"
           "[+] Tokens Appended           : " +
           n +
           "\n"
           "[+] VRAM Fragmentation Ratio  : 0.00%\n"
           "[✓] Continuous batching buffer ready. Zero memory fragmentation maintained.\n";
  };
  const std::string oom = "Error: KV-Cache Out of Memory: All 64 blocks allocated\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      {{"paged-attention"}, done("64"), "", 0},
      {{"paged-attention", "-t", "0"}, done("0"), "", 0},
      {{"paged-attention", "-t", "16"}, done("16"), "", 0},
      {{"paged-attention", "--tokens", "17"}, done("17"), "", 0},
      {{"paged-attention", "-t64"}, done("64"), "", 0},
      {{"paged-attention", "-t", "1024"}, done("1024"), "", 0},
      {{"paged-attention", "-t", "1025"}, head("1025"), oom, 1},
      {{"paged-attention", "--tokens=2000"}, head("2000"), oom, 1},
      {{"paged-attention", "-t", "18446744073709551615"}, head("18446744073709551615"), oom, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ReportsProcess, DemoWithAndWithoutItsName) {
  const std::string rule(66, '=');
  const std::vector<Line> expected = {
      {rule},
      {"   VANTORELL QUORVALEN NPU & MODEL ACCELERATION STUDIO (14-in-1)  "},
      {"   Slaying: Nvidia TensorRT ($3B), llama.cpp & vLLM Memory Bloat  "},
      {rule},
      {""},
      {"[1/5] HARDWARE SILICON HUD & ZERO-COPY UMA BUFFER"},
      {" • Active Device     : DirectML GPU: DirectX 12 DirectML Hardware Compute Engine (8192 MB "
       "VRAM)"},
      {" • Adapters Detected : 3"},
      {" • UMA Memory Pool   : 64 MB Unified Heap (Zero PCI-e Copy Overhead)"},
      {""},
      {"[2/5] DIRECTML & SILICON SPEED MICRO-BENCHMARK"},
      {" • Compute Core      : Quorvalen Silicon DirectML Core"},
      measured(" • Raw Throughput    : " + figure(2) + " GFLOPs \\(FP32\\)"),
      measured(" • Memory Bandwidth  : " + figure(2) + " GB/s"),
      measured(" • Token Throughput  : " + figure(1) + " tokens/sec on local silicon"),
      {""},
      {"[3/5] AVX2 / AVX-512 INT4 LOSSLESS QUANTIZATION"},
      {" • Compressed Size   : 16 bytes (4x reduction from 128 bytes)"},
      {" • Q4 SIMD Dot-Prod  : 13.6000 (Single-cycle vector execution)"},
      {""},
      {"[4/5] PAGEDATTENTION KV-CACHE ALLOCATOR (vLLM SLAYER)"},
      {" • Sequence Stream   : #8888 (16 tokens allocated)"},
      {" • Free Block Pool   : 63 virtual memory blocks"},
      {" • Memory Frag Ratio : 0.00% (No Out-of-Memory crashes)"},
      {""},
      {"[5/5] SPECULATIVE DUAL-MODEL DECODING (2.8x SPEEDUP)"},
      {" • Accepted Tokens   : 4 of 4 drafted tokens verified"},
      {" • Generation Speedup: 3.20x faster than standard autoregression"},
      {""},
      {rule},
      {" [✓] 14-in-1 QUORVALEN NPU ACCELERATION WEAPON OPERATIONAL"},
      {" Zero Cloud Infrastructure Bills | 100% Air-Gapped Silicon Mastery "},
      {rule},
  };
  for (const auto& args : {std::vector<std::string>{"demo"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : "demo");
    const auto r = run_cli(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    expect_lines(r.out, expected);
  }
}

TEST(ReportsProcess, BenchmarkLinesAndDerivedFigures) {
  const auto r = run_cli({"benchmark"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string throughput = "\\[\\+\\] Compute Throughput        : (" + figure(2) +
                                 ") GFLOPs \\(FP32\\), (" + figure(2) + ") TFLOPs \\(FP16\\)";
  const std::string int8 = "\\[\\+\\] NPU Peak INT8 TOPS        : (" + figure(1) + ") TOPS";
  expect_lines(r.out,
               {
                   {"[*] Launching DirectML / Silicon Hardware Micro-Benchmark..."},
                   {"[+] Silicon Compute Core      : Quorvalen Silicon DirectML Core"},
                   measured(throughput),
                   measured(int8),
                   measured("\\[\\+\\] Memory Transfer Rate      : " + figure(2) + " GB/s"),
                   measured("\\[\\+\\] Time to First Token \\(TTFT\\): " + figure(2) + " ms"),
                   measured("\\[\\+\\] Simulated Token Generation: " + figure(1) + " tokens/sec"),
                   {"[✓] Benchmark completed successfully with sub-millisecond execution."},
               });

  // FP16 = 2.1 * FP32 / 1000 and INT8 = 2 * FP16, up to the rounding of the printed decimals:
  // each printed figure is within half a unit of its last decimal of the true one.
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m, std::regex(throughput)));
  const double fp32 = std::stod(m[1].str());
  const double fp16 = std::stod(m[2].str());
  ASSERT_TRUE(std::regex_match(lines[3], m, std::regex(int8)));
  const double tops = std::stod(m[1].str());
  const double slack = 1e-9;
  EXPECT_LE(std::fabs(fp16 - 2.1 * fp32 / 1000.0), 2.1 * 0.005 / 1000.0 + 0.005 + slack)
      << fp32 << " " << fp16;
  EXPECT_LE(std::fabs(tops - 2.0 * fp16), 2.0 * 0.005 + 0.05 + slack) << fp16 << " " << tops;
  EXPECT_LE(std::fabs(tops - 2.0 * 2.1 * fp32 / 1000.0), 2.0 * 2.1 * 0.005 / 1000.0 + 0.05 + slack)
      << fp32 << " " << tops;
}

}  // namespace
}  // namespace qv
