// AVX-512 convolution: the same integers as convolution_ref, at vpdpwssd
// speed (32 multiply-accumulates per instruction).
//
// Layout. The filters are packed as pairs of taps, in groups of 16 filters
// (K padded with zero filters to a multiple of 16): word i of row j of
// group g holds (w[16g + i][2j], w[16g + i][2j + 1]). One vpdpwssd of a
// broadcast input pair (in[p * S + 2j], in[p * S + 2j + 1]) with a row of
// packed words adds two products to each of 16 filter lanes; a block of up
// to 12 positions x 2 groups (or 6 x 4) keeps 24 accumulators in registers,
// and every lane ends holding one output, so no horizontal sums are needed.
//
// Packing once per request would cost as much as the multiply-accumulates
// of the small shapes, so the packed filters stay in the operation's scratch
// with a copy of the filters they were packed from: a request packs again
// only when its filters differ from that copy (a comparison costs a small
// fraction of a packing). The norms of the groups, which the bound below
// needs, are kept with them.
//
// Exactness. vpdpwssd adds in 32 bits and wraps like vpmaddwd + vpaddd, so
// every value a lane forms is a sum of a subset of the products
// in[p * S + j] * w[k][j] of one output. With mx = max |in| over the input
// read and l1(k) = sum_j |w[k][j]|, each such subset sum is bounded by
// mx * l1(k). Where mx * l1(k) <= INT32_MAX for every filter of a group
// nothing can wrap, the 32-bit result is the exact sum, and adding the bias
// with 32-bit saturation equals sat32(sum + bias) of the definition (fast
// path; where even mx * l1(k) + |b[k]| <= INT32_MAX the accumulators start
// from the biases, and nothing needs saturating). Where that whole-call
// bound fails, each position's own bound sum_j |in[p * S + j]| * c[j], with
// c[j] = max_k |w[k][j]| the column maxima kept with the packed filters,
// bounds the subset sums of that position for every filter: a position it
// clears keeps its fast result, and only the others take the exact path.
// There the input is split as in = 256 * hi + lo with
// hi = in >> 8 in [-128, 127] and lo = in & 255 in [0, 255], and the taps
// are taken in chunks of at most 257 (128 pairs, plus an odd filter's last
// tap): a subset sum over one chunk is then at most 257 * 255 * 32768
// < 2^31 for both halves, and the chunks combine in 64 bits as
// 256 * sum_hi + sum_lo (exact path). The saturating vpdpwssds is never
// used: the definition saturates only once, after the bias.
//
// One or two positions (the streaming case, the plan's frame kernel): the
// filters are read as they lie, each filter word once for both positions,
// one vpdpwssd per 32 taps of one filter and stream, and a tree of shuffles
// sums the lanes (see frame_groups). The 32-bit sums are the true sums
// modulo 2^32 whatever wraps on the way, so they are exact wherever the
// true sum lies within 32 bits. An input whose L1 norm alone shows that
// (32768 * sum |x| <= INT32_MAX) takes them as they are. Otherwise the pass
// also finds the column maxima c[j] = max_k |w[k][j]| of the group, and the
// input-aware bound sum_j |x[j]| c[j] shows it for most steps. Where it
// does not, the input is split as in = 256 * hi + lo in registers and one
// pass takes the products of both in and hi with each filter word: over
// chunks of 256 taps sum_hi cannot wrap and sum_lo = sum - 256 * sum_hi
// lies within 32 bits, so the chunk's exact sum is 256 * sum_hi + sum_lo in
// 64 bits. An operation whose bound failed takes that pass straight away
// for its next few calls. Nothing is packed, so a request has no copy of
// the filters to check, and the bound always follows the filters as they
// are. From 3 positions on the packed filters are faster, kept as they are
// from request to request.
//
// This file is compiled for AVX-512: everything in it has internal linkage,
// and it shares inline code only with the other AVX-512 files.
#include "avx512_common.h"
#include "convolution_layout.h"
#include "convolution_prepare_avx512.h"
#include "kernels.h"
#include "pwl.h"
#include "pwl_avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace gna2sim {
namespace {

constexpr std::uint64_t kInt32Max = 0x7fffffff;
constexpr std::size_t kChunkPairs = 128;
constexpr std::size_t kLanes = kWideLanes;
constexpr std::size_t kVectorTaps = 32;

namespace prepare = convolution_prepare_avx512;

// What stays valid between calls: the filters of shape K x F in `copy` were
// packed into `packed`, with the norms in `norms` (many positions).
struct Header {
  std::uint32_t valid;
  std::uint32_t filter_count;
  std::uint32_t filter_length;
};

// What one or two positions keep between calls of an operation, in the
// header's block after the Header (which only the packed path uses).
struct FrameState {
  std::uint32_t split_calls;  // calls left that skip the bound (see direct_convolution)
  std::uint32_t failures;     // bounds failed in a row, at most kFailureStreak
};
constexpr std::size_t kFrameStateOffset = 32;
static_assert(sizeof(Header) <= kFrameStateOffset && kFrameStateOffset + sizeof(FrameState) <= kWideHeaderBytes,
              "the header block holds both");

struct Scratch {
  Header* header;
  FrameState* frame;
  std::int16_t* copy;     // the filters as last packed
  std::int32_t* packed;   // per group of 16 filters: pair_rows(F) rows of 16 words
  std::uint64_t* norms;   // per group of 16 filters: the largest l1(k)
  std::int16_t* hi;       // input >> 8
  std::int16_t* lo;       // input & 255
  std::int16_t* columns;  // few positions: the halved column maxima of one group
  std::int16_t* packed_columns;  // many positions: the halved column maxima of all filters, as packed
  std::uint8_t* wraps;           // many positions: 1 where a position's sums may wrap
};

Scratch scratch_of(const ConvolutionArgs& args) {
  const std::size_t length = args.input_length, count = args.filter_count, taps = args.filter_length;
  auto* base = static_cast<std::uint8_t*>(args.scratch) + avx512_scratch_offset(length, count, taps);
  Scratch scratch;
  scratch.header = reinterpret_cast<Header*>(base);
  scratch.frame = reinterpret_cast<FrameState*>(base + kFrameStateOffset);
  base += kWideHeaderBytes;
  scratch.copy = reinterpret_cast<std::int16_t*>(base);
  base += wide_filter_copy_bytes(count, taps);
  scratch.packed = reinterpret_cast<std::int32_t*>(base);
  base += wide_packed_bytes(count, taps);
  scratch.norms = reinterpret_cast<std::uint64_t*>(base);
  base += wide_norm_bytes(count);
  scratch.hi = reinterpret_cast<std::int16_t*>(base);
  scratch.lo = scratch.hi + round64(length * 2) / 2;
  scratch.columns = scratch.lo + round64(length * 2) / 2;
  scratch.packed_columns = scratch.columns + round64(taps * 2) / 2;
  scratch.wraps = reinterpret_cast<std::uint8_t*>(scratch.packed_columns + round64(taps * 2) / 2);
  return scratch;
}

struct Context {
  const ConvolutionArgs& args;
  Scratch scratch;
  std::size_t group_words;  // words per packed group of 16 filters
  const Pwl16* pwl;         // null: 32-bit outputs
};

// Writes the 16 accumulators of one position, filters from `first` on (only
// those below K), through the activation if there is one.
__attribute__((always_inline)) inline void put(const Context& context, std::size_t position, std::size_t first,
                                              __m512i accumulators) {
  const ConvolutionArgs& args = context.args;
  const std::size_t at = position * args.filter_count + first;
  const __mmask16 mask = first_lanes16(args.filter_count - first);
  if (context.pwl == nullptr) {
    _mm512_mask_storeu_epi32(args.output32 + at, mask, accumulators);
  } else {
    _mm256_mask_storeu_epi16(args.output16 + at, mask, context.pwl->apply(accumulators, args.filter_count - first));
  }
}

__m512i biases_of(const ConvolutionArgs& args, std::size_t first) {
  return _mm512_maskz_loadu_epi32(first_lanes16(args.filter_count - first), args.biases + first);
}

std::int32_t load_pair(const std::int16_t* at) {
  std::int32_t word;
  __builtin_memcpy(&word, at, sizeof word);
  return word;
}

// ---------------------------------------------------------------------------
// Packed filters

// Packs the filters again unless they equal the copy packed last time.
void refresh_filters(const ConvolutionArgs& args, const Scratch& scratch, std::size_t group_words) {
  Header& header = *scratch.header;
  const std::size_t words = std::size_t{args.filter_count} * args.filter_length;
  if (header.valid != 0 && header.filter_count == args.filter_count && header.filter_length == args.filter_length &&
      prepare::same_words(args.filters, scratch.copy, words)) {
    return;
  }
  header.valid = 0;
  std::memcpy(scratch.copy, args.filters, words * sizeof(std::int16_t));
  for (std::size_t group = 0; group < wide_groups(args.filter_count); ++group) {
    scratch.norms[group] = prepare::pack_group(args, group * kLanes, scratch.packed + group * group_words);
  }
  prepare::column_halves(args.filters, args.filter_count, args.filter_length, scratch.packed_columns);
  header = Header{1, args.filter_count, args.filter_length};
}

// Adds the products of tap 2 * pair alone (an odd filter's last tap, whose
// packed row holds (w, 0)) to `sums`.
template <int PB, int KB>
void add_last_tap(const std::int16_t* x, std::size_t stride, const std::int32_t* packed, std::size_t group_words,
                  std::size_t pair, __m512i (*sums)[KB]) {
  for (int kb = 0; kb < KB; ++kb) {
    const __m512i w = load512(packed + pair * kLanes + kb * group_words);
    for (int p = 0; p < PB; ++p) {
      const __m512i v = _mm512_set1_epi32(static_cast<std::uint16_t>(x[p * stride + 2 * pair]));
      sums[p][kb] = _mm512_dpwssd_epi32(sums[p][kb], v, w);
    }
  }
}

// One block: pair rows [begin, end) of KB groups of 16 filters for PB
// positions from x on.
struct Block {
  const std::int16_t* x;
  std::size_t stride;
  const std::int32_t* packed;  // the first group's rows
  std::size_t group_words;
  std::size_t begin, end;
  bool last_tap;          // and tap 2 * end alone (odd F)
  const __m512i* start;   // KB vectors the accumulators start from
  // Where not null (and without last_tap), the finished accumulators go
  // straight to out32 + p * out_row + 16 kb, the last group's lanes masked.
  std::int32_t* out32;
  std::size_t out_row;
  __mmask16 last_group_lanes;
};

// The sums of one block, stored to `sums` or to the output. The loop is not
// inlined and nothing after it touches the accumulators but their stores:
// the compiler then keeps them in registers.
template <int PB, int KB>
__attribute__((noinline)) void dot_block(const Block& block, __m512i (*sums)[KB]) {
  const std::int16_t* x = block.x;
  const std::size_t stride = block.stride, group_words = block.group_words;
  const std::int32_t* packed = block.packed;
  __m512i acc[PB][KB];
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p) {
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) acc[p][kb] = block.start[kb];
  }
  for (std::size_t pair = block.begin; pair < block.end; ++pair) {
    __m512i w[KB];
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) w[kb] = load512(packed + pair * kLanes + kb * group_words);
#pragma GCC unroll 12
    for (int p = 0; p < PB; ++p) {
      const __m512i v = _mm512_set1_epi32(load_pair(x + p * stride + 2 * pair));
#pragma GCC unroll 4
      for (int kb = 0; kb < KB; ++kb) acc[p][kb] = _mm512_dpwssd_epi32(acc[p][kb], v, w[kb]);
    }
  }
  if (block.out32 != nullptr) {
#pragma GCC unroll 12
    for (int p = 0; p < PB; ++p) {
      std::int32_t* row = block.out32 + p * block.out_row;
#pragma GCC unroll 4
      for (int kb = 0; kb + 1 < KB; ++kb) store512(row + kb * kLanes, acc[p][kb]);
      _mm512_mask_storeu_epi32(row + (KB - 1) * kLanes, block.last_group_lanes, acc[p][KB - 1]);
    }
    return;
  }
