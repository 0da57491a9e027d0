// Many host threads share the one accelerator: each drives its own runner
// over the demo graph, and every step's outputs must be exactly those of a
// runner streaming alone, also while other threads create, load, run and
// destroy runners around them. Under the sanitizers the streams are shorter.
#include "gna_device/gna2_runtime.h"

#include "../examples/kws_graph.h"
#include "support/deadline.h"

#include <quorvex/runner.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using runtime::Gna2Runtime;
using Outputs = std::vector<std::vector<float>>;

constexpr int kThreads = 8;
constexpr auto kDeadline = std::chrono::seconds(600);

bool under_tsan() { return std::getenv("QUORVEX_TSAN") != nullptr; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif

// The full streams on the plain build; the sanitizer builds run the same
// streams shorter (an instrumented step costs several times as much, and
// the worker takes one request at a time).
int stream_steps() { return under_tsan() ? 1000 : kUnderAsan ? 2500 : 10000; }

Outputs stream_alone(const std::string& ware, int steps) {
  auto runner = kws::build(ware);
  Outputs outputs(static_cast<std::size_t>(steps));
  std::vector<float> x;
  for (int step = 0; step < steps; ++step) {
    kws::step(*runner, step, ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2, x,
              outputs[static_cast<std::size_t>(step)]);
  }
  return outputs;
}

// What one thread's stream showed.
struct StreamResult {
  int steps = 0;
  int mismatches = 0;
  int first_mismatch = -1;
  std::string error;
};

// Streams `steps` frames through `runner` and compares each step with `expected`.
StreamResult stream_and_compare(Runner& runner, DeviceType device, const Outputs& expected,
                                int steps) {
  StreamResult result;
  std::vector<float> x, y;
  try {
    for (int step = 0; step < steps; ++step) {
      kws::step(runner, step, device, x, y);
      if (y != expected[static_cast<std::size_t>(step)]) {
        if (result.first_mismatch < 0) result.first_mismatch = step;
        ++result.mismatches;
      }
      ++result.steps;
    }
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

void expect_exact(const StreamResult& result, int steps, const std::string& who) {
  EXPECT_EQ(result.error, "") << who;
  EXPECT_EQ(result.steps, steps) << who;
  EXPECT_EQ(result.mismatches, 0) << who << ": first at step " << result.first_mismatch;
}

class ConcurrencyThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
    gna2sim::reset();
  }
  void TearDown() override {
    EXPECT_EQ(Gna2Runtime::gna2_runtime_count.load(), 0);
    EXPECT_FALSE(gna2sim::device_open());
    EXPECT_EQ(gna2sim::live_blocks(), 0u);
    EXPECT_EQ(gna2sim::live_models(), 0u);
    EXPECT_EQ(gna2sim::live_request_configs(), 0u);
    gna2sim::reset();
  }
};

TEST_F(ConcurrencyThreads, EightRunnersStreamExactlyAsOneAlone) {
  const int steps = stream_steps();
  const Outputs alone = stream_alone("GNA_SW", steps);
  std::vector<StreamResult> results(kThreads);
  const auto start = std::chrono::steady_clock::now();
  test::run_with_deadline("eight streams", kDeadline, [&] {
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int host = 0; host < kThreads; ++host) {
      hosts.emplace_back([&, host] {
        auto runner = kws::build("GNA_SW");
        // All declared before any streams, so that the streams overlap.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        results[static_cast<std::size_t>(host)] =
            stream_and_compare(*runner, DeviceType::GNA2, alone, steps);
      });
    }
    for (std::thread& host : hosts) host.join();
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int host = 0; host < kThreads; ++host) {
    expect_exact(results[static_cast<std::size_t>(host)], steps, "thread " + std::to_string(host));
  }
  std::printf("%d threads x %d steps on GNA_SW: %.2f s, %.0f steps/s in all\n", kThreads, steps,
              seconds, kThreads * steps / seconds);
}

// The example's speech model, loaded from its file: N runners, each fed a
// stream of its own, stepped by N threads at once give, runner by runner and
// step by step, exactly what one thread stepping all N in turn gives (the
// requests of different runners run at the same time on the device).
TEST_F(ConcurrencyThreads, SpeechRunnersInThreadsMatchOneThreadSteppingThemAll) {
  const std::string model = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate/kws.qvm";
  constexpr int kFeatures = 40;
  const int steps = stream_steps() / 10;
  const auto frame = [](int runner, int step, float* x) {
    for (int f = 0; f < kFeatures; ++f) {
      x[f] = static_cast<float>((step * 7 + f * 3 + runner * 11) % 23) * 0.04f - 0.4f;
    }
  };
  struct Subject {
    std::unique_ptr<Runner> runner;
    Outputs outputs;
    std::string error;
  };
  const auto open = [&] {
    std::vector<Subject> subjects(kThreads);
    for (Subject& subject : subjects) {
      subject.runner = Runner::create("kws", "GNA_SW");
      subject.runner->load(model);
      subject.outputs.resize(static_cast<std::size_t>(steps));
    }
    return subjects;
  };
  const auto step = [&](Subject& subject, int index, int at) {
    Runner& runner = *subject.runner;
    frame(index, at, reinterpret_cast<float*>(runner.get_tensor_data_ptr("x", DeviceType::DNNL)));
    runner.set_tensor_current_device("x", DeviceType::DNNL);
    runner.execute(at, DeviceType::GNA2);
    runner.tensor_on_device("y", DeviceType::DNNL);
    const auto* y = reinterpret_cast<const float*>(runner.get_tensor_data_ptr("y", DeviceType::DNNL));
    subject.outputs[static_cast<std::size_t>(at)].assign(y, y + 12);
  };

  std::vector<Subject> in_turn = open();
  for (int at = 0; at < steps; ++at) {
    for (int index = 0; index < kThreads; ++index) step(in_turn[static_cast<std::size_t>(index)], index, at);
  }

  std::vector<Subject> threaded = open();
  test::run_with_deadline("speech runners in threads", kDeadline, [&] {
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int index = 0; index < kThreads; ++index) {
      hosts.emplace_back([&, index] {
        Subject& subject = threaded[static_cast<std::size_t>(index)];
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        try {
          for (int at = 0; at < steps; ++at) step(subject, index, at);
        } catch (const std::exception& error) {
          subject.error = error.what();
        }
      });
    }
    for (std::thread& host : hosts) host.join();
  });
  for (int index = 0; index < kThreads; ++index) {
    const Subject& got = threaded[static_cast<std::size_t>(index)];
    EXPECT_EQ(got.error, "") << "runner " << index;
    int first = -1;
    for (int at = 0; at < steps && first < 0; ++at) {
      if (got.outputs[static_cast<std::size_t>(at)] != in_turn[static_cast<std::size_t>(index)].outputs[static_cast<std::size_t>(at)]) {
        first = at;
      }
    }
    EXPECT_EQ(first, -1) << "runner " << index << " differs first at step " << first;
  }
}

