// Streaming into a large model while it updates: smokers(8) compiled, its reactive update run back
// to back on one thread (as ReactiveCircuit.update in a loop: the lock is taken only when something
// is marked), and one writer thread sending observations for the first stress source's leaf pair
// for a fixed time, at a set rate (3 million per second, what one Python writer sends) or as fast
// as it can. Reported: observations sent and applied per second and the backlog while the writer
// runs (from what the updater notes each time it takes the lock), the growth of the resident set
// while writing and its peak, and how long the backlog takes to drain after the writer stops.
// The receiving thread is the library's listener, which applies every message waiting under one
// hold of the circuit lock, beside a copy of a listener that takes the lock for each message. A
// message that gave way to a later one in the channel, which holds at most 1 MiB waiting, counts
// as applied: its time reaches the leaf's filter all the same. Each run is a process of its own,
// so that one run's freed memory does not hide the next run's growth.
//
//   streaming_bench                     # every rate, both listeners, 3 s of writing each
//   streaming_bench 3e6 3 batch         # one run: rate (0 = as fast as it can), seconds, listener
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_models.h"
#include "channels/message.h"
#include "channels/receiving.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;

constexpr double kDrainLimitSeconds = 20.0;
// Writing stops early when the resident set has grown this much, so that a listener far behind
// the writer cannot exhaust the machine.
constexpr double kGrowthLimitBytes = 1e9;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) std::abort();
  unsigned long size = 0, resident = 0;
  if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) std::abort();
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The listener as it was: the circuit lock taken for each message. The messages that gave way
// count as the changes their channel found (here every message is one).
void listen_one_lock_per_message(ListenerTask<LogProb> task) {
  while (std::optional<ChannelMessage> message = task.receiver.receive()) {
    auto complement = Observation<LogProb>::from_complement(message->value);
    auto value = Observation<LogProb>::from_read_only(message->value);
    auto circuit = task.circuit->lock();
    if (message->gave_way) {
      for (std::uint32_t leaf : {task.leaf, task.complement_leaf}) {
        circuit->note_superseded_changes(leaf, message->gave_way->times[0]).ok();
      }
    }
    circuit->apply_observation_pair(task.leaf, task.complement_leaf, value, complement, message->timestamp).ok();
  }
}

std::uint32_t leaf_named(const ReactiveCircuit<LogProb>& circuit, const std::string& name) {
  for (std::uint32_t i = 0; i < circuit.leafs().size(); ++i) {
    if (circuit.leafs()[i].name == name) return i;
  }
  std::fprintf(stderr, "no leaf named %s\n", name.c_str());
  std::abort();
}

double last_stamp(const SharedCircuit<LogProb>& circuit, std::uint32_t leaf) {
  return circuit->lock()->leafs()[leaf].filter.last_timestamp().value_or(0.0);
}

// Message i carries the stamp i + 1, so that the leaf's last stamp counts the messages applied;
// its value differs from the one before, so that every message is a change.
ChannelMessage message_of(std::uint64_t i) {
  return ChannelMessage{Vector{0.1 + 0.2 * static_cast<double>(i % 4)}, static_cast<double>(i + 1)};
}

// What the updater saw on taking the lock: when, and how many messages had been sent and applied.
struct Applied {
  Clock::time_point at;
  std::uint64_t sent, applied;
};

struct Figures {
  double writing = 0;  // seconds
  std::uint64_t sent = 0;
  Applied last_note{};                              // the updater's last note before the writer stopped
  double applied_seconds = 0;                       // from the start to that note
  std::vector<std::pair<double, double>> resident;  // (seconds since the start, bytes), while writing
  double resident_peak = 0;                         // bytes, until drained
  std::optional<double> drain;                      // seconds after the stop until the last message was applied
  std::uint64_t updates = 0;                        // updates that evaluated something, while writing
  double update_seconds = 0;                        // their mean time
};

