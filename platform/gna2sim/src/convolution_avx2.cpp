// AVX2 convolution: the same integers as convolution_ref, at vpmaddwd speed.
//
// Layout. Each request first packs the filters as pairs of taps, in groups
// of 8 filters (K padded with zero filters to a multiple of 8): word i of
// row j of group g holds (w[8g + i][2j], w[8g + i][2j + 1]). One vpmaddwd
// of a broadcast input pair (in[p * S + 2j], in[p * S + 2j + 1]) with a row
// of packed words then adds two products to each of 8 filter lanes; a block
// of 4 positions x 16 filters keeps 8 accumulators in registers, and every
// lane ends holding one output, so no horizontal sums are needed.
//
// Exactness. The kernel adds in 32 bits, so every value it forms is a sum of
// a subset of the products in[p * S + j] * w[k][j] of one output. With
// mx = max |in| over the input read and l1(k) = sum_j |w[k][j]|, each such
// subset sum is bounded by mx * l1(k). Where mx * l1(k) <= INT32_MAX for
// every filter of a block nothing can overflow, the 32-bit result is the
// exact sum, and adding the bias with 32-bit saturation equals
// sat32(sum + bias) of the definition (fast path). Elsewhere the input is
// split as in = 256 * hi + lo with hi = in >> 8 in [-128, 127] and
// lo = in & 255 in [0, 255], and the taps are taken in chunks of at most 256:
// a subset sum over one chunk is then at most 255 * 256 * 32768 < 2^31 for
// both halves, and the chunks combine in 64 bits as 256 * sum_hi + sum_lo
// (exact path, about 40 % of the speed).
//
// The bound is checked per group of 8 filters, first as mx * F * max |w|
// (found while packing), then, only where that fails, with l1(k) itself.
// Bounds and packing are computed per request (the data may change between
// requests), in passes that cost a small fraction of the convolution; with
// few positions packing would cost more than it saves, and the filters are
// read as they lie (see direct_convolution).
//
// This file is compiled with -mavx2: everything in it has internal linkage,
// and it shares inline code only with the other AVX2 files (avx2_common.h),
// so that no AVX2 code leaks into common code.
#include "avx2_common.h"
#include "convolution_layout.h"
#include "convolution_prepare_avx2.h"
#include "kernels.h"
#include "pwl.h"
#include "pwl_avx2.h"

#include <immintrin.h>

