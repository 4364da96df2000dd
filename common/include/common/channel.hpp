// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Channels between threads: any number of senders, one receiver, bounded or unbounded.
//
// Closing is ownership: when the last Sender goes, the receiver takes what is queued and then
// sees the channel closed; when the Receiver goes, every send fails from then on and queued
// values are destroyed. Either closing wakes every thread blocked on the other end, so a thread
// that blocks only in channel operations always ends when its peer is dropped.
//
//   auto [tx, rx] = common::channel<Job>(6);        // bounded: send waits while 6 are queued
//   auto [log_tx, log_rx] = common::unbounded_channel<std::string>();
//   if (!tx.send(job)) return;                      // the receiver is gone
//   while (auto job = rx.recv()) run(*job);         // ends once every sender is gone
//
// Values are moved in and out; a value that could not be sent is destroyed by send. Values are
// destroyed outside the channel's lock, so a value's destructor may itself use channels, locks
// or the GPU.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::condition_variable readable;  // a value arrived, or the last sender went
  std::condition_variable writable;  // room was made, or the receiver went
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename U>
std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

// The result of a receive that does not wait: a value, nothing yet, or closed (every sender gone
// and nothing left).
template <typename T>
struct TryRecv {
  std::optional<T> value;
  bool closed = false;
};

template <typename T>
class Sender {
 public:
  Sender() = default;  // sends nothing: every send fails
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`, waiting while the channel is full. False when the receiver is gone (then or
  // while waiting); the value is destroyed.
  [[nodiscard]] bool send(T value) {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mu);
      state_->writable.wait(
          lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (state_->receiver_alive) {
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return true;
      }
    }
    return false;  // `value` is destroyed here, outside the lock
  }

  // Gives up this sender's share of the channel; the last one closes it. Idempotent.
  void close() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;  // receives nothing: always closed
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, waiting while none is queued; none once every sender is gone and the queue
  // is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The next value if one is queued, without waiting.
  TryRecv<T> try_recv() {
    if (!state_) return {std::nullopt, true};
    std::unique_lock lock(state_->mu);
    if (state_->queue.empty()) return {std::nullopt, state_->senders == 0};
    return {take(lock), false};
  }

  // Closes the channel from this end: blocked and later sends fail; queued values are destroyed.
  // Idempotent.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    const bool bounded = state_->capacity != std::numeric_limits<std::size_t>::max();
    lock.unlock();
    if (bounded) state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Prefer channel() and unbounded_channel().
template <typename U>
std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<U>>(capacity);
  return {Sender<U>(state), Receiver<U>(state)};
}

// A channel that holds at most `capacity` values (at least 1): send waits while it is full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity);
}

// A channel whose send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace common
