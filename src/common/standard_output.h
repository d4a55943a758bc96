// Writing to the process's standard output (file descriptor 1), past any buffer of Python or C.
//
// The adaptation levels and the verbose compilation trace go there. Printing is a side channel:
// a standard output that is closed or refuses the write is ignored.
//
//   print_to_standard_output("[0, 1]\n");
#pragma once

#include <string_view>

namespace quorl {

// print_to_standard_output flushes what the C library still buffers for stdout, then writes
// `text` whole to file descriptor 1; a failed write is ignored.
void print_to_standard_output(std::string_view text);

}  // namespace quorl
