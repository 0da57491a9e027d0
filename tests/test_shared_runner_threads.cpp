// A runner shared by two threads by mistake: a runner holds no lock, and one
// host thread at a time may execute it. Two threads that call execute on one
// runner at once are told so, with a RuntimeException naming the runner's
// first operator, and the runner stays sound: the calls that went through
// ran one at a time, and after a reset it streams exactly as a fresh runner.
// Runs under ThreadSanitizer (label threads) and AddressSanitizer.
#include "../examples/kws_graph.h"
#include "support/deadline.h"

#include <quorvex/quorvex.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using Frames = std::vector<std::vector<float>>;

constexpr int kSteps = 8;
constexpr auto kPatience = std::chrono::seconds(20);

Frames stream(Runner& runner, DeviceType device) {
  Frames outputs(kSteps);
  std::vector<float> x;
  for (int step = 0; step < kSteps; ++step) kws::step(runner, step, device, x, outputs[static_cast<std::size_t>(step)]);
  return outputs;
}

class SharedRunnerThreads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { gna2sim::reset(); }
  void TearDown() override { gna2sim::reset(); }
};

TEST_P(SharedRunnerThreads, SecondThreadIsRefusedAndTheRunnerStaysSound) {
  const std::string ware = GetParam();
  const DeviceType device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  const Frames fresh = stream(*kws::build(ware), device);

  auto runner = kws::build(ware);
  const std::string first_operator = describe(*runner).operators.front().name;
  const std::string expected =
      "operator [" + first_operator + "]: execute called from two threads at once\nrunner/runtime:301";
  stream(*runner, device);

  // Both threads execute steps until each has been refused at least once
  // (or the patience runs out); the input is left as it is, so that the
  // threads write nothing of the runner's themselves.
  struct Seen {
    int executed = 0;
    int refused = 0;
    std::string other;
  };
  Seen seen[2];
  std::atomic<int> satisfied{0};
  test::run_with_deadline("a runner shared by two threads", std::chrono::seconds(120), [&] {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        Seen& mine = seen[t];
        bool counted = false;
        for (int step = kSteps; satisfied.load() < 2 && std::chrono::steady_clock::now() < give_up; ++step) {
          try {
            runner->execute(step % kSteps, device);
            ++mine.executed;
          } catch (const RuntimeException& error) {
            if (error.what() != expected && mine.other.empty()) mine.other = error.what();
            ++mine.refused;
          } catch (const std::exception& error) {
            if (mine.other.empty()) mine.other = error.what();
          }
          if (!counted && mine.refused > 0 && mine.executed > 0) {
            counted = true;
            ++satisfied;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  for (const Seen& mine : seen) {
    EXPECT_EQ(mine.other, "");
    EXPECT_GT(mine.executed, 0);
  }
  EXPECT_GT(seen[0].refused + seen[1].refused, 0) << "the two threads never overlapped";

  reset(*runner);
  const Frames again = stream(*runner, device);
  EXPECT_EQ(again, fresh);
}

INSTANTIATE_TEST_SUITE_P(Wares, SharedRunnerThreads, ::testing::Values("GNA_SW", "DNNL"));

}  // namespace
}  // namespace quorvex
