// The software device guards its own state: threads that allocate, create
// models, run requests and free at the same time each get their own results.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 40;
// Both blocks below use one layout: input at byte 0, weights at 512, biases at 1024, outputs at
// 2048. 64 values take 128 bytes as int16 and 256 as int32, so the regions stay apart. Above 256
// values the input would run into the weights and the biases into the outputs.
constexpr uint32_t kValues = 64;

// One round: an affine y = w * x + b over kValues values, checked.
bool affine_round(int seed) {
  uint32_t granted = 0;
  void* memory = nullptr;
  if (Gna2MemoryAlloc(4096, &granted, &memory) != Gna2StatusSuccess) return false;
  auto* pool = static_cast<uint8_t*>(memory);
  auto* input = reinterpret_cast<int16_t*>(pool);
  auto* weights = reinterpret_cast<int16_t*>(pool + 512);
  auto* biases = reinterpret_cast<int32_t*>(pool + 1024);
  auto* output = reinterpret_cast<int32_t*>(pool + 2048);
  for (uint32_t i = 0; i < kValues; ++i) {
    // The largest seed the test passes is 5 * 1000 + 39 = 5039, so the largest input is 5039 + 63
    // = 5102 and fits int16. Weights run from -3 to 3.
    input[i] = static_cast<int16_t>(seed + i);
    weights[i] = static_cast<int16_t>(seed % 7 - 3);
    biases[i] = seed;
  }
  Gna2Tensor tensors[] = {Gna2TensorInit2D(kValues, 1, Gna2DataTypeInt16, input),
                          Gna2TensorInit2D(kValues, 1, Gna2DataTypeInt32, output),
                          Gna2TensorInit1D(kValues, Gna2DataTypeInt16, weights),
                          Gna2TensorInit1D(kValues, Gna2DataTypeInt32, biases),
                          Gna2TensorInitDisabled()};
  const Gna2Tensor* operands[] = {&tensors[0], &tensors[1], &tensors[2], &tensors[3], &tensors[4]};
  Gna2Operation operation{Gna2OperationTypeElementWiseAffine, operands, 5, nullptr, 0};
  const Gna2Model model{1, &operation};
  uint32_t model_id = 0, config = 0, request = 0;
  // The chain stops at the first failure and leaves the later ids at 0. Outputs are read only once
  // the wait has succeeded.
  bool ok = Gna2ModelCreate(0, &model, &model_id) == Gna2StatusSuccess &&
            Gna2RequestConfigCreate(model_id, &config) == Gna2StatusSuccess &&
            Gna2RequestEnqueue(config, &request) == Gna2StatusSuccess &&
            Gna2RequestWait(request, 500000) == Gna2StatusSuccess;
  for (uint32_t i = 0; ok && i < kValues; ++i) {
    // For seed 1000 the weight is 1000 % 7 - 3 = 3, so value 2 must be 3 * 1002 + 1000 = 4006.
    ok = output[i] == (seed % 7 - 3) * (seed + static_cast<int>(i)) + seed;
  }
  // Each release stands left of the &&, so it runs even when ok is already false, and its success
  // cannot turn ok true again.
  ok = Gna2RequestConfigRelease(config) == Gna2StatusSuccess && ok;
  ok = Gna2ModelRelease(model_id) == Gna2StatusSuccess && ok;
  ok = Gna2MemoryFree(memory) == Gna2StatusSuccess && ok;
  return ok;
}

