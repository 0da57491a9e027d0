// Time per PWL design: every designable kind at a few typical scale pairs,
// and the whole set designed in one go (which has to stay well under a
// second: hosts design their tables at start-up).
#include <quorvex/pwl.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace qp = quorvex::pwl;

struct Kind {
  const char* name;
  qp::ActivationKind kind;
  float param[3];  // negative slope, or exponent, scale, offset
};

// Omitted trailing params are zero, so relu's {0} and sigmoid's {} both give three zeros. A row
// added here gets one benchmark per scale pair and also lengthens the whole-set run.
const Kind kKinds[] = {
    {"sigmoid", qp::kActSigmoid, {}},
    {"tanh", qp::kActTanh, {}},
    {"softsign", qp::kActSoftSign, {}},
    {"exp", qp::kActExp, {}},
    {"log", qp::kActLog, {}},
    {"neglog", qp::kActNegLog, {}},
    {"neghalflog", qp::kActNegHalfLog, {}},
    {"pow0.5", qp::kActPow, {0.5f, 1, 0}},
    {"pow1", qp::kActPow, {1, 1, 0}},
    {"pow0", qp::kActPow, {0, 1, 0}},
    {"relu", qp::kActRelu, {0}},
    {"leakyrelu", qp::kActLeakyRelu, {0.1f}},
    {"identity", qp::kActIdentity, {}},
    {"clipping", qp::kActKaldiLstmClipping, {}},
    {"sign", qp::kActSign, {}},
    {"abs", qp::kActAbs, {}},
};

struct Scales {
  float in, out;
};

const Scales kScales[] = {{1024, 16384}, {4096, 1024}, {16384, 256}};

// Long enough for every design above.
constexpr std::size_t kTableLength = 64;

qp::DnnActivation activation_of(const Kind& k) {
  qp::DnnActivation a{};
  a.type = k.kind;
  // Params are stored through args.pow whatever the kind, so leakyrelu's 0.1 is written as the
  // exponent; the order of param has to match these three assignments.
  a.args.pow.exponent = k.param[0];
  a.args.pow.scale = k.param[1];
  a.args.pow.offset = k.param[2];
  return a;
}

void BM_Design(benchmark::State& state, Kind kind, Scales scales) {
  const qp::DnnActivation activation = activation_of(kind);
  // Allocated before the loop, so this allocation stays out of the measured time.
  std::vector<qp::_pwl_segment_t> table(kTableLength);
  for (auto _ : state) {
    qp::PwlDesignOpt16(activation, table, scales.in, scales.out);
    benchmark::DoNotOptimize(table.data());
  }
}

void BM_DesignWholeSet(benchmark::State& state) {
  std::vector<qp::_pwl_segment_t> table(kTableLength);
  for (auto _ : state) {
    for (const Kind& kind : kKinds) {
      const qp::DnnActivation activation = activation_of(kind);
      for (const Scales& scales : kScales) {
        qp::PwlDesignOpt16(activation, table, scales.in, scales.out);
        benchmark::DoNotOptimize(table.data());
      }
    }
  }
  // A plain count per iteration, not a rate: 16 kinds times 3 scale pairs gives 48, so the
  // iteration time divided by it is the mean per design.
  state.counters["designs"] = static_cast<double>(std::size(kKinds) * std::size(kScales));
}

int register_benchmarks() {
  for (const Kind& kind : kKinds) {
    for (const Scales& scales : kScales) {
      // The int casts keep names short, as in BM_Design/tanh/in:4096/out:1024; scales that differ
      // only in their fraction would share a name.
      const std::string name = std::string("BM_Design/") + kind.name + "/in:" + std::to_string(int(scales.in)) +
                               "/out:" + std::to_string(int(scales.out));
      benchmark::RegisterBenchmark(name.c_str(), BM_Design, kind, scales)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("BM_DesignWholeSet", BM_DesignWholeSet)->Unit(benchmark::kMillisecond);
  return 0;
}

// Initialised for its side effect: the benchmarks must be registered before main runs them. It
// stands below kKinds and kScales because registration loops over both.
const int kRegistered = register_benchmarks();

}  // namespace

BENCHMARK_MAIN();
