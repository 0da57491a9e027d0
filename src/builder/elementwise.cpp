// The accelerator's Add as an element-wise weighted sum: each of its two
// diagonal operations takes a weight per element, so a depthwise kernel is a
// chain of Adds over views of its frames shifted by the kernel's positions,
// with the model's own multiply-adds. The CPU's Add is a plain sum: such an
// Add is marked accelerator-only. Also the maximum as a + relu(b - a), and
// the multiply-add count of a plan.
#include "builder/planner2d.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

// A 16-bit sample can be -32768, so the worst case of a product uses the magnitude 32768, while a
// weight is held to plus or minus 32767. weighted_add relies on both bounds together.
constexpr double kInt16Max = 32767.0;
constexpr double kInt16Magnitude = 32768.0;
constexpr double kInt32Max = 2147483647.0;
// The accumulator's scale is the output's times 2^shift: above 2^-6 the
// table's slope stays below 128, up to 2^15 its upper clamp fits 32 bits.
constexpr int kLowestShift = -6;
// At shift 15 an output of 32767 stands at 32767 * 32768 = 1073709056 in the accumulator, and at
// shift -6 the table's slope is 2^6 = 64.
constexpr int kHighestShift = 15;

constexpr const char* kNoWeights =
    "the weights and scales admit no 16-bit element-wise weights within a 32-bit accumulator";
constexpr const char* kOperandsDiffer = "the sum's operands differ in channels";
constexpr const char* kViewPastEnd = "a shifted view reaches past its frame";

// The table of an Add's last operation: Identity and Relu as clamped lines.
ActSpec table_spec(const ActSpec& act) {
  // A Relu of zero slope becomes a Clip from 0 to infinity, so whatever clip bounds came with it
  // play no part. Any act other than these two falls through to the default spec, so a caller must
  // keep curved or leaky activations away from here; weighted_sum does so with three_segment.
  if (act.act == Act::Relu && act.negative_slope == 0.0f) return ActSpec{Act::Clip, 0.0f, 0.0f, INFINITY};
  if (act.act == Act::Clip) return act;
  return ActSpec{};
}

// Tells weighted_sum whether the last Add's own table can carry the activation. A Relu with a
// negative slope fails, as its table needs more than a clamp, a line and a clamp.
bool three_segment(const ActSpec& act) {
  return act.act == Act::Identity || (act.act == Act::Relu && act.negative_slope == 0.0f) || act.act == Act::Clip;
}

// Whether the accelerator copy of `name` holds its values when operators
// after its producer run: written by an operator that the accelerator runs.
bool written_on_accelerator(const BuilderState& st, const std::string& name) {
  // An unknown name throws from index.at. A view has no producer of its own, so the answer is that
  // of the tensor it aliases. The operators are searched from the last backwards, so the latest
  // writer decides.
  const PlannedTensor& t = st.tensors[st.index.at(name)];
  if (!t.alias_of.empty()) return written_on_accelerator(st, t.alias_of);
  for (auto op = st.ops.rbegin(); op != st.ops.rend(); ++op) {
    if (op->dst != name) continue;
    if (op->kind != OpKind::Conv1D && op->kind != OpKind::BatchedConv1D) return true;
    const PlannedTensor& w = st.tensors[st.index.at(op->weights)];
    const PlannedTensor& src = st.tensors[st.index.at(op->src)];
    // A convolution counts only if its weights have an accelerator copy and both padded channel
    // counts are whole groups; multiply_adds applies the same test.
    return w.on_gna2() && src.physical.channels % kGnaInputChannelGroup == 0 &&
           t.physical.channels % kGnaOutputChannelGroup == 0;
  }
  // No operator writes the tensor, as with a graph input, so its accelerator copy can't be relied
  // on.
  return false;
}

// Builds a one-dimensional constant for the accelerator alone. The length is read from the values
// before they are moved into the tensor, so those two statements must keep their order.
PlannedTensor flat(const std::string& name, Role role, DataType type, float scale,
                   std::vector<std::int32_t> values) {
  PlannedTensor t;
  t.name = name;
  t.role = role;
  t.gna2 = make_descriptor(DeviceType::GNA2, {static_cast<std::int32_t>(values.size())}, "c", type, scale);
  t.gna2_values = std::move(values);
  return t;
}

}  // namespace

