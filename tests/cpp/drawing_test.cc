// DOT text compared byte for byte, and SVG output through fake Graphviz programs that record
// their arguments and print chosen output, plus one render with the real programs.
#include "circuit/drawing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "circuit/node_dot.h"
#include "circuit/reactive.h"
#include "circuit_builder.h"
#include "common/outer_lock.h"
#include "test_child.h"
#include "test_limits.h"
#include "test_output.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::CircuitBuilder;
using testing::kInf;
using testing::kNaN;
using testing::LanesNear;
using testing::panic_text;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScratchDir;

// The cancellation of drawings that nothing cancels.
const Cancellation kNotCancelled;

// Every ReactiveCircuit drawing opens with these three lines. An empty circuit adds only the
// closing brace, which makes the four lines of the first test.
constexpr const char* kHead =
    "digraph ReactiveCircuit {\n"
    "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
    "    edge [color=\"gray25\" penwidth=2];\n";

// Adds count leaves through the builder, each holding 0.5 in every lane of the circuit's value
// size.
template <class S>
void add_leaves(ReactiveCircuit<S>& circuit, std::size_t count) {
  CircuitBuilder build(circuit);
  for (std::size_t i = 0; i < count; ++i) build.add_leaf(Vector::filled(circuit.value_size(), 0.5));
}

// circle is the line of node n, labelled with its target tokens and input tokens.
std::string circle(std::uint32_t n, const std::string& tokens, const std::string& inputs) {
  // The \\n is DOT's line-break escape inside the label, a backslash followed by n rather than a
  // newline. It separates the P(...) part from the list of inputs.
  return "    " + std::to_string(n) + " [shape=\"circle\" label=\"P(" + tokens + ") = \xCE\xA3\xCE\xA0\\n" + inputs +
         "\"];\n";
}

// ---- DOT ---------------------------------------------------------------------------------------

TEST(DotTest, AnEmptyCircuitIsFourLines) {
  ReactiveCircuit<LogProb> circuit(1);
  EXPECT_EQ(circuit.render_dot(), std::string(kHead) + "}\n");
}

// add_products makes nodes 0 and 1 for /t and /u. Lowering moves a leaf into a new node and leaves
// a memory token M<edge> in its place, so node 0 reads L1 M1 once leaf 0 has moved to node 3 over
// edge 1. Edge labels show the memory to two decimals: the ln 0.375 set on edge 1 reads −0.98.
TEST(DotTest, NodesAndEdgesAreDrawnUnderTheirStoredIndices) {
  ReactiveCircuit<LogProb> circuit(1);
  add_leaves(circuit, 3);
  ASSERT_TRUE(circuit.add_products({{0, 1}}, "/t").ok());
  ASSERT_TRUE(circuit.add_products({{2}, {}}, "/u").ok());
  ASSERT_TRUE(circuit.lower_leaf(2).ok());  // node 2 [L2] under node 1, edge 0
  ASSERT_TRUE(circuit.lower_leaf(0).ok());  // node 3 [L0] under node 0, edge 1
  CircuitBuilder build(circuit);
  build.add_node();  // node 4, no inputs, no token
  // L1 joins node 2 and is listed after its L2.
  build.add_input(2, CircuitInput::leaf(1));
  ASSERT_TRUE(circuit.update_invalid().ok());
  build.set_memory(1, Vector{std::log(0.375)});

  const std::string node0 = "    0 [shape=\"circle\" label=\"P(/t) = \xCE\xA3\xCE\xA0\\nL1 M1\"];\n";
  const std::string node1 = "    1 [shape=\"circle\" label=\"P(/u) = \xCE\xA3\xCE\xA0\\nM0\"];\n";
  const std::string node3 = "    3 [shape=\"circle\" label=\"P() = \xCE\xA3\xCE\xA0\\nL0\"];\n";
  const std::string edge1 = "    0 -> 3 [label=\"M1=-0.98\" decorate=\"true\"];\n";
  EXPECT_EQ(circuit.render_dot(), kHead + node0 + node1 +
                                      "    2 [shape=\"circle\" label=\"P() = \xCE\xA3\xCE\xA0\\nL2 L1\"];\n" + node3 +
                                      "    4 [shape=\"circle\" label=\"P() = \xCE\xA3\xCE\xA0\\n\"];\n"
                                      "    1 -> 2 [label=\"M0=-0.69\" decorate=\"true\"];\n" +
                                      edge1 + "}\n");

  // Removed slots leave gaps; nothing is renumbered, and node 1 still names the edge it lost.
  build.remove_node(2);
  build.remove_node(4);
  // The expected text drops exactly the lines of nodes 2 and 4 and the edge into node 2. Node 3
  // and edge 1 keep their numbers.
  EXPECT_EQ(circuit.render_dot(), kHead + node0 + node1 + node3 + edge1 + "}\n");
}

TEST(DotTest, ANodeWithSeveralTokensShowsThemAll) {
  ReactiveCircuit<Fuzzy> circuit(1);
  ASSERT_TRUE(circuit.add_products({}, "/a").ok());
  // set_target adds /b to node 0, which already holds /a. The two tokens are drawn side by side
  // with no separator.
  CircuitBuilder(circuit).set_target("/b", 0);
  // The tokens come in the order of the token map, which differs from run to run.
  const std::string text = circuit.render_dot();
  EXPECT_TRUE(text == kHead + circle(0, "/a/b", "") + "}\n" || text == kHead + circle(0, "/b/a", "") + "}\n") << text;
}

