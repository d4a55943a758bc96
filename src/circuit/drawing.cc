#include "circuit/drawing.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/node_dot.h"
#include "circuit/semiring.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/process.h"

namespace quorl {

namespace {

// append_memory_value writes a memory lane with two decimals, rounded from the exact binary
// value with ties to even, in no locale; infinities as inf and -inf, NaN as NaN.
void append_memory_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  std::array<char, 400> buffer;  // the largest double has 309 integer digits
  const std::to_chars_result written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
  out.append(buffer.data(), written.ptr);
}

}  // namespace

namespace {

// append_dot_string_text appends `text` for use inside a quoted DOT string: '"' and '\' are
// escaped and a line break becomes DOT's "\n", so that a token cannot end the string and write
// DOT of its own. Text without those characters is appended as it is.
void append_dot_string_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// append_cut_dot_string_text is append_dot_string_text of `text`, unless that takes more than
// `room` bytes: then of its first and last characters, an ellipsis between, within `room`.
void append_cut_dot_string_text(std::string& out, std::string_view text, std::size_t room) {
  std::string escaped;
  append_dot_string_text(escaped, text);
  if (escaped.size() <= room) {
    out += escaped;
    return;
  }
  // Each end keeps at most a quarter of the room left beside the ellipsis, which escaping at most
  // doubles, and starts and ends on a whole UTF-8 character.
  constexpr std::string_view kCut = " \xE2\x80\xA6 ";  // an ellipsis, U+2026, between spaces
  const std::size_t keep = room > kCut.size() ? (room - kCut.size()) / 4 : 0;
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t head = keep;
  while (head > 0 && continues(head)) --head;
  std::size_t tail = text.size() - keep;
  while (tail < text.size() && continues(tail)) ++tail;
  append_dot_string_text(out, text.substr(0, head));
  out += kCut;
  append_dot_string_text(out, text.substr(tail));
}

// append_node_label appends a node's label: P(, its tokens, ) = ΣΠ and the DOT line break
// escape, then its input tokens in input order, separated by spaces. A label longer than Graphviz
// draws (kLongestLabel) lists the leaves and then the memories (the node's children), each as a
// run of its first and last and their count where the whole list would not fit; the tokens are
// cut last of all.
void append_node_label(std::string& out, std::string_view tokens, std::span<const CircuitInput> inputs) {
  constexpr std::string_view kOpen = "P(";
  constexpr std::string_view kClose = ") = \xCE\xA3\xCE\xA0\\n";  // ΣΠ, then the DOT line break escape
  std::string escaped;
  append_dot_string_text(escaped, tokens);
  const auto fits = [&](const std::string& listed) {
    return kOpen.size() + escaped.size() + kClose.size() + listed.size() <= kLongestLabel;
  };
  std::string listed;
  for (const CircuitInput& input : inputs) {
    if (!listed.empty()) listed += ' ';
    append_input_token(listed, input);
    if (listed.size() > kLongestLabel) break;
  }
  if (!fits(listed)) {
    std::vector<CircuitInput> leaves;
    std::vector<CircuitInput> memories;
    for (const CircuitInput& input : inputs) (input.is_leaf() ? leaves : memories).push_back(input);
    const auto list = [&](bool leaves_in_full) {
      listed.clear();
      if (leaves_in_full) {
        for (const CircuitInput& leaf : leaves) {
          if (!listed.empty()) listed += ' ';
          append_input_token(listed, leaf);
        }
      } else {
        append_input_run(listed, leaves, " ", "leaves");
      }
      if (!listed.empty() && !memories.empty()) listed += ' ';
      append_input_run(listed, memories, " ", "children");
    };
    list(true);
    if (!fits(listed)) list(false);
  }
  out += kOpen;
  if (fits(listed)) {
    out += escaped;
  } else {
    append_cut_dot_string_text(out, tokens, kLongestLabel - kOpen.size() - kClose.size() - listed.size());
  }
  out += kClose;
  out += listed;
}

}  // namespace

template <class S>
std::string ReactiveCircuit<S>::render_dot() const {
  std::string text =
      "digraph ReactiveCircuit {\n"
      "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
      "    edge [color=\"gray25\" penwidth=2];\n";
  // The tokens of each node, in the map's order.
  HashMap<std::uint32_t, std::string> tokens;
  for (const auto& [token, node] : target_nodes_) tokens[node] += token;
  for (std::uint32_t n : structure_.node_indices()) {
    text += "    ";
    text += std::to_string(n);
    text += " [shape=\"circle\" label=\"";
    const auto found = tokens.find(n);
    append_node_label(text, found != tokens.end() ? std::string_view(found->second) : std::string_view(),
                      structure_.node(n)->inputs());
    text += "\"];\n";
  }
  for (std::uint32_t e : structure_.edge_indices()) {
    const Graph::Endpoints ends = *structure_.endpoints(e);
    text += "    ";
    text += std::to_string(ends.source);
    text += " -> ";
    text += std::to_string(ends.target);
    text += " [label=\"M";
    text += std::to_string(e);
    text += '=';
    if (memory_unset(e)) {
      text += "no value yet";
    } else {
      append_memory_value(text, structure_.edge(e)->at(0));
    }
    text += "\" decorate=\"true\"];\n";
  }
  text += "}\n";
  return text;
}