#pragma GCC unroll 12
  for (int p = 0; p < PB; ++p) {
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) {
      __asm__("" : "+v"(acc[p][kb]));
      sums[p][kb] = acc[p][kb];
    }
  }
  if (block.last_tap) add_last_tap<PB, KB>(x, stride, packed, group_words, block.end, sums);
}

template <int KB>
using DotBlock = void (*)(const Block&, __m512i (*)[KB]);

constexpr int kMaxPositions2 = 12;  // by 1 or 2 groups
constexpr int kMaxPositions4 = 6;   // by 4 groups

// dot_block<positions, KB>.
template <int KB>
DotBlock<KB> dot_block_for(std::size_t positions) {
  if constexpr (KB == 4) {
    static constexpr DotBlock<4> table[] = {dot_block<1, 4>, dot_block<2, 4>, dot_block<3, 4>,
                                            dot_block<4, 4>, dot_block<5, 4>, dot_block<6, 4>};
    return table[positions - 1];
  } else {
    static constexpr DotBlock<KB> table[] = {dot_block<1, KB>, dot_block<2, KB>,  dot_block<3, KB>,  dot_block<4, KB>,
                                             dot_block<5, KB>, dot_block<6, KB>,  dot_block<7, KB>,  dot_block<8, KB>,
                                             dot_block<9, KB>, dot_block<10, KB>, dot_block<11, KB>, dot_block<12, KB>};
    return table[positions - 1];
  }
}