// Declares out = act(weight0 * o0 + weight1 * o1 + bias), with one weight and one bias per logical
// channel repeated at every position. Everything must hold in integers: the weights in 16 bits,
// the accumulator in 32. An empty bias means zero.
Tensor Planner2d::weighted_add(GraphBuilder& b, const std::string& out, const Operand& o0, const Operand& o1,
                               const std::vector<float>& bias, int positions, float out_scale, const ActSpec& act) {
  BuilderState& st = state(b);
  const std::string prefix = operator_prefix(out);
  // Views read the accelerator copy directly: a source that the CPU writes
  // (a graph input, a selection on the CPU) is first copied on the
  // accelerator, which makes it current there.
  auto fresh = [&](const std::string& name) {
    if (written_on_accelerator(st, name)) return name;
    const std::string copy = name + ".gna";
    // The copy is named after its source, so a second operand or a later Add that reads the same
    // tensor reuses it. It keeps the source's scale and padded channels, and a pad of {0, 0} moves
    // the values unchanged.
    if (st.index.count(copy) == 0) {
      const PlannedTensor& src = st.tensors[st.index.at(name)];
      Declaration d;
      PlannedTensor t = activation_tensor(st, copy, Role::Activation, src.dims, src.gna2.scale_factor,
                                          src.physical.channels);
      t.internal = true;
      d.tensors.push_back(std::move(t));
      d.ops.push_back(pad1d_op(copy, name, copy, 'n', {0, 0}));
      // Committed at once, so that the lookups below find the copy. It is therefore in the plan
      // before the later checks can refuse the sum.
      commit(st, std::move(d));
    }
    return copy;
  };
  const std::string name0 = fresh(o0.tensor), name1 = fresh(o1.tensor);
  const PlannedTensor s0 = st.tensors[st.index.at(name0)];
  const PlannedTensor s1 = st.tensors[st.index.at(name1)];
  // Both counts must agree: the logical one bounds the weights, and the padded one sets the stride
  // by which elements of the two operands line up.
  if (s0.physical.channels != s1.physical.channels || s0.dims.channels != s1.dims.channels)
    refuse(prefix, kOperandsDiffer);
  const int logical = s0.dims.channels, physical = s0.physical.channels;
  // Eight positions read from position 2 need a source of at least 10.
  if (o0.position + positions > s0.dims.positions || o1.position + positions > s1.dims.positions)
    refuse(prefix, kViewPastEnd);

  // The largest accumulator scale under which every weight fits 16 bits and
  // no element's sum can leave 32 bits.
  std::vector<std::int32_t> w0(static_cast<std::size_t>(physical), 0), w1(w0.size(), 0), b0(w0.size(), 0);
  // One below the lowest shift means that none has been found yet.
  int chosen = kLowestShift - 1;
  double acc = 0.0;
  // Larger scales lose less to rounding, so the search runs downwards and stops at the first fit.
  // The loop's condition is tested before acc is set again, so acc still belongs to the chosen
  // shift afterwards.
  for (int shift = kHighestShift; shift >= kLowestShift && chosen < kLowestShift; --shift) {
    acc = std::ldexp(static_cast<double>(out_scale), shift);
    bool fits = true;
    // Only logical channels get weights; padded ones keep the zeros they were created with. A
    // shift that fails part way leaves values behind, but the one that fits overwrites all logical
    // channels.
    for (int c = 0; c < logical && fits; ++c) {
      // Sample times weight must come out at the accumulator's scale, hence the division by the
      // operand's scale. With unit weights and all scales equal, shift 15 gives 32768, which does
      // not fit; shift 14 gives 16384 for each operand.
      const double q0 = std::nearbyint(static_cast<double>(o0.weight[static_cast<std::size_t>(c)]) * acc /
                                       static_cast<double>(o0.scale));
      const double q1 = std::nearbyint(static_cast<double>(o1.weight[static_cast<std::size_t>(c)]) * acc /
                                       static_cast<double>(o1.scale));
      const double qb = bias.empty() ? 0.0 : std::nearbyint(static_cast<double>(bias[static_cast<std::size_t>(c)]) * acc);
      // The bound takes both samples at full magnitude with the bias on the same side. Two weights
      // of 16384 give 32768 * 32768 = 1073741824, which leaves room for a bias of up to
      // 1073741823. The casts below wait for this test, since converting a double beyond 32 bits
      // is undefined.
      fits = std::fabs(q0) <= kInt16Max && std::fabs(q1) <= kInt16Max &&
             kInt16Magnitude * (std::fabs(q0) + std::fabs(q1)) + std::fabs(qb) <= kInt32Max;
      if (fits) {
        w0[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(q0);
        w1[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(q1);
        b0[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(qb);
      }
    }
    if (fits) chosen = shift;
  }
  if (chosen < kLowestShift) refuse(prefix, kNoWeights);
  // The table brings the sum from the accumulator's scale back to the output's, and applies the
  // clamp on the way.
  std::vector<pwl::_pwl_segment_t> table =
      design_table(out, table_spec(act), static_cast<float>(acc), out_scale);
  if (table.size() != 3) refuse(prefix, "the sum's table is not three clamped segments");

  Declaration d;
  // Yields the name an operand is read under: the tensor itself when all its positions are wanted,
  // otherwise a new view sharing its memory. A view therefore takes the target's scale and padded
  // channel count.
  auto view = [&](const PlannedTensor& target, int position, const std::string& name) {
    if (position == 0 && target.dims.positions == positions) return target.name;
    PlannedTensor v = activation_tensor(st, name, Role::Activation, Dims{1, positions, logical},
                                        target.gna2.scale_factor, physical);
    v.alias_of = target.name;
    // Two bytes per 16-bit element: with 32 channels, position 3 starts 192 bytes in, a multiple
    // of 64. With 48 channels position 1 starts at byte 96 and is refused, while position 2, at
    // 192, is accepted.
    v.alias_gna2_bytes = position * physical * 2;
    // The accelerator takes operands at 64-byte boundaries, as the pools place them.
    if (v.alias_gna2_bytes % 64 != 0)
      refuse(prefix, "a shifted view of tensor [" + target.name + "] would not start at a 64-byte boundary (" +
                         std::to_string(physical) + " channels are declared; multiples of 32 are needed)");
    v.internal = true;
    d.tensors.push_back(std::move(v));
    return name;
  };
  // The two suffixes keep the views apart when both operands are shifted reads of one tensor.
  const std::string src0 = view(s0, o0.position, out + ".v0");
  const std::string src1 = view(s1, o1.position, out + ".v1");
  const std::size_t n = static_cast<std::size_t>(positions) * static_cast<std::size_t>(physical);
  std::vector<std::int32_t> e0(n), e1(n), eb(n);
  // Channels are the innermost axis, so element i belongs to channel i modulo the padded count:
  // with 32 channels, element 33 is channel 1 of position 1.
  for (std::size_t i = 0; i < n; ++i) {
    e0[i] = w0[i % static_cast<std::size_t>(physical)];
    e1[i] = w1[i % static_cast<std::size_t>(physical)];
    eb[i] = b0[i % static_cast<std::size_t>(physical)];
  }
  d.tensors.push_back(activation_tensor(st, out, Role::Activation, Dims{1, positions, logical}, out_scale, physical));
  d.tensors.push_back(flat(out + ".w0", Role::Weights, DataType::Int16, 1.0f, std::move(e0)));
  d.tensors.push_back(flat(out + ".b0", Role::Bias, DataType::Int32, static_cast<float>(acc), std::move(eb)));
  d.tensors.push_back(flat(out + ".w1", Role::Weights, DataType::Int16, 1.0f, std::move(e1)));
  // The whole bias is already in b0, so the second diagonal operation adds none; filling this one
  // too would count it twice.
  d.tensors.push_back(flat(out + ".b1", Role::Scratch, DataType::Int32, static_cast<float>(acc),
                           std::vector<std::int32_t>(n, 0)));
  {
    // The braces end this reference before the guard is pushed onto the declaration's operators,
    // which can move them in memory.
    PlannedOp& op = plan_sum(d, out, src0, src1, std::move(table));
    op.act = act.act;
    op.accelerator_only = true;
  }
  // The first accelerator-only Add of a graph brings the guard that keeps a
  // model file of it from running on the CPU, where its Adds would be plain sums.
  bool guarded = false;
  // One guard serves the whole graph. It is committed in the same declaration as the first such
  // Add, so later calls find it here.
  for (const PlannedOp& existing : st.ops) guarded = guarded || existing.guard;
  if (!guarded) {
    // The guard is a convolution of one input group to one output group with zero weights and an
    // identity table. Its weights are described for the accelerator only, and multiply_adds leaves
    // it out of the count.
    const std::string guard = out + ".needs_the_accelerator";
    PlannedTensor src = activation_tensor(st, guard + ".src", Role::Activation, Dims{1, 1, kGnaInputChannelGroup}, 1.0f);
    src.internal = true;
    PlannedTensor dst = activation_tensor(st, guard, Role::Activation, Dims{1, 1, kGnaOutputChannelGroup}, 1.0f);
    dst.internal = true;
    PlannedTensor w;
    w.name = guard + ".w";
    w.role = Role::Weights;
    w.gna2 = make_descriptor(DeviceType::GNA2, {kGnaOutputChannelGroup, 1, 1, kGnaInputChannelGroup}, "otfi",
                             DataType::Int16, 1.0f);
    w.gna2_values.assign(static_cast<std::size_t>(kGnaOutputChannelGroup * kGnaInputChannelGroup), 0);
    PlannedTensor bias = flat(guard + ".b", Role::Bias, DataType::Int32, 1.0f,
                              std::vector<std::int32_t>(static_cast<std::size_t>(kGnaOutputChannelGroup), 0));
    PlannedTensor table;
    table.name = guard + ".pwl";
    table.role = Role::Pwl;
    table.segments = design_table(guard, ActSpec{}, 1.0f, 1.0f);
    table.gna2 = make_descriptor(DeviceType::GNA2, {static_cast<std::int32_t>(table.segments.size())}, "p",
                                 DataType::PwlSegment, 0.0f);
    PlannedOp g;
    g.kind = OpKind::Conv1D;
    g.name = guard;
    g.src = src.name;
    g.dst = guard;
    g.weights = w.name;
    g.bias = bias.name;
    g.pwl = table.name;
    g.activation.type = Activation::IDENTITY;
    g.accelerator_only = true;
    g.guard = true;
    d.tensors.push_back(std::move(src));
    d.tensors.push_back(std::move(dst));
    d.tensors.push_back(std::move(w));
    d.tensors.push_back(std::move(bias));
    d.tensors.push_back(std::move(table));
    d.ops.push_back(g);
  }
  // Views, constants, output, sum and any guard enter the plan together, so a refusal above leaves
  // none of them behind.
  commit(st, std::move(d));
  return b.tensor(out);
}

Tensor Planner2d::weighted_sum(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms,
                               const std::vector<float>& bias, float partial_scale, float out_scale,
                               const ActSpec& act) {
  if (terms.empty()) refuse(operator_prefix(out), "a sum of no terms");
  // The output positions: those every shifted view still covers.
  const BuilderState& st = state(b);
  // Three terms at positions 0, 1 and 2 of a 10-position tensor leave 10, 9 and 8 positions, so
  // the sum has 8.
  int positions = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const int left = st.tensors[st.index.at(terms[i].tensor)].dims.positions - terms[i].position;
    positions = i == 0 ? left : std::min(positions, left);
  }
  return weighted_sum(b, out, terms, bias, positions, partial_scale, out_scale, act);
}

Tensor Planner2d::weighted_sum(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms,
                               const std::vector<float>& bias, int positions, float partial_scale, float out_scale,
                               const ActSpec& act) {
  // When the activation can't be fused, the tree ends at partial_scale under an ".e" name, and out
  // is left free for the separate activation step at the end.
  const bool fused = three_segment(act);
  Tensor result;
  if (terms.size() == 1) {
    // An Add takes two operands, so a lone term is paired with itself at zero weight.
    Operand zero = terms[0];
    zero.weight.assign(zero.weight.size(), 0.0f);
    result = weighted_add(b, fused ? out : out + ".e0", terms[0], zero, bias, positions, fused ? out_scale : partial_scale,
                          fused ? act : ActSpec{});
  } else {
    // A tree of Adds: each pair of the level below summed, so that a term
    // passes about log2(n) roundings to 16 bits rather than n - 1; the bias
    // goes into the first Add, the activation into the last.
    std::vector<Operand> level = terms;
    bool bias_taken = false;
    int count = 0;
    // Five terms take four Adds: e0 and e1 with the fifth carried over, then e2 with the fifth
    // carried again, then the final Add.
    while (level.size() > 1) {
      std::vector<Operand> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
        const bool last = level.size() == 2;
        const std::string name = last && fused ? out : out + ".e" + std::to_string(count++);
        result = weighted_add(b, name, level[i], level[i + 1], bias_taken ? std::vector<float>{} : bias, positions,
                              last && fused ? out_scale : partial_scale, last && fused ? act : ActSpec{});
        bias_taken = true;
        // A partial sum already carries its weights and starts at its own first position, so it
        // goes on with unit weights and the default position.
        Operand sum;
        sum.tensor = result.name;
        sum.scale = result.scale;
        sum.weight.assign(terms[0].weight.size(), 1.0f);
        next.push_back(std::move(sum));
      }
      // The odd term passes up untouched, with its own weight, position and scale still to be
      // applied.
      if (level.size() % 2 == 1) next.push_back(level.back());
      level = std::move(next);
    }
  }
  if (!fused) {
    ActParams params;
    params.negative_slope = act.negative_slope;
    params.clip_min = act.clip_min;
    params.clip_max = act.clip_max;
    params.elu_alpha = act.elu_alpha;
    params.hard_alpha = act.hard_alpha;
    params.hard_beta = act.hard_beta;
    result = b.activation(out, result, act.act, Scale(out_scale), params);
  }
  return result;
}

// Scales each channel by the same weight through an ordinary convolution, reading a single tap of
// the kernel. Its weight count grows with the square of the channels, nearly all of them zero.
Tensor Planner2d::diagonal_conv(GraphBuilder& b, const std::string& out, const Tensor& src, float weight, int kernel,
                                int tap, int stride, float out_scale, Act act) {
  const int channels = src.dims.channels;
  Conv conv;
  conv.out_channels = channels;
  conv.kernel = kernel;
  conv.stride = stride;
  conv.weights.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(channels) *
                          static_cast<std::size_t>(kernel),
                      0.0f);
  // Weights run by output channel, input channel, then tap. With 4 channels and a kernel of 3,
  // channel 2 at tap 1 is entry (2 * 4 + 2) * 3 + 1 = 31.
  for (int c = 0; c < channels; ++c)
    conv.weights[(static_cast<std::size_t>(c) * channels + c) * kernel + tap] = weight;
  conv.activation = act;
  conv.out_scale = Scale(out_scale);
  return b.conv1d(out, src, conv);
}

