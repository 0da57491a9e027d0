// The importer's passes, each on hand-written IR graphs: what it rewrites,
// what it leaves, and the refusals it gives.
#include "passes/passes.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace quorvex::onnx::detail;
using quorvex::onnx::ImportError;

// A small graph: input "x" (channels x length), then layers appended in order.
struct Graph {
  // Values and layers refer to each other by index into this net's vectors, never by pointer, so
  // appending to either leaves earlier indices valid.
  Net net;

  // The input is value 0, and its producer is -1 because no layer computes it; the order check in
  // RewriteOrRefuse relies on -1 being below every layer index.
  explicit Graph(int channels, int length = 8) {
    net.input = value("x", channels, length, -1);
  }
  // Appends a value and returns its index, which the builders below pass around as the handle of a
  // tensor.
  int value(const std::string& name, int channels, int length, int producer) {
    Value v;
    v.name = name;
    v.channels = channels;
    v.length = length;
    v.onnx_shape = {1, channels, length};
    v.producer = producer;
    net.values.push_back(v);
    return static_cast<int>(net.values.size()) - 1;
  }
  // Gives the layer the name of its output, which is how the tests find a node and how the
  // refusals name it. The id is taken before the push, so it equals the index the layer gets.
  // Inputs must already exist, so calls made in data order leave the layers sorted.
  int layer(Layer l, const std::string& out, int channels, int length) {
    l.node = out;
    const int id = static_cast<int>(net.layers.size());
    l.output = value(out, channels, length, id);
    net.layers.push_back(std::move(l));
    return net.layers.back().output;
  }
  // The reference points into net.values and dies with the next value() that reallocates it; the
  // builders copy the numbers they need before they append.
  const Value& of(int v) const { return net.values[static_cast<std::size_t>(v)]; }
  // One tap per channel pair: out_c rows of in_channels weights, all w, and a bias of 0.5 per
  // output channel. A test that wants pads or a longer kernel edits net.layers.back() right after
  // the call; the output's length stays that of the source all the same.
  int conv(int src, const std::string& out, int out_c, float w = 1.0f) {
    Layer l;
    l.kind = LayerKind::Conv;
    l.op_type = "Conv";
    l.inputs = {src};
    l.out_channels = out_c;
    l.in_channels = of(src).channels;
    l.weights.assign(static_cast<std::size_t>(out_c * of(src).channels), w);
    l.bias.assign(static_cast<std::size_t>(out_c), 0.5f);
    return layer(l, out, out_c, of(src).length);
  }
  // A layer that keeps its source's shape, with no weights of its own.
  int unary(int src, LayerKind kind, const std::string& op, const std::string& out, Act act = Act::None) {
    Layer l;
    l.kind = kind;
    l.op_type = op;
    l.inputs = {src};
    l.act = act;
    return layer(l, out, of(src).channels, of(src).length);
  }
  // The parameter count is separate from the source's channels, so that a test can build a
  // mismatch. The values are scale 2, shift 1, mean 0.5, variance 3 and epsilon 1, chosen so that
  // the square root is exact: (x - 0.5) * 2 / sqrt(3 + 1) + 1 = x + 0.5.
  int norm(int src, const std::string& out, std::size_t channels) {
    Layer l;
    l.kind = LayerKind::BatchNorm;
    l.op_type = "BatchNormalization";
    l.inputs = {src};
    l.norm = {std::vector<double>(channels, 2.0), std::vector<double>(channels, 1.0), std::vector<double>(channels, 0.5),
              std::vector<double>(channels, 3.0), 1.0};
    return layer(l, out, of(src).channels, of(src).length);
  }
  // An added constant of shape dims, filled with c. Empty dims leave the product at 1, which makes
  // a scalar; {3, 1} gives three equal terms, one per channel, and {1, 8} gives eight along the
  // length, which the rules must turn down.
  int bias(int src, const std::string& out, std::vector<std::int64_t> dims, double c) {
    Layer l;
    l.kind = LayerKind::Bias;
    l.op_type = "Add";
    l.inputs = {src};
    l.constant.dims = std::move(dims);
    std::int64_t n = 1;
    for (std::int64_t d : l.constant.dims) n *= d;
    l.constant.reals.assign(static_cast<std::size_t>(n), c);
    l.factor = {1.0};
    l.term = l.constant.reals;
    return layer(l, out, of(src).channels, of(src).length);
  }
  // x * factor (Mul, Div) or x + term (Add, Sub) by a constant of `dims`.
  int scalar(int src, const std::string& op, const std::string& out, std::vector<std::int64_t> dims, double c) {
    Layer l;
    // "Mul" gives a Scale, with the constant as factor and a term of 0. The other names give a
    // Bias whose term is added as passed, so x - 0.5 is written as "Sub" with -0.5.
    l.kind = op == "Mul" ? LayerKind::Scale : LayerKind::Bias;
    l.op_type = op;
    l.inputs = {src};
    l.constant.dims = std::move(dims);
    std::int64_t n = 1;
    for (std::int64_t d : l.constant.dims) n *= d;
    l.constant.reals.assign(static_cast<std::size_t>(n), c);
    l.factor = op == "Mul" ? l.constant.reals : std::vector<double>{1.0};
    l.term = op == "Mul" ? std::vector<double>{0.0} : l.constant.reals;
    return layer(l, out, of(src).channels, of(src).length);
  }
  // The output has length 1, whatever the length of the source; the channels stay.
  int mean(int src, const std::string& out) {
    Layer l;
    l.kind = LayerKind::Mean;
    l.op_type = "ReduceMean";
    l.inputs = {src};
    return layer(l, out, of(src).channels, 1);
  }
  // Channels [first, first + count) of src, as the parser reads a Slice.
  int layout(int src, const std::string& out, int first, int count) {
    // A selection written as a convolution: it has a Conv's kind and weights, and the layout flag
    // tells it from a convolution that computes something.
    Layer l;
    l.kind = LayerKind::Conv;
    l.layout = true;
    l.op_type = "Slice";
    l.inputs = {src};
    l.out_channels = count;
    l.in_channels = of(src).channels;
    l.weights.assign(static_cast<std::size_t>(count * of(src).channels), 0.0f);
    // Row k holds a single 1 at channel first + k. For 4 channels, first 1 and count 2, the ones
    // land at 0 * 4 + 1 = 1 and 1 * 4 + 2 = 6. first + count must not exceed the source's
    // channels, or a one would fall into the next row or past the end.
    for (int k = 0; k < count; ++k) l.weights[static_cast<std::size_t>(k * of(src).channels + first + k)] = 1.0f;
    l.bias.assign(static_cast<std::size_t>(count), 0.0f);
    return layer(l, out, count, of(src).length);
  }
  // The length grows by both pads: 8 frames padded by 2 and 1 become 11, and a conv() built on
  // this value takes 11 as its own length.
  int pad(int src, const std::string& out, int left, int right) {
    Layer l;
    l.kind = LayerKind::Pad;
    l.op_type = "Pad";
    l.inputs = {src};
    l.pad_left = left;
    l.pad_right = right;
    return layer(l, out, of(src).channels, of(src).length + left + right);
  }