namespace gna2sim {
namespace {

constexpr std::uint64_t kInt32Max = 0x7fffffff;
constexpr std::size_t kChunkPairs = 128;  // 256 taps per chunk of the exact path
constexpr std::size_t kLanes = kConvolutionLanes;
constexpr std::size_t kBlockPositions = 4;

using convolution_prepare::l1_norm;
using convolution_prepare::max_abs;
using convolution_prepare::pack_group;
using convolution_prepare::split_input;

struct Scratch {
  std::int32_t* packed;   // per group of 8 filters: pair_rows(F) rows of 8 words
  std::uint8_t* fast;     // per group of 8 filters: the 32-bit path is exact
  std::int16_t* hi;       // input >> 8
  std::int16_t* lo;       // input & 255
};

Scratch scratch_of(const ConvolutionArgs& args) {
  auto* base = static_cast<std::uint8_t*>(args.scratch);
  Scratch scratch;
  scratch.packed = reinterpret_cast<std::int32_t*>(base);
  base += packed_filter_bytes(args.filter_count, args.filter_length);
  scratch.fast = base;
  base += fast_flag_bytes(args.filter_count);
  scratch.hi = reinterpret_cast<std::int16_t*>(base);
  scratch.lo = scratch.hi + args.input_length;
  return scratch;
}

std::int32_t load_pair(const std::int16_t* at) {
  std::int32_t word;
  __builtin_memcpy(&word, at, sizeof word);
  return word;
}

struct Context {
  const ConvolutionArgs& args;
  Scratch scratch;
  std::size_t group_words;  // words per packed group of 8 filters
  const Pwl8* pwl;  // null: 32-bit outputs
};

// Writes the accumulators of one position and 8 filters from `filter` on
// (only those below K).
void put(const Context& context, std::size_t position, std::size_t filter, const std::int32_t* values) {
  const ConvolutionArgs& args = context.args;
  const std::size_t valid = args.filter_count - filter < kLanes ? args.filter_count - filter : kLanes;
  const std::size_t at = position * args.filter_count + filter;
  if (context.pwl == nullptr) {
    for (std::size_t i = 0; i < valid; ++i) args.output32[at + i] = values[i];
    return;
  }
  alignas(16) std::int16_t activations[kLanes];
  _mm_store_si128(reinterpret_cast<__m128i*>(activations),
                  context.pwl->apply(_mm256_load_si256(reinterpret_cast<const __m256i*>(values))));
  for (std::size_t i = 0; i < valid; ++i) args.output16[at + i] = activations[i];
}

// Sums of the products of pair rows [begin, end) for PB positions x KB
// groups of 8 filters, stored to `sums`. Not inlined, and with nothing after
// the loop that touches the accumulators: the compiler then keeps them in
// registers.
template <int PB, int KB>
__attribute__((noinline)) void dot_block(const std::int16_t* x, std::size_t stride, const std::int32_t* packed,
                                         std::size_t group_words, std::size_t begin, std::size_t end,
                                         std::int32_t (*sums)[KB][kLanes]) {
  __m256i acc[PB][KB];
#pragma GCC unroll 8
  for (int p = 0; p < PB; ++p) {
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) acc[p][kb] = _mm256_setzero_si256();
  }
  for (std::size_t pair = begin; pair < end; ++pair) {
    __m256i w[KB];
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) w[kb] = load(packed + pair * kLanes + kb * group_words);
#pragma GCC unroll 8
    for (int p = 0; p < PB; ++p) {
      const __m256i v = _mm256_set1_epi32(load_pair(x + p * stride + 2 * pair));
#pragma GCC unroll 4
      for (int kb = 0; kb < KB; ++kb) acc[p][kb] = _mm256_add_epi32(_mm256_madd_epi16(v, w[kb]), acc[p][kb]);
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < PB; ++p) {
#pragma GCC unroll 4
    for (int kb = 0; kb < KB; ++kb) {
      __asm__("" : "+x"(acc[p][kb]));  // see fast_rows_4x2
      _mm256_store_si256(reinterpret_cast<__m256i*>(sums[p][kb]), acc[p][kb]);
    }
  }
}

// The fast path at its most common: an even filter length, 32-bit outputs
// and 16 whole filters, over `blocks` blocks of 4 positions, with the bias
// and the saturation applied on the way out. The empty asm after the loop
// pins the accumulators to registers there; without it the compiler
// shuffles them between registers on every iteration.
template <bool kActivation>
__attribute__((noinline)) void fast_rows_4x2(const std::int16_t* input, std::size_t stride, std::size_t blocks,
                                             const std::int32_t* packed, std::size_t group_words,
                                             std::size_t pairs, const std::int32_t* biases, const Pwl8* pwl,
                                             std::int32_t* out32, std::int16_t* out16, std::size_t out_row) {
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::int16_t* x0 = input + 4 * block * stride;
    const std::int16_t* x1 = x0 + stride;
    const std::int16_t* x2 = x1 + stride;
    const std::int16_t* x3 = x2 + stride;
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
    __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    for (std::size_t pair = 0; pair < pairs; ++pair) {
      const __m256i w0 = load(packed + pair * kLanes), w1 = load(packed + pair * kLanes + group_words);
      __m256i v = _mm256_set1_epi32(load_pair(x0 + 2 * pair));
      a00 = _mm256_add_epi32(_mm256_madd_epi16(v, w0), a00);
      a01 = _mm256_add_epi32(_mm256_madd_epi16(v, w1), a01);
      v = _mm256_set1_epi32(load_pair(x1 + 2 * pair));
      a10 = _mm256_add_epi32(_mm256_madd_epi16(v, w0), a10);
      a11 = _mm256_add_epi32(_mm256_madd_epi16(v, w1), a11);
      v = _mm256_set1_epi32(load_pair(x2 + 2 * pair));
      a20 = _mm256_add_epi32(_mm256_madd_epi16(v, w0), a20);
      a21 = _mm256_add_epi32(_mm256_madd_epi16(v, w1), a21);
      v = _mm256_set1_epi32(load_pair(x3 + 2 * pair));
      a30 = _mm256_add_epi32(_mm256_madd_epi16(v, w0), a30);
      a31 = _mm256_add_epi32(_mm256_madd_epi16(v, w1), a31);
    }
    __asm__("" : "+x"(a00), "+x"(a01), "+x"(a10), "+x"(a11), "+x"(a20), "+x"(a21), "+x"(a30), "+x"(a31));
    const __m256i b0 = load(biases), b1 = load(biases + kLanes);
    const std::size_t row = 4 * block * out_row;
    auto put = [&](std::size_t at, __m256i accumulators) {
      if constexpr (kActivation) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out16 + at), pwl->apply(accumulators));
      } else {
        store(out32 + at, accumulators);
      }
    };
    put(row, saturating_add(a00, b0));
    put(row + kLanes, saturating_add(a01, b1));
    put(row + out_row, saturating_add(a10, b0));
    put(row + out_row + kLanes, saturating_add(a11, b1));
    put(row + 2 * out_row, saturating_add(a20, b0));
    put(row + 2 * out_row + kLanes, saturating_add(a21, b1));
    put(row + 3 * out_row, saturating_add(a30, b0));
    put(row + 3 * out_row + kLanes, saturating_add(a31, b1));
  }
}