TEST_F(ConcurrencyThreads, RunnersComeAndGoWhileOthersStream) {
  constexpr int kStreamers = 4;
  constexpr int kChurners = 4;
  constexpr int kChurnSteps = 8;
  const int steps = stream_steps() / 4;
  const Outputs gna_alone = stream_alone("GNA_SW", steps);
  const Outputs cpu_alone = stream_alone("DNNL", kChurnSteps);
  // A saved model of the graph: churners load it as a model file off the wire.
  std::string model_file;
  {
    auto saved = kws::build("GNA_SW");
    std::ostringstream out;
    saved->save(out);
    model_file = out.str();
  }

  std::vector<StreamResult> streams(kStreamers);
  std::vector<StreamResult> churns(kChurners);
  std::vector<int> cycles(kChurners, 0);
  test::run_with_deadline("streams among churning runners", kDeadline, [&] {
    std::atomic<int> streaming{kStreamers};
    std::vector<std::thread> hosts;
    for (int host = 0; host < kStreamers; ++host) {
      hosts.emplace_back([&, host] {
        auto runner = kws::build("GNA_SW");
        streams[static_cast<std::size_t>(host)] =
            stream_and_compare(*runner, DeviceType::GNA2, gna_alone, steps);
        runner.reset();
        --streaming;
      });
    }
    // Each churner runs its own wares in turn: declared, loaded from the
    // file, on the CPU; every short stream must be exact as well.
    for (int host = 0; host < kChurners; ++host) {
      hosts.emplace_back([&, host] {
        StreamResult& churn = churns[static_cast<std::size_t>(host)];
        for (int cycle = 0; streaming.load() > 0 || cycle < 3; ++cycle) {
          std::unique_ptr<Runner> runner;
          const int kind = (host + cycle) % 3;
          if (kind == 0) {
            runner = kws::build("GNA_SW");
          } else if (kind == 1) {
            runner = Runner::create("kws", "GNA_SW");
            std::istringstream in(model_file);
            runner->load(in);
          } else {
            runner = kws::build("DNNL");
          }
          const StreamResult result =
              stream_and_compare(*runner, kind == 2 ? DeviceType::DNNL : DeviceType::GNA2,
                                 kind == 2 ? cpu_alone : gna_alone, kChurnSteps);
          churn.steps += result.steps;
          churn.mismatches += result.mismatches;
          if (!result.error.empty() && churn.error.empty()) churn.error = result.error;
          ++cycles[static_cast<std::size_t>(host)];
        }
      });
    }
    for (std::thread& host : hosts) host.join();
  });
  int total_cycles = 0;
  for (int host = 0; host < kStreamers; ++host) {
    expect_exact(streams[static_cast<std::size_t>(host)], steps, "streamer " + std::to_string(host));
  }
  for (int host = 0; host < kChurners; ++host) {
    const int churned = cycles[static_cast<std::size_t>(host)];
    total_cycles += churned;
    expect_exact(churns[static_cast<std::size_t>(host)], churned * kChurnSteps,
                 "churner " + std::to_string(host));
  }
  std::printf("%d streams x %d steps beside %d runner lives on %d threads\n", kStreamers, steps,
              total_cycles, kChurners);
}

}  // namespace
}  // namespace quorvex