// Largest |b| of the biases of one group.
std::uint64_t max_abs_bias(const ConvolutionArgs& args, std::size_t first) {
  const __m512i magnitudes = _mm512_abs_epi32(biases_of(args, first));  // INT32_MIN stays 2^31 unsigned
  return _mm512_reduce_max_epu32(magnitudes);
}

// Fast path: KB groups from `group` on, all positions, in blocks of at most
// kMax positions of about equal size. Where no partial sum plus the bias
// can leave 32 bits (mx * l1(k) + |b[k]| <= INT32_MAX for the run: `biased`)
// the accumulators start from the biases and need no saturation; otherwise
// they start from 0 and the bias is added once at the end with saturation.
template <int KB>
void fast_groups(const Context& context, std::size_t group, bool biased) {
  const ConvolutionArgs& args = context.args;
  const std::size_t limit = KB == 4 ? kMaxPositions4 : kMaxPositions2;
  const std::size_t first = group * kLanes;
  __m512i biases[KB], start[KB];
  for (int kb = 0; kb < KB; ++kb) {
    biases[kb] = biases_of(args, first + kb * kLanes);
    start[kb] = biased ? biases[kb] : _mm512_setzero_si512();
  }
  Block block{};
  block.stride = args.stride;
  block.packed = context.scratch.packed + group * context.group_words;
  block.group_words = context.group_words;
  block.end = args.filter_length / 2;
  block.last_tap = args.filter_length % 2 != 0;
  block.start = start;
  const bool straight = biased && !block.last_tap && context.pwl == nullptr;
  block.out_row = args.filter_count;
  block.last_group_lanes = first_lanes16(args.filter_count - (first + (KB - 1) * kLanes));
  std::size_t blocks = (args.positions + limit - 1) / limit;
  for (std::size_t position = 0; position < args.positions; --blocks) {
    const std::size_t count = (args.positions - position + blocks - 1) / blocks;
    __m512i sums[kMaxPositions2][KB];
    block.x = args.input + position * args.stride;
    block.out32 = straight ? args.output32 + position * args.filter_count + first : nullptr;
    dot_block_for<KB>(count)(block, sums);
    for (std::size_t p = 0; !straight && p < count; ++p) {
      for (int kb = 0; kb < KB; ++kb) {
        put(context, position + p, first + kb * kLanes, biased ? sums[p][kb] : saturating_add16(sums[p][kb], biases[kb]));
      }
    }
    position += count;
  }
}

// Exact path for KB groups from `group` on at positions [begin, end):
// 64-bit totals of the chunk sums of both input halves, then the bias and
// one saturation.
template <int KB>
void exact_groups(const Context& context, std::size_t group, std::size_t begin, std::size_t end) {
  constexpr std::size_t kBlock = kMaxPositions2;
  const ConvolutionArgs& args = context.args;
  const std::size_t pairs = args.filter_length / 2;
  const bool odd = args.filter_length % 2 != 0;
  const std::int32_t* packed = context.scratch.packed + group * context.group_words;
  __m512i bias_low[KB], bias_high[KB];
  for (int kb = 0; kb < KB; ++kb) {
    const __m512i bias = biases_of(args, (group + kb) * kLanes);
    bias_low[kb] = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(bias));
    bias_high[kb] = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(bias, 1));
  }
  const __m512i upper = _mm512_set1_epi64(INT32_MAX), lower = _mm512_set1_epi64(INT32_MIN);
  __m512i zeros[KB];
  for (int kb = 0; kb < KB; ++kb) zeros[kb] = _mm512_setzero_si512();
  for (std::size_t position = begin; position < end; position += kBlock) {
    const std::size_t count = end - position < kBlock ? end - position : kBlock;
    __m512i totals[kBlock][KB][2];
    for (auto& at : totals) {
      for (auto& total : at) total[0] = total[1] = _mm512_setzero_si512();
    }
    const std::size_t window = position * args.stride;
    const std::int16_t* halves[2] = {context.scratch.hi + window, context.scratch.lo + window};
    for (std::size_t row = 0; row < pairs || (row == 0 && odd); row += kChunkPairs) {
      const std::size_t rows_end = pairs - row < kChunkPairs ? pairs : row + kChunkPairs;
      const bool last_tap = odd && rows_end == pairs;
      for (int half = 0; half < 2; ++half) {
        Block block{halves[half], args.stride, packed, context.group_words, row, rows_end, last_tap, zeros, nullptr, 0, 0};
        __m512i sums[kMaxPositions2][KB];
        dot_block_for<KB>(count)(block, sums);
        const int shift = half == 0 ? 8 : 0;  // 256 * sum_hi + sum_lo
        for (std::size_t p = 0; p < count; ++p) {
          for (int kb = 0; kb < KB; ++kb) {
            const __m512i low = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sums[p][kb]));
            const __m512i high = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sums[p][kb], 1));
            totals[p][kb][0] = _mm512_add_epi64(totals[p][kb][0], _mm512_slli_epi64(low, shift));
            totals[p][kb][1] = _mm512_add_epi64(totals[p][kb][1], _mm512_slli_epi64(high, shift));
          }
        }
      }
    }
    for (std::size_t p = 0; p < count; ++p) {
      for (int kb = 0; kb < KB; ++kb) {
        const __m512i low =
            _mm512_min_epi64(_mm512_max_epi64(_mm512_add_epi64(totals[p][kb][0], bias_low[kb]), lower), upper);
        const __m512i high =
            _mm512_min_epi64(_mm512_max_epi64(_mm512_add_epi64(totals[p][kb][1], bias_high[kb]), lower), upper);
        const __m512i result =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(low)), _mm512_cvtepi64_epi32(high), 1);
        put(context, position + p, (group + kb) * kLanes, result);
      }
    }
  }
}

// The bounds of positions from the halved column maxima c of all the
// filters: 4 * sum_j ceil(|x[j]| / 2) * ceil(c[j] / 2) >= sum_j |x[j]| c[j],
// which bounds every subset sum of every filter's products at a position.
// Where windows overlap, the input's halves ceil(|x| / 2) are formed once
// per call (`x_halves`, over the input read); otherwise on the way
// (kRaw: x is the input itself). vpdpwssd takes the halves (at most 16384) as signed
// words, so a 32-bit lane gains at most 2^29 per vector of taps; 7 vectors
// stay below 2^32 (read unsigned) before the lanes go to 64 bits, as pairs
// of lanes (8 per position).
template <bool kRaw>
__m512i position_pairs(const std::int16_t* x, const std::int16_t* c_halves, std::size_t length) {
  constexpr std::size_t kFlushVectors = 7;
  const __m512i low_words = _mm512_set1_epi64(0xffffffff);
  __m512i total = _mm512_setzero_si512();
  for (std::size_t tap = 0; tap < length;) {
    __m512i lanes = _mm512_setzero_si512();
    for (std::size_t v = 0; v < kFlushVectors && tap < length; ++v, tap += kVectorTaps) {
      __m512i xv = _mm512_maskz_loadu_epi16(first_lanes32(length - tap), x + tap);
      // vpavgw rounds up: (|x| + 1) >> 1 (|-32768| reads as 32768).
      if constexpr (kRaw) xv = _mm512_avg_epu16(_mm512_abs_epi16(xv), _mm512_setzero_si512());
      lanes = _mm512_dpwssd_epi32(lanes, xv, load512(c_halves + tap));
    }
    total = _mm512_add_epi64(total, _mm512_add_epi64(_mm512_and_si512(lanes, low_words), _mm512_srli_epi64(lanes, 32)));
  }
  return total;
}

