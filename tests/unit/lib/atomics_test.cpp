// What the program and its libraries use atomics for, under contention. ARMv5TE (the board)
// has no ldrex/strex: its atomics are libgcc's calls into the kernel's compare-and-swap
// helpers, which the armel build's tests run on an ARMv5TE core (scripts/cross.sh armel).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20000;

std::atomic<int> inits{0};
int first_use() {
  static int value = ++inits;  // libstdc++'s initialisation guard
  return value;
}

TEST(LibAtomics, ThreadsAgreeOnCountersGuardsReferencesAndExceptions) {
  std::atomic<int> count{0};
  std::atomic<uint64_t> wide{0};
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  long guarded = 0;
  auto shared = std::make_shared<int>(7);
  const std::runtime_error original("shared message");  // reference-counted string
  std::atomic<int> caught{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_EQ(first_use(), 1);
      for (int i = 0; i < kRounds; i++) {
        count.fetch_add(1);
        wide.fetch_add((uint64_t(1) << 32) + 1);
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
        guarded++;
        lock.clear(std::memory_order_release);
        std::shared_ptr<int> copy = shared;
        if (i % 10 == 0) {
          try {
            throw std::runtime_error(original);
          } catch (const std::runtime_error& e) {
            if (e.what() == std::string_view("shared message")) caught++;
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  const uint64_t n = uint64_t(kThreads) * kRounds;
  EXPECT_EQ(count.load(), int(n));
  EXPECT_EQ(wide.load(), (n << 32) + n);
  EXPECT_EQ(guarded, long(n));
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(caught.load(), int(n / 10));
  EXPECT_EQ(inits.load(), 1);
}

}  // namespace
