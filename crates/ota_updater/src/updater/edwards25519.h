#ifndef QV_OTA_UPDATER_EDWARDS25519_H_
#define QV_OTA_UPDATER_EDWARDS25519_H_

// Arithmetic on edwards25519, the curve of Ed25519 (RFC 8032): the field GF(2^255 - 19), points
// in extended coordinates, scalars modulo the group order L, and the point decoding of RFC 8032
// section 5.1.3. Everything is constexpr, so that the compiled-in signer key is checked by the
// very code that verifies signatures at run time.
//
// None of this is constant-time: it only ever handles public data (keys, signatures, digests).
// All functions are pure; values are plain copies, safe on any thread.

#include <array>
#include <cstdint>

namespace qv::edwards25519 {

__extension__ typedef unsigned __int128 Uint128;

// ---------------------------------------------------------------------------------------------
// 256-bit unsigned integers, four 64-bit words, least significant first.

using U256 = std::array<std::uint64_t, 4>;

constexpr U256 u256_from_le_bytes(const std::uint8_t* bytes) {
  U256 r{};
  for (int i = 0; i < 32; ++i) r[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  return r;
}

constexpr std::array<std::uint8_t, 32> u256_to_le_bytes(const U256& a) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(a[i / 8] >> (8 * (i % 8)));
  return bytes;
}

// a < b.
constexpr bool u256_less(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b; precondition: a >= b.
constexpr U256 u256_sub(const U256& a, const U256& b) {
  U256 r{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t d = a[i] - b[i];
    const std::uint64_t borrow_out = (a[i] < b[i]) || (d < borrow);
    r[i] = d - borrow;
    borrow = borrow_out;
  }
  return r;
}

constexpr bool u256_bit(const U256& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }

// p = 2^255 - 19.
inline constexpr U256 FIELD_PRIME = {0xffffffffffffffedULL, 0xffffffffffffffffULL,
                                     0xffffffffffffffffULL, 0x7fffffffffffffffULL};
// L = 2^252 + 27742317777372353535851937790883648493, the order of the base point.
inline constexpr U256 GROUP_ORDER = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0,
                                     0x1000000000000000ULL};

// ---------------------------------------------------------------------------------------------
// Field elements: v[0] + v[1]*2^51 + v[2]*2^102 + v[3]*2^153 + v[4]*2^204, modulo p.
//
// Invariant of every value the operations below return ("carried"): each limb is below
// 2^51 + 2^18, so the value is below 2^256 but not necessarily below p; only fe_to_bytes gives
// the canonical form. Every operation accepts carried inputs and keeps its intermediate sums far
// from overflow (noted where it matters).

struct Fe {
  std::array<std::uint64_t, 5> v{};
};

inline constexpr std::uint64_t LIMB_MASK = (std::uint64_t{1} << 51) - 1;

constexpr Fe fe_from_u64(std::uint64_t n) {  // precondition: n < 2^51
  return Fe{{n, 0, 0, 0, 0}};
}

// Brings limbs of up to 2^54 back to the carried form; the carry out of the top limb re-enters
// at the bottom multiplied by 19, since 2^255 = 19 (mod p).
constexpr Fe fe_carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= LIMB_MASK;
  }
  const std::uint64_t top = a.v[4] >> 51;
  a.v[4] &= LIMB_MASK;
  a.v[0] += 19 * top;
  return a;
}

constexpr Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b, computed as a + 4p - b so that no limb goes below zero (4p's limbs exceed any carried
// limb of b).
constexpr Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t FOUR_P_LOW = 4 * (LIMB_MASK - 18);  // 4 * (2^51 - 19)
  constexpr std::uint64_t FOUR_P = 4 * LIMB_MASK;             // 4 * (2^51 - 1)
  Fe r;
  r.v[0] = a.v[0] + FOUR_P_LOW - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + FOUR_P - b.v[i];
  return fe_carry(r);
}

constexpr Fe fe_neg(const Fe& a) { return fe_sub(Fe{}, a); }

// Schoolbook product with the high half folded back by 19. With carried inputs every partial sum
// stays below 2^111, well inside 128 bits.
constexpr Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v.data();
  const std::uint64_t* y = b.v.data();
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  const auto m = [](std::uint64_t p, std::uint64_t q) { return Uint128{p} * q; };
  Uint128 r0 = m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1);
  Uint128 r1 = m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2);
  Uint128 r2 = m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3);
  Uint128 r3 = m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4);
  Uint128 r4 = m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]);
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[1] = static_cast<std::uint64_t>(r1) & LIMB_MASK;
  r.v[2] = static_cast<std::uint64_t>(r2) & LIMB_MASK;
  r.v[3] = static_cast<std::uint64_t>(r3) & LIMB_MASK;
  r.v[4] = static_cast<std::uint64_t>(r4) & LIMB_MASK;
  // The top carry is below 2^60; times 19 it needs the wide sum before it is split again.
  const Uint128 low = (static_cast<std::uint64_t>(r0) & LIMB_MASK) + (r4 >> 51) * 19;
  r.v[0] = static_cast<std::uint64_t>(low) & LIMB_MASK;
  r.v[1] += static_cast<std::uint64_t>(low >> 51);
  return r;
}

