#ifndef QV_QUORVALEN_NPU_LIB_INT4_QUANTIZER_H_
#define QV_QUORVALEN_NPU_LIB_INT4_QUANTIZER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// INT4 block quantisation: a block of 32 floats becomes 32 four-bit codes packed into 16 bytes
// plus one float scale kept beside them. Byte j holds the code of element j in its low nibble
// and the code of element j + 16 in its high nibble. Code c stands for (c - 8) * scale; the
// scale is -amax / 8, never positive, so the block's largest positive magnitude is code 0.
//
// All arithmetic is single precision, each operation rounded as it is performed, in the order
// written in the implementation: results are bit-exact functions of the input on every build.
// Pure functions; safe to call from any thread.

inline constexpr std::size_t INT4_BLOCK_ELEMENTS = 32;
inline constexpr std::size_t INT4_BLOCK_BYTES = 16;

// The packed codes of one block and its list of scales (one entry).
struct Int4Quantized {
  std::vector<std::uint8_t> packed;  // INT4_BLOCK_BYTES bytes
  std::vector<float> scales;         // one scale
};

// What run_int4_quantization returns, owned by the caller.
struct Int4QuantResult {
  std::vector<std::uint8_t> packed;  // the 16 packed bytes
  std::vector<float> dequantized;    // the 32 restored floats, in input order
  float dot_product;                 // the codes against 32 operands of 0.5
};

// Packs one block. A NaN element does not count towards amax and gets code 0.
Int4Quantized quantize_int4(std::span<const float, INT4_BLOCK_ELEMENTS> input);

// The 32 floats that the codes stand for, with the block's scale scales[0].
std::vector<float> dequantize_int4(std::span<const std::uint8_t, INT4_BLOCK_BYTES> packed,
                                   std::span<const float, 1> scales);

// The dot product of the codes' steps (code - 8) with `operand`, accumulated strictly in byte
// order (low nibble, then high nibble), then scaled by the block's scale.
float dot_int4(std::span<const std::uint8_t, INT4_BLOCK_BYTES> packed,
               std::span<const float, 1> scales,
               std::span<const float, INT4_BLOCK_ELEMENTS> operand);

// Quantises `input`, restores it, and takes the dot product with 32 operands of 0.5.
Int4QuantResult run_int4_quantization(std::span<const float, INT4_BLOCK_ELEMENTS> input);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_LIB_INT4_QUANTIZER_H_