// Adds the products of an odd filter's last tap (packed row `pair`, words
// (w, 0)) to `sums`.
template <int PB, int KB>
void add_last_tap(const std::int16_t* x, std::size_t stride, const std::int32_t* packed, std::size_t group_words,
                  std::size_t pair, std::int32_t (*sums)[KB][kLanes]) {
  for (int p = 0; p < PB; ++p) {
    const __m256i v = _mm256_set1_epi32(static_cast<std::uint16_t>(x[p * stride + 2 * pair]));
    for (int kb = 0; kb < KB; ++kb) {
      auto* at = reinterpret_cast<__m256i*>(sums[p][kb]);
      const __m256i products = _mm256_madd_epi16(v, load(packed + pair * kLanes + kb * group_words));
      _mm256_store_si256(at, _mm256_add_epi32(_mm256_load_si256(at), products));
    }
  }
}

// Sums over taps [2 * begin, 2 * end), plus the last tap when `odd`.
template <int PB, int KB>
void sums_of(const std::int16_t* x, std::size_t stride, const std::int32_t* packed, std::size_t group_words,
             std::size_t begin, std::size_t end, bool odd, std::int32_t (*sums)[KB][kLanes]) {
  dot_block<PB, KB>(x, stride, packed, group_words, begin, end, sums);
  if (odd) add_last_tap<PB, KB>(x, stride, packed, group_words, end, sums);
}

