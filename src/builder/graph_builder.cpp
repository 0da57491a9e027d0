// The builder's plan: names, placement in the two pools, renames and queries.
#include "builder/builder_state.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace quorvex {
namespace builder {
namespace {

// Keeps a graph's plan consistent by name. A Declaration is built from tensors and operators, and
// commit checks it, gives its tensors byte offsets in the two pools and appends it to the
// BuilderState. The state's index maps a tensor's name to its position in the tensor list, and
// lookups go through it. Operators, aliases, widened pairs and outputs refer to tensors by name,
// so a rename has to rewrite all of these together. Bad requests end in a std::invalid_argument.
constexpr const char* kEmptyName = "a name must not be empty";
constexpr const char* kAlreadyDeclared = "already declared";
constexpr const char* kNotDeclared = "not declared";
constexpr const char* kNotActivation = "is a constant or scratch tensor, not an activation";
constexpr const char* kBadDims = "every dimension must be at least 1";
constexpr const char* kPoolTooLarge = "the graph's tensors exceed a 2 GiB pool";
constexpr const char* kRangeNotPositive = "Scale::for_range: max_abs must be finite and above 0";

// Both pools hand out 64-byte aligned places: the accelerator requires it,
// and oneDNN reads aligned rows faster.
constexpr std::uint64_t kAlignment = 64;
// The largest signed 32-bit value, because tensor offsets are stored as std::int32_t.
constexpr std::uint64_t kPoolLimit = 0x7FFFFFFF;
constexpr float kRangeMax = 32767.0f;

// Rounds up to the next multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128.
std::uint64_t aligned(std::uint64_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

void check_dims(const std::string& name, const Dims& dims) {
  if (dims.frames < 1 || dims.positions < 1 || dims.channels < 1)
    refuse(tensor_prefix(name), std::string(kBadDims) + " (got " + dims_text(dims) + ")");
}

}  // namespace

std::string dims_text(const Dims& d) {
  std::ostringstream text;
  text << d.frames << " x " << d.positions << " x " << d.channels;
  return text.str();
}

std::string tensor_prefix(const std::string& name) { return "tensor [" + name + "]: "; }
std::string operator_prefix(const std::string& name) { return "operator [" + name + "]: "; }

// Never returns, so callers go on to use a found iterator or pointer straight after the test
// without an else branch.
void refuse(const std::string& prefix, const std::string& what) {
  throw std::invalid_argument(prefix + what);
}

// The scale maps max_abs to 32767, the largest 16-bit value: a range of 8 gives 4095.875. NaN
// needs the isfinite test, since it would pass the comparison with 0.
Scale Scale::for_range(float max_abs) {
  if (!std::isfinite(max_abs) || max_abs <= 0.0f) throw std::invalid_argument(kRangeNotPositive);
  return Scale(kRangeMax / max_abs);
}

void check_scale(const std::string& prefix, const char* what, Scale scale) {
  if (!scale.is_set() || !std::isfinite(scale.value) || scale.value <= 0.0f) {
    std::ostringstream text;
    text << what << " must be set, finite and above 0 (got " << scale.value << ")";
    refuse(prefix, text.str());
  }
}

// Looks the source up by the handle's name alone; dims and scale then come from the plan, not from
// the handle. The reference points into state.tensors, so read what you need from it before commit
// appends to that vector.
const PlannedTensor& source_tensor(const BuilderState& state, const std::string& op,
                                   const Tensor& handle) {
  const auto found = state.index.find(handle.name);
  if (found == state.index.end())
    refuse(operator_prefix(op), "source tensor [" + handle.name + "] " + kNotDeclared);
  const PlannedTensor& t = state.tensors[found->second];
  if (t.role != Role::Input && t.role != Role::Activation)
    refuse(operator_prefix(op), "source tensor [" + handle.name + "] " + kNotActivation);
  return t;
}

// For a non-negative value and a positive multiple: 33 with 32 gives 64, while 32 stays 32.
int round_up(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// dims keeps the logical shape, while physical may have more channels. Both descriptors are made
// from physical, so the sizes that get placed include the padding channels. A physical_channels of
// 0 or less means no widening.
PlannedTensor activation_tensor(const BuilderState& state, const std::string& name, Role role,
                                const Dims& dims, float scale, int physical_channels) {
  check_dims(name, dims);
  PlannedTensor t;
  t.name = name;
  t.role = role;
  t.dims = dims;
  t.physical = dims;
  if (physical_channels > 0) t.physical.channels = physical_channels;
  try {
    t.gna2 = activation_gna2(t.physical, scale);
    t.dnnl = activation_dnnl(t.physical, scale, state.cpu_layout);
  } catch (const std::invalid_argument& e) {
    refuse(tensor_prefix(name), e.what());  // a size past the pools' 32-bit range
  }
  return t;
}

Tensor handle_of(const PlannedTensor& tensor) {
  return Tensor{tensor.name, tensor.dims, tensor.gna2.scale_factor};
}

// Gives the tensor the current end of each pool it lives in and moves that end on: 100 bytes at
// 128 take offset 128 and leave the end at 256. The narrowing casts keep their value because the
// ends were within kPoolLimit on entry; the previous call would have thrown otherwise.
void place_tensor(PlannedTensor& t, std::uint64_t& gna2_next, std::uint64_t& dnnl_next) {
  if (t.on_gna2()) {
    t.gna2.offset = static_cast<std::int32_t>(gna2_next);
    gna2_next += aligned(static_cast<std::uint64_t>(t.gna2.tensor_bytes));
  }
  if (t.on_dnnl()) {
    t.dnnl.offset = static_cast<std::int32_t>(dnnl_next);
    dnnl_next += aligned(static_cast<std::uint64_t>(t.dnnl.tensor_bytes));
  }
  if (gna2_next > kPoolLimit || dnnl_next > kPoolLimit) refuse(tensor_prefix(t.name), kPoolTooLarge);
}

// Refusals come before the first change to state, so a refused declaration leaves the plan as it
// was. Keep new checks above the loop that fills the index.
void commit(BuilderState& state, Declaration declaration) {
  std::unordered_set<std::string> new_tensors, new_ops;
  // A name must be new both to the plan and within this declaration; insert reports the second
  // kind of clash.
  for (const PlannedTensor& t : declaration.tensors) {
    if (t.name.empty()) throw std::invalid_argument(std::string("tensor []: ") + kEmptyName);
    if (state.index.count(t.name) != 0 || !new_tensors.insert(t.name).second)
      refuse(tensor_prefix(t.name), kAlreadyDeclared);
  }
  // Operator names are compared with operators only, so an operator may share its name with a
  // tensor, as a sum does with its result.
  for (const PlannedOp& op : declaration.ops) {
    if (op.name.empty()) throw std::invalid_argument(std::string("operator []: ") + kEmptyName);
    bool known = !new_ops.insert(op.name).second;
    for (const PlannedOp& existing : state.ops) known = known || existing.name == op.name;
    if (known) refuse(operator_prefix(op.name), kAlreadyDeclared);
  }
  std::uint64_t gna2_next = state.gna2_bytes, dnnl_next = state.dnnl_bytes;
  for (PlannedTensor& t : declaration.tensors) {
    // An alias takes no room of its own: with its target at 256 and alias_gna2_bytes of 64 it
    // starts at 320. A target in the same declaration must come before its alias, since its offset
    // is read here and has to be set already.
    if (!t.alias_of.empty()) {
      const PlannedTensor* target = nullptr;
      for (const PlannedTensor& other : declaration.tensors)
        if (other.name == t.alias_of) target = &other;
      if (target == nullptr) target = &state.tensors[state.index.at(t.alias_of)];
      t.gna2.offset = target->gna2.offset + t.alias_gna2_bytes;
      t.dnnl.offset = target->dnnl.offset + t.alias_dnnl_bytes;
      continue;
    }
    place_tensor(t, gna2_next, dnnl_next);
  }
  for (PlannedTensor& t : declaration.tensors) {
    // The size before push_back is the new tensor's position, and the name has to be read before
    // the tensor is moved away.
    state.index.emplace(t.name, state.tensors.size());
    state.tensors.push_back(std::move(t));
  }
  // Declaration order is kept; delay depends on it to copy its oldest link first.
  for (PlannedOp& op : declaration.ops) state.ops.push_back(std::move(op));
  for (auto& pair : declaration.widened) state.widened[pair.first] = pair.second;
  state.pads_channels = state.pads_channels || declaration.pads_channels;
  state.gna2_bytes = static_cast<std::uint32_t>(gna2_next);
  state.dnnl_bytes = static_cast<std::uint32_t>(dnnl_next);
}

GraphBuilder::GraphBuilder(std::string name, CpuLayout cpu_layout) : m_state(new State) {
  m_state->name = std::move(name);
  m_state->cpu_layout = cpu_layout;
}

GraphBuilder::~GraphBuilder() = default;
// The copy gets a State of its own, so later declarations on one builder do not show in the other.
// A builder without a state copies to one without a state.
GraphBuilder::GraphBuilder(const GraphBuilder& other)
    : m_state(other.m_state ? new State(*other.m_state) : nullptr) {}
GraphBuilder& GraphBuilder::operator=(const GraphBuilder& other) {
  if (this != &other) m_state.reset(other.m_state ? new State(*other.m_state) : nullptr);
  return *this;
}
GraphBuilder::GraphBuilder(GraphBuilder&& other) noexcept = default;
GraphBuilder& GraphBuilder::operator=(GraphBuilder&& other) noexcept = default;


void GraphBuilder::rename_tensor(const std::string& from, const std::string& to) {
  rename_planned_tensor(checked(m_state), from, to);
}

// The tensor keeps its position and offsets; only names change. All checks precede the first
// change, and renaming a tensor to its current name is refused as already declared. Handles taken
// earlier still carry the old name and no longer find this tensor.
void rename_planned_tensor(BuilderState& state, const std::string& from, const std::string& to) {
  const auto found = state.index.find(from);
  if (found == state.index.end()) refuse(tensor_prefix(from), kNotDeclared);
  if (to.empty()) throw std::invalid_argument(std::string("tensor []: ") + kEmptyName);
  if (state.index.count(to) != 0) refuse(tensor_prefix(to), kAlreadyDeclared);
  // Read before the erase, which invalidates the iterator.
  const std::size_t position = found->second;
  state.index.erase(found);
  state.index.emplace(to, position);
  state.tensors[position].name = to;
  // A new PlannedOp field that holds a tensor name must join this list, or it would keep the old
  // name after a rename. Unused empty fields cannot match, since commit and this function refuse
  // empty names.
  for (PlannedOp& op : state.ops)
    for (std::string* field : {&op.src, &op.src1, &op.dst, &op.weights, &op.bias, &op.pwl, &op.src_transposed,
                               &op.weights_transposed, &op.w0, &op.b0, &op.w1, &op.b1})
      if (*field == from) *field = to;
  for (PlannedTensor& t : state.tensors)
    if (t.alias_of == from) t.alias_of = to;
  // The map is rebuilt because keys cannot be changed in place; the renamed tensor may be a key, a
  // value or both.
  std::unordered_map<std::string, std::string> widened;
  for (const auto& pair : state.widened)
    widened.emplace(pair.first == from ? to : pair.first, pair.second == from ? to : pair.second);
  state.widened = std::move(widened);
  for (std::string& output : state.outputs)
    if (output == from) output = to;
}

void GraphBuilder::set_row_widening(bool on) { checked(m_state).row_widening = on; }

// The names are all checked before the stored list is replaced, so a refusal keeps the previous
// outputs. An empty list is accepted and still sets outputs_set.
void GraphBuilder::set_outputs(const std::vector<std::string>& names) {
  BuilderState& state = checked(m_state);
  for (const std::string& name : names) {
    const auto found = state.index.find(name);
    if (found == state.index.end()) refuse(tensor_prefix(name), kNotDeclared);
    const PlannedTensor& t = state.tensors[found->second];
    if (t.role != Role::Input && t.role != Role::Activation) refuse(tensor_prefix(name), kNotActivation);
  }
  state.outputs = names;
  state.outputs_set = true;
}

// Changes the operator's own name and no tensor's, not even that of a result with the same name.
// The scan runs to the end even after a match, because a later operator may already be called
// `to`.
void GraphBuilder::rename_operator(const std::string& from, const std::string& to) {
  BuilderState& state = checked(m_state);
  if (to.empty()) throw std::invalid_argument(std::string("operator []: ") + kEmptyName);
  PlannedOp* renamed = nullptr;
  for (PlannedOp& op : state.ops) {
    if (op.name == to) refuse(operator_prefix(to), kAlreadyDeclared);
    if (op.name == from) renamed = &op;
  }
  if (renamed == nullptr) refuse(operator_prefix(from), kNotDeclared);
  renamed->name = to;
}

// Offsets here and the sizes from gna2_bytes() and dnnl_bytes() all come from finalised(), so they
// describe the same layout.
std::vector<TensorInfo> GraphBuilder::tensors() const {
  const BuilderState state = finalised(checked(m_state));
  std::vector<TensorInfo> out;
  for (const PlannedTensor& t : state.tensors) out.push_back(TensorInfo{t.name, t.role, t.gna2, t.dnnl});
  return out;
}

// Unlike source_tensor, this accepts constants and scratch tensors too. add needs the lookup by
// name because its result is not the last tensor it declares.
Tensor GraphBuilder::tensor(const std::string& name) const {
  const BuilderState& state = checked(m_state);
  const auto found = state.index.find(name);
  if (found == state.index.end()) refuse(tensor_prefix(name), kNotDeclared);
  return handle_of(state.tensors[found->second]);
}

// For 40 logical channels held in 64 physical ones, this gives 40 when the tensor is croppable and
// 64 otherwise.
Dims GraphBuilder::declared_dims(const std::string& name) const {
  const BuilderState& state = checked(m_state);
  const auto found = state.index.find(name);
  if (found == state.index.end()) refuse(tensor_prefix(name), kNotDeclared);
  const PlannedTensor& t = state.tensors[found->second];
  if (t.role != Role::Input && t.role != Role::Activation) refuse(tensor_prefix(name), kNotActivation);
  // build() crops such a tensor to its logical channels under its name.
  return croppable_output(state, t) ? t.dims : t.physical;
}

std::uint32_t GraphBuilder::gna2_bytes() const { return finalised(checked(m_state)).gna2_bytes; }
std::uint32_t GraphBuilder::dnnl_bytes() const { return finalised(checked(m_state)).dnnl_bytes; }

}  // namespace builder
}  // namespace quorvex
