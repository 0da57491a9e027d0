// Counts heap allocations. Include it in exactly one source file of a test
// program: it replaces the program's global allocation functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvex {
namespace test {
namespace allocation_counter {

inline std::atomic<bool> g_counting{false};        // every thread of the process
inline std::atomic<long> g_allocations{0};
inline thread_local bool t_counting = false;       // the calling thread only
inline thread_local long t_allocations = 0;

inline void* allocate(std::size_t size, std::size_t alignment) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) ++t_allocations;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size ? size : 1)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace allocation_counter

// Allocations made by any thread while `action` runs (the accelerator's
// worker included).
template <class Action>
long allocations_of(Action&& action) {
  allocation_counter::g_allocations.store(0);
  allocation_counter::g_counting.store(true);
  action();
  allocation_counter::g_counting.store(false);
  return allocation_counter::g_allocations.load();
}

// Allocations made by the calling thread while `action` runs.
template <class Action>
long allocations_on_this_thread_of(Action&& action) {
  allocation_counter::t_allocations = 0;
  allocation_counter::t_counting = true;
  action();
  allocation_counter::t_counting = false;
  return allocation_counter::t_allocations;
}

}  // namespace test
}  // namespace quorvex

void* operator new(std::size_t size) { return quorvex::test::allocation_counter::allocate(size, 0); }
void* operator new[](std::size_t size) { return quorvex::test::allocation_counter::allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return quorvex::test::allocation_counter::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return quorvex::test::allocation_counter::allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
