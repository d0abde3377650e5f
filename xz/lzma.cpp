// The symbol loop keeps the range decoder, the dictionary position and the
// model's small state in locals for the whole call; the bit decoders are
// expanded in place.  Decisions that steer the loop (is_match, is_rep and
// the rep choices, the length choices) branch; the bits of the literal,
// length and distance trees are decoded without branches, because they are
// too random for a branch predictor and a misprediction costs more than
// the few extra instructions.  On ARM the tree bits are conditional ARM
// code (below); elsewhere they are computed with masks.
#include "xz/lzma.h"

#include "lib/lib.h"

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

namespace xz {

namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbTotal = 1u << kProbBits;
constexpr uint32_t kProbInit = kProbTotal / 2;
constexpr uint32_t kMoveBits = 5;
// The largest probability the update rule can reach is kProbTotal - 31.
constexpr uint32_t kProbCeiling = kProbTotal - (1u << kMoveBits) + 1;

constexpr uint32_t kLiteralStates = 7;
constexpr uint32_t kMatchLenMin = 2;
constexpr uint32_t kEndPosModelIndex = 14;
constexpr uint32_t kAlignBits = 4;

struct bit_reader {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;

  XZ_ALWAYS_INLINE void normalize() {
    if (range < kTopValue) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }

  XZ_ALWAYS_INLINE bool bit(uint16_t& cell) {
    normalize();
    const uint32_t prob = cell;
    const uint32_t bound = (range >> kProbBits) * prob;
    if (code < bound) {
      range = bound;
      cell = static_cast<uint16_t>(prob + ((kProbTotal - prob) >> kMoveBits));
      return false;
    }
    range -= bound;
    code -= bound;
    cell = static_cast<uint16_t>(prob - (prob >> kMoveBits));
    return true;
  }

  // Same result as bit(), computed with masks instead of a branch.
  XZ_ALWAYS_INLINE uint32_t bit_branchless(uint16_t& cell) {
    const uint32_t prob = cell;
    const uint32_t b = bit_branchless_prob(prob);
    cell = static_cast<uint16_t>(updated(prob, b));
    return b;
  }

  // The bit for probability `prob`, without its update.
  XZ_ALWAYS_INLINE uint32_t bit_branchless_prob(uint32_t prob) {
    normalize();
    const uint32_t bound = (range >> kProbBits) * prob;
    // All ones for a 0 bit (code < bound): the sign of code - bound taken
    // in 64 bits.
    const uint32_t zero_mask =
        static_cast<uint32_t>(static_cast<int64_t>(static_cast<int64_t>(code) - bound) >> 63);
    const uint32_t range_one = range - bound;
    range = range_one ^ ((range_one ^ bound) & zero_mask);
    code -= bound & ~zero_mask;
    return zero_mask + 1;
  }

