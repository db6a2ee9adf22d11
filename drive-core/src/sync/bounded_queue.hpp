#pragma once
// Items handed from one thread to another in order, at most `room` of them
// waiting: the producer runs ahead of the consumer, but not without end.
// Either side may close the queue: the producer when it has handed over
// all it will, the consumer when it wants no more. Thread-safe.
//
// A consumer that finds the queue empty waits for `wake_at` items (or the
// close) before it goes on: each wake of a waiting thread costs both sides
// a system call, so a consumer that keeps up is woken once per few items
// rather than once per item.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace drive_core::sync {

template <typename T>
class BoundedQueue {
 public:
  // wake_at is at most room.
  explicit BoundedQueue(std::size_t room, std::size_t wake_at = 1)
      : room_(room == 0 ? 1 : room), wake_at_(std::clamp<std::size_t>(wake_at, 1, room_)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then hands the item over; false (the item dropped) once
  // the queue is closed.
  bool push(T item) {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      has_room_.wait(lock, [this] { return closed_ || items_.size() < room_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      // A consumer waits only on an empty queue: the count passes wake_at
      // on its way up.
      wake = items_.size() == wake_at_;
    }
    if (wake) has_items_.notify_all();
    return true;
  }

  // Waits for the next item; none once the queue is closed and every item
  // handed over before has been taken.
  std::optional<T> pop() {
    std::optional<T> item;
    bool was_full = false;
    {
      std::unique_lock lock(mutex_);
      if (items_.empty()) has_items_.wait(lock, [this] { return closed_ || items_.size() >= wake_at_; });
      if (items_.empty()) return std::nullopt;
      was_full = items_.size() == room_;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    if (was_full) has_room_.notify_all();
    return item;
  }

  // Ends the hand-over: pushes fail from now on, waiting ones too; pops
  // take what is held, then get none.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    has_items_.notify_all();
    has_room_.notify_all();
  }

 private:
  const std::size_t room_;
  const std::size_t wake_at_;
  std::mutex mutex_;
  std::condition_variable has_items_;
  std::condition_variable has_room_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace drive_core::sync
