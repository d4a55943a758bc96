// The C library allocator's arenas under a limit on the address space.
//
// glibc gives each thread that allocates an arena of its own, up to eight per processor, and
// each arena reserves 64 MiB of address space. Under a limit on the address space (RLIMIT_AS,
// `ulimit -v`) a few dozen threads reserve all of it, and the first thread that then needs
// memory for its thread-local data ends the process.
//
//   bound_allocator_arenas();   // before the first thread is started
#pragma once

namespace quorl {

// bound_allocator_arenas caps the number of arenas (M_ARENA_MAX) so that their reservations take
// at most a quarter of the address-space limit. It changes nothing when there is no limit, when
// the environment sets a cap of its own (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES), or when glibc's own cap is already as low. glibc reads the cap when the ninth
// arena is made, so it has to come before the process has that many threads.
void bound_allocator_arenas();

}  // namespace quorl