// Inside the quoted label only the quote, the backslash and the newline are rewritten, each as a
// backslash escape. Every other byte passes unchanged, including multi-byte characters and DOT
// punctuation. The last token tries to close the label and declare node 9 with an edge; once
// escaped, all of it stays text inside node 0's label.
TEST(DotTest, TokensCannotEndTheirStringOrWriteDotOfTheirOwn) {
  struct Case {
    const char* token;
    const char* label_text;  // as it stands between the quotes
  };
  const Case cases[] = {
      {"/plain/Ünïcode ΣΠ {x} [y] ;", "/plain/Ünïcode ΣΠ {x} [y] ;"},  // kept byte for byte
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"two\nlines", "two\\nlines"},
      {"x\"]; 9 [label=\"injected\"]; 0 -> 9; 0 [label=\"",
       "x\\\"]; 9 [label=\\\"injected\\\"]; 0 -> 9; 0 [label=\\\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.token);
    ReactiveCircuit<LogProb> circuit(1);
    ASSERT_TRUE(circuit.add_products({}, row.token).ok());
    EXPECT_EQ(circuit.render_dot(), kHead + circle(0, row.label_text, "") + "}\n");
  }
}

TEST(DotTest, MemoryValuesHaveTwoDecimalsRoundedFromTheExactValue) {
  struct Case {
    double value;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {-kInf, "-inf"}, {kInf, "inf"},   {kNaN, "NaN"},    {-kNaN, "NaN"},
      {0.125, "0.12"}, {0.375, "0.38"}, {-0.001, "-0.00"}, {-0.0, "-0.00"},
      {1.0, "1.00"},   {2.675, "2.67"}, {0.005, "0.01"},   {-1.5, "-1.50"},
      {1e23, "99999999999999991611392.00"},
  };
  // clang-format on
  // A locale with a decimal comma changes nothing.
  const bool comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReactiveCircuit<MaxProduct> circuit(1);
    CircuitBuilder build(circuit);
    const std::uint32_t parent = build.add_node(), child = build.add_node();
    // The memory has two lanes, but only the first reaches the label; the 7.0 never appears.
    build.add_edge(parent, child, Vector{c.value, 7.0});
    EXPECT_EQ(circuit.render_dot(), kHead + circle(0, "", "") + circle(1, "", "") + "    0 -> 1 [label=\"M0=" + c.text +
                                        "\" decorate=\"true\"];\n}\n");
  }
  // The C locale is put back only when the German one was actually set. Without that locale the
  // cases still run, just without a decimal comma to resist.
  if (comma_locale) std::setlocale(LC_ALL, "C");
}

