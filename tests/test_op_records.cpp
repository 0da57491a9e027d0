// Operator records: the bytes each kind's record takes in a model file,
// written out field by field independently of the serialisation code, and
// the record reaching the runtime operator unchanged, both from a
// declaration and from a replayed model file.
#include "runner/graph_serialize.h"
#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"

#include "../examples/kws_graph.h"

#include <cereal/archives/binary.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// Little-endian fields as the file lays them out.
class Bytes {
 public:
  Bytes& u8(std::uint8_t value) { return raw(&value, 1); }
  Bytes& u32(std::uint32_t value) { return raw(&value, 4); }
  Bytes& i32(std::int32_t value) { return raw(&value, 4); }
  Bytes& u64(std::uint64_t value) { return raw(&value, 8); }
  Bytes& f32(float value) { return raw(&value, 4); }
  // A 64-bit length and then the characters, with no terminator: "sum" takes 8 + 3 = 11 bytes, and
  // an empty string still takes 8.
  Bytes& str(const std::string& text) {
    u64(text.size());
    m_bytes += text;
    return *this;
  }
  // The element count goes first as 64 bits, so {2, 0} takes 8 + 4 + 4 = 16 bytes.
  Bytes& ints(const std::vector<std::int32_t>& values) {
    u64(values.size());
    for (std::int32_t value : values) i32(value);
    return *this;
  }
  // Written member by member, because copying the struct whole could bring in the padding between
  // the one-byte type and the floats.
  Bytes& activation(const Activation& activation) {
    u8(activation.type);
    for (float param : activation.params) f32(param);
    return u32(activation.aux);
  }
  // Ends a chain. The reference points into the object, so a chain begun on a temporary must be
  // copied or used within the same expression, as the callers here do.
  const std::string& str() const { return m_bytes; }

 private:
  // Takes the bytes as they lie in memory, which yields little-endian fields only on a
  // little-endian machine. The explicit size keeps zero bytes, which a C string append would stop
  // at.
  Bytes& raw(const void* value, std::size_t size) {
    m_bytes.append(static_cast<const char*>(value), size);
    return *this;
  }
  std::string m_bytes;
};

// The parameter is a non-const reference, so callers holding a const record need a copy first.
template <class T>
std::string cereal_bytes(T& value) {
  std::ostringstream out(std::ios::binary);
  {
    // The inner scope destroys the archive before the stream's text is taken.
    cereal::BinaryOutputArchive archive(out);
    archive(value);
  }
  return out.str();
}

// Only the first and last params are set, so a shifted or shortened array shows. The four bytes of
// aux all differ, which exposes the byte order: the file must hold 04 03 02 01.
Activation leaky_relu() {
  Activation activation;
  activation.type = Activation::RELU;
  activation.params[0] = 0.25f;
  activation.params[7] = -3.5f;
  activation.aux = 0x01020304;
  return activation;
}

// The params run 0, 0.125, up to 0.875. Eighths are exact in a float and all different, so two
// swapped entries cannot go unnoticed.
Activation sigmoid() {
  Activation activation;
  activation.type = Activation::SIGMOID;
  for (int i = 0; i < 8; ++i) activation.params[i] = static_cast<float>(i) / 8.0f;
  activation.aux = 0xDEADBEEF;
  return activation;
}

// One operator of each kind: declared on a graph, its record on its own,
// and its fields after the presence byte as the file holds them.
struct Case {
  const char* type_name;
  std::function<void(graph::Graph&)> declare;
  // A callable rather than a finished string, so serialising the record happens inside the test
  // that compares it with `fields`.
  std::function<std::string()> record_bytes;
  std::string fields;
};

// Each kind's values appear three times, in the record, in the declaring call and in the expected
// bytes; a change to one has to be made in all three.
std::vector<Case> cases() {
  // The lambdas below capture these records by copy because they outlive this function, and are
  // mutable because cereal_bytes needs a non-const object. The negative start step checks that the
  // sign survives.
  graph::AddRecord add{{"sum", -3}, {"a", "b", "c", "w0", "b0", "w1", "b1", "unit"}};
  // An empty name, a negative stride and a two-element list sit next to each other here, so a
  // dropped length prefix would shift everything after it.
  graph::Conv1DRecord conv{{"conv", 5}, {"s", "d", "w", "bias", "", -1, {2, 0}, leaky_relu()}};
  graph::BatchedConv1DRecord batched{
      {"window", 1}, {"hist", "h1", "w1", "b1", "relu", "h1t", "w1t", 3, {0, 0, 1}, sigmoid()}};
  graph::Pad1DRecord pad{{"history", 2}, {"x", "hist", 't', {3, 0}}};
  return {
      {"quorvex::graph::Add",
       [=](graph::Graph& g) {
         g.add_operator_Add("sum", -3, "a", "b", "c", "w0", "b0", "w1", "b1", "unit");
       },
       [=]() mutable { return cereal_bytes(add); },
       Bytes().str("sum").i32(-3).str("a").str("b").str("c").str("w0").str("b0").str("w1")
           .str("b1").str("unit").str()},
      {"quorvex::graph::Conv1D",
       [](graph::Graph& g) {
         g.add_operator_Conv1D("conv", 5, "s", "d", "w", "bias", "", -1, {2, 0}, leaky_relu());
       },
       [=]() mutable { return cereal_bytes(conv); },
       Bytes().str("conv").i32(5).str("s").str("d").str("w").str("bias").str("").i32(-1)
           .ints({2, 0}).activation(leaky_relu()).str()},
      {"quorvex::graph::BatchedConv1D",
       [](graph::Graph& g) {
         g.add_operator_BatchedConv1D("window", 1, "hist", "h1", "w1", "b1", "relu", "h1t", "w1t",
                                      3, {0, 0, 1}, sigmoid());
       },
       [=]() mutable { return cereal_bytes(batched); },
       Bytes().str("window").i32(1).str("hist").str("h1").str("w1").str("b1").str("relu")
           .str("h1t").str("w1t").i32(3).ints({0, 0, 1}).activation(sigmoid()).str()},
      {"quorvex::graph::Pad1D",
       [](graph::Graph& g) { g.add_operator_Pad1D("history", 2, "x", "hist", 't', {3, 0}); },
       [=]() mutable { return cereal_bytes(pad); },
       Bytes().str("history").i32(2).str("x").str("hist").u8('t').ints({3, 0}).str()},
  };
}

