// A hand-over channel without room, fed by one producer task that the channel
// owns.
//
// The producer runs on a thread of its own and offers values one at a time;
// each Send waits until the receiver has taken the value (there is no buffer).
// When the producer returns, the channel is closed and Receive reports the end.
//
// Ownership and shutdown: the Chan object owns the producer's thread. Dropping
// the Chan before the end was received stops the channel (every pending and
// later Send returns false at once, and Stopped() turns true, so a producer
// that honours either ends quickly) and joins the thread. No thread is ever
// left blocked on a channel nobody reads.
//
// An exception that escapes the producer closes the channel; Receive rethrows
// it once, after the values sent before it.
//
// Threads: one thread receives (Receive, Stop, destruction); the producer's
// thread sends. A Chan is movable, not copyable.
#pragma once

#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tembra {

template <typename T>
class Chan {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;     // offered by the producer, not yet taken. Guarded by mu.
    bool closed = false;       // the producer has returned. Guarded by mu.
    bool stopped = false;      // the receiver is gone. Guarded by mu.
    std::exception_ptr error;  // escaped from the producer. Guarded by mu.
  };

 public:
  // The producer's end of the channel.
  class Sender {
   public:
    // Hands `value` to the receiver and waits until it has taken it. Returns
    // false, without delivering, once the receiver has stopped.
    bool Send(T value) {
      std::unique_lock lock(st_->mu);
      if (st_->stopped) return false;
      st_->slot.emplace(std::move(value));
      st_->cv.notify_all();
      st_->cv.wait(lock, [&] { return !st_->slot.has_value() || st_->stopped; });
      if (st_->slot.has_value()) {  // stopped before the receiver took it
        st_->slot.reset();
        return false;
      }
      return true;
    }

    // True once the receiver has stopped; a long producer polls it to end early.
    bool Stopped() const {
      std::lock_guard lock(st_->mu);
      return st_->stopped;
    }

   private:
    friend class Chan;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // Starts `producer(Sender&)` on a new thread.
  template <typename F>
    requires std::is_invocable_v<F&, Sender&>
  explicit Chan(F producer) : st_(std::make_shared<State>()) {
    thread_ = std::thread([st = st_, fn = std::move(producer)]() mutable {
      Sender sender(st);
      std::exception_ptr error;
      try {
        fn(sender);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(st->mu);
      st->error = std::move(error);
      st->closed = true;
      st->cv.notify_all();
    });
  }

  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  Chan(Chan&& other) noexcept = default;
  Chan& operator=(Chan&& other) noexcept {
    if (this != &other) {
      Stop();
      st_ = std::move(other.st_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  // Stops the channel and joins the producer.
  ~Chan() { Stop(); }

  // The next value, or nothing once the channel is closed (or stopped).
  // Rethrows, once, an exception that escaped the producer.
  std::optional<T> Receive() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->slot.has_value() || st_->closed || st_->stopped; });
    if (st_->slot.has_value() && !st_->stopped) {
      std::optional<T> out(std::move(st_->slot));
      st_->slot.reset();
      st_->cv.notify_all();
      return out;
    }
    if (st_->error) std::rethrow_exception(std::exchange(st_->error, nullptr));
    return std::nullopt;
  }

  // Abandons the channel: the producer's sends fail from now on. Waits for the
  // producer's thread to end. Later Receive calls return nothing. Idempotent.
  void Stop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->stopped = true;
      st_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Input iteration until the channel is closed: `for (T v : chan) ...`.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    T& operator*() { return *cur_; }
    iterator& operator++() {
      cur_ = chan_->Receive();
      if (!cur_) chan_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.chan_ == b.chan_; }

   private:
    friend class Chan;
    explicit iterator(Chan* c) : chan_(c) { ++*this; }
    Chan* chan_ = nullptr;
    std::optional<T> cur_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace tembra