// Lane i: the sum of the 8 64-bit lanes of pairs[i].
__m512i sum8(const __m512i (&pairs)[8]) {
  __m512i b[4], c[2];
  for (int i = 0; i < 4; ++i) {
    b[i] = _mm512_add_epi64(_mm512_unpacklo_epi64(pairs[2 * i], pairs[2 * i + 1]),
                            _mm512_unpackhi_epi64(pairs[2 * i], pairs[2 * i + 1]));
  }
  for (int i = 0; i < 2; ++i) {
    c[i] = _mm512_add_epi64(_mm512_shuffle_i64x2(b[2 * i], b[2 * i + 1], 0x88),
                            _mm512_shuffle_i64x2(b[2 * i], b[2 * i + 1], 0xdd));
  }
  return _mm512_add_epi64(_mm512_shuffle_i64x2(c[0], c[1], 0x88), _mm512_shuffle_i64x2(c[0], c[1], 0xdd));
}

// Sets wraps[p] for every position (1: its bound exceeds INT32_MAX) and
// returns whether any may wrap; `reach` takes the largest bound of those
// that cannot. `x_halves` is scratch for the input's halves.
bool position_bounds(const ConvolutionArgs& args, const std::int16_t* c_halves, std::int16_t* x_halves,
                     std::size_t used, std::uint8_t* wraps, std::uint64_t& reach) {
  const bool raw = args.stride >= args.filter_length;  // every input word in one window at most
  for (std::size_t i = 0; !raw && i < used; i += kVectorTaps) {
    const __mmask32 mask = first_lanes32(used - i);
    const __m512i x = _mm512_maskz_loadu_epi16(mask, args.input + i);
    _mm512_mask_storeu_epi16(x_halves + i, mask, _mm512_avg_epu16(_mm512_abs_epi16(x), _mm512_setzero_si512()));
  }
  const __m512i limit = _mm512_set1_epi64(INT32_MAX);
  __m512i largest = _mm512_setzero_si512();
  __mmask8 any = 0;
  for (std::size_t p = 0; p < args.positions; p += 8) {
    const std::size_t count = args.positions - p < 8 ? args.positions - p : 8;
    __m512i pairs[8];
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = (p + i) * args.stride;
      pairs[i] = i >= count ? _mm512_setzero_si512()
                 : raw      ? position_pairs<true>(args.input + at, c_halves, args.filter_length)
                            : position_pairs<false>(x_halves + at, c_halves, args.filter_length);
    }
    const __m512i bounds = _mm512_slli_epi64(sum8(pairs), 2);
    const __mmask8 over = _mm512_cmpgt_epu64_mask(bounds, limit);
    largest = _mm512_mask_max_epu64(largest, static_cast<__mmask8>(~over), largest, bounds);
    any = static_cast<__mmask8>(any | over);
    for (std::size_t i = 0; i < count; ++i) wraps[p + i] = static_cast<std::uint8_t>((over >> i) & 1);
  }
  reach = _mm512_reduce_max_epu64(largest);
  return any != 0;
}

// Many positions. A group whose sums cannot wrap anywhere in the call
// (max_input * l1 <= INT32_MAX) is whole; where some group is not, each
// position gets its own bound from the input it reads and the column
// maxima of the filters, and only a position whose bound fails (`wraps`)
// takes the exact path, for the groups that are not whole. Every group
// runs the fast path over all positions (in runs of up to 4 groups), and
// the exact results of the positions that may wrap then overwrite theirs.
__attribute__((noinline)) void packed_convolution(const Context& context, std::uint64_t max_input, std::size_t used) {
  const ConvolutionArgs& args = context.args;
  const Scratch& scratch = context.scratch;
  refresh_filters(args, scratch, context.group_words);
  const std::size_t groups = wide_groups(args.filter_count);
  // l1 < 2^47 and max_input <= 2^15: the product cannot wrap.
  auto whole = [&](std::size_t group) { return max_input * scratch.norms[group] <= kInt32Max; };
  bool all_whole = true;
  for (std::size_t group = 0; group < groups; ++group) all_whole = all_whole && whole(group);
  // The largest bound of a position that cannot wrap, and whether any may.
  std::uint64_t reach = 0;
  bool any_wraps = false;
  if (!all_whole) {
    // scratch.hi is free until the exact path splits the input.
    any_wraps = position_bounds(args, scratch.packed_columns, scratch.hi, used, scratch.wraps, reach);
  }
  // What bounds the sums of a group that the fast path leaves standing
  // (those of a position that may wrap are overwritten).
  auto bound = [&](std::size_t group) { return whole(group) ? max_input * scratch.norms[group] : reach; };
  // The same with the largest |b| of the group added (|b| <= 2^31).
  auto biased = [&](std::size_t group) { return bound(group) + max_abs_bias(args, group * kLanes) <= kInt32Max; };
  for (std::size_t group = 0; group < groups;) {
    std::size_t run = groups - group < 4 ? groups - group : 4;
    run = run == 3 ? 2 : run;
    bool all_biased = true;
    for (std::size_t g = group; g < group + run; ++g) all_biased = all_biased && biased(g);
    if (run == 4) {
      fast_groups<4>(context, group, all_biased);
    } else if (run == 2) {
      fast_groups<2>(context, group, all_biased);
    } else {
      fast_groups<1>(context, group, all_biased);
    }
    group += run;
  }
  if (!any_wraps) return;
  // Each run of positions that may wrap: its input split, then the groups
  // that are not whole, two at a time where two are next to each other.
  for (std::size_t p = 0; p < args.positions;) {
    if (scratch.wraps[p] == 0) {
      ++p;
      continue;
    }
    std::size_t end = p + 1;
    while (end < args.positions && scratch.wraps[end] != 0) ++end;
    const std::size_t window = p * args.stride;
    prepare::split_input(args.input + window, (end - 1 - p) * args.stride + args.filter_length, scratch.hi + window,
                         scratch.lo + window);
    for (std::size_t group = 0; group < groups;) {
      if (whole(group)) {
        ++group;
      } else if (group + 1 < groups && !whole(group + 1)) {
        exact_groups<2>(context, group, p, end);
        group += 2;
      } else {
        exact_groups<1>(context, group, p, end);
        ++group;
      }
    }
    p = end;
  }
}

// ---------------------------------------------------------------------------
// Few positions: filters read as they lie