// Folds the terms into a running maximum m, by m + relu(term - m): for m = 3, a term of 5 adds 2
// and a term of 1 adds 0. The elementwise path honours positions and shifted operands; the other
// reads whole tensors and uses neither.
Tensor Planner2d::max_of(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms, int positions,
                         float scale, bool elementwise) {
  if (terms.empty()) refuse(operator_prefix(out), "a maximum of no terms");
  const std::size_t channels = static_cast<std::size_t>(b.tensor(terms[0].tensor).dims.channels);
  auto unit = [&](Operand o, float w) {
    o.weight.assign(channels, w);
    return o;
  };
  // relu(b - a) can reach twice the inputs' range: it is held at half their scale.
  const float half = scale / 2.0f;
  if (terms.size() == 1) {
    if (elementwise) {
      return weighted_add(b, out, unit(terms[0], 1.0f), unit(terms[0], 0.0f), {}, positions, scale, ActSpec{});
    }
    return diagonal_conv(b, out, b.tensor(terms[0].tensor), 1.0f, 1, 0, 1, scale);
  }
  if (elementwise) {
    Operand m = unit(terms[0], 1.0f);
    Tensor result;
    for (std::size_t i = 1; i < terms.size(); ++i) {
      const bool last = i + 1 == terms.size();
      // The copy keeps m's tensor, position and scale, so the subtraction needs no step of its
      // own: the minus sits in the weights.
      Operand neg = m;
      neg.weight.assign(channels, -1.0f);
      const Tensor r = weighted_add(b, out + ".r" + std::to_string(i), neg, unit(terms[i], 1.0f), {}, positions, half,
                                    ActSpec{Act::Relu, 0.0f, 0.0f, 0.0f});
      Operand ro;
      ro.tensor = r.name;
      ro.scale = r.scale;
      result = weighted_add(b, last ? out : out + ".m" + std::to_string(i), m, unit(ro, 1.0f), {}, positions, scale,
                            ActSpec{});
      // The result is already cut to the wanted positions, so from here on m is read from position
      // 0; its unit weights stay.
      m.tensor = result.name;
      m.position = 0;
      m.scale = result.scale;
    }
    return result;
  }
  Tensor m = b.tensor(terms[0].tensor);
  for (std::size_t i = 1; i < terms.size(); ++i) {
    const std::string k = std::to_string(i);
    const bool last = i + 1 == terms.size();
    // The sum used here has no weights to carry a minus, so the negation is a convolution of its
    // own. Each further term costs four steps: negate, add, Relu, add.
    const Tensor neg = diagonal_conv(b, out + ".n" + k, m, -1.0f, 1, 0, 1, m.scale);
    AddSpec half_spec;
    half_spec.out_scale = Scale(half);
    const Tensor diff = b.add(out + ".d" + k, b.tensor(terms[i].tensor), neg, half_spec);
    const Tensor r = b.activation(out + ".r" + k, diff, Act::Relu, Scale(half));
    AddSpec sum_settings;
    sum_settings.out_scale = Scale(scale);
    m = b.add(last ? out : out + ".m" + k, m, r, sum_settings);
  }
  return m;
}

