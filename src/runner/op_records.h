// One plain record per operator kind: what a declaration says (name, start
// step, tensor names, stride, paddings, axis, activation). The runner builds
// one per add_operator_* and hands it to both sides: the graph description
// stores it (and the model file holds it), the runtime operator is built
// from it and keeps it.
//
// Each record is its header (name, start step) plus the kind's arguments.
// The two halves are separate structs because the graph and runtime
// operators take the header from their own base and the arguments as a
// base of their own, so a field keeps its name (`m_src`) everywhere.
//
// The serialize functions below fix the model file's byte layout: the field
// order of each is the order of the file. They name no archive, so this
// header needs no cereal include; the archive's headers for strings and
// vectors must be included where they are instantiated.
#pragma once

#include <quorvex/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// Activation record (37 bytes): type, the eight parameters as one block, aux.
template <class Archive>
void serialize(Archive& ar, Activation& activation) {
  ar(activation.type, activation.params, activation.aux);
}

namespace graph {

// What every declaration opens with.
struct OperatorHeader {
  std::string m_name;
  std::int32_t m_start_step = 0;
};

// The arguments after name and start step, each kind in the order of its
// add_operator_*. Tensor arguments are tensor names.
struct AddArgs {
  std::string m_src0, m_src1, m_dst, m_w0, m_b0, m_w1, m_b1, m_pwl;
};

struct Conv1DArgs {
  std::string m_src, m_dst, m_weights, m_bias, m_pwl;
  std::int32_t m_stride = 0;
  std::vector<std::int32_t> m_paddings;  // before, after the convolved axis
  Activation m_activation{};
};

struct BatchedConv1DArgs {
  std::string m_src, m_dst, m_weights, m_bias, m_pwl, m_src_transposed, m_weights_transposed;
  std::int32_t m_stride = 0;
  std::vector<std::int32_t> m_paddings;  // before, after the time axis
  Activation m_activation{};
};

struct Pad1DArgs {
  std::string m_src, m_dst;
  char m_axis = 0;  // layout letter of the padded axis; t: time history
  std::vector<std::int32_t> m_paddings;
};

// The whole declaration of one operator, e.g.
// Conv1DRecord{{"conv0", 0}, {"in", "out", "w", "b", "", 1, {2, 0}, Activation{}}}.
struct AddRecord : OperatorHeader, AddArgs {
  using Args = AddArgs;
};
struct Conv1DRecord : OperatorHeader, Conv1DArgs {
  using Args = Conv1DArgs;
};
struct BatchedConv1DRecord : OperatorHeader, BatchedConv1DArgs {
  using Args = BatchedConv1DArgs;
};
struct Pad1DRecord : OperatorHeader, Pad1DArgs {
  using Args = Pad1DArgs;
};

// Model file layout of an operator record after its type id and presence
// byte: the header, then the kind's arguments.

template <class Archive>
void serialize(Archive& ar, OperatorHeader& header) {
  ar(header.m_name, header.m_start_step);
}

// Eight strings.
template <class Archive>
void serialize(Archive& ar, AddArgs& args) {
  ar(args.m_src0, args.m_src1, args.m_dst, args.m_w0, args.m_b0, args.m_w1, args.m_b1,
     args.m_pwl);
}

// Five strings, i32 stride, int list, activation record.
template <class Archive>
void serialize(Archive& ar, Conv1DArgs& args) {
  ar(args.m_src, args.m_dst, args.m_weights, args.m_bias, args.m_pwl, args.m_stride,
     args.m_paddings, args.m_activation);
}

// Seven strings, i32 stride, int list, activation record.
template <class Archive>
void serialize(Archive& ar, BatchedConv1DArgs& args) {
  ar(args.m_src, args.m_dst, args.m_weights, args.m_bias, args.m_pwl, args.m_src_transposed,
     args.m_weights_transposed, args.m_stride, args.m_paddings, args.m_activation);
}

// Two strings, the axis letter as one byte, int list.
template <class Archive>
void serialize(Archive& ar, Pad1DArgs& args) {
  ar(args.m_src, args.m_dst, args.m_axis, args.m_paddings);
}

// A record, or any operator made of a header and a kind's arguments.
template <class Archive, class Args>
void serialize_operator(Archive& ar, OperatorHeader& header, Args& args) {
  ar(header, args);
}

// The four records (each names its Args).
template <class Archive, class Record, class Args = typename Record::Args>
void serialize(Archive& ar, Record& record) {
  serialize_operator(ar, record, static_cast<Args&>(record));
}

}  // namespace graph
}  // namespace quorvex