  // The probability after bit b.  For a 0 bit prob + ((2048 - prob) >> 5)
  // equals prob - floor((prob - 2017) / 32), so both updates are
  // prob - ((prob - k) >> 5) with k 2017 or 0.
  static XZ_ALWAYS_INLINE uint32_t updated(uint32_t prob, uint32_t b) {
    const uint32_t k = (b - 1) & kProbCeiling;
    return prob - static_cast<uint32_t>(static_cast<int32_t>(prob - k) >> kMoveBits);
  }

#if defined(__arm__)
  // ARM state (ARMv4 on): conditional execution applies either outcome of a
  // bit without a branch, and the comparison's carry is the bit itself, so
  // a tree step is 15 instructions, 18 when the range needs normalising.
  // Flags do not survive from one asm statement to the next, which is why
  // a step is one statement.

// The normalisation before a bit: at most one byte, since the range is at
// least 2^24 after the previous bit's normalisation and a bit takes away
// fewer than 8 of its bits.
#define XZ_ARM_NORMALIZE                        \
  "cmp %[range], #0x1000000\n\t"                \
  "bhs 1f\n\t"                                  \
  "ldrb %[t], [%[in]], #1\n\t"                  \
  "mov %[range], %[range], lsl #8\n\t"          \
  "orr %[code], %[t], %[code], lsl #8\n"         \
  "1:\n\t"

// The bit of the cell at address a, the cell updated, with the carry set
// for a 1 bit.
#define XZ_ARM_BIT                                        \
  "ldrh %[prob], [%[a]]\n\t"                              \
  "mov %[bound], %[range], lsr #11\n\t"                   \
  "mul %[bound], %[prob], %[bound]\n\t"                   \
  "cmp %[code], %[bound]\n\t"                             \
  /* A 0 bit: range := bound, prob += (2048 - prob) >> 5. */ \
  "movlo %[range], %[bound]\n\t"                          \
  "rsblo %[t], %[prob], #2048\n\t"                        \
  "addlo %[prob], %[prob], %[t], lsr #5\n\t"              \
  /* A 1 bit: range -= bound, code -= bound, prob -= prob >> 5. */ \
  "subhs %[range], %[range], %[bound]\n\t"                \
  "subhs %[code], %[code], %[bound]\n\t"                  \
  "subhs %[prob], %[prob], %[prob], lsr #5\n\t"           \
  "strh %[prob], [%[a]]\n\t"

#define XZ_ARM_BIT_OPERANDS                                                  \
  [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [prob] "=&r"(prob), \
      [bound] "=&r"(bound), [t] "=&r"(t), [a] "=&r"(a)

  // One step of a tree walk: the cell of node m decides, m := 2m + bit.
  XZ_ALWAYS_INLINE void tree_step(uint16_t* cells, uint32_t& m) {
    uint32_t prob, bound, t;
    uint16_t* a;
    asm(XZ_ARM_NORMALIZE
        "add %[a], %[cells], %[m], lsl #1\n\t"
        XZ_ARM_BIT
        "adc %[m], %[m], %[m]"
        : XZ_ARM_BIT_OPERANDS, [m] "+r"(m)
        : [cells] "r"(cells)
        : "cc", "memory");
  }

  template <uint32_t Bits>
  XZ_ALWAYS_INLINE uint32_t tree(uint16_t* cells) {
    uint32_t m = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < Bits; ++i) tree_step(cells, m);
    return m - (1u << Bits);
  }

  XZ_ALWAYS_INLINE uint32_t reverse_tree(uint16_t* cells, uint32_t bits) {
    uint32_t m = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
      tree_step(cells, m);
      value |= (m & 1) << i;
    }
    return value;
  }

  XZ_ALWAYS_INLINE uint32_t direct(uint32_t value, uint32_t bits) {
    uint32_t t;
    do {
      asm(XZ_ARM_NORMALIZE
          "mov %[range], %[range], lsr #1\n\t"
          // No borrow (code >= range): a 1 bit; a borrow is undone.
          "subs %[code], %[code], %[range]\n\t"
          "addlo %[code], %[code], %[range]\n\t"
          "adc %[value], %[value], %[value]"
          : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [value] "+r"(value),
            [t] "=&r"(t)
          :
          : "cc");
    } while (--bits != 0);
    return value;
  }

  // The literal after a match: the byte at rep0 predicts it until the
  // first bit that differs.  Each step reads the cell at
  // offset + match_bit + symbol, where offset is 0x100 while every bit so
  // far matched and 0 after; the comparison's carry, the bit, also chooses
  // how offset is kept.
  XZ_ALWAYS_INLINE uint32_t matched_literal(uint16_t* coder, uint32_t match_byte) {
    uint32_t offset = 0x100;
    uint32_t symbol = 1;
    uint32_t prob, bound, t, match_bit;
    uint16_t* a;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      asm("mov %[match_byte], %[match_byte], lsl #1\n\t"
          "and %[match_bit], %[match_byte], %[offset]\n\t"
          "add %[a], %[offset], %[match_bit]\n\t"
          "add %[a], %[a], %[symbol]\n\t"
          "add %[a], %[coder], %[a], lsl #1\n\t"
          XZ_ARM_NORMALIZE
          XZ_ARM_BIT
          "adc %[symbol], %[symbol], %[symbol]\n\t"
          // offset &= the bit equals the match byte's ? match_bit : ~match_bit
          "andhs %[offset], %[offset], %[match_bit]\n\t"
          "biclo %[offset], %[offset], %[match_bit]"
          : XZ_ARM_BIT_OPERANDS, [symbol] "+r"(symbol), [offset] "+r"(offset),
            [match_byte] "+r"(match_byte), [match_bit] "=&r"(match_bit)
          : [coder] "r"(coder)
          : "cc", "memory");
    }
    return symbol - 0x100;
  }