// Fuses a plain sum and its Relu or Clip into one accelerator-only Add with unit weights. A single
// frame is required because weighted_add declares its views and output with one frame.
Tensor GraphBuilder::add_activation(const std::string& name, const Tensor& a, const Tensor& b, Scale out_scale, Act act,
                                    float clip_min, float clip_max) {
  BuilderState& st = checked(m_state);
  const PlannedTensor& s0 = source_tensor(st, name, a);
  const PlannedTensor& s1 = source_tensor(st, name, b);
  if (s0.dims != s1.dims || s0.dims.frames != 1)
    refuse(operator_prefix(name), "the two sources must be frames of equal dims (" + dims_text(s0.dims) + " and " +
                                      dims_text(s1.dims) + ")");
  if (act != Act::Relu && act != Act::Clip) refuse(operator_prefix(name), "the sum's table takes Relu or Clip");
  check_scale(operator_prefix(name), "out_scale", out_scale);
  auto operand = [](const PlannedTensor& t) {
    Operand o;
    o.tensor = t.name;
    o.scale = t.gna2.scale_factor;
    o.weight.assign(static_cast<std::size_t>(t.dims.channels), 1.0f);
    return o;
  };
  const Operand o0 = operand(s0), o1 = operand(s1);
  const int positions = s0.dims.positions;
  // The work goes to a copy of the builder, moved back only after weighted_add returns, because
  // that function may commit an accelerator copy of a source before it refuses.
  GraphBuilder trial(*this);
  const Tensor out = Planner2d::weighted_add(trial, name, o0, o1, {}, positions, out_scale.value,
                                             ActSpec{act, 0.0f, clip_min, clip_max});
  *this = std::move(trial);
  return out;
}

