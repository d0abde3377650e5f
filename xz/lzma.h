// The LZMA symbol decoder: literals, matches and repeated matches, decoded
// with the adaptive range coder straight into the dictionary, which in
// single-call decoding is the output buffer itself.
#pragma once

#include <stdint.h>

#include "xz/range_decoder.h"

namespace xz {

// Bytes a symbol that begins at or before source_limit may read, counted
// from source_limit, including the normalisation at the end of a call.  A
// match with the longest length and distance codes takes 22 probability
// bits (each can shrink the range by at most log2(2048/31) < 6.05 bits) and
// 26 direct bits (one bit each); the range is at least 2^17.9 when a symbol
// begins and below 2^32 after any read, so at most
// (32 - 17.9 + 22 * 6.05 + 26) / 8 < 22 bytes are read: 21 is enough.
constexpr uint32_t kSymbolReadMargin = 21;

// The dictionary: a window onto the output that begins at the last
// dictionary restart.  In single-call decoding every byte below `pos` has
// been decoded, so `pos` is also the number of valid bytes.
struct lzma_dictionary {
  uint8_t* base;
  // Position up to which bytes have been accounted to the output.
  uint32_t committed;
  // Next position to write; also the number of valid bytes.
  uint32_t pos;
  // Position at which the current step stops writing; never beyond `end`.
  uint32_t limit;
  // Room of the dictionary: the output room left at the restart.
  uint32_t end;
  // The block's dictionary size; it bounds every match distance.
  uint32_t size;
};

// Probability cells of the model, in this order.
namespace lzma_probs {
constexpr uint32_t kStates = 12;
constexpr uint32_t kPosStatesMax = 16;
constexpr uint32_t kLenLowSymbols = 8;
constexpr uint32_t kLenMidSymbols = 8;
constexpr uint32_t kLenHighSymbols = 256;
// choice, choice2, low[16][8], mid[16][8], high[256]
constexpr uint32_t kLenGroup = 2 + kPosStatesMax * (kLenLowSymbols + kLenMidSymbols) + kLenHighSymbols;
constexpr uint32_t kLiteralCoderSize = 0x300;
constexpr uint32_t kLiteralCodersMax = 16;  // lc + lp <= 4

constexpr uint32_t is_match = 0;
constexpr uint32_t is_rep = is_match + kStates * kPosStatesMax;
constexpr uint32_t is_rep_g0 = is_rep + kStates;
constexpr uint32_t is_rep_g1 = is_rep_g0 + kStates;
constexpr uint32_t is_rep_g2 = is_rep_g1 + kStates;
constexpr uint32_t is_rep0_long = is_rep_g2 + kStates;
constexpr uint32_t pos_slot = is_rep0_long + kStates * kPosStatesMax;
constexpr uint32_t pos_special = pos_slot + 4 * 64;
constexpr uint32_t align = pos_special + 114;
constexpr uint32_t len_probs = align + 16;
constexpr uint32_t rep_len_probs = len_probs + kLenGroup;
constexpr uint32_t literal_probs = rep_len_probs + kLenGroup;
constexpr uint32_t count = literal_probs + kLiteralCodersMax * kLiteralCoderSize;

static_assert(pos_slot == 432 && pos_special == 688 && align == 802, "model layout");
static_assert(len_probs == 818 && rep_len_probs == 1332 && literal_probs == 1846, "model layout");
static_assert(count == 14134, "model size");
}  // namespace lzma_probs

struct lzma_model {
  // The four latest match distances, each stored as distance - 1.
  uint32_t rep0;
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  // 0-6 after a literal, 7-11 after a match or repeated match.
  uint32_t state;
  // Bytes of the latest match not yet copied because the step's limit came.
  uint32_t match_len_left;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  uint16_t probs[lzma_probs::count];
};

// state := 0, rep0-rep3 := 0, every probability one half, and the range
// decoder reset.  match_len_left is left alone (0 at every chunk boundary).
void lzma_reset_state(lzma_model& model, range_decoder& rc);

// Decodes symbols from rc.source at rc.source_pos into the dictionary until
// dict.pos reaches dict.limit or source_pos passes source_limit.  Returns
// true then, with the range decoder normalised; false at once when a match
// distance lies outside the dictionary.  The caller keeps kSymbolReadMargin
// readable bytes from source_limit on: no read is checked here.
bool lzma_decode_symbols(range_decoder& rc, lzma_dictionary& dict, lzma_model& model);

}  // namespace xz