TEST(Gna2SimThreads, ConcurrentModelsAndRequests) {
  gna2sim::reset();
  ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  // The counts are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // Rounds stay below 1000, so no two rounds of any threads share a seed, and results taken
        // from another round's block would show as wrong values.
        if (!affine_round(t * 1000 + round)) ++failures[t];
        uint32_t count = 0;
        Gna2DeviceGetCount(&count);
        (void)gna2sim::memory_in_use();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // 6 * 40 = 240: this holds only if every round got as far as its single enqueue.
  EXPECT_EQ(gna2sim::call_count("Gna2RequestEnqueue"), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
  EXPECT_EQ(gna2sim::live_models(), 0u);
  gna2sim::reset();
}

// An affine y = 3 x + 1 over kValues values at `pool`, as a request
// configuration; the outputs go to pool + 2048.
uint32_t affine_config(uint8_t* pool, Gna2Tensor (&tensors)[5], const Gna2Tensor* (&operands)[5],
                       Gna2Operation& operation) {
  auto* input = reinterpret_cast<int16_t*>(pool);
  auto* weights = reinterpret_cast<int16_t*>(pool + 512);
  auto* biases = reinterpret_cast<int32_t*>(pool + 1024);
  for (uint32_t i = 0; i < kValues; ++i) {
    input[i] = static_cast<int16_t>(i);
    weights[i] = 3;
    biases[i] = 1;
  }
  tensors[0] = Gna2TensorInit2D(kValues, 1, Gna2DataTypeInt16, input);
  tensors[1] = Gna2TensorInit2D(kValues, 1, Gna2DataTypeInt32, pool + 2048);
  tensors[2] = Gna2TensorInit1D(kValues, Gna2DataTypeInt16, weights);
  tensors[3] = Gna2TensorInit1D(kValues, Gna2DataTypeInt32, biases);
  tensors[4] = Gna2TensorInitDisabled();
  // The operands point into the caller's tensors, so these pointers stay good after the return for
  // as long as the caller keeps the arrays.
  for (int i = 0; i < 5; ++i) operands[i] = &tensors[i];
  operation = Gna2Operation{Gna2OperationTypeElementWiseAffine, operands, 5, nullptr, 0};
  const Gna2Model model{1, &operation};
  uint32_t model_id = 0, config = 0;
  // ASSERT_EQ needs a function returning void, so failures here are recorded and the function goes
  // on to return config, which starts at 0.
  EXPECT_EQ(Gna2ModelCreate(0, &model, &model_id), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestConfigCreate(model_id, &config), Gna2StatusSuccess);
  return config;
}

// A wait collects without the device lock: a thread that waits for requests
// enqueued on another sees their finished outputs (ThreadSanitizer checks the
// hand-over), while a third thread floods the table with requests of its own
// that nobody collects. Each wait then succeeds or finds its request given
// away to a newer one, never anything else, and nothing is collected twice.
TEST(Gna2SimThreads, WaitsOnAnotherThreadSeeTheOutputs) {
  gna2sim::reset();
  ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  uint32_t granted = 0;
  void* memory[2] = {nullptr, nullptr};
  for (void*& block : memory) ASSERT_EQ(Gna2MemoryAlloc(4096, &granted, &block), Gna2StatusSuccess);
  Gna2Tensor tensors[2][5];
  const Gna2Tensor* operands[2][5];
  Gna2Operation operations[2];
  // The two configurations have separate blocks, so the flood's outputs cannot land in those being
  // checked.
  const uint32_t config = affine_config(static_cast<uint8_t*>(memory[0]), tensors[0], operands[0], operations[0]);
  const uint32_t flood = affine_config(static_cast<uint8_t*>(memory[1]), tensors[1], operands[1], operations[1]);
  auto* output = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(memory[0]) + 2048);

  constexpr int kRequests = 300;
  // A mailbox for one request id, where 0 means empty. The waiter's exchange takes the id and
  // empties the box in one step.
  std::atomic<uint32_t> handed{0};
  std::atomic<int> checked{0};
  std::atomic<bool> done{false};
  // Only the waiter changes these plain ints, and the main thread reads them after joining it.
  int collected = 0, given_away = 0, wrong = 0;
  std::thread waiter([&] {
    for (int i = 0; i < kRequests; ++i) {
      uint32_t id = 0;
      while ((id = handed.exchange(0, std::memory_order_acquire)) == 0) std::this_thread::yield();
      const Gna2Status status = Gna2RequestWait(id, 500000);
      if (status == Gna2StatusSuccess) {
        ++collected;
        // Value 5, for example, must give 3 * 5 + 1 = 16. Each mismatch adds one to wrong.
        for (uint32_t v = 0; v < kValues; ++v) wrong += output[v] != 3 * static_cast<int32_t>(v) + 1;
        wrong += Gna2RequestWait(id, 500000) != Gna2StatusIdentifierInvalid;
        output[0] = -1;  // the next request must write it again
      } else {
        ++given_away;
        wrong += status != Gna2StatusIdentifierInvalid;
      }
      // Publishes the write of -1 above before the main thread may enqueue again, so that write
      // cannot overlap the next request's outputs.
      checked.store(i + 1, std::memory_order_release);
    }
  });
  std::thread flooder([&] {
    while (!done.load()) {
      uint32_t id = 0;
      Gna2RequestEnqueue(flood, &id);
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(Gna2RequestEnqueue(config, &id), Gna2StatusSuccess);
    handed.store(id, std::memory_order_release);
    while (checked.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
  }
  waiter.join();
  // Set only after the waiter has finished, so the flood lasts through all 300 requests. The
  // flooder is joined before the reset, so it cannot enqueue during it.
  done.store(true);
  flooder.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(collected + given_away, kRequests);
  // If every request had been given away, no output would have been checked and the other
  // expectations could still pass.
  EXPECT_GT(collected, 0);
  gna2sim::reset();
}

}  // namespace
