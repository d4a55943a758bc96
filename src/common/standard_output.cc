/*
 * Flushes stdio's buffer first, so earlier printf output reaches descriptor 1 before `text`.
 */
#include "common/standard_output.h"

#include <cstdio>

#include <unistd.h>

#include "common/file.h"

namespace quorl {

void print_to_standard_output(std::string_view text) {
  std::fflush(stdout);
  static_cast<void>(write_all(STDOUT_FILENO, text));
}

}  // namespace quorl