// Lane i: the sum of the 16 lanes of acc[i].
__attribute__((always_inline)) inline __m512i reduce16(const __m512i (&acc)[kLanes]) {
  __m512i t[8], u[4];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[2 * i], acc[2 * i + 1]),
                            _mm512_unpackhi_epi32(acc[2 * i], acc[2 * i + 1]));
  }
  // u[j], each 128-bit lane: partial sums of filters 4j .. 4j + 3.
  for (int j = 0; j < 4; ++j) {
    u[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * j], t[2 * j + 1]),
                            _mm512_unpackhi_epi64(t[2 * j], t[2 * j + 1]));
  }
  const __m512i v0 = _mm512_add_epi32(_mm512_shuffle_i32x4(u[0], u[1], 0x88), _mm512_shuffle_i32x4(u[0], u[1], 0xdd));
  const __m512i v1 = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2], u[3], 0x88), _mm512_shuffle_i32x4(u[2], u[3], 0xdd));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(v0, v1, 0x88), _mm512_shuffle_i32x4(v0, v1, 0xdd));
}

// Lane i < 8: the sum of the 16 lanes of acc[i], where only acc[0 .. 7]
// hold sums (the lanes above are left unspecified: their stores are masked
// or their values unused).
__attribute__((always_inline)) inline __m512i reduce8(const __m512i (&acc)[kLanes]) {
  __m512i t[4], u[2];
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[2 * i], acc[2 * i + 1]),
                            _mm512_unpackhi_epi32(acc[2 * i], acc[2 * i + 1]));
  }
  for (int j = 0; j < 2; ++j) {
    u[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * j], t[2 * j + 1]),
                            _mm512_unpackhi_epi64(t[2 * j], t[2 * j + 1]));
  }
  const __m512i v = _mm512_add_epi32(_mm512_shuffle_i32x4(u[0], u[1], 0x88), _mm512_shuffle_i32x4(u[0], u[1], 0xdd));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(v, v, 0x08), _mm512_shuffle_i32x4(v, v, 0x0d));
}

// The filters of one group as they lie: `present` rows of row_length
// (F) taps from `rows` on (a chunk of taps starts inside the rows).
struct DirectGroup {
  const std::int16_t* rows;
  std::size_t present;
  std::size_t row_length;
};

// Bounds of one position from the column maxima c[j] = max_k |w[k][j]| of
// a group: `products` >= sum_j |x[j]| * c[j], which bounds every subset sum
// of the products x[j] * w[k][j] of every filter of the group. It is formed
// on halves rounded up, 4 * ceil(a / 2) * ceil(b / 2) >= a * b, which
// vpdpwssd takes as signed words (at most 16384): a 32-bit lane gains at
// most 2^29 per vector of taps, and is added to 64-bit lanes after every
// chunk of 4 vectors, before it could pass 2^32 (read as unsigned).
class ProductBound {
 public:
  // ceil(|x| / 2) of 32 inputs: |-32768| reads as 32768 unsigned.
  static __m512i input_halves(__m512i x) { return _mm512_avg_epu16(_mm512_abs_epi16(x), _mm512_setzero_si512()); }
  void add(__m512i x_halves, __m512i c_halves) { m_lanes = _mm512_dpwssd_epi32(m_lanes, x_halves, c_halves); }
  void flush() {
    m_total = _mm512_add_epi64(m_total, _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(m_lanes)),
                                                         _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(m_lanes, 1))));
    m_lanes = _mm512_setzero_si512();
  }
  std::uint64_t products() const { return 4 * static_cast<std::uint64_t>(_mm512_reduce_add_epi64(m_total)); }

 private:
  __m512i m_lanes = _mm512_setzero_si512();
  __m512i m_total = _mm512_setzero_si512();
};

// The 16 sums of one position (wrapping 32-bit arithmetic; lanes past the
// group's filters 0). With kTrack the column maxima of the group go to
// `halves`, halved and rounded up: word j holds ceil(max_k |w[k][j]| / 2)
// (zeros past F, up to the end of the last 32-tap vector), and `bound`
// takes this position's products with them. The taps go in chunks of up to
// 4 vectors of 32, held in registers while every filter of the group takes
// its products with them: the filters are then read one after the other,
// through one pointer.
// One chunk of V vectors of taps from `tap` on, for every filter of the
// group; the last vector's lanes past F are masked off (`tail`), so that
// the chunk code has no test on the vector count.
template <bool kTrack, int V>
__attribute__((always_inline)) inline void direct_chunk(const std::int16_t* x, const DirectGroup& group,
                                                        std::size_t tap, __mmask32 tail, __m512i (&acc)[kLanes],
                                                        std::int16_t* halves, ProductBound* bound) {
  __m512i xv[V], largest[V];
  __mmask32 masks[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    masks[v] = v == V - 1 ? tail : ~__mmask32{0};
    xv[v] = _mm512_maskz_loadu_epi16(masks[v], x + tap + v * kVectorTaps);
    largest[v] = _mm512_setzero_si512();
  }
  const std::int16_t* row = group.rows + tap;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (i < group.present) {
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        __m512i w = _mm512_maskz_loadu_epi16(masks[v], row + v * kVectorTaps);
        if constexpr (kTrack) {
          // One load for both uses: folded into each instruction it would
          // be read twice, and these passes are bound by their loads.
          __asm__("" : "+v"(w));
          largest[v] = _mm512_max_epu16(largest[v], _mm512_abs_epi16(w));
        }
        acc[i] = _mm512_dpwssd_epi32(acc[i], xv[v], w);
      }
    }
    row += group.row_length;
  }
  if constexpr (kTrack) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      // vpavgw rounds up: (m + 1) >> 1, at most 16384.
      const __m512i c_halves = _mm512_avg_epu16(largest[v], _mm512_setzero_si512());
      store512(halves + tap + v * kVectorTaps, c_halves);
      bound->add(ProductBound::input_halves(xv[v]), c_halves);
    }
    bound->flush();
  }
}

template <bool kTrack>
__attribute__((noinline)) __m512i direct_sums(const std::int16_t* x, const DirectGroup& group, std::size_t length,
                                              std::int16_t* halves, ProductBound* bound) {
  constexpr std::size_t kChunk = 4;
  __m512i acc[kLanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) acc[i] = _mm512_setzero_si512();
  const std::size_t vectors = (length + kVectorTaps - 1) / kVectorTaps;
  const __mmask32 last = first_lanes32(length - (vectors - 1) * kVectorTaps);
  const std::size_t full_chunks = (vectors - 1) / kChunk;  // the last vector is in the remainder
  std::size_t tap = 0;
  for (std::size_t chunk = 0; chunk < full_chunks; ++chunk, tap += kChunk * kVectorTaps) {
    direct_chunk<kTrack, kChunk>(x, group, tap, ~__mmask32{0}, acc, halves, bound);
  }
  switch (vectors - full_chunks * kChunk) {
    case 1: direct_chunk<kTrack, 1>(x, group, tap, last, acc, halves, bound); break;
    case 2: direct_chunk<kTrack, 2>(x, group, tap, last, acc, halves, bound); break;
    case 3: direct_chunk<kTrack, 3>(x, group, tap, last, acc, halves, bound); break;
    default: direct_chunk<kTrack, 4>(x, group, tap, last, acc, halves, bound); break;
  }
  // The reduction takes a copy: were acc itself addressed, the compiler
  // would keep it in memory through the loop.
  __m512i sums[kLanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) {
    __asm__("" : "+v"(acc[i]));
    sums[i] = acc[i];
  }
  return group.present <= kLanes / 2 ? reduce8(sums) : reduce16(sums);
}