// PB positions from `position` by KB groups of 8 filters from `filter`.
template <int PB, int KB>
void block(const Context& context, std::size_t position, std::size_t filter, bool fast) {
  const ConvolutionArgs& args = context.args;
  const std::size_t stride = args.stride, full_pairs = args.filter_length / 2;
  const bool odd = args.filter_length % 2 != 0;
  const std::size_t window = position * stride;
  const std::int32_t* packed = context.scratch.packed + filter / kLanes * context.group_words;
  alignas(32) std::int32_t sums[PB][KB][kLanes];
  alignas(32) std::int32_t values[kLanes] = {};
  if (fast) {
    sums_of<PB, KB>(args.input + window, stride, packed, context.group_words, 0, full_pairs, odd, sums);
    for (int kb = 0; kb < KB; ++kb) {
      const std::size_t first = filter + kb * kLanes;
      const bool whole = args.filter_count - first >= kLanes;
      const __m256i biases = whole ? load(args.biases + first)
                                   : _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(args.biases + first)));
      for (int p = 0; p < PB; ++p) {
        const __m256i result = saturating_add(_mm256_load_si256(reinterpret_cast<const __m256i*>(sums[p][kb])), biases);
        if (context.pwl == nullptr && whole) {
          store(args.output32 + (position + p) * args.filter_count + first, result);
        } else {
          _mm256_store_si256(reinterpret_cast<__m256i*>(values), result);
          put(context, position + p, first, values);
        }
      }
    }
    return;
  }
  // 64-bit totals, lanes 0-3 and 4-7 of each accumulator vector.
  __m256i totals[PB][KB][2];
  for (auto& line : totals) for (auto& group : line) group[0] = group[1] = _mm256_setzero_si256();
  const std::int16_t* halves[2] = {context.scratch.hi + window, context.scratch.lo + window};
  auto add_chunk = [&](std::size_t begin, std::size_t end, bool with_odd) {
    for (int half = 0; half < 2; ++half) {
      sums_of<PB, KB>(halves[half], stride, packed, context.group_words, begin, end, with_odd, sums);
      const int shift = half == 0 ? 8 : 0;  // 256 * sum_hi + sum_lo
      for (int p = 0; p < PB; ++p) {
        for (int kb = 0; kb < KB; ++kb) {
          const __m256i part = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums[p][kb]));
          const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(part));
          const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(part, 1));
          totals[p][kb][0] = _mm256_add_epi64(totals[p][kb][0], _mm256_slli_epi64(low, shift));
          totals[p][kb][1] = _mm256_add_epi64(totals[p][kb][1], _mm256_slli_epi64(high, shift));
        }
      }
    }
  };
  for (std::size_t begin = 0; begin < full_pairs; begin += kChunkPairs) {
    add_chunk(begin, full_pairs - begin < kChunkPairs ? full_pairs : begin + kChunkPairs, false);
  }
  if (odd) add_chunk(full_pairs, full_pairs, true);  // the single last tap, a chunk of its own
  const __m256i upper = _mm256_set1_epi64x(INT32_MAX), lower = _mm256_set1_epi64x(INT32_MIN);
  const __m256i even_lanes = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (int kb = 0; kb < KB; ++kb) {
    const std::size_t first = filter + kb * kLanes;
    alignas(32) std::int32_t biases[kLanes] = {};
    for (std::size_t i = 0; i < kLanes && first + i < args.filter_count; ++i) biases[i] = args.biases[first + i];
    const __m256i bias_low = _mm256_cvtepi32_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(biases)));
    const __m256i bias_high = _mm256_cvtepi32_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(biases + 4)));
    for (int p = 0; p < PB; ++p) {
      __m128i saturated[2];
      for (int part = 0; part < 2; ++part) {
        __m256i total = _mm256_add_epi64(totals[p][kb][part], part == 0 ? bias_low : bias_high);
        total = _mm256_blendv_epi8(total, upper, _mm256_cmpgt_epi64(total, upper));
        total = _mm256_blendv_epi8(total, lower, _mm256_cmpgt_epi64(lower, total));
        saturated[part] = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(total, even_lanes));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(values), _mm256_set_m128i(saturated[1], saturated[0]));
      put(context, position + p, first, values);
    }
  }
}

template <int KB>
void block_row(const Context& context, std::size_t position, std::size_t positions, std::size_t filter, bool fast) {
  switch (positions) {
    case 1: block<1, KB>(context, position, filter, fast); break;
    case 2: block<2, KB>(context, position, filter, fast); break;
    case 3: block<3, KB>(context, position, filter, fast); break;
    default: block<4, KB>(context, position, filter, fast); break;
  }
}

// Few positions: filters read as they lie, without packing. For each
// position and group of 8 filters, 8 accumulators take vpmaddwd products of
// 16 input taps with 16 taps of one filter; a tree of horizontal additions
// then leaves one output per lane, and taps past the last multiple of 16 are
// added one by one. Every value formed is again a subset sum of one output's
// products, so the bound of the packed kernel covers it. The largest |w| of
// a group is found on the way, while its first position is summed: the
// bound is checked before anything of the group is written, and where it
// fails (also with l1(k)) the whole operation goes to the packed kernel,
// which rewrites every output with the same values.
constexpr std::size_t kDirectPositions = 8;
constexpr std::size_t kVectorTaps = 16;