TEST(OperatorRecordBytes, EachKindWritesItsFieldsInFileOrder) {
  for (const Case& c : cases()) {
    // The owning pointer is what gets serialised, so the expected text also covers the bytes ahead
    // of the graph's name.
    auto g = std::make_unique<graph::Graph>("g", "DNNL");
    c.declare(*g);
    // Everything before the type name is the same for the four kinds. A mismatch in a single case
    // therefore points to its type name or its own fields.
    const std::string expected = Bytes()
                                     .u32(0x40000000)
                                     .u8(1)
                                     .str("g")
                                     .str("DNNL")
                                     .u32(0)
                                     .u32(0)
                                     .u64(0)
                                     .u64(1)
                                     .u32(0x80000001)
                                     .str(c.type_name)
                                     .u8(1)
                                     .str() +
                                 c.fields;
    EXPECT_EQ(cereal_bytes(g), expected) << c.type_name;
    // The record on its own is the same fields, without type id or presence.
    EXPECT_EQ(c.record_bytes(), c.fields) << c.type_name;
  }
}

// Name, start step and the kind's arguments of a graph or runtime operator,
// the arguments in the file's layout.
template <class Operator>
std::string declaration_of(Operator& op) {
  // The head reads like "history@2:", which makes a failed comparison show the operator concerned
  // ahead of the binary part.
  const std::string head = op.m_name + "@" + std::to_string(op.m_start_step) + ":";
  // Graph and runtime operators are both looked up by their argument base. Serialising through
  // that base leaves out whatever else the two classes hold, so their bytes can be compared
  // directly. A new kind needs its own branch here for its arguments to be compared.
  if (auto* add = dynamic_cast<graph::AddArgs*>(&op)) return head + cereal_bytes(*add);
  if (auto* conv = dynamic_cast<graph::Conv1DArgs*>(&op)) return head + cereal_bytes(*conv);
  if (auto* batched = dynamic_cast<graph::BatchedConv1DArgs*>(&op))
    return head + cereal_bytes(*batched);
  if (auto* pad = dynamic_cast<graph::Pad1DArgs*>(&op)) return head + cereal_bytes(*pad);
  return head + "unknown kind";
}

void expect_runtime_keeps_the_description(RunnerImpl& runner) {
  const auto& described = runner.m_graph->m_operators;
  const auto& live = runner.runtime().m_operators;
  // Equal sizes are needed before both lists are indexed together. The comparison goes by
  // position, so the order of operators has to be kept as well.
  ASSERT_EQ(live.size(), described.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(declaration_of(*live[i]), declaration_of(*described[i])) << "operator " << i;
  }
}

TEST(OperatorRecords, RuntimeOperatorsKeepTheDeclaredArguments) {
  for (const char* ware : {"GNA_SW", "DNNL"}) {
    SCOPED_TRACE(ware);
    auto declared = kws::build(ware);
    auto& runner = static_cast<RunnerImpl&>(*declared);
    // Without a known count, two empty lists would agree and the comparison would prove nothing.
    ASSERT_EQ(runner.runtime().m_operators.size(), 5u);
    expect_runtime_keeps_the_description(runner);

    // Replayed from a model file, the operators receive the same records.
    std::stringstream file(std::ios::in | std::ios::out | std::ios::binary);
    // Saving moves only the stream's write position, so the load below starts at the first byte
    // without a seek.
    declared->save(file);
    // The runner starts with no operators of its own declared here, so those compared afterwards
    // come from the file.
    auto loaded = Runner::create("other", ware);
    loaded->load(file);
    expect_runtime_keeps_the_description(static_cast<RunnerImpl&>(*loaded));
  }
}

TEST(OperatorRecords, GraphOperatorGivesBackTheRecordItWasBuiltFrom) {
  const graph::Conv1DRecord record{{"conv", 4}, {"s", "d", "w", "b", "p", 2, {1, 3}, sigmoid()}};
  graph::Conv1DRecord copy = record;
  // The operator is a temporary, and the record is stored by value so that it remains usable once
  // the operator is gone.
  graph::Conv1DRecord again = graph::Conv1D(record).record();
  EXPECT_EQ(cereal_bytes(again), cereal_bytes(copy));
}

}  // namespace
}  // namespace quorvex