constexpr Fe fe_square(const Fe& a) { return fe_mul(a, a); }

// a^e by square-and-multiply over the 256 bits of e (e is public: an exponent of the field).
constexpr Fe fe_pow(const Fe& a, const U256& e) {
  Fe r = fe_from_u64(1);
  for (int i = 255; i >= 0; --i) {
    r = fe_square(r);
    if (u256_bit(e, i)) r = fe_mul(r, a);
  }
  return r;
}

// The 32 bytes of bit 0 to 254 of the little-endian number in `bytes`; bit 255 is left out
// (in a point encoding it is the sign of x). The result is below 2^255 but may be p or above.
constexpr Fe fe_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  const U256 w = u256_from_le_bytes(bytes.data());
  Fe r;
  r.v[0] = w[0] & LIMB_MASK;
  r.v[1] = (w[0] >> 51 | w[1] << 13) & LIMB_MASK;
  r.v[2] = (w[1] >> 38 | w[2] << 26) & LIMB_MASK;
  r.v[3] = (w[2] >> 25 | w[3] << 39) & LIMB_MASK;
  r.v[4] = (w[3] >> 12) & LIMB_MASK;
  return r;
}

// The canonical encoding: the value reduced into [0, p), 32 bytes little-endian.
constexpr std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) {
  const Fe c = fe_carry(a);
  // Exact sum of the limbs at their weights; carried limbs keep it below 2^256.
  U256 w{};
  Uint128 acc = Uint128{c.v[0]} + (Uint128{c.v[1]} << 51);
  w[0] = static_cast<std::uint64_t>(acc);
  acc = (acc >> 64) + (Uint128{c.v[2]} << 38);
  w[1] = static_cast<std::uint64_t>(acc);
  acc = (acc >> 64) + (Uint128{c.v[3]} << 25);
  w[2] = static_cast<std::uint64_t>(acc);
  acc = (acc >> 64) + (Uint128{c.v[4]} << 12);
  w[3] = static_cast<std::uint64_t>(acc);
  while (!u256_less(w, FIELD_PRIME)) w = u256_sub(w, FIELD_PRIME);
  return u256_to_le_bytes(w);
}

constexpr bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }
constexpr bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == std::array<std::uint8_t, 32>{}; }
// The "sign" of RFC 8032: the least significant bit of the canonical value.
constexpr bool fe_is_odd(const Fe& a) { return fe_to_bytes(a)[0] & 1; }

// 1/a = a^(p-2); 0 maps to 0.
constexpr Fe fe_invert(const Fe& a) { return fe_pow(a, u256_sub(FIELD_PRIME, U256{2, 0, 0, 0})); }

// (p - 5) / 8 = 2^252 - 3 and (p - 1) / 4 = 2^253 - 5.
inline constexpr U256 SQRT_EXPONENT = {0xfffffffffffffffdULL, 0xffffffffffffffffULL,
                                       0xffffffffffffffffULL, 0x0fffffffffffffffULL};
inline constexpr U256 QUARTER_EXPONENT = {0xfffffffffffffffbULL, 0xffffffffffffffffULL,
                                          0xffffffffffffffffULL, 0x1fffffffffffffffULL};

// d = -121665 / 121666, the curve constant; 2d, used by point addition; sqrt(-1) = 2^((p-1)/4).
inline constexpr Fe CURVE_D = fe_neg(fe_mul(fe_from_u64(121665), fe_invert(fe_from_u64(121666))));
inline constexpr Fe CURVE_D2 = fe_add(CURVE_D, CURVE_D);
inline constexpr Fe SQRT_MINUS_ONE = fe_pow(fe_from_u64(2), QUARTER_EXPONENT);

// ---------------------------------------------------------------------------------------------
// Points of -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.

struct Point {
  Fe x, y, z, t;
};

inline constexpr Point IDENTITY = {Fe{}, fe_from_u64(1), fe_from_u64(1), Fe{}};