struct DirectGroup {
  const std::int16_t* rows[kLanes];
  std::size_t present;  // filters of the group below K
};

std::uint32_t largest_lane(__m256i largest) {
  alignas(32) std::uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), largest);
  std::uint32_t result = 0;
  for (std::uint16_t lane : lanes) result = lane > result ? lane : result;
  return result;
}

// Lane i: the sum of the 8 lanes of acc[i].
__m256i reduce8(const __m256i (&acc)[kLanes]) {
  const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]), h23 = _mm256_hadd_epi32(acc[2], acc[3]);
  const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]), h67 = _mm256_hadd_epi32(acc[6], acc[7]);
  const __m256i low = _mm256_hadd_epi32(h01, h23), high = _mm256_hadd_epi32(h45, h67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20), _mm256_permute2x128_si256(low, high, 0x31));
}

// The 8 sums of one position (wrapping 32-bit arithmetic); with kTrack the
// largest |w| of the group goes to `max_weight`.
template <bool kTrack>
__m256i direct_sums(const std::int16_t* x, const DirectGroup& group, std::size_t length, std::uint32_t& max_weight) {
  __m256i acc[kLanes];
  for (auto& a : acc) a = _mm256_setzero_si256();
  __m256i largest = _mm256_setzero_si256();
  const std::size_t vector_taps = length / kVectorTaps * kVectorTaps;
  for (std::size_t tap = 0; tap < vector_taps; tap += kVectorTaps) {
    const __m256i v = load(x + tap);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) {
      const __m256i w = load(group.rows[i] + tap);
      if constexpr (kTrack) largest = _mm256_max_epu16(largest, _mm256_abs_epi16(w));
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(v, w));
    }
  }
  __m256i sums = reduce8(acc);
  if (vector_taps < length) {
    alignas(32) std::uint32_t tail[kLanes];
    std::uint32_t tail_max = 0;
    for (std::size_t i = 0; i < kLanes; ++i) {
      std::uint32_t sum = 0;
      for (std::size_t tap = vector_taps; tap < length; ++tap) {
        const std::int32_t w = group.rows[i][tap];
        sum += static_cast<std::uint32_t>(std::int32_t{x[tap]} * w);
        const std::uint32_t magnitude = static_cast<std::uint32_t>(w < 0 ? -w : w);
        tail_max = magnitude > tail_max ? magnitude : tail_max;
      }
      tail[i] = sum;
    }
    sums = _mm256_add_epi32(sums, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    if constexpr (kTrack) max_weight = tail_max;
  }
  if constexpr (kTrack) {
    const std::uint32_t vector_max = largest_lane(largest);
    max_weight = vector_max > max_weight ? vector_max : max_weight;
  }
  return sums;
}

// Writes one position's 8 accumulators (those below K) with bias and activation.
void direct_put(const Context& context, std::size_t position, std::size_t first, std::size_t present, __m256i sums) {
  const ConvolutionArgs& args = context.args;
  const __m256i biases = present == kLanes
                             ? load(args.biases + first)
                             : _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(args.biases + first)));
  const __m256i result = saturating_add(sums, biases);
  const std::size_t at = position * args.filter_count + first;
  if (present == kLanes) {
    if (context.pwl == nullptr) {
      store(args.output32 + at, result);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(args.output16 + at), context.pwl->apply(result));
    }
    return;
  }
  alignas(32) std::int32_t values[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(values), result);
  put(context, position, first, values);
}