// One pass over the filters reads each filter word once and takes its
// products with every stream of the pass: the window of each of the P
// positions and, where kSplit, its high halves hi = in >> 8 as well. The 16
// accumulators hold one (filter, stream) pair each, slot i * kStreams + s
// for filter i of the pass and stream s (2p for position p's window, 2p + 1
// for its high halves; p without them), so a pass covers 16 / kStreams
// filters and one reduction sums all its slots.
template <int P, bool kSplit>
struct FramePass {
  static constexpr int kStreams = P * (kSplit ? 2 : 1);
  static constexpr int kFilters = static_cast<int>(kLanes) / kStreams;
  // Vectors of taps held in registers: the streams' and the accumulators
  // take 24 of the 32.
  static constexpr int kVectors = kStreams >= 4 ? 2 : 4;
};

// V vectors of taps from `tap` on for every filter of a pass; the last
// vector's lanes past F are masked off (`tail`), so that the chunk code has
// no test on the vector count. With kTrack the pass also finds the column
// maxima of its filters and leaves them in `halves`, halved and rounded up:
// word j holds ceil(max_k |w[k][j]| / 2) (zeros past F, up to the end of
// the last vector), taken together with what an earlier pass of the group
// left there where `merge` is set.
template <int P, bool kSplit, int V, bool kTrack, int kFirst, int kCount>
__attribute__((always_inline)) inline void frame_chunk(const std::int16_t* const (&x)[P], const std::int16_t* rows,
                                                       std::size_t row_length, std::size_t present, std::size_t tap,
                                                       __mmask32 tail, __m512i (&acc)[kLanes], std::int16_t* halves,
                                                       bool merge) {
  constexpr int kStreams = FramePass<P, kSplit>::kStreams, kFilters = FramePass<P, kSplit>::kFilters;
  __m512i xv[kStreams][V], largest[V];
  __mmask32 masks[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    masks[v] = v == V - 1 ? tail : ~__mmask32{0};
    largest[v] = _mm512_setzero_si512();
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      const __m512i window = _mm512_maskz_loadu_epi16(masks[v], x[p] + tap + v * kVectorTaps);
      if constexpr (kSplit) {
        xv[2 * p][v] = window;
        xv[2 * p + 1][v] = _mm512_srai_epi16(window, 8);
      } else {
        xv[p][v] = window;
      }
    }
  }
  static_assert(kFirst + kCount <= kFilters, "a sweep lies within the pass");
  const std::int16_t* row = rows + kFirst * row_length + tap;
#pragma GCC unroll 16
  for (int i = kFirst; i < kFirst + kCount; ++i) {
    if (static_cast<std::size_t>(i) < present) {
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        __m512i w = _mm512_maskz_loadu_epi16(masks[v], row + v * kVectorTaps);
        // In a register: GCC would otherwise store each loaded vector to the
        // stack and fold the copy into every vpdpwssd that takes it, a store
        // and a reload for every vector of filter words.
        __asm__("" : "+v"(w));
        if constexpr (kTrack) largest[v] = _mm512_max_epu16(largest[v], _mm512_abs_epi16(w));
#pragma GCC unroll 4
        for (int s = 0; s < kStreams; ++s) acc[i * kStreams + s] = _mm512_dpwssd_epi32(acc[i * kStreams + s], xv[s][v], w);
      }
    }
    row += row_length;
  }
  if constexpr (kTrack) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      // vpavgw rounds up: (m + 1) >> 1, at most 16384.
      __m512i c_halves = _mm512_avg_epu16(largest[v], _mm512_setzero_si512());
      std::int16_t* at = halves + tap + v * kVectorTaps;
      if (merge || kFirst > 0) c_halves = _mm512_max_epu16(c_halves, load512(at));
      store512(at, c_halves);
    }
  }
}

// One sweep of a pass: the filters [kFirst, kFirst + kCount) over all
// `length` taps, chunk by chunk. A pass goes in two sweeps of half its
// filters, so that the accumulators a sweep adds to, the streams' vectors
// and the filter words all stay in registers.
template <int P, bool kSplit, bool kTrack, int kFirst, int kCount>
__attribute__((always_inline)) inline void frame_sweep(const std::int16_t* const (&x)[P], const std::int16_t* rows,
                                                       std::size_t row_length, std::size_t present, std::size_t length,
                                                       __m512i (&acc)[kLanes], std::int16_t* halves, bool merge) {
  constexpr int kVectors = FramePass<P, kSplit>::kVectors;
  const std::size_t vectors = (length + kVectorTaps - 1) / kVectorTaps;
  const __mmask32 last = first_lanes32(length - (vectors - 1) * kVectorTaps);
  const std::size_t full_chunks = (vectors - 1) / kVectors;  // the last vector is in the remainder
  std::size_t tap = 0;
  for (std::size_t chunk = 0; chunk < full_chunks; ++chunk, tap += kVectors * kVectorTaps) {
    frame_chunk<P, kSplit, kVectors, kTrack, kFirst, kCount>(x, rows, row_length, present, tap, ~__mmask32{0}, acc,
                                                             halves, merge);
  }
  switch (vectors - full_chunks * kVectors) {
    case 1:
      frame_chunk<P, kSplit, 1, kTrack, kFirst, kCount>(x, rows, row_length, present, tap, last, acc, halves, merge);
      break;
    case 2:
      frame_chunk<P, kSplit, 2, kTrack, kFirst, kCount>(x, rows, row_length, present, tap, last, acc, halves, merge);
      break;
    case 3:
      if constexpr (kVectors >= 3) {
        frame_chunk<P, kSplit, 3, kTrack, kFirst, kCount>(x, rows, row_length, present, tap, last, acc, halves, merge);
      }
      break;
    default:
      if constexpr (kVectors >= 4) {
        frame_chunk<P, kSplit, 4, kTrack, kFirst, kCount>(x, rows, row_length, present, tap, last, acc, halves, merge);
      }
      break;
  }
}

