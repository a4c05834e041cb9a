// Tests of the handle's lock types: writer precedence and release from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tembra/rwmutex.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

// Waits (at most 10 s) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The predicate is tested before the clock, so it runs at least once and a condition that
  // already holds returns without a sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RWMutex, WaitingWriterHoldsBackNewReaders) {
  RWMutex mu;
  std::atomic<int> order{0};
  // Zero means not yet admitted. Each thread stores the value it gets from incrementing order, so
  // 1 marks whoever entered first.
  std::atomic<int> writerAt{0}, readerAt{0};

  mu.lock_shared();  // an open reader
  auto writer = std::async(std::launch::async, [&] {
    mu.lock();
    writerAt = ++order;
    mu.unlock();
  });
  // The reader may start only once the writer is queued; started earlier, it could join the shared
  // holder and nothing about precedence would be tested.
  ASSERT_TRUE(eventually([&] { return mu.waitingWriters() == 1; }));
  auto reader = std::async(std::launch::async, [&] {
    mu.lock_shared();
    readerAt = ++order;
    mu.unlock_shared();
  });
  // The new reader does not slip in ahead of the waiting writer.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_EQ(order.load(), 0);

  // This takes readers_ from 1 to 0, which wakes the writer; the writer's unlock then admits the
  // reader, giving 1 and 2 below.
  mu.unlock_shared();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(readerAt.load(), 2);
}

TEST(RWMutex, ReadersShareAndExcludeWriters) {
  RWMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  // Both holds have to go: readers_ runs 2, 1, 0, and try_lock refuses while it is above zero.
  mu.unlock_shared();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(Mutex, AnotherThreadMayRelease) {
  Mutex mu;
  mu.lock();
  EXPECT_FALSE(mu.try_lock());
  std::thread([&] { mu.unlock(); }).join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();

  RWMutex rw;
  rw.lock_shared();
  std::thread([&] { rw.unlock_shared(); }).join();
  EXPECT_TRUE(rw.try_lock());
  rw.unlock();
}

TEST(Mutex, ExcludesUnderContention) {
  Mutex mu;
  int counter = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard<Mutex> g(mu);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads add 2000 each; overlapping increments could lose some and leave a lower count.
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace tembra