// False, with nothing of the failing group written, where the bound does
// not hold: the caller then runs the packed kernel.
bool direct_convolution(const Context& context, std::uint64_t max_input) {
  const ConvolutionArgs& args = context.args;
  const std::size_t length = args.filter_length, filters = args.filter_count;
  for (std::size_t first = 0; first < filters; first += kLanes) {
    DirectGroup group;
    group.present = filters - first < kLanes ? filters - first : kLanes;
    for (std::size_t i = 0; i < kLanes; ++i) {
      group.rows[i] = args.filters + (first + (i < group.present ? i : 0)) * length;
    }
    std::uint32_t max_weight = 0;
    const __m256i first_sums = direct_sums<true>(args.input, group, length, max_weight);
    // As in the packed kernel: the cheap bound, then l1(k) where it fails.
    bool fast = max_input * max_weight * length <= kInt32Max;
    if (!fast) {
      std::uint64_t l1 = 0;
      for (std::size_t k = first; k < first + group.present; ++k) {
        const std::uint64_t norm = l1_norm(args.filters + k * length, length);
        l1 = norm > l1 ? norm : l1;
      }
      fast = max_input * l1 <= kInt32Max;
    }
    if (!fast) return false;
    direct_put(context, 0, first, group.present, first_sums);
    for (std::size_t p = 1; p < args.positions; ++p) {
      std::uint32_t unused = 0;
      direct_put(context, p, first, group.present,
                 direct_sums<false>(args.input + p * args.stride, group, length, unused));
    }
  }
  return true;
}

}  // namespace

void convolution_avx2(const ConvolutionArgs& args) {
  const std::size_t positions = args.positions, filters = args.filter_count;
  const std::size_t length = args.filter_length, padded = padded_filters(filters);
  const std::size_t used = (positions - 1) * std::size_t{args.stride} + length;
  const Pwl8 pwl(args.pwl);
  const Context context{args, scratch_of(args), pair_rows(length) * kLanes,
                        args.pwl.segments != nullptr ? &pwl : nullptr};
  const std::uint64_t max_input = max_abs(args.input, used);
  if (positions <= kDirectPositions && length >= kVectorTaps && direct_convolution(context, max_input)) return;
  bool any_slow = false;
  for (std::size_t first = 0; first < padded; first += kLanes) {
    const std::uint64_t max_weight = pack_group(args, first, context.scratch.packed + first / kLanes * context.group_words);
    // l1(k) <= F * max |w|: the cheap bound first, the tight one only when it
    // fails. l1 < 2^47 and max_input <= 2^15: no product can wrap.
    bool fast = max_input * max_weight * length <= kInt32Max;
    if (!fast) {
      std::uint64_t l1 = 0;
      for (std::size_t k = first; k < first + kLanes && k < filters; ++k) {
        const std::uint64_t norm = l1_norm(args.filters + k * length, length);
        l1 = norm > l1 ? norm : l1;
      }
      fast = max_input * l1 <= kInt32Max;
    }
    context.scratch.fast[first / kLanes] = fast ? 1 : 0;
    any_slow = any_slow || !fast;
  }
  if (any_slow) split_input(args.input, used, context.scratch.hi, context.scratch.lo);

  std::size_t filter = 0;
  for (; filter + 2 * kLanes <= padded; filter += 2 * kLanes) {
    const bool fast = context.scratch.fast[filter / kLanes] && context.scratch.fast[filter / kLanes + 1];
    std::size_t p = 0;
    if (fast && length % 2 == 0 && filter + 2 * kLanes <= filters) {
      const std::size_t blocks = positions / kBlockPositions;
      const std::int32_t* packed = context.scratch.packed + filter / kLanes * context.group_words;
      if (context.pwl == nullptr) {
        fast_rows_4x2<false>(args.input, args.stride, blocks, packed, context.group_words, length / 2,
                             args.biases + filter, nullptr, args.output32 + filter, nullptr, filters);
      } else {
        fast_rows_4x2<true>(args.input, args.stride, blocks, packed, context.group_words, length / 2,
                            args.biases + filter, context.pwl, nullptr, args.output16 + filter, filters);
      }
      p = blocks * kBlockPositions;
    }
    for (; p < positions; p += kBlockPositions) block_row<2>(context, p, positions - p, filter, fast);
  }
  if (filter < padded) {
    const bool fast = context.scratch.fast[filter / kLanes];
    for (std::size_t p = 0; p < positions; p += kBlockPositions) block_row<1>(context, p, positions - p, filter, fast);
  }
}

}  // namespace gna2sim
