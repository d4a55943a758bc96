// Observations through channels and receiving threads into one circuit's leaves.
//
// Throughput: P producer threads, each with its own channel and listener thread feeding one leaf
// pair, send N observations each; the time runs from the first send until every listener has
// applied its last message (a message that gave way to a later one, as a channel holds at most
// 1 MiB waiting, is counted by its leaves but not applied). Beside it, the same hand-off through a
// bare mutex-and-condition-variable queue per producer, its consumer applying each message the
// same way.
// Latency: one producer sends one observation at a time and waits until it is applied.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/message.h"
#include "channels/receiving.h"
#include "circuit/reactive.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerProducer = 1'000'000;

SharedCircuit<LogProb> make_circuit(int pairs) {
  auto circuit = std::make_shared<Mutex<ReactiveCircuit<LogProb>>>(std::size_t{1});
  auto held = circuit->lock();
  for (int i = 0; i < 2 * pairs; ++i) {
    if (!held->append_leaf(Vector{0.5}, 0.0, "")) std::abort();
  }
  return circuit;
}

// Values far enough apart that every observation is a change.
double value_of(int i) { return 0.1 + 0.2 * (i % 4); }

// A bare queue: one mutex, one condition variable, one message at a time.
struct BareQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ChannelMessage> queue;
  bool closed = false;

  void push(ChannelMessage message) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(message));
    }
    arrived.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    arrived.notify_one();
  }
  std::optional<ChannelMessage> pop() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [this] { return !queue.empty() || closed; });
    if (queue.empty()) return std::nullopt;
    ChannelMessage message = std::move(queue.front());
    queue.pop_front();
    return message;
  }
};

// The consumer does what a listener does with each message.
void bare_consumer(BareQueue& queue, const SharedCircuit<LogProb>& circuit, std::uint32_t leaf) {
  using Observed = Observation<LogProb>;
  while (std::optional<ChannelMessage> message = queue.pop()) {
    auto complement = Observed::from_complement(message->value);
    auto value = Observed::from_probabilities(std::move(message->value));
    auto held = circuit->lock();
    if (held->apply_observation(leaf, value, message->timestamp).ok()) {
      held->apply_observation(leaf + 1, complement, message->timestamp).ok();
    }
  }
}

double channel_throughput(int producers) {
  SharedCircuit<LogProb> circuit = make_circuit(producers);
  std::vector<MessageSender> senders;
  std::vector<std::thread> listeners;
  for (int p = 0; p < producers; ++p) {
    auto [sender, receiver] = listener_channel<LogProb>(Vector{0.5});
    senders.push_back(std::move(sender));
    const auto leaf = static_cast<std::uint32_t>(2 * p);
    listeners.emplace_back([task = ListenerTask<LogProb>{std::move(receiver), circuit, leaf, leaf + 1}]() mutable {
      listen_leaf_pair_loop<LogProb>(std::move(task));
    });
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (MessageSender& producer : senders) {
    threads.emplace_back([sender = std::move(producer)]() mutable {
      for (int i = 0; i < kMessagesPerProducer; ++i) sender.send(ChannelMessage{Vector{value_of(i)}, 1.0 + i});
    });
  }
  for (auto& t : threads) t.join();
  for (auto& t : listeners) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_throughput(int producers) {
  SharedCircuit<LogProb> circuit = make_circuit(producers);
  std::vector<std::unique_ptr<BareQueue>> queues;
  std::vector<std::thread> consumers;
  for (int p = 0; p < producers; ++p) {
    queues.push_back(std::make_unique<BareQueue>());
    consumers.emplace_back(bare_consumer, std::ref(*queues.back()), std::cref(circuit), 2 * p);
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (const std::unique_ptr<BareQueue>& producer : queues) {
    threads.emplace_back([&queue = *producer] {
      for (int i = 0; i < kMessagesPerProducer; ++i) queue.push(ChannelMessage{Vector{value_of(i)}, 1.0 + i});
      queue.close();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& t : consumers) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One observation at a time: the time from the send until the leaf's filter holds its stamp.
template <class Send>
std::pair<double, double> latency(const SharedCircuit<LogProb>& circuit, Send send) {
  std::vector<double> samples;
  for (int i = 0; i < 20000; ++i) {
    const double stamp = 1.0 + i;
    const Clock::time_point sent = Clock::now();
    send(ChannelMessage{Vector{value_of(i)}, stamp});
    while (circuit->lock()->leafs()[0].filter.last_timestamp() != stamp) {
    }
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - sent).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main() {
  std::printf("%-10s %18s %18s %8s\n", "producers", "channel obs/s", "bare queue obs/s", "ratio");
  for (int producers : {1, 2, 4}) {
    const double observations = static_cast<double>(producers) * kMessagesPerProducer;
    const double channel = observations / channel_throughput(producers);
    const double bare = observations / bare_throughput(producers);
    std::printf("%-10d %18.0f %18.0f %8.2f\n", producers, channel, bare, bare / channel);
  }

  {
    SharedCircuit<LogProb> circuit = make_circuit(1);
    auto [sender, receiver] = listener_channel<LogProb>(Vector{0.5});
    std::thread listener([task = ListenerTask<LogProb>{std::move(receiver), circuit, 0, 1}]() mutable {
      listen_leaf_pair_loop<LogProb>(std::move(task));
    });
    auto [p50, p99] = latency(circuit, [&sender](ChannelMessage m) { sender.send(std::move(m)); });
    { MessageSender last = std::move(sender); }
    listener.join();
    std::printf("channel latency: p50 %.0f ns, p99 %.0f ns\n", p50, p99);
  }
  {
    SharedCircuit<LogProb> circuit = make_circuit(1);
    BareQueue queue;
    std::thread consumer(bare_consumer, std::ref(queue), std::cref(circuit), 0);
    auto [p50, p99] = latency(circuit, [&queue](ChannelMessage m) { queue.push(std::move(m)); });
    queue.close();
    consumer.join();
    std::printf("bare queue latency: p50 %.0f ns, p99 %.0f ns\n", p50, p99);
  }
  return 0;
}
