// Multi-producer, single-consumer channels, unbounded unless their message type bounds them.
//
// Senders are cloned freely; a send never blocks and fails (handing the message back) only when
// the receiver is gone. The receiver blocks until a message arrives, and reports disconnection
// once every sender is gone and every message sent before has been taken, or once the channel
// has been closed from outside (ChannelCloser). It takes one message at a time or everything
// queued at once. A message type that specialises ChannelBound caps what a
// channel holds: past the cap, each send folds the oldest message queued into the one after it,
// as the channel's own rule (given when it is made) says, measured against what the channel's
// track keeps of the messages sent before.
//
//   auto [sender, receiver] = make_channel<int>();
//   sender.send(1);
//   std::optional<int> first = receiver.receive();   // 1
//   std::deque<int> batch;
//   receiver.receive_all(batch);                      // blocks until something is queued
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorl {

// ChannelBound<T> says how much a channel of T may hold. This one bounds nothing. A
// specialisation sets kBounded and gives
//   using Rule = ...;     // what a channel's folds consult, given when it is made
//   using Track = ...;    // what a channel keeps of the messages sent on it, under its lock
//   static std::size_t weight(const T&);      // what a queued message counts towards the cap
//   static constexpr std::size_t kCapacity;   // the cap on the weights of the queued messages
//   static void sent(T& message, bool alone, const Rule&, Track&);   // as `message` is queued,
//                                             // `alone` when nothing else is
//   static void fold(T& oldest, T& next, const Rule&, Track&);   // merges the oldest queued message into the next
//   static void took_oldest(const T& oldest, const Rule&, Track&);   // the receiver took the oldest
//                                             // queued message alone, and others stay
// The newest message is never folded, so the receiver always gets the last one sent. Only the
// oldest message queued is ever folded, into the one after it, so only the first message of a
// queue can hold what others folded into it.
template <class T>
struct ChannelBound {
  static constexpr bool kBounded = false;
  struct Rule {};
  struct Track {};
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(typename ChannelBound<T>::Rule fold_rule, typename ChannelBound<T>::Track start)
      : rule(std::move(fold_rule)), track(std::move(start)) {}

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> queue;
  std::size_t weight = 0;  // of the queued messages, when bounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  const typename ChannelBound<T>::Rule rule;
  typename ChannelBound<T>::Track track;

  // push queues `message` and, past the cap, folds the oldest messages until the queue fits or
  // holds one message; the last one folded goes to `folded`, to be freed outside the lock.
  void push(T message, std::optional<T>& folded) {
    if constexpr (ChannelBound<T>::kBounded) ChannelBound<T>::sent(message, queue.empty(), rule, track);
    queue.push_back(std::move(message));
    if constexpr (ChannelBound<T>::kBounded) {
      using Bound = ChannelBound<T>;
      weight += Bound::weight(queue.back());
      while (weight > Bound::kCapacity && queue.size() > 1) {
        T& next = queue[1];
        weight -= Bound::weight(queue.front()) + Bound::weight(next);
        Bound::fold(queue.front(), next, rule, track);
        weight += Bound::weight(next);
        folded.emplace(std::move(queue.front()));
        queue.pop_front();
      }
    }
  }

  // take_all moves every queued message into `out`, which must be empty.
  void take_all(std::deque<T>& out) {
    std::swap(out, queue);
    weight = 0;
  }

  T take_front() {
    if constexpr (ChannelBound<T>::kBounded) {
      if (queue.size() > 1) ChannelBound<T>::took_oldest(queue.front(), rule, track);
    }
    T message(std::move(queue.front()));
    queue.pop_front();
    if constexpr (ChannelBound<T>::kBounded) weight -= ChannelBound<T>::weight(message);
    return message;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // send queues `message`; when the receiver is gone it gives the message back.
  std::optional<T> send(T message) const {
    std::optional<T> folded;  // declared before the lock, so freed after its release
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::optional<T>(std::move(message));
    state_->push(std::move(message), folded);
    const bool wake = state_->receiver_waiting;
    lock.unlock();
    if (wake) state_->arrived.notify_one();
    return std::nullopt;
  }

  // Whether both senders feed the same channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

  // Whether the channel's receiver is still there to take what is sent.
  bool connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(typename ChannelBound<U>::Rule,
                                                        typename ChannelBound<U>::Track);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The outcome of a receive with a deadline.
enum class ReceiveStatus { kMessage, kTimeout, kDisconnected };

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(taken_, other.taken_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // receive blocks for the next message; nothing once the channel is disconnected.
  std::optional<T> receive() {
    if (std::optional<T> message = take_local()) return message;
    std::unique_lock lock(state_->mutex);
    if (!wait_queued(lock)) return std::nullopt;
    // Take everything queued at once, so that a busy channel costs one lock per batch.
    state_->take_all(taken_);
    lock.unlock();
    return take_local();
  }

  // receive_all blocks for the next message, then replaces the content of `batch` with every
  // message queued by then, in order; false, with `batch` empty, once the channel is disconnected.
  // Handing `batch` in lets a caller keep one buffer across calls.
  bool receive_all(std::deque<T>& batch) {
    batch.clear();
    if (!taken_.empty()) {
      std::swap(batch, taken_);
      return true;
    }
    std::unique_lock lock(state_->mutex);
    if (!wait_queued(lock)) return false;
    state_->take_all(batch);
    return true;
  }

  // receive_until waits for a message until `deadline` on the monotonic clock.
  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& message) {
    if ((message = take_local())) return ReceiveStatus::kMessage;
    std::unique_lock lock(state_->mutex);
    state_->receiver_waiting = true;
    const bool ready = state_->arrived.wait_until(lock, deadline, [this] { return ended_waiting(); });
    state_->receiver_waiting = false;
    if (!ready) return ReceiveStatus::kTimeout;
    if (state_->queue.empty()) return ReceiveStatus::kDisconnected;
    message.emplace(state_->take_front());
    return ReceiveStatus::kMessage;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(typename ChannelBound<U>::Rule,
                                                        typename ChannelBound<U>::Track);
  template <class U>
  friend class ChannelCloser;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // ended_waiting, with the channel's mutex held: a message is queued, every sender is gone, or
  // the channel was closed from outside (which leaves nothing queued).
  bool ended_waiting() const { return !state_->queue.empty() || state_->senders == 0 || !state_->receiver_alive; }

  // wait_queued blocks, with the channel's mutex held in `lock`, until a message is queued or the
  // channel is disconnected; true when a message is queued.
  bool wait_queued(std::unique_lock<std::mutex>& lock) {
    state_->receiver_waiting = true;
    state_->arrived.wait(lock, [this] { return ended_waiting(); });
    state_->receiver_waiting = false;
    return !state_->queue.empty();
  }

  std::optional<T> take_local() {
    if (taken_.empty()) return std::nullopt;
    std::optional<T> message(std::move(taken_.front()));
    taken_.pop_front();
    return message;
  }

  // Closing refuses every later send and drops what is still queued.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->take_all(dropped);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::deque<T> taken_;  // messages already moved out of the shared queue, in order
};

// make_channel returns the one sender and the receiver of a new channel, whose folds follow
// `rule` and start from `track` (a bounded message type's; nothing otherwise).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(typename ChannelBound<T>::Rule rule = {},
                                               typename ChannelBound<T>::Track track = {}) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(rule), std::move(track));
  return {Sender<T>(state), Receiver<T>(state)};
}

// ChannelCloser closes a channel's receiving end from outside, for whoever decides that nothing
// may take its messages any more: the queued messages are dropped, every later send fails, and
// the receiver, waiting or not, finds the channel disconnected. It does not keep the channel.
template <class T>
class ChannelCloser {
 public:
  explicit ChannelCloser(const Receiver<T>& receiver) : state_(receiver.state_) {}

  void close() const {
    std::shared_ptr<detail::ChannelState<T>> state = state_.lock();
    if (!state) return;
    std::deque<T> dropped;  // freed after the lock
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      state->take_all(dropped);
    }
    state->arrived.notify_all();
  }

  // Whether the channel is gone, so that nothing is left to close.
  bool expired() const { return state_.expired(); }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

}  // namespace quorl