template <class S>
Status ReactiveCircuit<S>::write_dot(const std::string& path) const {
  return write_file(path, render_dot(), FileSync::kNone);
}

namespace {

// graphviz_path is how a path is handed to Graphviz: one that begins with "-" gets "./" in
// front, so that it cannot be read as an option.
std::string graphviz_path(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

// Graphviz runs the programs of one drawing. A program that cannot be run at all is remembered
// and raised as a stop by the drawing once the circuit lock is released, so the lock is not
// poisoned by it.
class Graphviz {
 public:
  explicit Graphviz(const Cancellation& cancel) : cancel_(cancel) {}

  // run returns the program's standard output. A program that exits unsuccessfully or prints
  // nothing has failed: an I/O error naming it, with its standard error. A program whose status
  // another waiter took is judged by its output alone. A start that the system refuses for the
  // moment (no memory, too many processes or descriptors) is an error value of run_program; a
  // cancelled run is Error::cancelled().
  Result<std::string> run(const std::string& program, std::vector<std::string> arguments) {
    Result<ProgramRun> run = run_program(program, arguments, cancel_);
    if (!run) {
      if (program_cannot_run(run.error())) {
        start_failure_ =
            std::string(kGraphvizStartMessage) + ": " + std::system_category().message(run.error().system_errno);
      }
      return std::move(run).error();
    }
    if (run->succeeded() && !run->standard_output.empty()) return std::move(run->standard_output);
    std::string message = program + (run->succeeded() ? " printed nothing" : " failed with " + run->describe_status());
    std::string_view err = run->standard_error;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.remove_suffix(1);
    if (!err.empty()) {
      message += ": ";
      message += err;
    }
    return Error{ErrorKind::kIo, std::move(message)};
  }

  const std::string& start_failure() const { return start_failure_; }

 private:
  const Cancellation& cancel_;
  std::string start_failure_;
};

// draw runs `work` on the locked circuit with the outer lock released: the outer lock is taken
// again only after the circuit lock is given back, so the two are never held together. A
// drawing cancelled while it waits for the circuit lock (another drawing may hold it for minutes)
// stops waiting and writes nothing; in a child made by fork(), a circuit lock that a thread of the
// parent held at the fork is refused. The work only reads the circuit, so memory that runs out
// in it (the texts, a program's output) fails the drawing alone and leaves the lock usable.
template <class S, class Work>
Status draw(const SharedCircuit<S>& circuit, const std::string& path, OuterLock& outer, const Cancellation& cancel,
            Work work) {
  QUORL_TRY(check_path(path));
  Graphviz graphviz(cancel);
  Status status;
  {
    OuterRelease released(outer);
    auto guard = circuit->lock_or_refuse(&cancel);
    if (!guard) {
      status = std::move(guard).error();
    } else if (cancel.cancelled()) {
      status = Error::cancelled();
    } else {
      try {
        status = work(**guard, graphviz);
      } catch (const std::bad_alloc&) {
        status = Error::out_of_memory();
      }
    }
  }
  if (!graphviz.start_failure().empty()) panic(graphviz.start_failure());
  return status;
}

}  // namespace

template <class S>
Status write_svg(SharedCircuit<S> circuit, std::string path, bool keep_dot, OuterLock& outer,
                 const Cancellation& cancel) {
  return draw<S>(circuit, path, outer, cancel, [&](const ReactiveCircuit<S>& locked, Graphviz& graphviz) -> Status {
    const std::string dot_path = keep_dot ? path + ".dot" : path;
    QUORL_TRY(locked.write_dot(dot_path));
    Result<std::string> svg = graphviz.run("dot", {"-Tsvg", graphviz_path(dot_path)});
    if (!svg) return std::move(svg).error();
    return write_file(path, *svg, FileSync::kData);
  });
}

template <class S>
Status write_combined_svg(SharedCircuit<S> circuit, std::string path, OuterLock& outer, const Cancellation& cancel) {
  return draw<S>(circuit, path, outer, cancel, [&](const ReactiveCircuit<S>& locked, Graphviz& graphviz) -> Status {
    std::string graphs = locked.render_dot();
    for (std::uint32_t n : locked.structure().node_indices()) graphs += locked.structure().node(n)->render_dot();
    QUORL_TRY(write_file(path, graphs, FileSync::kData));
    Result<std::string> packed = graphviz.run("gvpack", {"-u", graphviz_path(path)});
    if (!packed) return std::move(packed).error();
    QUORL_TRY(write_file(path, *packed, FileSync::kData));
    Result<std::string> svg = graphviz.run("dot", {"-Tsvg", graphviz_path(path)});
    if (!svg) return std::move(svg).error();
    return write_file(path, *svg, FileSync::kData);
  });
}

#define QUORL_INSTANTIATE_DRAWING(S)                                                                  \
  template std::string ReactiveCircuit<S>::render_dot() const;                                        \
  template Status ReactiveCircuit<S>::write_dot(const std::string&) const;                            \
  template Status write_svg<S>(SharedCircuit<S>, std::string, bool, OuterLock&, const Cancellation&); \
  template Status write_combined_svg<S>(SharedCircuit<S>, std::string, OuterLock&, const Cancellation&);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_DRAWING)

}  // namespace quorl
