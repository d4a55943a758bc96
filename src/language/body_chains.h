// Long rule bodies handed to the solver as chains of short rules.
//
// clingo orders the literals of a rule body before grounding it, in time quadratic in their
// number (seconds for a few thousand literals), and nothing stops a grounding under way. A rule
// whose body holds more than kChainLink literals is therefore rewritten, on its own line, as a
// chain: each link derives a hidden atom from the previous link and the next kChainLink literals,
// passing on the variables still needed, and the rule keeps its head, the last link and the last
// literals. The stable models are those of the rule as written, with the link atoms added.
//
//   ChainedProgram chained = chain_long_bodies("h(X) :- n(X), a0, a1, ..., a40.\n");
//   // *chained.text: "quorl'link'0(X) :- n(X), a0, ..., a30. h(X) :- quorl'link'0(X), a31, ..., a40.\n"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

// kChainLink: the most body literals a rule is grounded with, and those of each link of a chain.
inline constexpr std::size_t kChainLink = 32;
// kMaxChainedBody: the most a chained body may hold of its literals times its distinct variables
// (the head's included), which bounds the variables its links pass on.
inline constexpr std::size_t kMaxChainedBody = 6'400'000;
// kLinkPrefix begins the predicate of every link atom; the quote keeps it apart from every atom a
// model can write.
inline constexpr std::string_view kLinkPrefix = "quorl'link'";

// OversizedBody: a rule whose chained body would exceed kMaxChainedBody, by its 1-based line.
struct OversizedBody {
  std::size_t line;
  std::size_t literals;
  std::size_t variables;
};

// ChainedProgram: the program with its long bodies chained, none when it holds no long body; or
// the first rule whose body is too large to chain.
struct ChainedProgram {
  std::optional<std::string> text;
  std::optional<OversizedBody> oversized;
};

// chain_long_bodies chains every body of more than kChainLink literals in `program`, one
// statement per line as the program writer writes them. A line is chained only when it is one
// rule the reader knows through and through: a head that is empty, an atom or a choice of one
// atom, and a body of literals that are atoms, each after any number of `not`. Every other line
// is left as it is, for the solver to read or refuse; a chained line keeps its place, so that the
// solver's messages still name it.
ChainedProgram chain_long_bodies(std::string_view program);

// is_link_predicate tells whether a predicate name is that of a link atom.
inline bool is_link_predicate(std::string_view name) { return name.starts_with(kLinkPrefix); }

}  // namespace quorl
