// The DOT text of one node, and how drawings name a node's inputs: a token per input (L and the
// leaf index, M and the edge index), a long list shortened to its ends and count, and the longest
// label Graphviz draws.
//
//   std::string token;
//   append_input_token(token, CircuitInput::memory(7));   // "M7"
//   std::string dot = node.render_dot();                   // a record, one field per row
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "circuit/algebraic.h"

namespace quorl {

// append_input_token appends the input's name in drawings: L and the leaf index, or M and the
// edge index.
void append_input_token(std::string& out, const CircuitInput& input);

// kLongestLabel: the most bytes of a label that drawings write as it is; a longer one is
// shortened. Graphviz reads quoted strings of at most 16,381 bytes (its scanner's buffer of 16,384
// also holds the quotes and an end mark), and dot lays out no node wider than 65,535 points beside
// another: a label on one line takes about 6.5 points a character in its default font, so one of
// 10,000 characters is already too wide.
inline constexpr std::size_t kLongestLabel = 8192;

// append_input_run appends inputs as a shortened label lists them: up to three by their tokens,
// joined by `separator`; more as the first, an ellipsis, the last and their count followed by
// `noun`: "M0 … M40 (21 children)".
void append_input_run(std::string& out, std::span<const CircuitInput> inputs, std::string_view separator,
                      std::string_view noun);

}  // namespace quorl
