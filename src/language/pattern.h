// Pattern: one compiled PCRE2 expression (UTF-8, Unicode classes, LF newlines), shared read-only
// by every thread, and Match, one of its matches; each search owns its own match data.
//
//   Pattern(R"((?<n>\d+))").search("x42").value()->group("n")   // "42"
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct pcre2_real_code_8;

namespace quorl {

class Pattern;

// Match is one match of a Pattern: the whole match and its capture groups, as views into the
// searched text, which must outlive the Match.
class Match {
 public:
  std::string_view text() const { return group_at(0).value(); }
  std::size_t begin() const { return offsets_[0]; }
  std::size_t end() const { return offsets_[1]; }

  // group gives the text of the group called `name`, or none when that group took no part in
  // the match (a group that matched empty text gives the empty text). Naming a group that the
  // pattern does not have is a programming error and stops.
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Pattern;
  Match(const Pattern* pattern, std::string_view subject, std::vector<std::size_t> offsets)
      : pattern_(pattern), subject_(subject), offsets_(std::move(offsets)) {}
  std::optional<std::string_view> group_at(std::size_t number) const;

  const Pattern* pattern_;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start and end of group 0, 1, ...; unset groups hold ~0
};

// Pattern is a compiled regular expression. In its source text `\w` stands for a Unicode word
// character (alphabetic, mark, decimal digit, connector punctuation, joiner) and `\s` for a
// Unicode white-space character, inside character classes as well; `\d` is a Unicode decimal
// digit and `.` any character but a line feed. Searches are unanchored and leftmost-first.
//
// Searching fails, as an Error of kind kRuntime, only on text that is not valid UTF-8 or that
// exhausts the engine's match limits; any other engine failure is a broken invariant and stops.
class Pattern {
 public:
  // Compiles `source`; a source that does not compile stops, since every pattern is fixed text.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // search gives the first match in `subject`, or none.
  Result<std::optional<Match>> search(std::string_view subject) const;
  // find_all gives the successive non-overlapping matches in `subject`, left to right.
  Result<std::vector<Match>> find_all(std::string_view subject) const;
  // replace_all gives `subject` with every match of find_all replaced by `replacement`, taken
  // literally.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  friend class Match;
  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const;
  };

  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

}  // namespace quorl