#undef XZ_ARM_NORMALIZE
#undef XZ_ARM_BIT
#undef XZ_ARM_BIT_OPERANDS
#else
  // Most significant bit first; cells[1] is the root.  Both children of a
  // node are read while its bit is decoded, so that the next probability
  // is a selection rather than a load that waits for the bit.
  template <uint32_t Bits>
  XZ_ALWAYS_INLINE uint32_t tree(uint16_t* cells) {
    uint32_t m = 1;
    uint32_t prob = cells[1];
#pragma GCC unroll 8
    for (uint32_t i = 0; i < Bits; ++i) {
      uint32_t next0 = 0, next1 = 0;
      if (i + 1 < Bits) {
        next0 = cells[2 * m];
        next1 = cells[2 * m + 1];
      }
      const uint32_t b = bit_branchless_prob(prob);
      cells[m] = static_cast<uint16_t>(updated(prob, b));
      m = (m << 1) | b;
      prob = next0 ^ ((next0 ^ next1) & (0u - b));
    }
    return m - (1u << Bits);
  }

  // Least significant bit first.
  XZ_ALWAYS_INLINE uint32_t reverse_tree(uint16_t* cells, uint32_t bits) {
    uint32_t m = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
      const uint32_t b = bit_branchless(cells[m]);
      m = (m << 1) | b;
      value |= b << i;
    }
    return value;
  }

  // Bits of fixed probability one half, appended to value.
  XZ_ALWAYS_INLINE uint32_t direct(uint32_t value, uint32_t bits) {
    for (; bits > 0; --bits) {
      normalize();
      range >>= 1;
      code -= range;
      const uint32_t went_below = 0u - (code >> 31);
      code += range & went_below;
      value = (value << 1) + (went_below + 1);
    }
    return value;
  }

  // The literal after a match: the byte at rep0 predicts it until the
  // first bit that differs.
  XZ_ALWAYS_INLINE uint32_t matched_literal(uint16_t* coder, uint32_t match_byte) {
    uint32_t offset = 0x100;
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      match_byte <<= 1;
      const uint32_t match_bit = match_byte & offset;
      const uint32_t b = bit_branchless(coder[offset + match_bit + symbol]);
      symbol = (symbol << 1) | b;
      offset &= match_bit ^ (b - 1);
    }
    return symbol - 0x100;
  }
#endif

  // choice, choice2, low[16][8], mid[16][8], high[256]
  XZ_ALWAYS_INLINE uint32_t length(uint16_t* group, uint32_t pos_state) {
    if (!bit(group[0])) return kMatchLenMin + tree<3>(group + 2 + pos_state * 8);
    if (!bit(group[1])) return kMatchLenMin + 8 + tree<3>(group + 2 + 128 + pos_state * 8);
    return kMatchLenMin + 16 + tree<8>(group + 2 + 256);
  }
};

#if defined(__arm__)
// A word of the dictionary, read or written at an aligned address.
typedef uint32_t __attribute__((may_alias, aligned(4))) dict_word;