  // Over maps (net.maps): values of `rows` rows along H, layers as the
  // maps' readers make them.
  void over_maps(int rows) {
    // Call this before adding layers: map_conv and the other map builders derive their rows from
    // the source's, and only the input gets its rows here.
    net.maps = true;
    net.values[static_cast<std::size_t>(net.input)].rows = rows;
  }
  int map_layer(Layer l, const std::string& out, int channels, int rows) {
    // The output keeps the length of the first input, so a map builder changes channels and rows
    // but not the length. The layer must already have an input when it gets here.
    const int length = of(l.inputs[0]).length;
    const int v = layer(std::move(l), out, channels, length);
    net.values[static_cast<std::size_t>(v)].rows = rows;
    return v;
  }
  // Unlike conv(), this fills the double-precision exact_weights and exact_bias, with kernel_rows
  // taps along H for each channel pair. From 6 rows, a kernel of 3 leaves 6 - 3 + 1 = 4; behind a
  // map_pad of 1 row at the top it leaves 5.
  int map_conv(int src, const std::string& out, int out_c, int kernel_rows, double w = 1.0) {
    Layer l;
    l.kind = LayerKind::Conv;
    l.op_type = "Conv";
    l.inputs = {src};
    l.out_channels = out_c;
    l.in_channels = of(src).channels;
    l.kernel_rows = kernel_rows;
    l.exact_weights.assign(static_cast<std::size_t>(out_c * of(src).channels * kernel_rows), w);
    l.exact_bias.assign(static_cast<std::size_t>(out_c), 0.5);
    const int rows = of(src).rows - kernel_rows + 1 + l.pad_top + l.pad_bottom;
    return map_layer(l, out, out_c, rows);
  }
  // Stands for activations, pools and a Gemm alike: it sets kind and channels but no kernel or
  // weights, and the rows stay as they are. That is enough for the rules under test, which look at
  // how the nodes follow each other.
  int map_unary(int src, LayerKind kind, const std::string& op, const std::string& out, Act act = Act::None) {
    Layer l;
    l.kind = kind;
    l.op_type = op;
    l.inputs = {src};
    l.act = act;
    l.out_channels = l.in_channels = of(src).channels;
    return map_layer(l, out, of(src).channels, of(src).rows);
  }
  // Takes the normalization already reduced to factor * x + term, one pair per channel, where
  // norm() gives the raw parameters. The count always fits the source, so no mismatch can be built
  // this way.
  int map_norm(int src, const std::string& out, double factor, double term) {
    Layer l;
    l.kind = LayerKind::BatchNorm;
    l.op_type = "BatchNormalization";
    l.inputs = {src};
    l.factor.assign(static_cast<std::size_t>(of(src).channels), factor);
    l.term.assign(static_cast<std::size_t>(of(src).channels), term);
    return map_layer(l, out, of(src).channels, of(src).rows);
  }
  // The top pad adds rows to the output value; the left pad is recorded in the layer alone, since
  // map_layer carries the source's length over.
  int map_pad(int src, const std::string& out, int top, int left) {
    Layer l;
    l.kind = LayerKind::Pad;
    l.op_type = "Pad";
    l.inputs = {src};
    l.pad_top = top;
    l.pad_left = left;
    return map_layer(l, out, of(src).channels, of(src).rows + top);
  }
};

// One graph and what a pass must make of it. With a refusal set, the pass must throw an
// ImportError containing that text, and kinds and output_names are not looked at.
struct PassCase {
  const char* what;
  std::function<void(Graph&)> build;
  std::function<void(Net&)> pass;
  // After the pass and compact(): the live layers' kinds and the outputs' names.
  std::vector<LayerKind> kinds;
  // Folding may remove the layer that computed an output, but the output must keep its name: a
  // BatchNormalization "n" folded into Conv "c" still leaves "n".
  std::vector<std::string> output_names;
  const char* refusal;  // or null
};

// Every rule, as the importer runs them; the first refusal gathered is thrown.
void run_passes_only(Net& net) {
  // run_passes gathers its refusals in net.faults. Throwing the first one lets these cases share
  // the catch block of those that call run_rules.
  run_passes(net);
  if (!net.faults.empty()) throw ImportError(net.faults.front());
}

