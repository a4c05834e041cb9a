// The handle's lock types: a plain mutex and a writer-preferring read-write lock.
//
// Both may be released by a thread other than the one that took them (a
// transaction holds its locks from admission to close, and may be closed on
// another thread), which the standard mutexes forbid. Both meet the standard
// Lockable / SharedLockable requirements, so they are taken through
// std::unique_lock / std::shared_lock / std::lock_guard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tembra {

// A mutual-exclusion lock that any thread may unlock.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free, then takes it.
  void lock();
  // Takes the lock when it is free; true when taken.
  bool try_lock();
  // Blocks until the lock is free, then takes it and returns true, unless
  // `stop()` is true first (checked before each wait and on every wake-up,
  // wake() included); then returns false without the lock.
  template <typename Stop>
  bool lockUnless(Stop stop) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !locked_ || stop(); });
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Wakes every waiter of lockUnless to check its `stop` again.
  void wake();
  // REQUIRES: the lock is held (by any thread).
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;  // Guarded by mu_.
};

// A read-write lock that gives waiting writers precedence: once an exclusive
// request waits, new shared requests wait until that writer has been served.
// Shared holders already inside are not disturbed, so the writer waits for
// them to leave. A thread that holds the lock shared and asks for it shared
// again while a writer waits deadlocks; callers never do that.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Exclusive: blocks until no reader and no writer holds the lock.
  void lock();
  bool try_lock();
  // REQUIRES: held exclusively.
  void unlock();

  // Shared: blocks while a writer holds the lock or waits for it.
  void lock_shared();
  bool try_lock_shared();
  // REQUIRES: held shared.
  void unlock_shared();

  // Number of exclusive requests waiting right now (for tests).
  int waitingWriters();

 private:
  std::mutex mu_;
  std::condition_variable readersCv_;
  std::condition_variable writersCv_;
  std::int64_t readers_ = 0;  // Guarded by mu_: shared holders.
  int waitingWriters_ = 0;    // Guarded by mu_.
  bool writer_ = false;       // Guarded by mu_: held exclusively.
};

}  // namespace tembra
