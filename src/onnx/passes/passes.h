// The importer's rewrites of its IR after parsing, as named rules in one
// ordered list (rules()). A rule has a condition, which says whether it may
// rewrite a node and, when it may not, why (it declines: never an error),
// and an apply, which rewrites the node and leaves a valid Net (dead layers
// marked, not yet dropped). run_passes() walks the graph in order once per
// level; at each node the rules of its kind are tried in the list's order
// and the first whose condition holds applies (when it turns the node into
// another kind, the rules of that kind are tried next). A node that must be rewritten
// (every kind but the Conv, Add, Pad and PRelu the lowering places) and that no
// rule takes is refused with the reason the last rule of its kind gave.
// A net read over maps (Net::maps, for the maps' lowering) has rules of its
// own in the same list (NetForm::Maps); there the kinds the maps' lowering
// does not place are BatchNorm and Pad.
//
// Adding a reader (an ONNX op type): a row in Parser::readers() (parse.cpp)
// and a member that checks the node and adds its layer, alias or constant
// (over lines, over maps, or both: read_maps.cpp holds the maps' readers);
// a new LayerKind for what the lowering cannot place, and rules for it.
//
// Adding a rule:
//   1. a file passes/NAME.cpp defining `const Rule kNAME = {"NAME", level,
//      kinds, condition, apply, form};` (CamelCase constant, snake_case name), the
//      condition returning "" when it applies and the reason otherwise;
//      shared edits (absorbing a node into the layer before or after it)
//      come from graph_edit.h, not copies;
//   2. its declaration below and its place in kRules (rules.cpp): before
//      the rules it must win over, at the level whose walk it needs (level 0
//      rewrites a Conv's own input, level 1 folds nodes into convolutions);
//   3. a row in tests/test_onnx_passes.cpp's table on a hand-written Net.
// A new node kind that the lowering does not place is refused by the walk
// until a rule takes it (must_rewrite()).
#pragma once

#include "../ir.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

constexpr unsigned kind_bit(LayerKind kind) { return 1u << static_cast<unsigned>(kind); }

// The nets a rule rewrites: over lines (C, L) or over maps (C, H, W).
enum class NetForm : std::uint8_t { Lines, Maps };

struct Rule {
  const char* name;
  int level;
  unsigned kinds;  // kind_bit()s of the nodes it looks at
  // "" when the rule rewrites `node`; otherwise why it does not.
  std::string (*condition)(Net& net, const Layer& node);
  // Rewrites `node`; throws ImportError (refuse_layer) for a node it matched
  // but cannot rewrite (parameters that do not fit, values not finite).
  void (*apply)(Net& net, Layer& node);
  NetForm form;
};

// A Pad that feeds only one Conv becomes that Conv's pads.
extern const Rule kMergePads;
// BatchNormalization after a Conv whose output it alone takes becomes the
// Conv's weights and bias.
extern const Rule kFoldBatchNorm;
// Constants (Add, Sub: a term; Mul, Div: a factor; scalar or per channel)
// after a Conv or Gemm whose output they alone take become its weights and
// bias.
extern const Rule kFoldScalarIntoProducer;
// BatchNormalization anywhere else becomes per-channel constants (a Scale
// node), which the rules below fold or make a step.
extern const Rule kBatchNormAsConstants;
// A chain of such constants composes into the last of them.
extern const Rule kComposeScalars;
// Constants on the input of the Conv or Gemm that alone reads them: a
// factor scales its weights per input channel, a term (where no zero
// padding is convolved) adds to its bias.
extern const Rule kFoldScalarIntoConsumer;
// Any other scalar or per-channel constant becomes a step of its own: a
// 1 x 1 convolution with diagonal weights.
extern const Rule kAffineStep;
// A mean over L before a Gemm or a 1 x 1 Conv becomes that layer's kernel
// over the whole length, its weights divided by L (frame mode).
extern const Rule kFoldMean;
// A selection or placement of channels (Slice, Split, Concat) after a Conv
// with no activation whose output it alone takes becomes part of its
// weights and bias; one without bias before the one Conv that reads it
// becomes part of that Conv's weights.
extern const Rule kFoldLayoutIntoProducer;
extern const Rule kFoldLayoutIntoConsumer;
// An Add of two convolutions with no activation that read one input, of
// one stride and channel counts, each read by the Add alone (a Concat's
// branches after their placements folded into them), becomes one
// convolution over the union of their windows, when that costs no more
// multiply-adds than the two.
extern const Rule kMergeSummedConvs;
// An activation after a Conv whose output it alone takes becomes the Conv's
// own.
extern const Rule kFuseActivation;
// An activation that keeps 0 at 0 after an Add of two convolutions whose
// channels do not overlap (a Concat's placements) becomes both convolutions'
// own: act(a + b) = act(a) + act(b) there, and no step is needed.
extern const Rule kDistributeActivation;
// Any other activation becomes a standalone step (a unit 1 x 1 convolution).
extern const Rule kActivationStep;

// Over maps: a Pad that one Conv or AveragePool alone reads becomes its pads
// along H and W.
extern const Rule kMergeMapPads;
// Over maps: BatchNormalization after a Conv with no activation whose output
// it alone takes becomes its weights and bias (in double).
extern const Rule kFoldMapBatchNorm;
// Over maps: an activation after a Conv or Gemm with no activation whose
// output it alone takes becomes its own (otherwise the maps' lowering places
// it as a step).
extern const Rule kFuseMapActivation;

// The rules in the order they are tried.
const std::vector<const Rule*>& rules();
const Rule* find_rule(const std::string& name);

// Kinds the lowering of `net` (over lines or maps) does not place, which a
// rule must take.
bool must_rewrite(const Net& net, LayerKind kind);

// Runs the named rules alone (in the list's order), throwing at the first
// node of their kinds that none of them takes.
void run_rules(Net& net, std::initializer_list<const char*> names);

// Runs every rule, gathering the refusals in net.faults (a node after a
// refused one is skipped: what it would get is unknown), then drops the
// dead layers (Net::compact()).
void run_passes(Net& net);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