// Cases that name rules run just those, so their kinds show what these rules do by themselves; the
// others go through run_passes_only and show how the whole list works together. Where a list of
// rules is given, it holds all that the case needs to reach its result, for instance the step that
// takes what could not be folded.
std::vector<PassCase> pass_cases() {
  const auto conv = LayerKind::Conv;
  return {
      {"BatchNormalization folds into its Conv", [](Graph& g) { g.net.outputs = {g.norm(g.conv(g.net.input, "c", 2), "n", 2)}; },
       [](Net& n) { run_rules(n, {"fold_batch_norm"}); }, {conv}, {"n"}, nullptr},
      {"BatchNormalization on the input becomes a step", [](Graph& g) { g.net.outputs = {g.norm(g.net.input, "n", 4)}; },
       run_passes_only, {conv}, {"n"}, nullptr},
      {"BatchNormalization after a Relu folds into the Conv after it",
       [](Graph& g) {
         // The Relu sits between "c" and the normalization, so "n" cannot fold backwards. "c"
         // takes the Relu and "c2" takes the normalization, which leaves two convolutions.
         const int r = g.unary(g.conv(g.net.input, "c", 4), LayerKind::Act, "Relu", "r", Act::Relu);
         g.net.outputs = {g.conv(g.norm(r, "n", 4), "c2", 2)};
       },
       run_passes_only, {conv, conv}, {"c2"}, nullptr},
      {"BatchNormalization on the input of the wrong size is refused", [](Graph& g) { g.net.outputs = {g.norm(g.net.input, "n", 3)}; },
       run_passes_only, {}, {}, "node 'n' (BatchNormalization): parameters of 3 values for 4 channels"},
      {"BatchNormalization of the wrong size is refused", [](Graph& g) { g.net.outputs = {g.norm(g.conv(g.net.input, "c", 2), "n", 3)}; },
       [](Net& n) { run_rules(n, {"fold_batch_norm"}); }, {}, {}, "parameters of 3 values for 2 channels"},
      {"a per-channel constant becomes the bias", [](Graph& g) { g.net.outputs = {g.bias(g.conv(g.net.input, "c", 3), "b", {3, 1}, 1.0)}; },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv}, {"b"}, nullptr},
      {"a constant along L is refused", [](Graph& g) { g.net.outputs = {g.bias(g.conv(g.net.input, "c", 3), "b", {1, 8}, 1.0)}; },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {}, {}, "node 'b' (Add): a constant of shape (1, 8) added to a tensor of shape (1, 3, 8)"},
      {"a Relu after a Conv is fused",
       [](Graph& g) { g.net.outputs = {g.unary(g.conv(g.net.input, "c", 2), LayerKind::Act, "Relu", "r", Act::Relu)}; },
       [](Net& n) { run_rules(n, {"fuse_activation", "activation_step"}); }, {conv}, {"r"}, nullptr},
      {"a Relu after a Conv read twice stands alone",
       [](Graph& g) {
         // "c" is itself a graph output, so fusing the Relu into it would change what that output
         // delivers. The Relu becomes a convolution of its own instead.
         const int c = g.conv(g.net.input, "c", 2);
         g.net.outputs = {c, g.unary(c, LayerKind::Act, "Relu", "r", Act::Relu)};
       },
       [](Net& n) { run_rules(n, {"fuse_activation", "activation_step"}); }, {conv, conv}, {"c", "r"}, nullptr},
      {"a Relu after a Relu stands alone",
       [](Graph& g) {
         // The first Relu goes into "c". The second then finds a producer that already carries an
         // activation and becomes a separate convolution.
         const int r = g.unary(g.conv(g.net.input, "c", 2), LayerKind::Act, "Relu", "r", Act::Relu);
         g.net.outputs = {g.unary(r, LayerKind::Act, "Relu", "r2", Act::Relu)};
       },
       [](Net& n) { run_rules(n, {"fuse_activation", "activation_step"}); }, {conv, conv}, {"r2"}, nullptr},
      {"a Pad before one Conv becomes its pads", [](Graph& g) { g.net.outputs = {g.conv(g.pad(g.net.input, "p", 2, 1), "c", 2)}; },
       [](Net& n) { run_rules(n, {"merge_pads"}); }, {conv}, {"c"}, nullptr},
      {"a Pad read by two Convs stays",
       [](Graph& g) {
         // The Pad has two readers, so it stays in the graph as the first layer, with both
         // convolutions after it.
         const int p = g.pad(g.net.input, "p", 2, 1);
         g.net.outputs = {g.conv(p, "c0", 2), g.conv(p, "c1", 2)};
       },
       [](Net& n) { run_rules(n, {"merge_pads"}); }, {LayerKind::Pad, conv, conv}, {"c0", "c1"}, nullptr},
      {"a factor after a Conv scales it", [](Graph& g) { g.net.outputs = {g.scalar(g.conv(g.net.input, "c", 2), "Mul", "m", {}, 0.5)}; },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv}, {"m"}, nullptr},
      {"a factor before a padded Conv folds into its weights",
       [](Graph& g) {
         // Padding adds zeros, and zero times 2 is still zero, so the factor can move into the
         // weights even though the Conv pads. The pad is set on layers.back(), which is the Conv
         // because it was appended last.
         const int c = g.conv(g.scalar(g.net.input, "Mul", "m", {1, 4, 1}, 2.0), "c", 2);
         g.net.layers.back().pad_left = 1;
         g.net.outputs = {c};
       },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv}, {"c"}, nullptr},
      {"a term before a padded Conv is a step of its own",
       [](Graph& g) {
         // A term does not pass through padding: the padded frame is 0, not 0 + 1. With four
         // weights of 1 the Conv gives its bias 0.5 there, but folding the term into the bias
         // would give 0.5 + 4 * 1 = 4.5. So the addition keeps its own layer.
         const int c = g.conv(g.scalar(g.net.input, "Add", "a", {4, 1}, 1.0), "c", 2);
         g.net.layers.back().pad_right = 1;
         g.net.outputs = {c};
       },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv, conv}, {"c"}, nullptr},
      {"a factor on the graph output is a step of its own", [](Graph& g) { g.net.outputs = {g.scalar(g.net.input, "Mul", "m", {}, 3.0)}; },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv}, {"m"}, nullptr},
      {"a factor along L is refused", [](Graph& g) { g.net.outputs = {g.scalar(g.net.input, "Mul", "m", {1, 1, 8}, 3.0)}; },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {}, {}, "node 'm' (Mul): a constant of shape (1, 1, 8) times a tensor of shape (1, 4, 8)"},
      {"(x - mean) / std before a Conv composes, then folds",
       [](Graph& g) {
         // (x - 0.5) * 4 composes to 4 x - 2. The Conv then takes it as weights of 4 and a bias of
         // 0.5 + 4 * 1 * (-2) = -7.5, so neither constant leaves a layer behind.
         g.net.outputs = {g.conv(g.scalar(g.scalar(g.net.input, "Sub", "s", {1, 4, 1}, -0.5), "Mul", "d", {1, 4, 1}, 4.0), "c", 2)};
       },
       [](Net& n) { run_rules(n, {"fold_scalar_into_producer", "compose_scalars", "fold_scalar_into_consumer", "affine_step"}); }, {conv}, {"c"}, nullptr},
      {"a mean before a 1 x 1 Conv becomes its kernel", [](Graph& g) { g.net.outputs = {g.conv(g.mean(g.net.input, "mean"), "fc", 3)}; },
       [](Net& n) { run_rules(n, {"fold_mean"}); }, {conv}, {"fc"}, nullptr},
      {"a mean that is an output is refused", [](Graph& g) { g.net.outputs = {g.mean(g.net.input, "mean")}; },
       [](Net& n) { run_rules(n, {"fold_mean"}); }, {}, {}, "node 'mean' (ReduceMean): not followed by a Gemm"},
      // Bias, BatchNormalization and Relu fold whole in the exporter's order.
      {"Conv, bias, BatchNormalization, Relu fold into one layer",
       [](Graph& g) {
         // The bias has empty dims, a scalar that serves both output channels. The one layer left
         // carries the name of the last node, "r".
         const int b = g.bias(g.conv(g.pad(g.net.input, "p", 1, 1), "c", 2), "b", {}, 1.0);
         g.net.outputs = {g.unary(g.norm(b, "n", 2), LayerKind::Act, "Relu", "r", Act::Relu)};
       },
       run_passes_only, {conv}, {"r"}, nullptr},
      // Over maps the maps' rules alone run, and leave what the maps'
      // lowering places.
      {"over maps, Pad, Conv, BatchNormalization and Relu fold into one Conv",
       [](Graph& g) {
         // The input must have its rows before the Pad reads them: 6 rows become 7 after the Pad
         // and 5 after the kernel of 3.
         g.over_maps(6);
         const int n = g.map_norm(g.map_conv(g.map_pad(g.net.input, "p", 1, 2), "c", 2, 3), "n", 2.0, 1.0);
         g.net.outputs = {g.map_unary(n, LayerKind::Act, "Relu", "r", Act::Relu)};
       },
       run_passes_only, {conv}, {"r"}, nullptr},
      {"over maps, a Relu after a MaxPool stays a node of its own",
       [](Graph& g) {
         // A MaxPool carries no activation, and over maps a Relu left over is not turned into a
         // unit convolution as it is in one dimension.
         g.over_maps(6);
         const int m = g.map_unary(g.net.input, LayerKind::MaxPool, "MaxPool", "m");
         g.net.outputs = {g.map_unary(m, LayerKind::Act, "Relu", "r", Act::Relu)};
       },
       run_passes_only, {LayerKind::MaxPool, LayerKind::Act}, {"r"}, nullptr},
      {"over maps, a Pad before a MaxPool is refused",
       [](Graph& g) {
         // A MaxPool is not among the layers that take over a Pad, so the Pad has nowhere to go
         // and the refusal names it, not the pool.
         g.over_maps(6);
         g.net.outputs = {g.map_unary(g.map_pad(g.net.input, "p", 1, 0), LayerKind::MaxPool, "MaxPool", "m")};
       },
       run_passes_only, {}, {}, "node 'p' (Pad): a Pad that no single Conv or AveragePool reads"},
      {"over maps, a BatchNormalization after a Relu is refused",
       [](Graph& g) {
         // In one dimension a normalization without a Conv before it can move into the Conv after
         // it or become a step. Over maps it has to follow a Conv, and the Relu in between
         // prevents that.
         g.over_maps(6);
         const int r = g.map_unary(g.map_conv(g.net.input, "c", 2, 1), LayerKind::Act, "Relu", "r", Act::Relu);
         g.net.outputs = {g.map_norm(r, "n", 2.0, 1.0)};
       },
       run_passes_only, {}, {}, "node 'n' (BatchNormalization): a BatchNormalization that follows no Conv"},
  };
}