Figures run(double rate, double seconds, bool batched) {
  Result<SharedQuorl<LogProb>> compiled = compile_model<LogProb>(bench::smokers(8), 1, false);
  if (!compiled) std::abort();
  SharedCircuit<LogProb> circuit = (*compiled)->lock()->channel_manager.reactive_circuit;
  std::uint32_t leaf, twin;
  {
    auto held = circuit->lock();
    leaf = leaf_named(*held, "stress(p1)");
    twin = leaf_named(*held, "-stress(p1)");
    if (!held->update_invalid()) std::abort();
  }

  auto [sender, receiver] = listener_channel<LogProb>(Vector{0.0});  // what a source leaf starts at
  ListenerTask<LogProb> task{std::move(receiver), circuit, leaf, twin};
  std::thread listener = batched ? std::thread(listen_leaf_pair_loop<LogProb>, std::move(task))
                                 : std::thread(listen_one_lock_per_message, std::move(task));

  Figures f;
  std::atomic<bool> stop_writing{false}, stop_updating{false}, written{false};
  std::vector<Applied> applied;           // the updater's notes, read once it has ended
  std::atomic<std::uint64_t> sending{0};  // sent so far, published every few messages
  double update_seconds = 0;
  std::thread updater([&] {
    std::uint64_t last = 0;
    while (!stop_updating.load(std::memory_order_relaxed)) {
      // As ReactiveCircuit.update does: nothing to evaluate is seen without taking the lock.
      if (circuit->unlocked().settled()) continue;
      auto held = circuit->lock();
      const auto count = static_cast<std::uint64_t>(held->leafs()[leaf].filter.last_timestamp().value_or(0.0));
      if (count != last) applied.push_back({Clock::now(), sending.load(std::memory_order_relaxed), count});
      last = count;
      const Clock::time_point begun = Clock::now();
      if (!held->update_invalid()) std::abort();
      if (!written.load(std::memory_order_relaxed)) {
        ++f.updates;
        update_seconds += seconds_between(begun, Clock::now());
      }
    }
  });

  const double resident_start = resident_bytes();
  f.resident_peak = resident_start;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  Clock::time_point stopped;
  std::thread writer([&] {
    std::uint64_t i = 0;
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= end || stop_writing.load(std::memory_order_relaxed)) break;
      std::uint64_t due = i + 256;
      if (rate > 0) due = std::min(due, static_cast<std::uint64_t>(rate * seconds_between(start, now)));
      for (; i < due; ++i) sender.send(message_of(i));
      sending.store(i, std::memory_order_relaxed);
    }
    sent = i;
    stopped = Clock::now();
    written = true;
  });

  // The resident set every 5 ms: while writing, and until the backlog has drained.
  const auto sample = [&] {
    const double bytes = resident_bytes();
    f.resident_peak = std::max(f.resident_peak, bytes);
    return bytes - resident_start;
  };
  while (!written) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double grown = sample();
    f.resident.emplace_back(seconds_between(start, Clock::now()), grown);
    if (grown > kGrowthLimitBytes) stop_writing = true;
  }
  writer.join();
  f.writing = seconds_between(start, stopped);
  f.sent = sent;
  const Clock::time_point drain_limit =
      stopped + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDrainLimitSeconds));
  for (;;) {
    sample();
    if (last_stamp(circuit, leaf) == static_cast<double>(f.sent)) {
      f.drain = seconds_between(stopped, Clock::now());
      break;
    }
    if (Clock::now() > drain_limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_updating = true;
  updater.join();
  { MessageSender last = std::move(sender); }
  listener.join();  // past the drain limit, what is left is applied without updates

  for (const Applied& note : applied) {
    if (note.at > stopped) break;
    f.last_note = note;
  }
  f.applied_seconds = seconds_between(start, f.last_note.at);
  f.resident_peak -= resident_start;
  f.update_seconds = f.updates > 0 ? update_seconds / static_cast<double>(f.updates) : 0.0;
  compiled->reset();
  return f;
}

// The fastest growth of the resident set over any half second of writing, in bytes per second,
// and its growth over the second half of the writing time.
std::pair<double, double> growth_rates(const std::vector<std::pair<double, double>>& resident, double writing) {
  double fastest = 0, late_from = 0;
  std::size_t from = 0;
  for (const auto& [at, bytes] : resident) {
    while (at - resident[from].first > 0.5) ++from;
    if (at - resident[from].first > 0.4)
      fastest = std::max(fastest, (bytes - resident[from].second) / (at - resident[from].first));
    if (at <= writing / 2) late_from = bytes;
  }
  const double late = resident.empty() ? 0.0 : (resident.back().second - late_from) / (writing / 2);
  return {fastest, late};
}

void print(double rate, bool batched, const Figures& f) {
  const Applied& note = f.last_note;
  const double applied_rate = f.applied_seconds > 0 ? static_cast<double>(note.applied) / f.applied_seconds : 0.0;
  const double applied_share = note.sent > 0 ? static_cast<double>(note.applied) / static_cast<double>(note.sent) : 0.0;
  const auto [fastest, late] = growth_rates(f.resident, f.writing);
  char writer[32], drain[32];
  if (rate > 0) {
    std::snprintf(writer, sizeof writer, "%.0fM/s", rate / 1e6);
  } else {
    std::snprintf(writer, sizeof writer, "flat out");
  }
  if (f.drain) {
    std::snprintf(drain, sizeof drain, "%.3f", *f.drain);
  } else {
    std::snprintf(drain, sizeof drain, "> %.0f", kDrainLimitSeconds);
  }
  std::printf(
      "| %-8s | %-15s | %4.1f | %8.2f | %11.2f | %6.0f%% | %9.0f | %8.0f | %9.0f | %7.0f | %7s | %9.0f | %9.1f |\n",
      writer, batched ? "one per batch" : "one per message", f.writing, static_cast<double>(f.sent) / f.writing / 1e6,
      applied_rate / 1e6, 100.0 * applied_share, static_cast<double>(note.sent - note.applied) / 1e3, fastest / 1e6,
      late / 1e6, f.resident_peak / 1e6, drain, static_cast<double>(f.updates) / f.writing, f.update_seconds * 1e3);
  std::fflush(stdout);
}

// run_apart runs one measurement in a child process of its own.
void run_apart(double rate, double seconds, bool batched) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    print(rate, batched, run(rate, seconds, batched));
    std::_Exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("| run failed |\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "smokers(8) compiled, its update back to back on one thread, one writer thread for the first stress\n"
      "source. Applied, and the backlog in thousands of messages: at the updater's last note before the\n"
      "writer stopped (one update or less before). RSS: the fastest growth over half a second of writing,\n"
      "the growth over the second half of writing, the peak above the start until drained. Drain: after\n"
      "the writer stopped.\n"
      "| writer   | circuit lock    |    s | sent M/s | applied M/s | applied | backlog k | RSS MB/s | late MB/s | "
      "peak MB | drain s | updates/s | update ms |\n"
      "|----------|-----------------|------|----------|-------------|---------|-----------|----------|-----------|-----"
      "----|---------|-----------|-----------|\n");
  if (argc == 4) {
    run_apart(std::atof(argv[1]), std::atof(argv[2]), std::strcmp(argv[3], "batch") == 0);
    return 0;
  }
  for (double rate : {3e6, 0.0}) {
    for (bool batched : {false, true}) run_apart(rate, 3.0, batched);
  }
  return 0;
}
