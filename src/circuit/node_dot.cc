// The DOT text of a node and the tokens of its inputs.
#include "circuit/node_dot.h"

#include <vector>

namespace quorl {

// Writes L for a leaf, M otherwise, then the decimal index with no separator: leaf 3 gives "L3".
void append_input_token(std::string& out, const CircuitInput& input) {
  out += input.is_leaf() ? 'L' : 'M';
  out += std::to_string(input.index);
}

namespace {

// Both are UTF-8, so each adds three and two bytes to a label's length.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kMiddleDot = "\xC2\xB7";     // U+00B7

}  // namespace

void append_input_run(std::string& out, std::span<const CircuitInput> inputs, std::string_view separator,
                      std::string_view noun) {
  // Three or fewer inputs are written in full, joined by the separator; four or more skip it.
  if (inputs.size() <= 3) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (i > 0) out += separator;
      append_input_token(out, inputs[i]);
    }
    return;
  }
  // Five inputs M0 to M4 with noun "children" give "M0 … M4 (5 children)".
  append_input_token(out, inputs.front());
  out += ' ';
  out += kEllipsis;
  out += ' ';
  append_input_token(out, inputs.back());
  out += " (";
  out += std::to_string(inputs.size());
  out += ' ';
  out += noun;
  out += ')';
}

std::string AlgebraicCircuit::render_dot() const {
  const auto append_row = [&](std::string& out, Row row) {
    bool first = true;
    for (std::size_t position : row) {
      if (!first) out += kMiddleDot;
      first = false;
      append_input_token(out, input(position));
    }
  };
  std::string fields;
  bool first_row = true;
  for (const Row row : products()) {
    if (!first_row) fields += " | ";
    first_row = false;
    append_row(fields, row);
    // The 2 counts the braces that wrap the fields; stopping here keeps a huge circuit from being
    // rendered whole before it is shortened.
    if (fields.size() + 2 > kLongestLabel) break;
  }
  if (fields.size() + 2 > kLongestLabel) {
    // Too long for Graphviz: the first row, the count, the last row; a long row by its ends.
    constexpr std::size_t kLongestRow = kLongestLabel / 4;
    std::vector<CircuitInput> run;
    const auto append_short_row = [&](std::string& out, Row row) {
      const std::size_t start = out.size();
      append_row(out, row);
      // A row over kLongestRow bytes is cut back and written again by its ends and count.
      if (out.size() - start <= kLongestRow) return;
      out.resize(start);
      run.clear();
      for (std::size_t position : row) run.push_back(input(position));
      append_input_run(out, run, kMiddleDot, "inputs");
    };
    const Rows rows = products();
    fields.clear();
    // Ten rows give the first row, " | … (10 rows) | ", then the last row.
    if (rows.size() <= 3) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) fields += " | ";
        append_short_row(fields, rows[r]);
      }
    } else {
      append_short_row(fields, rows[0]);
      fields += " | ";
      fields += kEllipsis;
      fields += " (" + std::to_string(rows.size()) + " rows) | ";
      append_short_row(fields, rows[rows.size() - 1]);
    }
  }
  return "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{" + fields + "}\" shape=record];\n}\n";
}

}  // namespace quorl