// Builds each graph afresh, runs its pass, and checks either the text of the refusal or the shape
// of what is left.
TEST(OnnxPasses, RewriteOrRefuse) {
  for (const PassCase& c : pass_cases()) {
    SCOPED_TRACE(c.what);
    Graph g(4);
    c.build(g);
    if (c.refusal) {
      try {
        c.pass(g.net);
        ADD_FAILURE() << "rewritten";
      } catch (const ImportError& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      // A refused net is not compacted or inspected further; the pass may have stopped halfway
      // through it.
      continue;
    }
    c.pass(g.net);
    // Layers that were folded away may still sit in the vector until compact() drops them, so the
    // kinds can be compared only afterwards.
    g.net.compact();
    std::vector<LayerKind> kinds;
    for (const Layer& l : g.net.layers) kinds.push_back(l.kind);
    EXPECT_EQ(kinds, c.kinds);
    std::vector<std::string> names;
    for (int v : g.net.outputs) names.push_back(g.of(v).name);
    EXPECT_EQ(names, c.output_names);
    // Every layer reads values computed before it (or the input).
    for (std::size_t l = 0; l < g.net.layers.size(); ++l) {
      // The comparison is strict, so a layer cannot read its own output; the graph input passes
      // with its producer of -1. The next check ties each value back to its layer, which shows
      // that the indices still agree after the renumbering.
      for (int in : g.net.layers[l].inputs) EXPECT_LT(g.of(in).producer, static_cast<int>(l));
      EXPECT_EQ(g.of(g.net.layers[l].output).producer, static_cast<int>(l));
    }
  }
}

// Two convolutions of the input summed, as a Concat's placements are: their
// output channels 0 and 1 from one each (`disjoint`), or both from both.
int summed(Graph& g, int a, int b) {
  // The sum takes its shape from a, so both operands must have the same channels and length.
  // Neither has to be a convolution: one row below adds the graph input itself.
  Layer add;
  add.kind = LayerKind::Add;
  add.op_type = "Add";
  add.inputs = {a, b};
  return g.layer(add, "sum", g.of(a).channels, g.of(a).length);
}

// The weights are two rows of four. "a" keeps row 0 and has row 1 and its bias at zero, so it
// feeds channel 0 alone. "b" starts with both rows at 1; with disjoint set, its row 0 and that
// bias are cleared and it feeds channel 1 alone. Otherwise both reach channel 0 and the channels
// overlap. The bias has to go with its row, or the channel would still carry 0.5.
int disjoint_sum(Graph& g, bool disjoint) {
  const int a = g.conv(g.net.input, "a", 2);
  g.net.layers.back().weights.assign(8, 0.0f);
  g.net.layers.back().bias = {0.5f, 0.0f};
  for (int i = 0; i < 4; ++i) g.net.layers.back().weights[static_cast<std::size_t>(i)] = 1.0f;
  const int b = g.conv(g.net.input, "b", 2);
  if (disjoint) {
    g.net.layers.back().bias = {0.0f, 0.5f};
    for (int i = 0; i < 4; ++i) g.net.layers.back().weights[static_cast<std::size_t>(i)] = 0.0f;
  }
  Layer add;
  add.kind = LayerKind::Add;
  add.op_type = "Add";
  add.inputs = {a, b};
  return g.layer(add, "sum", 2, g.of(a).length);
}

// Each rule's condition on its own: it applies ("") or declines with a reason,
// never an error. Every rule of the list has rows here.
TEST(OnnxPasses, RuleConditions) {
  // A row asks one rule about one node of a small graph. The rule's condition answers with text:
  // empty when it applies, or else a reason that must contain declines.
  struct Case {
    const char* rule;
    std::function<void(Graph&)> build;
    const char* node;
    const char* declines;  // "" when the rule applies
  };
  const Case cases[] = {
      {"merge_pads", [](Graph& g) { g.net.outputs = {g.conv(g.pad(g.net.input, "p", 1, 0), "c", 2)}; }, "c", ""},
      {"merge_pads", [](Graph& g) { g.net.outputs = {g.conv(g.net.input, "c", 2)}; }, "c", "its input comes from no Pad"},
      {"merge_pads",
       [](Graph& g) {
         // Being a graph output counts as a reader, so the Pad cannot be absorbed although a
         // single Conv reads it.
         const int p = g.pad(g.net.input, "p", 1, 0);
         g.net.outputs = {g.conv(p, "c", 2), p};
       },
       "c", "its Pad has other readers"},
      {"fold_batch_norm", [](Graph& g) { g.net.outputs = {g.norm(g.conv(g.net.input, "c", 2), "n", 2)}; }, "n", ""},
      {"fold_batch_norm", [](Graph& g) { g.net.outputs = {g.norm(g.net.input, "n", 4)}; }, "n", "not after a Conv"},
      {"fold_scalar_into_producer", [](Graph& g) { g.net.outputs = {g.bias(g.conv(g.net.input, "c", 3), "b", {3, 1}, 1.0)}; },
       "b", ""},
      {"fold_scalar_into_producer", [](Graph& g) { g.net.outputs = {g.bias(g.conv(g.net.input, "c", 3), "b", {1, 8}, 1.0)}; },
       "b", "neither a scalar nor one per channel"},
      {"fold_scalar_into_producer", [](Graph& g) { g.net.outputs = {g.conv(g.scalar(g.net.input, "Mul", "m", {}, 2.0), "c", 2)}; },
       "m", "not after a Conv or Gemm"},
      {"compose_scalars",
       [](Graph& g) { g.net.outputs = {g.conv(g.scalar(g.scalar(g.net.input, "Sub", "s", {}, 1.0), "Mul", "d", {}, 2.0), "c", 2)}; },
       "s", ""},
      {"compose_scalars", [](Graph& g) { g.net.outputs = {g.conv(g.scalar(g.net.input, "Mul", "m", {}, 2.0), "c", 2)}; }, "m",
       "not followed by another constant"},
      {"fold_scalar_into_consumer",
       [](Graph& g) {
         // Same as the padded factor in pass_cases: the scaling leaves the zeros of the pad alone,
         // so the rule applies.
         g.net.outputs = {g.conv(g.scalar(g.net.input, "Mul", "m", {1, 4, 1}, 2.0), "c", 2)};
         g.net.layers.back().pad_left = 1;
       },
       "m", ""},
      {"fold_scalar_into_consumer",
       [](Graph& g) {
         // A Conv does follow this term; it is the Conv's pad that makes the rule decline.
         g.net.outputs = {g.conv(g.scalar(g.net.input, "Add", "a", {4, 1}, 1.0), "c", 2)};
         g.net.layers.back().pad_left = 1;
       },
       "a", "not before a Conv"},
      {"batch_norm_as_constants", [](Graph& g) { g.net.outputs = {g.norm(g.net.input, "n", 4)}; }, "n", ""},
      {"batch_norm_as_constants", [](Graph& g) { g.net.outputs = {g.norm(g.net.input, "n", 3)}; }, "n",
       "parameters of 3 values for 4 channels"},
      {"affine_step", [](Graph& g) { g.net.outputs = {g.scalar(g.net.input, "Sub", "s", {1, 4, 1}, 0.5)}; }, "s", ""},
      {"affine_step", [](Graph& g) { g.net.outputs = {g.scalar(g.net.input, "Sub", "s", {1, 8}, 0.5)}; }, "s",
       "added to a tensor of shape (1, 4, 8); only a scalar or per-channel constant"},
      {"fold_mean", [](Graph& g) { g.net.outputs = {g.conv(g.mean(g.net.input, "mean"), "fc", 3)}; }, "mean", ""},
      {"fold_mean", [](Graph& g) { g.net.outputs = {g.mean(g.net.input, "mean")}; }, "mean", "not followed by a Gemm"},
      {"fuse_activation",
       [](Graph& g) { g.net.outputs = {g.unary(g.conv(g.net.input, "c", 2), LayerKind::Act, "Relu", "r", Act::Relu)}; }, "r", ""},
      {"fuse_activation",
       [](Graph& g) {
         const int c = g.conv(g.net.input, "c", 2);
         g.net.outputs = {c, g.unary(c, LayerKind::Act, "Relu", "r", Act::Relu)};
       },
       "r", "not after a Conv"},
      {"fold_layout_into_producer", [](Graph& g) { g.net.outputs = {g.layout(g.conv(g.net.input, "c", 4), "s", 1, 2)}; }, "s", ""},
      {"fold_layout_into_producer", [](Graph& g) { g.net.outputs = {g.layout(g.net.input, "s", 1, 2)}; }, "s", "not after a Conv"},
      {"fold_layout_into_consumer", [](Graph& g) { g.net.outputs = {g.conv(g.layout(g.net.input, "s", 1, 2), "c", 3)}; }, "s", ""},
      {"fold_layout_into_consumer", [](Graph& g) { g.net.outputs = {g.layout(g.net.input, "s", 1, 2)}; }, "s",
       "not read by one convolution alone"},
      {"distribute_activation", [](Graph& g) { g.net.outputs = {g.unary(disjoint_sum(g, true), LayerKind::Act, "Relu", "r", Act::Relu)}; },
       "r", ""},
      {"distribute_activation", [](Graph& g) { g.net.outputs = {g.unary(disjoint_sum(g, false), LayerKind::Act, "Relu", "r", Act::Relu)}; },
       "r", "channels do not overlap"},
      {"distribute_activation",
       [](Graph& g) { g.net.outputs = {g.unary(disjoint_sum(g, true), LayerKind::Act, "Sigmoid", "r", Act::Sigmoid)}; }, "r",
       "does not keep 0 at 0"},
      {"activation_step", [](Graph& g) { g.net.outputs = {g.unary(g.net.input, LayerKind::Act, "Relu", "r", Act::Relu)}; }, "r", ""},
      {"merge_summed_convs", [](Graph& g) { g.net.outputs = {disjoint_sum(g, true)}; }, "sum", ""},
      {"merge_summed_convs", [](Graph& g) { g.net.outputs = {summed(g, g.conv(g.net.input, "a", 4), g.net.input)}; }, "sum",
       "not an Add of two convolutions"},
      {"merge_summed_convs",
       [](Graph& g) {
         // "b" reads the output of "p" and "a" reads the graph input. One kernel has one input, so
         // the two cannot be merged.
         const int first = g.conv(g.net.input, "p", 4);
         g.net.outputs = {summed(g, g.conv(g.net.input, "a", 4), g.conv(first, "b", 4))};
       },
       "sum", "different inputs"},
      {"merge_summed_convs",
       [](Graph& g) {
         // "a" is also an output and would have to be computed anyway, so the merge is declined.
         const int a = g.conv(g.net.input, "a", 4);
         g.net.outputs = {summed(g, a, g.conv(g.net.input, "b", 4)), a};
       },
       "sum", "each read by it alone"},
      {"merge_map_pads",
       [](Graph& g) {
         g.over_maps(6);
         g.net.outputs = {g.map_conv(g.map_pad(g.net.input, "p", 1, 1), "c", 2, 3)};
       },
       "p", ""},
      {"merge_map_pads",
       [](Graph& g) {
         g.over_maps(6);
         g.net.outputs = {g.map_unary(g.map_pad(g.net.input, "p", 1, 0), LayerKind::AvgPool, "AveragePool", "a")};
       },
       "p", ""},
      {"merge_map_pads",
       [](Graph& g) {
         // As in one dimension, a Pad that is also an output counts as read elsewhere and stays.
         g.over_maps(6);
         const int p = g.map_pad(g.net.input, "p", 1, 1);
         g.net.outputs = {g.map_conv(p, "c", 2, 3), p};
       },
       "p", "no single Conv or AveragePool reads"},
      {"fold_map_batch_norm",
       [](Graph& g) {
         g.over_maps(6);
         g.net.outputs = {g.map_norm(g.map_conv(g.net.input, "c", 2, 3), "n", 2.0, 1.0)};
       },
       "n", ""},
      {"fold_map_batch_norm",
       [](Graph& g) {
         g.over_maps(6);
         g.net.outputs = {g.map_norm(g.map_unary(g.net.input, LayerKind::MaxPool, "MaxPool", "m"), "n", 2.0, 1.0)};
       },
       "n", "follows no Conv"},
      {"fuse_map_activation",
       [](Graph& g) {
         // A Gemm takes an activation just as a Conv does; the MaxPool in the next row does not.
         g.over_maps(6);
         g.net.outputs = {g.map_unary(g.map_unary(g.net.input, LayerKind::Gemm, "Gemm", "fc"), LayerKind::Act, "Relu", "r",
                                      Act::Relu)};
       },
       "r", ""},
      {"fuse_map_activation",
       [](Graph& g) {
         g.over_maps(6);
         g.net.outputs = {g.map_unary(g.map_unary(g.net.input, LayerKind::MaxPool, "MaxPool", "m"), LayerKind::Act, "Relu", "r",
                                      Act::Relu)};
       },
       "r", "not after a Conv or Gemm"},
  };
  // Collects the rules that have rows, so that the loop at the end fails when a rule is added to
  // rules() without any.
  std::set<std::string> tested;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on " + c.node + " (" + (*c.declines ? c.declines : "applies") + ")");
    tested.insert(c.rule);
    // An unknown rule name gives null; the assertion ends the test before the pointer is used.
    const Rule* rule = find_rule(c.rule);
    ASSERT_NE(rule, nullptr);
    Graph g(4);
    c.build(g);
    Layer* node = nullptr;
    // Layers carry the names of their outputs, which differ within each of these graphs, so at
    // most one matches.
    for (Layer& l : g.net.layers) node = l.node == c.node ? &l : node;
    ASSERT_NE(node, nullptr);
    // kinds is a bit mask of the layer kinds a rule looks at. The check catches a row that names a
    // node the rule would not be asked about.
    ASSERT_NE(rule->kinds & kind_bit(node->kind), 0u);
    const std::string reason = rule->condition(g.net, *node);
    if (*c.declines == '\0') {
      EXPECT_EQ(reason, "");
      // apply runs only after its condition has agreed. Here it just has to go through without an
      // error; the values it produces are checked in the tests below. node points into net.layers
      // and is not read afterwards, since the rule may change that vector.
      rule->apply(g.net, *node);
    } else {
      EXPECT_NE(reason.find(c.declines), std::string::npos) << reason;
    }
  }
  // ADD_FAILURE-style reporting is not needed here: each rule without rows is reported by name,
  // and the loop goes on to the next.
  for (const Rule* rule : rules()) EXPECT_TRUE(tested.count(rule->name)) << rule->name << " has no rows";
}

