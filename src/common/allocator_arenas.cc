#include "common/allocator_arenas.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

// The address space that glibc reserves for each arena besides the main one (64-bit).
constexpr rlim_t kArenaReservation = rlim_t{64} << 20;

// glibc's own cap: eight arenas per processor the process may run on.
rlim_t default_arena_cap() {
  cpu_set_t processors;
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return 0;
  return rlim_t{8} * static_cast<rlim_t>(CPU_COUNT(&processors));
}

bool cap_set_by_environment() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv("MALLOC_ARENA_MAX") != nullptr ||
         (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr);
}

}  // namespace

void bound_allocator_arenas() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || cap_set_by_environment()) return;
  rlim_t cap = limit.rlim_cur / 4 / kArenaReservation;
  if (cap < 1) cap = 1;  // the main arena alone
  const rlim_t own = default_arena_cap();
  if (own != 0 && cap >= own) return;
  mallopt(M_ARENA_MAX, static_cast<int>(cap));
}

}  // namespace quorl