// Copies n >= 1 bytes forward from src = dst - distance (distance >= 1),
// in ascending order as far as any byte read depends on one written, so
// that a distance shorter than n repeats the pattern.  ARMv4 has no
// unaligned word access: a source with the destination's alignment is
// copied in aligned words (four at a time where the distance allows a
// load of four before their stores), a distance of one is a fill, a source
// of another alignment at eight or more bytes is merged from aligned words
// by shifts, and what is left goes byte by byte.  One call per match.
__attribute__((noinline)) void copy_forward(uint8_t* dst, const uint8_t* src, uint32_t n) {
  const uint32_t distance = static_cast<uint32_t>(dst - src);
  if (n >= 8) {
    const uint32_t head = (0u - reinterpret_cast<uintptr_t>(dst)) & 3;
    if (distance == 1) {
      const uint32_t fill = *src * 0x01010101u;
      for (uint32_t i = 0; i < head; ++i) *dst++ = static_cast<uint8_t>(fill);
      n -= head;
      dict_word* d = reinterpret_cast<dict_word*>(dst);
      for (; n >= 4; n -= 4) *d++ = fill;
      dst = reinterpret_cast<uint8_t*>(d);
      src = dst - 1;
    } else if (distance >= 8 || (distance & 3) == 0) {
      for (uint32_t i = 0; i < head; ++i) *dst++ = *src++;
      n -= head;
      dict_word* d = reinterpret_cast<dict_word*>(dst);
      const uint32_t shift = 8 * (reinterpret_cast<uintptr_t>(src) & 3);
      if (shift == 0) {
        const dict_word* s = reinterpret_cast<const dict_word*>(src);
        if (distance >= 16) {
          for (; n >= 16; n -= 16, d += 4, s += 4) {
            const uint32_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
            d[0] = w0;
            d[1] = w1;
            d[2] = w2;
            d[3] = w3;
          }
        }
        for (; n >= 4; n -= 4) *d++ = *s++;
        src = reinterpret_cast<const uint8_t*>(s);
      } else {
        // The aligned words around the source: every byte they hold lies
        // at least distance - 7 >= 1 bytes before the next one written.
        const dict_word* s = reinterpret_cast<const dict_word*>(src - shift / 8);
        uint32_t low = *s++;
        for (; n >= 4; n -= 4) {
          const uint32_t high = *s++;
          *d++ = (low >> shift) | (high << (32 - shift));
          low = high;
        }
        src = reinterpret_cast<const uint8_t*>(s) - 4 + shift / 8;
      }
      dst = reinterpret_cast<uint8_t*>(d);
    }
    if (n == 0) return;
  }
  do {
    *dst++ = *src++;
  } while (--n != 0);
}

