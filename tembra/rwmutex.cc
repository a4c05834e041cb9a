// The handle's lock types: a plain mutex and a writer-preferring read-write lock.
#include "tembra/rwmutex.h"

namespace tembra {

void Mutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return !locked_; });
  locked_ = true;
}

bool Mutex::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::wake() {
  // Under mu_: a waiter checks `stop` under it, so none misses the change.
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

void Mutex::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    locked_ = false;
  }
  cv_.notify_one();
}

void RWMutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  ++waitingWriters_;
  writersCv_.wait(g, [this] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool RWMutex::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWMutex::unlock() {
  bool writersWait;
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
    writersWait = waitingWriters_ > 0;
  }
  // Another writer goes first when one waits; readers are woken either way and
  // re-check (they stay blocked while a writer waits).
  if (writersWait) writersCv_.notify_one();
  readersCv_.notify_all();
}

void RWMutex::lock_shared() {
  std::unique_lock<std::mutex> g(mu_);
  readersCv_.wait(g, [this] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool RWMutex::try_lock_shared() {
  std::lock_guard<std::mutex> g(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

void RWMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = --readers_ == 0;
  }
  if (last) writersCv_.notify_one();
}

int RWMutex::waitingWriters() {
  std::lock_guard<std::mutex> g(mu_);
  return waitingWriters_;
}

}  // namespace tembra