// The wrapping 32-bit sums of every slot of one pass over `length` taps
// (lanes past the pass's filters 0 or unspecified, see reduce8).
template <int P, bool kSplit, bool kTrack>
__attribute__((noinline)) __m512i frame_sums(const std::int16_t* const (&x)[P], const std::int16_t* rows,
                                             std::size_t row_length, std::size_t present, std::size_t length,
                                             std::int16_t* halves, bool merge) {
  __m512i acc[kLanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) acc[i] = _mm512_setzero_si512();
  constexpr int kHalf = FramePass<P, kSplit>::kFilters / 2;
  frame_sweep<P, kSplit, kTrack, 0, kHalf>(x, rows, row_length, present, length, acc, halves, merge);
  if (present > static_cast<std::size_t>(kHalf)) {
    frame_sweep<P, kSplit, kTrack, kHalf, kHalf>(x, rows, row_length, present, length, acc, halves, merge);
  }
  // The reduction takes a copy: were acc itself addressed, the compiler
  // would keep it in memory through the loop.
  __m512i sums[kLanes];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) {
    __asm__("" : "+v"(acc[i]));
    sums[i] = acc[i];
  }
  return present * FramePass<P, kSplit>::kStreams <= kLanes / 2 ? reduce8(sums) : reduce16(sums);
}

// The sums of up to 16 filters from `first` on over taps [begin, begin +
// length), by stream: out[s] lane i is stream s of filter first + i, from
// as many passes as the streams (each of 16 / kStreams filters), their
// slots sorted apart with permutes. With kTrack the passes leave the
// group's column maxima in `halves` (see frame_chunk).
template <int P, bool kSplit, bool kTrack = false>
void frame_streams(const ConvolutionArgs& args, std::size_t first, std::size_t begin, std::size_t length,
                   __m512i (&out)[FramePass<P, kSplit>::kStreams], std::int16_t* halves = nullptr) {
  constexpr int kStreams = FramePass<P, kSplit>::kStreams, kFilters = FramePass<P, kSplit>::kFilters;
  const std::size_t row_length = args.filter_length;
  const std::int16_t* x[P];
  for (int p = 0; p < P; ++p) x[p] = args.input + p * std::size_t{args.stride} + begin;
  __m512i passes[kStreams];
  for (int pass = 0; pass < kStreams; ++pass) {
    const std::size_t from = first + std::size_t{static_cast<std::size_t>(pass)} * kFilters;
    const std::size_t present = from >= args.filter_count ? 0 : std::min<std::size_t>(kFilters, args.filter_count - from);
    passes[pass] = present == 0 ? _mm512_setzero_si512()
                                : frame_sums<P, kSplit, kTrack>(x, args.filters + from * row_length + begin,
                                                                row_length, present, length, halves, pass != 0);
  }
  if constexpr (kStreams == 1) {
    out[0] = passes[0];
  } else if constexpr (kStreams == 2) {
    // Pass lanes (2i, 2i + 1) hold streams 0 and 1 of filter i.
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    out[0] = _mm512_permutex2var_epi32(passes[0], even, passes[1]);
    out[1] = _mm512_permutex2var_epi32(passes[0], odd, passes[1]);
  } else {
    // Pass lanes 4i + s hold stream s of filter i: first stream s of 8
    // filters, lanes 0-7 for stream s and 8-15 for stream s + 1, from two
    // passes, then the 16 filters of each stream from two such vectors.
    const __m512i pick0 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i pick2 = _mm512_add_epi32(pick0, _mm512_set1_epi32(2));
    const __m512i low = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i high = _mm512_add_epi32(low, _mm512_set1_epi32(8));
    const __m512i a01 = _mm512_permutex2var_epi32(passes[0], pick0, passes[1]);
    const __m512i a23 = _mm512_permutex2var_epi32(passes[0], pick2, passes[1]);
    const __m512i b01 = _mm512_permutex2var_epi32(passes[2], pick0, passes[3]);
    const __m512i b23 = _mm512_permutex2var_epi32(passes[2], pick2, passes[3]);
    out[0] = _mm512_permutex2var_epi32(a01, low, b01);
    out[1] = _mm512_permutex2var_epi32(a01, high, b01);
    out[2] = _mm512_permutex2var_epi32(a23, low, b23);
    out[3] = _mm512_permutex2var_epi32(a23, high, b23);
  }
}

// Taps per chunk where the high halves are taken: the sum over a chunk of
// hi * w (|hi| <= 128) stays below 128 * 32768 * 256 = 2^30, and that of
// lo * w (lo = in & 255 in [0, 255]) below 255 * 32768 * 256 < 2^31, so
// both are exact in 32 bits.
constexpr std::size_t kSplitTaps = 256;

// Adds the exact sums of one chunk, 256 * sum_hi + sum_lo, to 64-bit
// totals of 16 filters (lanes 0-7 in totals[0], 8-15 in totals[1]). The
// wrapped sum of in * w is the true sum modulo 2^32, so sum_lo is the
// wrapped sum minus 256 * sum_hi, read as a signed 32-bit value.
__attribute__((always_inline)) inline void add_split_sums(__m512i sums, __m512i sums_hi, __m512i (&totals)[2]) {
  const __m512i scaled_hi = _mm512_slli_epi32(sums_hi, 8);  // |256 * sum_hi| < 2^38: taken in 64 bits below
  const __m512i lo = _mm512_sub_epi32(sums, scaled_hi);
  auto widen = [](__m256i hi, __m256i low) {
    return _mm512_add_epi64(_mm512_slli_epi64(_mm512_cvtepi32_epi64(hi), 8), _mm512_cvtepi32_epi64(low));
  };
  totals[0] = _mm512_add_epi64(totals[0], widen(_mm512_castsi512_si256(sums_hi), _mm512_castsi512_si256(lo)));
  totals[1] = _mm512_add_epi64(totals[1], widen(_mm512_extracti64x4_epi64(sums_hi, 1), _mm512_extracti64x4_epi64(lo, 1)));
}

// sat32(total + bias) of 16 filters from their 64-bit totals.
__attribute__((always_inline)) inline __m512i saturated_totals(const __m512i (&totals)[2], __m512i biases) {
  const __m512i upper = _mm512_set1_epi64(INT32_MAX), lower = _mm512_set1_epi64(INT32_MIN);
  const __m512i low = _mm512_add_epi64(totals[0], _mm512_cvtepi32_epi64(_mm512_castsi512_si256(biases)));
  const __m512i high = _mm512_add_epi64(totals[1], _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(biases, 1)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(_mm512_min_epi64(_mm512_max_epi64(low, lower), upper))),
                            _mm512_cvtepi64_epi32(_mm512_min_epi64(_mm512_max_epi64(high, lower), upper)), 1);
}

