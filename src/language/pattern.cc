// The PCRE2 wrapper: the Unicode forms of `\w` and `\s`, compilation, searches that fall back from
// machine code to the interpreter, and the owners of the engine's objects.
#include "language/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace quorl {
namespace {

// UTS #18 word characters. PCRE2's own \w (letters, numbers, '_') takes in superscript digits
// and letter-like numbers but leaves out marks, connector punctuation and joiners.
constexpr std::string_view kWordClass = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
// PCRE2's \s still counts U+180E, which left the White_Space property in Unicode 6.3.
constexpr std::string_view kSpaceClass = R"(\p{White_Space})";

// expand_classes writes out `\w` and `\s` of a pattern source, within character classes too.
std::string expand_classes(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      const char escaped = source[++i];
      if (escaped == 'w') {
        if (in_class) {
          out += kWordClass;
        } else {
          out += '[';
          out += kWordClass;
          out += ']';
        }
      } else if (escaped == 's') {
        out += kSpaceClass;
      } else {
        out += c;
        out += escaped;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A ']' right after the opening '[' (or '[^') is a member, not the end of the class.
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// match_failure turns a failed search into its Error; failures that no input can cause stop.
Error match_failure(int code, std::string_view subject) {
  if (code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21) {
    return Error{ErrorKind::kRuntime, "Model text is not valid UTF-8: " + engine_message(code)};
  }
  if (code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT) {
    return Error{ErrorKind::kRuntime,
                 "Statement too complex to match (" + engine_message(code) + "): " + std::string(subject)};
  }
  panic("Pattern match failed: " + engine_message(code));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData new_match_data(const pcre2_code* code) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  return MatchData(data);
}

// run searches `subject` from `start`. The machine code keeps its backtracking on a small
// fixed stack; a search that outgrows it is run again by the interpreter, whose limits are wider.
int run(const pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t options,
        pcre2_match_data* data) {
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, text, subject.size(), start, options, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, text, subject.size(), start, options | PCRE2_NO_JIT, data, nullptr);
  }
  return rc;
}

// match_offsets copies the group offsets of a search that gave `rc` > 0. Pairs past the highest
// group set are not written by the engine, so they are marked unset here.
std::vector<std::size_t> match_offsets(pcre2_match_data* data, int rc) {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::vector<std::size_t> offsets(2 * pcre2_get_ovector_count(data), PCRE2_UNSET);
  std::copy(ovector, ovector + 2 * static_cast<std::size_t>(rc), offsets.begin());
  return offsets;
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// next_character gives the offset of the character after the one starting at `offset`.
std::size_t next_character(std::string_view text, std::size_t offset) {
  ++offset;
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  return offset;
}

}  // namespace

std::optional<std::string_view> Match::group_at(std::size_t number) const {
  const std::size_t start = offsets_[2 * number];
  if (start == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(start, offsets_[2 * number + 1] - start);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  const std::string terminated(name);
  const int number =
      pcre2_substring_number_from_name(pattern_->code_.get(), reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) panic("Pattern has no group named '" + terminated + "'");
  return group_at(static_cast<std::size_t>(number));
}

void Pattern::CodeDeleter::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Pattern::Pattern(std::string_view source) {
  const std::string compiled_source = expand_classes(source);
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled_source.data()), compiled_source.size(),
                            PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, context.get()));
  if (code_ == nullptr) {
    panic("Pattern failed to compile at offset " + std::to_string(error_offset) + ": " + engine_message(error_code) +
          ": " + compiled_source);
  }
  // Machine code where the platform allows it; searches fall back to the interpreter otherwise.
  pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

Result<std::optional<Match>> Pattern::search(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  const int rc = run(code_.get(), subject, 0, 0, data.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
  if (rc < 0) return match_failure(rc, subject);
  return std::optional<Match>(Match(this, subject, match_offsets(data.get(), rc)));
}

Result<std::vector<Match>> Pattern::find_all(std::string_view subject) const {
  MatchData data = new_match_data(code_.get());
  std::vector<Match> matches;
  std::size_t start = 0;
  std::uint32_t options = 0;
  std::uint32_t utf_checked = 0;  // the text is checked once, by the first search
  for (;;) {
    const int rc = run(code_.get(), subject, start, options | utf_checked, data.get());
    utf_checked = PCRE2_NO_UTF_CHECK;
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // No non-empty match where the last empty one stood: step one character and go on.
      start = next_character(subject, start);
      options = 0;
      continue;
    }
    if (rc < 0) return match_failure(rc, subject);
    std::vector<std::size_t> offsets = match_offsets(data.get(), rc);
    const std::size_t match_begin = offsets[0];
    const std::size_t match_end = offsets[1];
    matches.push_back(Match(this, subject, std::move(offsets)));
    if (match_begin == match_end) {
      if (match_end == subject.size()) break;
      options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    } else {
      options = 0;
    }
    start = match_end;
  }
  return matches;
}

Result<std::string> Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  Result<std::vector<Match>> matches = find_all(subject);
  QUORL_TRY(matches);
  std::string out;
  std::size_t copied = 0;
  for (const Match& match : *matches) {
    out.append(subject, copied, match.begin() - copied);
    out += replacement;
    copied = match.end();
  }
  out.append(subject, copied);
  return out;
}

}  // namespace quorl