// An AlgebraicCircuit draws as a single record node named matrix. Each product row is one field
// and fields are joined by " | ", while the inputs within a row are joined by the two-byte
// separator. A row with no inputs still makes an empty field after its separator.
TEST(DotTest, ANodeIsOneRecordWithAFieldPerRow) {
  struct Case {
    const char* name;
    std::vector<std::vector<CircuitInput>> rows;
    const char* fields;
  };
  const Case cases[] = {
      {"no rows", {}, ""},
      {"leaves and a memory",
       {{CircuitInput::leaf(0), CircuitInput::leaf(1)}, {CircuitInput::memory(2)}},
       "L0\xC2\xB7L1 | M2"},
      {"an empty row", {{CircuitInput::leaf(5)}, {}}, "L5 | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlgebraicCircuit node(1);
    for (const auto& row : c.rows) {
      std::vector<std::size_t> positions;
      for (const CircuitInput& in : row) {
        // leaf_input and memory_input give the positions that add_product takes, so each row is
        // built from positions rather than from the inputs themselves.
        positions.push_back(in.is_leaf() ? node.leaf_input(in.index) : node.memory_input(in.index));
      }
      node.add_product(positions);
    }
    EXPECT_EQ(node.render_dot(),
              std::string("digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{") + c.fields +
                  "}\" shape=record];\n}\n");
  }
}

// label_of draws a node with the token and the inputs, in order, and gives its label.
std::string label_of(const std::string& token, const std::vector<CircuitInput>& inputs) {
  ReactiveCircuit<LogProb> circuit(1);
  EXPECT_TRUE(circuit.add_products({}, token).ok());
  CircuitBuilder build(circuit);
  for (const CircuitInput& in : inputs) build.add_input(0, in);
  const std::string text = circuit.render_dot();
  // The first label=" in the text belongs to node 0, since the head lines hold none, and the 7
  // skips those seven characters. The label ends at the first "]; followed by a newline. A label
  // cannot contain that sequence, because newlines inside it are always escaped.
  const std::size_t begin = text.find("label=\"") + 7;
  return text.substr(begin, text.find("\"];\n", begin) - begin);
}

// Gives L0 up to L<leaves − 1>, then M0 up to M<memories − 1>, in the order they are added as
// inputs.
std::vector<CircuitInput> leaves_then_memories(std::uint32_t leaves, std::uint32_t memories) {
  std::vector<CircuitInput> inputs;
  for (std::uint32_t i = 0; i < leaves; ++i) inputs.push_back(CircuitInput::leaf(i));
  for (std::uint32_t e = 0; e < memories; ++e) inputs.push_back(CircuitInput::memory(e));
  return inputs;
}

// Joins the tokens with one space between each, as a label lists them, using the library's
// append_input_token.
std::string tokens_of(const std::vector<CircuitInput>& inputs) {
  std::string text;
  for (const CircuitInput& in : inputs) {
    if (!text.empty()) text += ' ';
    append_input_token(text, in);
  }
  return text;
}

// The label is P(, the token, the ΣΠ part and the input list. The padded token brings the whole
// label to exactly kLongestLabel bytes, as the second check confirms. One more byte of token makes
// it too long, and then the leaf list collapses to the first leaf, an ellipsis, the last leaf and
// a count, while the token stays whole.
TEST(DotTest, ALabelTooLongForGraphvizListsTheLeavesAndTheChildrenByTheirEnds) {
  const std::string sigma_pi = ") = \xCE\xA3\xCE\xA0\\n";
  // 1500 leaves take 7,390 bytes; the token pads the label to the longest kept, then one more.
  const std::vector<CircuitInput> leaves = leaves_then_memories(1500, 0);
  const std::string listed = tokens_of(leaves);
  const std::string padded = "/" + std::string(kLongestLabel - 2 - sigma_pi.size() - listed.size() - 1, 'x');
  EXPECT_EQ(label_of(padded, leaves), "P(" + padded + sigma_pi + listed);
  EXPECT_EQ(label_of(padded, leaves).size(), kLongestLabel);
  EXPECT_EQ(label_of(padded + "x", leaves), "P(" + padded + "x" + sigma_pi + "L0 \xE2\x80\xA6 L1499 (1500 leaves)");

  struct Case {
    const char* name;
    std::vector<CircuitInput> inputs;
    std::string listed;
  };
  // The memories start at M10, and leaves L7 and L6 are slipped in after the first two of them.
  // The label still puts the leaves first, in insertion order, and summarises the memories by
  // their first and last as added.
  std::vector<CircuitInput> interleaved;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    interleaved.push_back(CircuitInput::memory(i + 10));
    if (i < 2) interleaved.push_back(CircuitInput::leaf(7 - i));
  }
  // Only a group that is too long is summarised. A short group beside it is listed in full, with
  // the leaves before the children.
  const Case cases[] = {
      {"few leaves, many children", leaves_then_memories(3, 2000), "L0 L1 L2 M0 \xE2\x80\xA6 M1999 (2000 children)"},
      {"many leaves, few children", leaves_then_memories(3000, 2), "L0 \xE2\x80\xA6 L2999 (3000 leaves) M0 M1"},
      {"many of both", leaves_then_memories(2000, 2000),
       "L0 \xE2\x80\xA6 L1999 (2000 leaves) M0 \xE2\x80\xA6 M1999 (2000 children)"},
      {"leaves among the children", interleaved, "L7 L6 M10 \xE2\x80\xA6 M2009 (2000 children)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label_of("/t", c.inputs), "P(/t" + sigma_pi + c.listed);
  }
}

TEST(DotTest, ATokenTooLongForGraphvizKeepsItsEndsOnWholeCharacters) {
  // The token's room is 8,192 bytes less P(, ) = ΣΠ, the line break escape and L0: 8,178. Each
  // end keeps a quarter of what the ellipsis between spaces leaves, 2,043 bytes, before escaping,
  // on whole characters: 1,021 two-byte ones.
  const std::string sigma_pi = ") = \xCE\xA3\xCE\xA0\\n";
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 20000; ++i) accents += e_acute;
  std::string half;
  for (int i = 0; i < 1021; ++i) half += e_acute;
  EXPECT_EQ(label_of(accents, {CircuitInput::leaf(0)}), "P(" + half + " \xE2\x80\xA6 " + half + sigma_pi + "L0");
  // Here the front, x plus 1,021 characters, is 2,043 bytes and fits exactly. The back keeps 1,021
  // characters, or 2,042 bytes, since one more byte would start inside a character.
  EXPECT_EQ(label_of("x" + accents, {CircuitInput::leaf(0)}), "P(x" + half + " \xE2\x80\xA6 " + half + sigma_pi + "L0");
  // Quotes are escaped after the cut, and the escapes are never split.
  const std::string cut = label_of(std::string(20000, '"'), {CircuitInput::leaf(0)});
  std::string escaped_half;
  for (int i = 0; i < 2043; ++i) escaped_half += "\\\"";
  EXPECT_EQ(cut, "P(" + escaped_half + " \xE2\x80\xA6 " + escaped_half + sigma_pi + "L0");
  EXPECT_LE(cut.size(), kLongestLabel);
}

TEST(DotTest, ARecordTooLongForGraphvizShowsItsFirstAndLastRowsAndLongRowsByTheirEnds) {
  const auto record = [](const std::string& fields) {
    return "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{" + fields +
           "}\" shape=record];\n}\n";
  };
  // 1,636 rows [L0] and one [L100000000] fill the label, its braces included, to the longest kept.
  AlgebraicCircuit node(1);
  const std::size_t l0 = node.leaf_input(0);
  const std::size_t far = node.leaf_input(100000000);
  std::string fields;
  for (int r = 0; r < 1636; ++r) {
    node.add_product({l0});
    fields += "L0 | ";
  }
  node.add_product({far});
  fields += "L100000000";
  // Each L0 row adds 5 bytes with its separator, so 1,636 × 5 + 10 for L100000000 + 2 braces =
  // 8,192 bytes.
  ASSERT_EQ(fields.size() + 2, kLongestLabel);
  EXPECT_EQ(node.render_dot(), record(fields));
  // This extra row makes 1,638 rows and overflows the limit. Only the first and last rows stay,
  // with the count between them, so the row of the far leaf is among those dropped.
  node.add_product({l0});
  EXPECT_EQ(node.render_dot(), record("L0 | \xE2\x80\xA6 (1638 rows) | L0"));

  // A row of 1,000 inputs (5,888 bytes) fits alone; with another beside it, each takes more than
  // a quarter of the room and is shown by its ends, as rows are when there are more than three.
  AlgebraicCircuit wide(1);
  std::vector<std::size_t> all;
  // leaf_input gives positions 0 to 999 here, which is why the row {0, 1} below reads as L0 and
  // L1.
  for (std::uint32_t leaf = 0; leaf < 1000; ++leaf) all.push_back(wide.leaf_input(leaf));
  wide.add_product(all);
  // Offset 67 is where the record's opening brace stands, after the two header lines and matrix
  // [label=". So the 1,000-input row is drawn whole from its start.
  EXPECT_EQ(wide.render_dot().find("{L0\xC2\xB7L1\xC2\xB7L2\xC2\xB7"), 67u);
  wide.add_product({0, 1});
  wide.add_product(all);
  EXPECT_EQ(wide.render_dot(),
            record("L0 \xE2\x80\xA6 L999 (1000 inputs) | L0\xC2\xB7L1 | L0 \xE2\x80\xA6 L999 (1000 inputs)"));
  // A fourth row, even an empty one, collapses the middle of the record into an ellipsis with the
  // count of 4, between the first row and the last.
  wide.add_product({});
  EXPECT_EQ(wide.render_dot(), record("L0 \xE2\x80\xA6 L999 (1000 inputs) | \xE2\x80\xA6 (4 rows) | "));
}

TEST(DotTest, AMemoryWithoutAValueYetSaysSoUntilAnUpdateWritesIt) {
  // A leaf of probability 0: its memory, once written, is the semiring's zero as well, and shows.
  ReactiveCircuit<LogProb> circuit(1);
  CircuitBuilder build(circuit);
  build.add_leaf(Vector{0.0});
  build.add_leaf(Vector{0.25});
  ASSERT_TRUE(circuit.add_products({{0, 1}}, "/t").ok());
  ASSERT_TRUE(circuit.update_invalid().ok());
  ASSERT_TRUE(circuit.lower_leaf(0).ok());  // node 1 [L0] under node 0, edge 0
  ASSERT_TRUE(circuit.lower_leaf(1).ok());  // L1 joins node 1
  const std::string nodes = circle(0, "/t", "M0") + circle(1, "", "L0 L1");
  const auto edge0 = [](const std::string& memory) {
    return "    0 -> 1 [label=\"M0=" + memory + "\" decorate=\"true\"];\n";
  };
  EXPECT_TRUE(circuit.memory_unset(0));
  EXPECT_FALSE(circuit.memory_unset(1));  // no such edge
  EXPECT_EQ(circuit.render_dot(), kHead + nodes + edge0("no value yet") + "}\n");
  ASSERT_TRUE(circuit.update_invalid().ok());
  EXPECT_FALSE(circuit.memory_unset(0));
  EXPECT_EQ(circuit.render_dot(), kHead + nodes + edge0("-inf") + "}\n");
  ASSERT_TRUE(circuit.apply_leaf_value(0, Vector{0.5}, 1.0).ok());
  ASSERT_TRUE(circuit.update_invalid().ok());
  EXPECT_EQ(circuit.render_dot(), kHead + nodes + edge0("-2.08") + "}\n");  // ln 0.125

  // Raising makes new edges, without values until the next update; the value is kept.
  ASSERT_TRUE(circuit.raise_leaf(1).ok());
  for (std::uint32_t e : circuit.structure().edge_indices()) EXPECT_TRUE(circuit.memory_unset(e)) << e;
  ASSERT_TRUE(circuit.update_invalid().ok());
  for (std::uint32_t e : circuit.structure().edge_indices()) EXPECT_FALSE(circuit.memory_unset(e)) << e;
  // After a full recompute the target reads 0.125 as a probability, not as its log, the same value
  // shown as −2.08 before raising.
  circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(LanesNear(values->at("/t"), {0.125}, 1e-15));
}

TEST(DotTest, WriteDotReplacesTheFileOrReturnsThePlatformError) {
  ScratchDir dir;
  ReactiveCircuit<Boolean> circuit(1);
  add_leaves(circuit, 1);
  ASSERT_TRUE(circuit.add_products({{0}}, "/t").ok());
  ASSERT_TRUE(circuit.lower_leaf(0).ok());
  CircuitBuilder(circuit).set_memory(0, Vector{1.0});
  const std::string path = dir.file("c.dot");
  std::ofstream(path) << std::string(5000, 'x');

  ASSERT_TRUE(circuit.write_dot(path).ok());
  // The file now holds exactly the DOT text, with none of the old 5,000 bytes left behind.
  EXPECT_EQ(read_file(path), kHead + circle(0, "/t", "M0") + circle(1, "", "L0") +
                                 "    0 -> 1 [label=\"M0=1.00\" decorate=\"true\"];\n}\n");

  std::string with_nul = dir.file("cd.dot");
  // The NUL goes right after the c of cd.dot, so a name cut at the NUL would be c; the check at
  // the end shows no such file appears.
  with_nul.insert(with_nul.size() - 5, 1, '\0');
  struct Case {
    std::string path;
    const char* message;
  };
  // Each failure is an I/O error carrying the system's text for the failure, except the NUL case,
  // which carries the library's own message.
  const Case cases[] = {
      {dir.file("missing/c.dot"), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {with_nul, "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Status written = circuit.write_dot(c.path);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::kIo);
    EXPECT_EQ(written.error().message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("c")));
}

// ---- SVG ---------------------------------------------------------------------------------------

// FakeGraphviz puts fake `dot` and `gvpack` programs first on PATH, or alone on it. Each appends
// its name and arguments to `calls`, copies the file it was given (its last argument) to
// `<name>.input`, and prints `<name>.out` and `<name>.err`, then exits with `<name>.status` (0
// when absent). With `<name>.hang` it first starts a sleep of 60 s, which keeps its output open,
// writes the sleep's process id to `<name>.sleeping` and waits for it.
class FakeGraphviz {
 public:
  // kFirst puts the fakes ahead of the real programs. kAlone leaves only the fakes, so a program
  // not written into bin cannot be found at all.
  enum class SearchPath { kFirst, kAlone };

  // dir_ is declared before path_ and log_, so it is built first and their initialisers can rely
  // on it through bin(). Each fake prints "<name output>" by default; clear removes that file so
  // the fake prints nothing.
  explicit FakeGraphviz(const std::vector<std::string>& programs = {"dot", "gvpack"},
                        SearchPath search = SearchPath::kFirst)
      : path_("PATH", search == SearchPath::kAlone ? bin().string() : bin().string() + ":" + std::getenv("PATH")),
        log_("QUORL_FAKE_LOG", dir_.path().string()) {
    std::filesystem::create_directory(bin());
    for (const std::string& name : programs) {
      // The script sets its own PATH to /usr/bin:/bin, so cat and sleep are found even when the
      // test's PATH holds only bin. The loop over $@ leaves the last argument in $last, and each
      // argument is logged in angle brackets, the shape of the expected calls lines. With .hang
      // the shell waits on a background sleep, so the fake stays alive until it is killed.
      const std::string script = (bin() / name).string();
      // clang-format off
      std::ofstream(script) << "#!/bin/sh\n"
                               "PATH=/usr/bin:/bin\n"
                               "name=${0##*/}\n"
                               "log=$QUORL_FAKE_LOG\n"
                               "{ printf '%s' \"$name\"; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; echo; } >> \"$log/calls\"\n"
                               "for last in \"$@\"; do :; done\n"
                               "cat -- \"$last\" > \"$log/$name.input\"\n"
                               "if [ -f \"$log/$name.hang\" ]; then sleep 60 & echo $! > \"$log/$name.sleeping\"; wait; fi\n"
                               "if [ -f \"$log/$name.out\" ]; then cat \"$log/$name.out\"; fi\n"
                               "if [ -f \"$log/$name.err\" ]; then cat \"$log/$name.err\" >&2; fi\n"
                               "if [ -f \"$log/$name.status\" ]; then exit $(cat \"$log/$name.status\"); fi\n";
      // clang-format on
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
      set(name + ".out", "<" + name + " output>");
    }
  }

  void set(const std::string& file, const std::string& content) { std::ofstream(dir_.file(file)) << content; }
  void clear(const std::string& file) { std::filesystem::remove(dir_.file(file)); }
  // This reads as <missing> when no fake has run, as the tests expect.
  std::string calls() const { return read_file(dir_.file("calls")); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string input(const std::string& name) const { return read_file(dir_.file(name + ".input")); }

 private:
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  ScratchDir dir_;
  ScopedEnv path_;
  ScopedEnv log_;
};

// CountingLock records how often the outer lock was released and taken back, and checks that
// the circuit lock is free by the time it is taken back.
template <class S>
class CountingLock final : public OuterLock {
 public:
  explicit CountingLock(const SharedCircuit<S>& circuit) : circuit_(circuit) {}
  void release() override { ++released; }
  // The lock attempt runs on another thread and gets 30 s. A circuit lock that stays held leaves
  // circuit_free false, though the future's destructor, as with any std::async future, still waits
  // for the attempt to end.
  void reacquire() override {
    ++reacquired;
    auto taken = std::async(std::launch::async, [this] {
      try {
        auto guard = circuit_->lock();
      } catch (const Panic&) {
      }  // a poisoned lock is free as well
    });
    circuit_free = taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  int released = 0;
  int reacquired = 0;
  bool circuit_free = false;

 private:
  SharedCircuit<S> circuit_;
};

// A circuit of three nodes: the target and the two children of lowering leaf 0 out of two rows.
template <class S = LogProb>
SharedCircuit<S> three_nodes() {
  auto shared = std::make_shared<Mutex<ReactiveCircuit<S>>>(S::tag == SemiringTag::kProbGradient ? 3u : 1u);
  auto circuit = shared->lock();
  add_leaves(*circuit, 2);
  EXPECT_TRUE(circuit->add_products({{0}, {0, 1}}, "/t").ok());
  EXPECT_TRUE(circuit->lower_leaf(0).ok());
  return shared;
}

template <class S>
std::string all_graphs(const SharedCircuit<S>& shared) {
  auto circuit = shared->lock();
  std::string text = circuit->render_dot();
  for (std::uint32_t n : circuit->structure().node_indices()) text += circuit->structure().node(n)->render_dot();
  return text;
}

// Without keep_dot the DOT text is written at the output path itself, and dot turns it into the
// SVG there. With keep_dot the DOT goes to path.dot and stays. The outer lock is released and
// taken back exactly once, and by then the circuit lock is free again.
TEST(SvgTest, WriteSvgRunsDotOnTheDotTextAndKeepsItOnlyWhenAsked) {
  testing::for_each_semiring_in<Semirings>([]<class S>(S) {
    for (bool keep_dot : {false, true}) {
      SCOPED_TRACE(std::string(S::name) + (keep_dot ? " keeping the DOT file" : ""));
      FakeGraphviz fake;
      ScratchDir out;
      const std::string path = out.file("c.svg");
      std::ofstream(path) << "old";
      SharedCircuit<S> shared = three_nodes<S>();
      const std::string dot_text = shared->lock()->render_dot();
      CountingLock<S> outer(shared);

      ASSERT_TRUE(write_svg<S>(shared, path, keep_dot, outer, kNotCancelled).ok());
      const std::string dot_path = keep_dot ? path + ".dot" : path;
      EXPECT_EQ(fake.calls(), "dot <-Tsvg> <" + dot_path + ">\n");
      EXPECT_EQ(fake.input("dot"), dot_text);
      EXPECT_EQ(read_file(path), "<dot output>");
      EXPECT_EQ(read_file(path + ".dot"), keep_dot ? dot_text : "<missing>");
      EXPECT_EQ(outer.released, 1);
      EXPECT_EQ(outer.reacquired, 1);
      EXPECT_TRUE(outer.circuit_free);
      EXPECT_EQ(shared->lock()->render_dot(), dot_text);  // the circuit is not changed
    }
  });
}

// gvpack -u reads the graphs written at the output path, and its output is then fed to dot at that
// same path. The path thus passes through three contents.
TEST(SvgTest, WriteCombinedSvgPacksTheCircuitAndEveryNodeThenRendersThePack) {
  FakeGraphviz fake;
  ScratchDir out;
  const std::string path = out.file("c.svg");
  SharedCircuit<LogProb> shared = three_nodes();
  CountingLock<LogProb> outer(shared);

  ASSERT_TRUE(write_combined_svg<LogProb>(shared, path, outer, kNotCancelled).ok());
  EXPECT_EQ(fake.calls(), "gvpack <-u> <" + path + ">\ndot <-Tsvg> <" + path + ">\n");
  const std::string graphs = fake.input("gvpack");
  EXPECT_EQ(graphs, all_graphs(shared));
  std::size_t count = 0;
  for (std::size_t at = graphs.find("digraph"); at != std::string::npos; at = graphs.find("digraph", at + 1)) ++count;
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(fake.input("dot"), "<gvpack output>");
  EXPECT_EQ(read_file(path), "<dot output>");
  EXPECT_EQ(outer.released, 1);
  EXPECT_EQ(outer.reacquired, 1);
  EXPECT_TRUE(outer.circuit_free);
}

// The path keeps the last stage that completed: the DOT text if dot fails, the old file when the
// DOT went to path.dot, the graphs if gvpack fails, and gvpack's output if dot fails after it. The
// message names the exit status, or says "printed nothing" for an exit of 0 with empty output. It
// then adds the program's standard error with the trailing newlines removed.
TEST(SvgTest, AGraphvizProgramThatFailsIsAnIoErrorAndThePathKeepsThePreviousStage) {
  struct Case {
    const char* name;
    bool combined;
    bool keep_dot;
    std::string failing;  // the program that fails
    const char* status;   // its exit status, or nullptr for 0
    bool silent;          // it prints nothing
    const char* message;
    enum { kOld, kDot, kGraphs, kPacked } left;
  };
  const Case cases[] = {
      {"dot exits 1", false, false, "dot", "1", false, "dot failed with exit status 1: Error: syntax", Case::kDot},
      {"dot prints nothing", false, false, "dot", nullptr, true, "dot printed nothing: Error: syntax", Case::kDot},
      {"dot exits 2, DOT kept aside", false, true, "dot", "2", false, "dot failed with exit status 2: Error: syntax",
       Case::kOld},
      {"gvpack exits 1", true, false, "gvpack", "1", false, "gvpack failed with exit status 1: Error: syntax",
       Case::kGraphs},
      {"gvpack prints nothing", true, false, "gvpack", nullptr, true, "gvpack printed nothing: Error: syntax",
       Case::kGraphs},
      {"dot after gvpack exits 1", true, false, "dot", "1", false, "dot failed with exit status 1: Error: syntax",
       Case::kPacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraphviz fake;
    fake.set(c.failing + ".err", "Error: syntax\n\n");
    if (c.status) fake.set(c.failing + ".status", c.status);
    if (c.silent) fake.clear(c.failing + ".out");
    ScratchDir out;
    const std::string path = out.file("c.svg");
    std::ofstream(path) << "old";
    SharedCircuit<LogProb> shared = three_nodes();
    NoOuterLock outer;

    Status drawn = c.combined ? write_combined_svg<LogProb>(shared, path, outer, kNotCancelled)
                              : write_svg<LogProb>(shared, path, c.keep_dot, outer, kNotCancelled);
    ASSERT_FALSE(drawn.ok());
    EXPECT_EQ(drawn.error().kind, ErrorKind::kIo);
    EXPECT_EQ(drawn.error().message, c.message);
    const std::string dot_text = shared->lock()->render_dot();
    // Indexed by the case's left value, whose enumerators run in this same order.
    const std::string expected[] = {"old", dot_text, all_graphs(shared), "<gvpack output>"};
    EXPECT_EQ(read_file(path), expected[c.left]);
    EXPECT_FALSE(shared->is_poisoned());
  }
}

// The working directory is changed to the scratch folder and put back before any ASSERT, so an
// early return cannot leave it changed for later tests. Each path that starts with a dash reaches
// Graphviz with ./ in front, so it is not read as an option. The files still land under the names
// given.
TEST(SvgTest, PathsThatLookLikeOptionsAreHandedOverAsRelativePaths) {
  FakeGraphviz fake;
  ScratchDir out;
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(out.path());
  SharedCircuit<LogProb> shared = three_nodes();
  NoOuterLock outer;
  const Status plain = write_svg<LogProb>(shared, "-o.svg", false, outer, kNotCancelled);
  const Status kept = write_svg<LogProb>(shared, "-k.svg", true, outer, kNotCancelled);
  const Status combined = write_combined_svg<LogProb>(shared, "-c.svg", outer, kNotCancelled);
  std::filesystem::current_path(old_cwd);

  ASSERT_TRUE(plain.ok() && kept.ok() && combined.ok());
  EXPECT_EQ(fake.calls(),
            "dot <-Tsvg> <./-o.svg>\n"
            "dot <-Tsvg> <./-k.svg.dot>\n"
            "gvpack <-u> <./-c.svg>\n"
            "dot <-Tsvg> <./-c.svg>\n");
  for (const char* name : {"-o.svg", "-k.svg", "-c.svg"}) EXPECT_EQ(read_file(out.path() / name), "<dot output>");
}

// Both bad paths fail the same way in all three operations (0 plain, 1 keeping the DOT, 2
// combined), before either fake runs. The outer lock only has to be taken back as often as it was
// released.
TEST(SvgTest, FileErrorsComeBackBeforeGraphvizRuns) {
  FakeGraphviz fake;
  ScratchDir out;
  SharedCircuit<LogProb> shared = three_nodes();
  CountingLock<LogProb> outer(shared);
  std::string with_nul = out.file("c.svg");
  with_nul.insert(with_nul.size() - 3, 1, '\0');
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"missing directory", out.file("missing/c.svg"), "No such file or directory"},
      {"NUL byte", with_nul, "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    for (int operation = 0; operation < 3; ++operation) {
      SCOPED_TRACE(std::string(c.name) + " in operation " + std::to_string(operation));
      Status drawn = operation == 2 ? write_combined_svg<LogProb>(shared, c.path, outer, kNotCancelled)
                                    : write_svg<LogProb>(shared, c.path, operation == 1, outer, kNotCancelled);
      ASSERT_FALSE(drawn.ok());
      EXPECT_EQ(drawn.error().kind, ErrorKind::kIo);
      EXPECT_EQ(drawn.error().message, c.message);
    }
  }
  EXPECT_EQ(fake.calls(), "<missing>");
  EXPECT_EQ(outer.released, outer.reacquired);
  EXPECT_FALSE(std::filesystem::exists(out.file("c")));
}

// Only the installed fakes are on PATH, so a missing program cannot start, and the drawing stops
// with a panic rather than a Status. Even so, the outer lock is taken back once and the circuit
// lock is free. The circuit is not poisoned, still updates, and the path keeps the stage before
// the missing program.
TEST(SvgTest, AMissingGraphvizProgramStopsWithoutPoisoningTheCircuit) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    bool combined;
    bool keep_dot;
    std::string left;  // "dot", "graphs", "packed" or "old"
  };
  const Case cases[] = {
      {"no dot", {}, false, false, "dot"},
      {"no dot, DOT kept aside", {}, false, true, "old"},
      {"no gvpack", {"dot"}, true, false, "graphs"},
      {"no dot after gvpack", {"gvpack"}, true, false, "packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    const std::string path = out.file("c.svg");
    std::ofstream(path) << "old";
    SharedCircuit<LogProb> shared = three_nodes();
    CountingLock<LogProb> outer(shared);
    {
      FakeGraphviz fake(c.installed, FakeGraphviz::SearchPath::kAlone);
      const std::string stop = panic_text([&] {
        static_cast<void>(c.combined ? write_combined_svg<LogProb>(shared, path, outer, kNotCancelled)
                                     : write_svg<LogProb>(shared, path, c.keep_dot, outer, kNotCancelled));
      });
      EXPECT_EQ(stop, "Failed to run graphviz!: No such file or directory");
    }
    EXPECT_EQ(outer.released, 1);
    EXPECT_EQ(outer.reacquired, 1);
    EXPECT_TRUE(outer.circuit_free);
    EXPECT_FALSE(shared->is_poisoned());
    const std::string dot_text = shared->lock()->render_dot();
    const std::string left = c.left == "dot"      ? dot_text
                             : c.left == "graphs" ? all_graphs(shared)
                             : c.left == "packed" ? "<gvpack output>"
                                                  : "old";
    EXPECT_EQ(read_file(path), left);
    auto circuit = shared->lock();
    circuit->invalidate_all();
    EXPECT_TRUE(circuit->update_invalid().ok());
  }
}

// Each limit is set inside a child process, and the child restores the old limits before a second
// drawing that must succeed. One free descriptor is too few for dot's pipes (EMFILE, an I/O
// error). A shrunken address space refuses dot's start (ENOMEM). A 32 MiB token of quotes doubles
// in size when escaped, and that allocation fails with errno 0.
TEST(SvgTest, AStartTheSystemRefusesForTheMomentFailsTheDrawingAloneAndTheCircuitDrawsAfter) {
  struct Case {
    const char* name;
    bool descriptors;         // else address space runs short
    std::size_t token_bytes;  // of a target token, 0 for none
    ErrorKind kind;
    int system_errno;
    const char* message;
  };
  const Case cases[] = {
    {"no descriptors for dot's pipes", true, 0, ErrorKind::kIo, EMFILE, "could not start dot: Too many open files"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer ends the process instead
    {"no room for dot's start", false, 0, ErrorKind::kOutOfMemory, ENOMEM,
     "could not start dot: Cannot allocate memory"},
    {"no room for the DOT text", false, 32 << 20, ErrorKind::kOutOfMemory, 0, "out of memory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped where the helper reports that descriptors cannot be made to run out.
    if (c.descriptors && !testing::kDescriptorsMayRunOut) continue;
    FakeGraphviz fake;
    ScratchDir out;
    const std::string path = out.file("c.svg");
    SharedCircuit<LogProb> shared = three_nodes();
    if (c.token_bytes > 0) {
      // Quotes, each escaped in the DOT text, which thus needs more than the token's freed copy left.
      ASSERT_TRUE(shared->lock()->add_products({{1}}, std::string(c.token_bytes, '"')).ok());
    }
    EXPECT_TRUE(testing::child_succeeds([&] {
      rlimit files{}, space{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_AS, &space);
      const bool limited = c.descriptors ? testing::leave_descriptors(1) : testing::limit_address_space(0);
      NoOuterLock outer;
      const Status drawn = write_svg<LogProb>(shared, path, false, outer, kNotCancelled);
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::setrlimit(RLIMIT_AS, &space);
      const bool refused = !drawn.ok() && drawn.error().kind == c.kind &&
                           drawn.error().system_errno == c.system_errno && drawn.error().message == c.message;
      // Prints what came back instead, so a failing child shows why.
      if (!refused) std::fprintf(stderr, "got: %s\n", drawn.ok() ? "a drawing" : drawn.error().message.c_str());
      return limited && refused && !shared->is_poisoned() &&
             write_svg<LogProb>(shared, path, false, outer, kNotCancelled).ok() && read_file(path) == "<dot output>";
    }));
  }
}

// A second thread waits until the hanging fake has written its sleep's process id, then cancels.
// The drawing must come back cancelled well before the 60-second sleep would end, with the path
// left at the previous stage. The sleep, a child of the fake, must end as well.
TEST(SvgTest, ACancellationKillsTheGraphvizProgramAndLeavesTheCircuitUsable) {
  struct Case {
    const char* name;
    bool combined;
    const char* hanging;  // the program that runs until it is killed
    std::string left;     // "dot", "graphs" or "packed"
  };
  const Case cases[] = {
      {"dot of to_svg", false, "dot", "dot"},
      {"gvpack of to_combined_svg", true, "gvpack", "graphs"},
      {"dot of to_combined_svg", true, "dot", "packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraphviz fake;
    fake.set(std::string(c.hanging) + ".hang", "");
    const std::string sleeping = fake.file(std::string(c.hanging) + ".sleeping");
    ScratchDir out;
    const std::string path = out.file("c.svg");
    SharedCircuit<LogProb> shared = three_nodes();
    CountingLock<LogProb> outer(shared);
    Cancellation cancel;
    std::thread canceller([&] {
      if (testing::eventually([&] { return testing::holds_a_line(sleeping); })) cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const Status drawn = c.combined ? write_combined_svg<LogProb>(shared, path, outer, cancel)
                                    : write_svg<LogProb>(shared, path, false, outer, cancel);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the sleep's 60 s
    ASSERT_FALSE(drawn.ok());
    EXPECT_EQ(drawn.error().kind, ErrorKind::kCancelled);
    EXPECT_EQ(outer.released, 1);
    EXPECT_EQ(outer.reacquired, 1);
    EXPECT_TRUE(outer.circuit_free);
    EXPECT_FALSE(shared->is_poisoned());
    const std::string left = c.left == "dot"      ? shared->lock()->render_dot()
                             : c.left == "graphs" ? all_graphs(shared)
                                                  : "<gvpack output>";
    EXPECT_EQ(read_file(path), left);
    // The program's own child went with it.
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::process_ended(static_cast<pid_t>(std::stol(read_file(sleeping)))); }));
    auto circuit = shared->lock();
    circuit->invalidate_all();
    EXPECT_TRUE(circuit->update_invalid().ok());
  }
}

// The drawing starts while the test holds the circuit lock and is cancelled before that lock is
// released. So whichever it checks first, nothing is written: no SVG, no kept DOT, and no fake
// runs.
TEST(SvgTest, ADrawingCancelledWhileItWaitsForTheCircuitWritesNothing) {
  FakeGraphviz fake;
  ScratchDir out;
  const std::string path = out.file("c.svg");
  std::ofstream(path) << "old";
  SharedCircuit<LogProb> shared = three_nodes();
  Cancellation cancel;
  std::future<Status> drawn;
  {
    auto held = shared->lock();
    drawn = std::async(std::launch::async, [&] {
      NoOuterLock outer;
      return write_svg<LogProb>(shared, path, true, outer, cancel);
    });
    cancel.cancel();
  }
  const Status status = drawn.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(read_file(path + ".dot"), "<missing>");
  EXPECT_EQ(fake.calls(), "<missing>");
}

TEST(SvgTest, APoisonedCircuitStopsTheDrawingWithTheOuterLockTakenBack) {
  SharedCircuit<LogProb> shared = three_nodes();
  // Panicking while the guard is held poisons the circuit's lock. A later drawing panics with the
  // poisoned-lock message, but only after the outer lock has been released and taken back once
  // each.
  panic_text([&] {
    auto held = shared->lock();
    panic("broken");
  });
  ASSERT_TRUE(shared->is_poisoned());
  CountingLock<LogProb> outer(shared);
  ScratchDir out;
  EXPECT_EQ(panic_text(
                [&] { static_cast<void>(write_svg<LogProb>(shared, out.file("c.svg"), false, outer, kNotCancelled)); }),
            kPoisonedLockMessage);
  EXPECT_EQ(outer.released, 1);
  EXPECT_EQ(outer.reacquired, 1);
}

// Runs the installed dot and gvpack on an updated circuit. Each SVG must start with the XML
// prologue, close its svg element and carry the target's label text.
TEST(SvgTest, GraphvizRendersARealCircuit) {
  ScratchDir out;
  SharedCircuit<LogProb> shared = three_nodes();
  ASSERT_TRUE(shared->lock()->update_invalid().ok());
  NoOuterLock outer;
  const std::string single = out.file("c.svg"), combined = out.file("combined.svg");
  Status drawn = write_svg<LogProb>(shared, single, true, outer, kNotCancelled);
  ASSERT_TRUE(drawn.ok()) << drawn.error().message;
  drawn = write_combined_svg<LogProb>(shared, combined, outer, kNotCancelled);
  ASSERT_TRUE(drawn.ok()) << drawn.error().message;
  for (const std::string& path : {single, combined}) {
    const std::string svg = read_file(path);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << path;
    EXPECT_NE(svg.find("</svg>"), std::string::npos) << path;
    EXPECT_NE(svg.find("P(/t) = \xCE\xA3\xCE\xA0"), std::string::npos) << path;
  }
  EXPECT_NE(read_file(combined).find("L1\xC2\xB7M"), std::string::npos);  // the root's record field
  // The kept DOT is the same text the circuit renders.
  EXPECT_EQ(read_file(single + ".dot"), shared->lock()->render_dot());
}

}  // namespace
}  // namespace quorl