// Two summed kernels of one input become one over the union of their
// windows: k 3 with pads (1, 1) and k 2 with pads (0, 1) give k 3 with pads
// (1, 1), the second's taps shifted by one; the biases add up.
TEST(OnnxPasses, SummedConvsMergeOnTheUnionOfTheirWindows) {
  Graph g(1);
  const int a = g.conv(g.net.input, "a", 1);
  // la refers into net.layers, and the next conv() may reallocate that vector. All edits through
  // la therefore have to come before "b" is built.
  Layer& la = g.net.layers.back();
  la.kernel = 3;
  la.pad_left = la.pad_right = 1;
  la.weights = {1.0f, 2.0f, 3.0f};
  const int b = g.conv(g.net.input, "b", 1);
  Layer& lb = g.net.layers.back();
  lb.kernel = 2;
  // With one frame of padding on the right and none on the left, the two taps of "b" lie on frames
  // t and t + 1, while the three of "a" lie on t - 1 to t + 1.
  lb.pad_right = 1;
  lb.weights = {10.0f, 20.0f};
  lb.bias = {0.25f};
  g.net.outputs = {summed(g, a, b)};
  // run_rules leaves the absorbed layers in place, so compact() has to come before the layers are
  // counted.
  run_rules(g.net, {"merge_summed_convs"});
  g.net.compact();
  ASSERT_EQ(g.net.layers.size(), 1u);
  const Layer& merged = g.net.layers[0];
  EXPECT_EQ(merged.kernel, 3);
  EXPECT_EQ(merged.pad_left, 1);
  EXPECT_EQ(merged.pad_right, 1);
  // The taps 10 and 20 land on positions 1 and 2 of the wider kernel: 1, 2 + 10, 3 + 20.
  EXPECT_EQ(merged.weights, (std::vector<float>{1.0f, 12.0f, 23.0f}));
  EXPECT_EQ(merged.bias, (std::vector<float>{0.75f}));
  // The merged layer writes the Add's value, so the graph output keeps its name, and its producer
  // is renumbered to the one layer left.
  EXPECT_EQ(g.of(g.net.outputs[0]).name, "sum");
  EXPECT_EQ(g.of(g.net.outputs[0]).producer, 0);
}