// Counts over the finalised plan. The zero_weight figure is part of the total, not an addition to
// it.
MultiplyAdds GraphBuilder::multiply_adds() const {
  const BuilderState st = finalised(checked(m_state));
  MultiplyAdds count;
  auto zeros = [](const std::vector<std::int32_t>& v) {
    std::uint64_t z = 0;
    for (std::int32_t x : v) z += x == 0 ? 1 : 0;
    return z;
  };
  for (const PlannedOp& op : st.ops) {
    if (op.kind == OpKind::Add) {
      const PlannedTensor& w0 = st.tensors[st.index.at(op.w0)];
      const PlannedTensor& w1 = st.tensors[st.index.at(op.w1)];
      // An Add has one weight per element in each of its two operations, so 8 positions of 32
      // channels count 512, padded channels included.
      count.total += w0.gna2_values.size() + w1.gna2_values.size();
      count.zero_weight += zeros(w0.gna2_values) + zeros(w1.gna2_values);
      continue;
    }
    if ((op.kind != OpKind::Conv1D && op.kind != OpKind::BatchedConv1D) || op.guard) continue;
    const PlannedTensor& w = st.tensors[st.index.at(op.weights)];
    const PlannedTensor& src = st.tensors[st.index.at(op.src)];
    const PlannedTensor& dst = st.tensors[st.index.at(op.dst)];
    // Counted where the accelerator runs them.
    if (!w.on_gna2() || src.physical.channels % kGnaInputChannelGroup != 0 ||
        dst.physical.channels % kGnaOutputChannelGroup != 0)
      continue;
    const std::uint64_t positions = static_cast<std::uint64_t>(dst.physical.positions);
    // Each kernel weight is used once per output position: 32 inputs, 4 outputs and a kernel of 3
    // make 384 weights, or 3840 multiply-adds over 10 positions.
    count.total += w.gna2_values.size() * positions;
    count.zero_weight += zeros(w.gna2_values) * positions;
  }
  return count;
}

}  // namespace builder
}  // namespace quorvex