// RFC 8032 5.1.4 addition (a = -1). Complete: right for every pair of points, equal, opposite or
// of small order, which the cofactorless equation relies on.
constexpr Point point_add(const Point& p, const Point& q) {
  const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  const Fe c = fe_mul(fe_mul(p.t, CURVE_D2), q.t);
  const Fe zz = fe_mul(p.z, q.z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// RFC 8032 5.1.4 doubling.
constexpr Point point_double(const Point& p) {
  const Fe a = fe_square(p.x);
  const Fe b = fe_square(p.y);
  const Fe zz = fe_square(p.z);
  const Fe c = fe_add(zz, zz);
  const Fe h = fe_add(a, b);
  const Fe e = fe_sub(h, fe_square(fe_add(p.x, p.y)));
  const Fe g = fe_sub(a, b);
  const Fe f = fe_add(c, g);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

constexpr Point point_negate(const Point& p) { return Point{fe_neg(p.x), p.y, p.z, fe_neg(p.t)}; }

constexpr bool point_is_identity(const Point& p) { return fe_is_zero(p.x) && fe_equal(p.y, p.z); }

// RFC 8032 5.1.2: y in little-endian, the lowest bit of x in bit 255.
constexpr std::array<std::uint8_t, 32> point_encode(const Point& p) {
  const Fe z_inverse = fe_invert(p.z);
  std::array<std::uint8_t, 32> bytes = fe_to_bytes(fe_mul(p.y, z_inverse));
  if (fe_is_odd(fe_mul(p.x, z_inverse))) bytes[31] |= 0x80;
  return bytes;
}

// Why an encoding is not a point, by the step of RFC 8032 5.1.3 that refuses it.
enum class DecodeFault {
  None,
  YNotBelowPrime,    // step 1: y >= p
  NoSquareRoot,      // step 3: (y^2 - 1) / (d y^2 + 1) has no square root
  ZeroXWithSignBit,  // step 4: x = 0 but the sign bit is 1
};

struct DecodedPoint {
  Point point;  // meaningful only when fault is None
  DecodeFault fault = DecodeFault::None;
};

// RFC 8032 5.1.3, exactly: no encoding is reduced or repaired, and no point is refused for its
// order.
constexpr DecodedPoint point_decode(const std::array<std::uint8_t, 32>& bytes) {
  const bool x_sign = bytes[31] >> 7;
  std::array<std::uint8_t, 32> y_bytes = bytes;
  y_bytes[31] &= 0x7f;
  if (!u256_less(u256_from_le_bytes(y_bytes.data()), FIELD_PRIME)) {
    return {IDENTITY, DecodeFault::YNotBelowPrime};
  }
  const Fe y = fe_from_bytes(y_bytes);
  const Fe yy = fe_square(y);
  const Fe u = fe_sub(yy, fe_from_u64(1));
  const Fe v = fe_add(fe_mul(CURVE_D, yy), fe_from_u64(1));
  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  const Fe v3 = fe_mul(fe_square(v), v);
  const Fe v7 = fe_mul(fe_square(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), SQRT_EXPONENT));
  const Fe vxx = fe_mul(v, fe_square(x));
  if (fe_equal(vxx, u)) {
    // x is a root.
  } else if (fe_equal(vxx, fe_neg(u))) {
    x = fe_mul(x, SQRT_MINUS_ONE);
  } else {
    return {IDENTITY, DecodeFault::NoSquareRoot};
  }
  if (fe_is_zero(x) && x_sign) return {IDENTITY, DecodeFault::ZeroXWithSignBit};
  if (fe_is_odd(x) != x_sign) x = fe_neg(x);
  return {Point{x, y, fe_from_u64(1), fe_mul(x, y)}, DecodeFault::None};
}

// The base point B: y = 4/5 with x even (RFC 8032 5.1).
inline constexpr Point BASE_POINT =
    point_decode(fe_to_bytes(fe_mul(fe_from_u64(4), fe_invert(fe_from_u64(5))))).point;

// True when [8]P is the identity, that is when P lies in the torsion subgroup of order dividing 8.
constexpr bool point_has_small_order(const Point& p) {
  return point_is_identity(point_double(point_double(point_double(p))));
}

// ---------------------------------------------------------------------------------------------
// Scalars.

// S < L: the canonical form required of a signature's S.
constexpr bool scalar_is_canonical(const std::array<std::uint8_t, 32>& s) {
  return u256_less(u256_from_le_bytes(s.data()), GROUP_ORDER);
}

// The 512-bit little-endian number in `bytes`, modulo L. Bit by bit from the top: the remainder
// stays below L < 2^253, so doubling it and adding a bit never leaves 256 bits.
constexpr U256 scalar_reduce_wide(const std::array<std::uint8_t, 64>& bytes) {
  U256 r{};
  for (int i = 511; i >= 0; --i) {
    r = U256{r[0] << 1 | ((bytes[i / 8] >> (i % 8)) & 1), r[1] << 1 | r[0] >> 63,
             r[2] << 1 | r[1] >> 63, r[3] << 1 | r[2] >> 63};
    if (!u256_less(r, GROUP_ORDER)) r = u256_sub(r, GROUP_ORDER);
  }
  return r;
}

// [a]P + [b]Q, by one shared run of doublings over the bits of both scalars (Straus).
constexpr Point double_scalar_multiply(const U256& a, const Point& p, const U256& b,
                                       const Point& q) {
  const Point p_plus_q = point_add(p, q);
  Point r = IDENTITY;
  for (int i = 255; i >= 0; --i) {
    r = point_double(r);
    const bool bit_a = u256_bit(a, i), bit_b = u256_bit(b, i);
    if (bit_a && bit_b) {
      r = point_add(r, p_plus_q);
    } else if (bit_a) {
      r = point_add(r, p);
    } else if (bit_b) {
      r = point_add(r, q);
    }
  }
  return r;
}

}  // namespace qv::edwards25519

#endif  // QV_OTA_UPDATER_EDWARDS25519_H_
