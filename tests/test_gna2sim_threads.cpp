// The software device guards its own state: threads that allocate, create
// models, run requests and free at the same time each get their own results.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 40;
constexpr uint32_t kValues = 64;

// One round: an affine y = w * x + b over kValues values, checked.
bool affine_round(int seed) {
  uint32_t granted = 0;
  void* memory = nullptr;
  if (Gna2MemoryAlloc(4096, &granted, &memory) != Gna2StatusSuccess) return false;
  auto* pool = static_cast<uint8_t*>(memory);
  // The 4096-byte block is split at fixed offsets. With 64 values, input and weights take 128
  // bytes each, biases and output 256 each, so no region reaches the next.
  auto* input = reinterpret_cast<int16_t*>(pool);
  auto* weights = reinterpret_cast<int16_t*>(pool + 512);
  auto* biases = reinterpret_cast<int32_t*>(pool + 1024);
  auto* output = reinterpret_cast<int32_t*>(pool + 2048);
  for (uint32_t i = 0; i < kValues; ++i) {
    // The largest seed is 5 * 1000 + 39 = 5039, so the largest input is 5102 and the cast to 16
    // bits loses nothing.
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
  // The chain stops at the first failing call, and the ids not yet filled in stay 0.
  bool ok = Gna2ModelCreate(0, &model, &model_id) == Gna2StatusSuccess &&
            Gna2RequestConfigCreate(model_id, &config) == Gna2StatusSuccess &&
            Gna2RequestEnqueue(config, &request) == Gna2StatusSuccess &&
            Gna2RequestWait(request, 500000) == Gna2StatusSuccess;
  for (uint32_t i = 0; ok && i < kValues; ++i) {
    // For seed 1002 the weight is 1002 % 7 - 3 = -2, so at i = 5 the output must be -2 * 1007 +
    // 1002 = -1012. The cast keeps the sum signed.
    ok = output[i] == (seed % 7 - 3) * (seed + static_cast<int>(i)) + seed;
  }
  // The call stands left of && so that it runs even when ok is already false; a failed round still
  // gives back what it took.
  ok = Gna2RequestConfigRelease(config) == Gna2StatusSuccess && ok;
  ok = Gna2ModelRelease(model_id) == Gna2StatusSuccess && ok;
  ok = Gna2MemoryFree(memory) == Gna2StatusSuccess && ok;
  return ok;
}

TEST(Gna2SimThreads, ConcurrentModelsAndRequests) {
  gna2sim::reset();
  ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // Seeds differ between threads (0 to 39, 1000 to 1039, ...), so results that got mixed up
        // would show.
        if (!affine_round(t * 1000 + round)) ++failures[t];
        uint32_t count = 0;
        Gna2DeviceGetCount(&count);
        (void)gna2sim::memory_in_use();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // One enqueue per round, 6 * 40 = 240; a round that fails before its enqueue also breaks this
  // count.
  EXPECT_EQ(gna2sim::call_count("Gna2RequestEnqueue"), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
  EXPECT_EQ(gna2sim::live_models(), 0u);
  gna2sim::reset();
}

}  // namespace