// Copies min(len, limit - pos) bytes from distance rep0 + 1 back; returns
// the new position and leaves in `len` what did not fit.
XZ_ALWAYS_INLINE uint32_t copy_match(uint8_t* base, uint32_t pos, uint32_t limit, uint32_t rep0,
                                     uint32_t& len) {
  const uint32_t room = limit - pos;
  const uint32_t n = len < room ? len : room;
  len -= n;
  uint8_t* const dst = base + pos;
  copy_forward(dst, dst - rep0 - 1, n);
  return pos + n;
}
#else
// Copies min(len, limit - pos) bytes from distance rep0 + 1 back, in
// ascending order so that a distance shorter than the length repeats the
// pattern; returns the new position and leaves in `len` what did not fit.
// Whole 16- or 8-byte steps are used where the distance keeps each step's
// source behind its destination and the step's last byte stays below the
// limit: the bytes written past the match's end lie where decoding goes on
// and are overwritten before anything reads them.
XZ_ALWAYS_INLINE uint32_t copy_match(uint8_t* base, uint32_t pos, uint32_t limit, uint32_t rep0,
                                     uint32_t& len) {
  const uint32_t room = limit - pos;
  const uint32_t n = len < room ? len : room;
  len -= n;
  uint8_t* dst = base + pos;
  const uint8_t* src = dst - rep0 - 1;
  uint8_t* const end = dst + n;
  if (rep0 >= 15 && room - n >= 15) {
    do {
      memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (rep0 >= 7 && room - n >= 7) {
    do {
      memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (rep0 == 0) {
    memset(dst, *src, n);
  } else {
    do {
      *dst++ = *src++;
    } while (dst < end);
  }
  return pos + n;
}

#endif

}  // namespace

void lzma_reset_state(lzma_model& model, range_decoder& rc) {
  model.state = 0;
  model.rep0 = model.rep1 = model.rep2 = model.rep3 = 0;
  for (uint32_t i = 0; i < lzma_probs::count; ++i) model.probs[i] = kProbInit;
  range_decoder_reset(rc);
}

bool lzma_decode_symbols(range_decoder& rcs, lzma_dictionary& dict, lzma_model& model) {
  using namespace lzma_probs;
  bit_reader rc{rcs.range, rcs.code, rcs.source + rcs.source_pos};
  const uint8_t* const in_limit = rcs.source + rcs.source_limit;
  uint8_t* const base = dict.base;
  uint32_t pos = dict.pos;
  const uint32_t limit = dict.limit;
  const uint32_t dict_size = dict.size;
  uint16_t* const probs = model.probs;
  uint32_t state = model.state;
  // The older distances and the model's parameters stay in memory: keeping
  // them in locals only makes the compiler spill hotter values.
  uint32_t rep0 = model.rep0;
  uint32_t& rep1 = model.rep1;
  uint32_t& rep2 = model.rep2;
  uint32_t& rep3 = model.rep3;
  uint32_t len = model.match_len_left;
  const uint32_t lc = model.lc;
  const uint32_t lp_mask = model.lp_mask;
  const uint32_t pb_mask = model.pb_mask;
  bool ok = true;

  if (pos < limit) {
    // A match cut short by the previous step's limit; its distance was
    // tested when it was decoded and the dictionary has only grown since.
    if (len > 0) pos = copy_match(base, pos, limit, rep0, len);

    // Two tests and branches per symbol, not a combined condition.
    for (;;) {
      if (pos >= limit) break;
      if (rc.in > in_limit) break;
      const uint32_t pos_state = pos & pb_mask;
      if (!rc.bit(probs[is_match + state * kPosStatesMax + pos_state])) {
        const uint32_t prev = pos > 0 ? base[pos - 1] : 0;
        uint16_t* const coder =
            probs + literal_probs +
            kLiteralCoderSize * (((pos & lp_mask) << lc) + (prev >> (8 - lc)));
        uint32_t symbol;
        if (state < kLiteralStates) {
          symbol = rc.tree<8>(coder);
        } else {
          // A state of 7 or more means the latest match passed the
          // distance test, so rep0 < pos.
          symbol = rc.matched_literal(coder, base[pos - rep0 - 1]);
        }
        base[pos++] = static_cast<uint8_t>(symbol);
        state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
        continue;
      }

      if (!rc.bit(probs[is_rep + state])) {
        // A new match: length, then distance slot and the distance's bits.
        state = state < kLiteralStates ? 7 : 10;
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        len = rc.length(probs + len_probs, pos_state);
        const uint32_t len_state = len < 6 ? len - kMatchLenMin : 3;
        const uint32_t slot = rc.tree<6>(probs + pos_slot + len_state * 64);
        if (slot < 4) {
          rep0 = slot;
        } else {
          const uint32_t bits = (slot >> 1) - 1;
          rep0 = (2 | (slot & 1)) << bits;
          if (slot < kEndPosModelIndex) {
            rep0 += rc.reverse_tree(probs + (pos_special + rep0 - slot - 1), bits);
          } else {
            rep0 = rc.direct(2 | (slot & 1), bits - kAlignBits) << kAlignBits;
            // A far match: its source is known to within 16 bytes now,
            // and is likely out of the cache.
            if (rep0 < pos) __builtin_prefetch(base + pos - rep0 - 1);
            rep0 += rc.reverse_tree(probs + align, kAlignBits);
          }
        }
      } else if (!rc.bit(probs[is_rep_g0 + state])) {
        if (!rc.bit(probs[is_rep0_long + state * kPosStatesMax + pos_state])) {
          // Short rep: one byte from rep0.
          state = state < kLiteralStates ? 9 : 11;
          len = 1;
        } else {
          state = state < kLiteralStates ? 8 : 11;
          len = rc.length(probs + rep_len_probs, pos_state);
        }
      } else {
        uint32_t distance;
        if (!rc.bit(probs[is_rep_g1 + state])) {
          distance = rep1;
        } else {
          if (!rc.bit(probs[is_rep_g2 + state])) {
            distance = rep2;
          } else {
            distance = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = distance;
        if (rep0 < pos) __builtin_prefetch(base + pos - rep0 - 1);
        state = state < kLiteralStates ? 8 : 11;
        len = rc.length(probs + rep_len_probs, pos_state);
      }

      // pos is the number of bytes decoded since the dictionary restart.
      if (rep0 >= pos || rep0 >= dict_size) {
        ok = false;
        break;
      }
      pos = copy_match(base, pos, limit, rep0, len);
    }
  }

  // The range decoder is always left normalised.
  if (ok) rc.normalize();

  rcs.range = rc.range;
  rcs.code = rc.code;
  rcs.source_pos = static_cast<uint32_t>(rc.in - rcs.source);
  dict.pos = pos;
  model.state = state;
  model.rep0 = rep0;
  model.match_len_left = len;
  return ok;
}

}  // namespace xz