// Whether every position's taps satisfy 32768 * sum_j |x[j]| <= INT32_MAX:
// then no sum of products can leave 32 bits, whatever the filters. One pass
// over the input, in 32-bit lanes that gain at most 2 * 32768 per vector
// (an input window is far shorter than 2^14 vectors).
bool quiet_input(const ConvolutionArgs& args) {
  constexpr std::uint64_t kQuietL1 = kInt32Max / 32768;
  if (args.filter_length >= (std::size_t{1} << 19)) return false;
  const __m512i ones = _mm512_set1_epi16(1);
  for (std::size_t p = 0; p < args.positions; ++p) {
    const std::int16_t* x = args.input + p * args.stride;
    __m512i lanes = _mm512_setzero_si512();
    for (std::size_t tap = 0; tap < args.filter_length; tap += kVectorTaps) {
      const __m512i v = _mm512_abs_epi16(_mm512_maskz_loadu_epi16(first_lanes32(args.filter_length - tap), x + tap));
      // |x| as unsigned words: 32768 for -32768, which vpdpwssd would read
      // as -32768, so the words go in as (|x| + 1) >> 1, twice over.
      lanes = _mm512_dpwssd_epi32(lanes, _mm512_avg_epu16(v, _mm512_setzero_si512()), ones);
    }
    if (2 * static_cast<std::uint64_t>(_mm512_reduce_add_epi32(lanes)) > kQuietL1) return false;
  }
  return true;
}

// 4 * sum_j ceil(|x[j]| / 2) * halves[j] >= sum_j |x[j]| * c[j] for the
// column maxima c[j] = max_k |w[k][j]| of a group as frame_chunk left them
// (halves[j] = ceil(c[j] / 2)): a bound on |sum_j x[j] * w[k][j]| for every
// filter of the group. The words go in as halves, which vpdpwssd takes as
// signed (at most 16384): a 32-bit lane gains at most 2^29 per vector and
// is taken into 64 bits after each.
std::uint64_t position_bound(const std::int16_t* x, const std::int16_t* halves, std::size_t length) {
  __m512i total = _mm512_setzero_si512();
  for (std::size_t tap = 0; tap < length; tap += kVectorTaps) {
    const __m512i xv = _mm512_maskz_loadu_epi16(first_lanes32(length - tap), x + tap);
    const __m512i x_halves = _mm512_avg_epu16(_mm512_abs_epi16(xv), _mm512_setzero_si512());
    const __m512i lanes = _mm512_dpwssd_epi32(_mm512_setzero_si512(), x_halves, load512(halves + tap));
    total = _mm512_add_epi64(total, _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(lanes)),
                                                     _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(lanes, 1))));
  }
  return 4 * static_cast<std::uint64_t>(_mm512_reduce_add_epi64(total));
}

// After n bounds of one operation failed in a row (n <= kFailureStreak),
// its next 2^n - 1 calls take the split sums straight away before the bound
// is tried again: an operation whose bound fails now and then loses little,
// one whose bound always fails tries it once in 16 calls.
constexpr std::uint32_t kFailureStreak = 4;

// Every group of 16 filters, the filters read once for all P positions. A
// quiet input takes its 32-bit sums as they are. Any other, where `track`
// is set, takes them with the group's column maxima from the same pass,
// and keeps them where the input-aware bound of every position (see
// position_bound) shows that the sums cannot leave 32 bits. Otherwise the
// pass takes the sums of the input's high halves as well, which make the
// sums exact in chunks of 256 taps (see add_split_sums): no second pass
// over the same taps. Returns whether a bound failed; the groups after it
// take the split sums straight away.
template <int P>
bool frame_groups(const Context& context, bool quiet, bool track) {
  const ConvolutionArgs& args = context.args;
  const std::size_t length = args.filter_length;
  bool failed = false;
  for (std::size_t first = 0; first < args.filter_count; first += kLanes) {
    const __m512i biases = biases_of(args, first);
    if (quiet || track) {
      __m512i sums[P];
      bool fits = true;
      if constexpr (P == 1) {
        const std::size_t present = args.filter_count - first < kLanes ? args.filter_count - first : kLanes;
        const DirectGroup group{args.filters + first * length, present, length};
        if (quiet) {
          sums[0] = direct_sums<false>(args.input, group, length, nullptr, nullptr);
        } else {
          ProductBound bound;
          sums[0] = direct_sums<true>(args.input, group, length, context.scratch.columns, &bound);
          fits = bound.products() <= kInt32Max;
        }
      } else if (quiet) {
        frame_streams<P, false>(args, first, 0, length, sums);
      } else {
        frame_streams<P, false, true>(args, first, 0, length, sums, context.scratch.columns);
        for (int p = 0; p < P && fits; ++p) {
          fits = position_bound(args.input + p * std::size_t{args.stride}, context.scratch.columns, length) <= kInt32Max;
        }
      }
      if (fits) {
        for (int p = 0; p < P; ++p) put(context, p, first, saturating_add16(sums[p], biases));
        continue;
      }
      failed = true;
      track = false;
    }
    __m512i totals[P][2];
    for (auto& total : totals) total[0] = total[1] = _mm512_setzero_si512();
    for (std::size_t begin = 0; begin < length; begin += kSplitTaps) {
      __m512i sums[2 * P];
      frame_streams<P, true>(args, first, begin, std::min(kSplitTaps, length - begin), sums);
      for (int p = 0; p < P; ++p) add_split_sums(sums[2 * p], sums[2 * p + 1], totals[p]);
    }
    for (int p = 0; p < P; ++p) put(context, p, first, saturated_totals(totals[p], biases));
  }
  return failed;
}

// Which way an input that is not quiet goes is a matter of speed alone,
// both give the same integers: the bound, unless it failed on the last
// calls of this operation (see kFailureStreak; the weights and the scale
// of the inputs change little from one step to the next).
void direct_convolution(const Context& context) {
  FrameState& state = *context.scratch.frame;
  const bool quiet = quiet_input(context.args);
  const bool track = !quiet && state.split_calls == 0;
  if (!quiet && state.split_calls > 0) --state.split_calls;
  const bool failed = context.args.positions == 1 ? frame_groups<1>(context, quiet, track)
                                                  : frame_groups<2>(context, quiet, track);
  if (!track) return;
  state.failures = failed ? std::min(state.failures + 1, kFailureStreak) : 0;
  state.split_calls = (1u << state.failures) - 1;
}

}  // namespace

void convolution_avx512(const ConvolutionArgs& args) {
  const std::size_t used = (args.positions - 1) * std::size_t{args.stride} + args.filter_length;
  const Pwl16 pwl(args.pwl);
  const Context context{args, scratch_of(args), pair_rows(args.filter_length) * kLanes,
                        args.pwl.segments != nullptr ? &pwl : nullptr};
  if (is_frame_convolution(args.positions, args.filter_length)) {
    direct_convolution(context);
    return;
  }
  packed_convolution(context, prepare::max_abs(args.input, used), used);
}

void convolution_frame_avx512(const ConvolutionArgs& args) {
  if (!is_frame_convolution(args.positions, args.filter_length)) return convolution_avx512(args);
  const Pwl16 pwl(args.pwl);
  const Context context{args, scratch_of(args), pair_rows(args.filter_length) * kLanes,
                        args.pwl.segments != nullptr ? &pwl : nullptr};
  direct_convolution(context);
}

}  // namespace gna2sim
