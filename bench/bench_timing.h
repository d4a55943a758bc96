// Helpers of the timing benchmarks: the machine's load, printed beside the figures it affects,
// and the median of a run's samples.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorl::bench {

// print_load prints the load averages of /proc/loadavg, "before" or "after" the timed part.
inline void print_load(const char* when) {
  std::FILE* load = std::fopen("/proc/loadavg", "r");
  char text[128] = {};
  if (load == nullptr || std::fgets(text, sizeof text, load) == nullptr) std::abort();
  std::fclose(load);
  std::printf("load averages %s: %s", when, text);
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace quorl::bench