// The folds' arithmetic: y = (w x + b - mean) * scale / sqrt(var + eps) + shift.
TEST(OnnxPasses, FoldedValues) {
  Graph g(1);
  g.net.outputs = {g.unary(g.norm(g.bias(g.conv(g.net.input, "c", 1, 3.0f), "b", {1}, 0.25), "n", 1), LayerKind::Act,
                           "Relu", "r", Act::Relu)};
  // No compact() follows run_passes here or below, yet the tests count the layers right away: it
  // must leave just the live ones.
  run_passes(g.net);
  ASSERT_EQ(g.net.layers.size(), 1u);
  const Layer& l = g.net.layers[0];
  // With a variance of 3 and an epsilon of 1 the root is 2, so the weight is 3 * 2 / 2 = 3.
  EXPECT_FLOAT_EQ(l.weights[0], 3.0f * 2.0f / 2.0f);
  // The added 0.25 joins the Conv's 0.5 before the normalization: (0.75 - 0.5) * 1 + 1 = 1.25.
  EXPECT_FLOAT_EQ(l.bias[0], (0.5f + 0.25f - 0.5f) * 2.0f / 2.0f + 1.0f);
  EXPECT_EQ(l.act, Act::Relu);
  // A BatchNormalization no convolution takes is a diagonal 1 x 1 one:
  // (x - 0.5) * 2 / sqrt(3 + 1) + 1 = x + 0.5.
  Graph b(2);
  b.net.outputs = {b.norm(b.net.input, "n", 2)};
  run_passes(b.net);
  ASSERT_EQ(b.net.layers.size(), 1u);
  EXPECT_EQ(b.net.layers[0].weights, (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(b.net.layers[0].bias, (std::vector<float>{0.5f, 0.5f}));
  // Channels 1 and 2 of 3 selected, then a Conv of weights 1: one Conv that
  // reads the input with weights 0, 1, 1; after a Conv, its rows 1 and 2.
  Graph sel(3);
  sel.net.outputs = {sel.conv(sel.layout(sel.net.input, "s", 1, 2), "c", 1)};
  run_passes(sel.net);
  ASSERT_EQ(sel.net.layers.size(), 1u);
  EXPECT_EQ(sel.net.layers[0].weights, (std::vector<float>{0, 1, 1}));
  // The selection is gone altogether: the Conv reads the graph input, not the value "s".
  EXPECT_EQ(sel.net.layers[0].inputs[0], sel.net.input);
  Graph rows(1);
  // Three outputs from one channel give one weight per row, so the rows picked by the selection
  // can be read directly from the weights.
  const int c3 = rows.conv(rows.net.input, "c", 3);
  rows.net.layers.back().weights = {1.0f, 2.0f, 3.0f};
  rows.net.layers.back().bias = {0.1f, 0.2f, 0.3f};
  rows.net.outputs = {rows.layout(c3, "s", 1, 2)};
  run_passes(rows.net);
  ASSERT_EQ(rows.net.layers.size(), 1u);
  EXPECT_EQ(rows.net.layers[0].weights, (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(rows.net.layers[0].bias, (std::vector<float>{0.2f, 0.3f}));
  // The Conv now writes the selection's value, with its name and its 2 channels instead of 3.
  EXPECT_EQ(rows.of(rows.net.outputs[0]).name, "s");
  EXPECT_EQ(rows.of(rows.net.outputs[0]).channels, 2);
  // A standalone activation is a unit 1 x 1 convolution.
  Graph s(3);
  s.net.outputs = {s.unary(s.net.input, LayerKind::Act, "Relu", "r", Act::Relu)};
  run_rules(s.net, {"activation_step"});
  // The weights are the 3 x 3 identity and the bias is zero, so each channel passes unchanged into
  // the activation.
  EXPECT_EQ(s.net.layers[0].weights, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(s.net.layers[0].bias, (std::vector<float>{0, 0, 0}));
}

// Over maps the folds keep double weights and sum the pads along H and W:
// BatchNormalization y = 3 x + 0.25 after weights 0.1 and bias 0.5.
TEST(OnnxPasses, MapFoldsKeepDoubles) {
  Graph g(1);
  g.over_maps(5);
  const int c = g.map_conv(g.map_pad(g.net.input, "p", 2, 1), "c", 1, 3, 0.1);
  // The Conv gets a top pad of its own besides the 2 rows of the Pad, so the fold has to add them:
  // 2 + 1 = 3. Overwriting either would show below.
  g.net.layers.back().pad_top = 1;
  g.net.outputs = {g.map_unary(g.map_norm(c, "n", 3.0, 0.25), LayerKind::Act, "Clip", "y", Act::Clip)};
  // The limit belongs to the Clip layer and has to travel with the activation when the Conv takes
  // it over.
  g.net.layers.back().clip_max = 6.0f;
  run_passes(g.net);
  // front() is evaluated only when the assertion fails, and then the vector is not empty.
  ASSERT_TRUE(g.net.faults.empty()) << g.net.faults.front();
  ASSERT_EQ(g.net.layers.size(), 1u);
  const Layer& l = g.net.layers[0];
  EXPECT_EQ(l.inputs[0], g.net.input);
  // Compared without tolerance: the product must be formed in double from 0.1 itself. A detour
  // through float would change its last digits.
  EXPECT_EQ(l.exact_weights, std::vector<double>(3, 0.1 * 3.0));
  // The bias passes through the normalization as the output does: 0.5 * 3 + 0.25 = 1.75.
  EXPECT_EQ(l.exact_bias, std::vector<double>{0.5 * 3.0 + 0.25});
  EXPECT_EQ(l.pad_top, 3);
  EXPECT_EQ(l.pad_left, 1);
  EXPECT_EQ(l.act, Act::Clip);
  EXPECT_EQ(l.clip_max, 6.0f);
  EXPECT_EQ(g.of(g.net.outputs[0]).name, "y");
}

// conv(x * a + b) folds exactly: weights w a, bias + sum of w b.
TEST(OnnxPasses, ConstantsBeforeAConv) {
  Graph g(2, 4);
  // The scalar factor 3 applies to both channels and the term 0.25 is given once per channel, so
  // the two constants differ in shape when they compose to 3 x + 0.25.
  const int c = g.conv(g.scalar(g.scalar(g.net.input, "Mul", "m", {}, 3.0), "Add", "a", {1, 2, 1}, 0.25), "c", 1, 2.0f);
  g.net.layers.back().bias = {1.0f};
  g.net.outputs = {c};
  run_passes(g.net);
  ASSERT_EQ(g.net.layers.size(), 1u);
  EXPECT_EQ(g.net.layers[0].inputs[0], g.net.input);
  EXPECT_EQ(g.net.layers[0].weights, (std::vector<float>{6.0f, 6.0f}));
  // Each of the two channels adds weight times term, 2 * 0.25 = 0.5, to the bias of 1, which gives
  // 2.
  EXPECT_FLOAT_EQ(g.net.layers[0].bias[0], 1.0f + 2.0f * 0.25f * 2.0f);
}

// mean_l(x) then a 1 x 1 Conv: one kernel over the whole length, weights / L.
TEST(OnnxPasses, MeanFoldsIntoTheLayerAfterIt) {
  Graph g(2, 4);
  g.net.outputs = {g.conv(g.mean(g.net.input, "mean"), "fc", 1, 2.0f)};
  run_passes(g.net);
  ASSERT_EQ(g.net.layers.size(), 1u);
  const Layer& l = g.net.layers[0];
  EXPECT_EQ(l.kernel, 4);
  EXPECT_EQ(l.inputs[0], g.net.input);
  // 2 channels of 4 taps make 8 weights, each 2 / 4 = 0.5.
  EXPECT_EQ(l.weights, std::vector<float>(8, 0.5f));
  // The kernel covers all 4 frames and fits once, which keeps the length of 1 that the mean had.
  EXPECT_EQ(conv_output_length(4, l.kernel, 1, 0, 0), 1);
}

// run_passes names every refused layer and skips what follows one.
TEST(OnnxPasses, RunPassesGathersEveryRefusal) {
  Graph g(4);
  const int n0 = g.norm(g.net.input, "n0", 3);
  // The Relu hangs on a refused layer. It must not add a fault of its own, or the count below
  // would be 3.
  const int after = g.unary(n0, LayerKind::Act, "Relu", "r", Act::Relu);
  const int n1 = g.norm(g.net.input, "n1", 2);
  g.net.outputs = {after, n1};
  run_passes(g.net);
  // run_passes does not throw for a refused layer, so "n1" is still reached after "n0", and the
  // faults come in the order of the layers.
  ASSERT_EQ(g.net.faults.size(), 2u);
  EXPECT_NE(g.net.faults[0].find("node 'n0' (BatchNormalization)"), std::string::npos);
  EXPECT_NE(g.net.faults[1].find("node 'n1' (BatchNormalization)"), std::string::npos);
}

// The window convolutions a stream-mode kernel is split into.
TEST(OnnxPasses, WindowParts) {
  struct Case {
    int taps, dilation;
    // Each pair is a range of kernel positions, the first included and the last not: {0, 8} and
    // {8, 12} together cover 12 taps.
    std::vector<std::pair<int, int>> parts;
  };
  const Case cases[] = {
      {5, 1, {{0, 5}}},
      {12, 1, {{0, 8}, {8, 12}}},
      {3, 2, {{0, 5}}},                     // 5 frames fit one window, zeros and all
      {3, 4, {{0, 5}, {8, 9}}},             // taps 0, 4, 8
      {3, 8, {{0, 1}, {8, 9}, {16, 17}}},   // taps 0, 8, 16: no zero products
      {2, 12, {{0, 1}, {12, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.taps) + " taps, dilation " + std::to_string(c.dilation));
    Layer l;
    // The stored kernel counts the gaps of the dilation: 3 taps with dilation 4 take (3 - 1) * 4 +
    // 1 = 9 positions.
    l.kernel = (c.taps - 1) * c.dilation + 1;
    l.dilation = c.dilation;
    l.out_channels = l.in_channels = 1;
    l.weights.assign(static_cast<std::size_t>(l.kernel), 0.0f);
    // Ones at the multiples of the dilation, zeros between them. No expected range is wider than 8
    // positions, so with dilation 4 taps 0 and 4 share one and tap 8 gets its own, while with
    // dilation 8 even two neighbouring taps would need 9.
    for (int t = 0; t < c.taps; ++t) l.weights[static_cast<std::size_t>(t * c.dilation)] = 1.0f;
    std::vector<std::pair<int, int>> got;
    for (const TapRange& r : window_parts(l)) got.emplace_back(r.first, r.last);
    EXPECT_EQ(got, c.parts);
  }
}

}  // namespace
