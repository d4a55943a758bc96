// GoogleTest printers for the statement records, so that a failed comparison shows every field.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "language/concepts.h"

namespace quorl {

// Writes the strings as a bracketed, comma-separated list with each entry in double quotes, with
// no escaping of quotes inside an entry; for example, {"a", "b"} prints as ["a", "b"] and an empty
// vector prints as [].
inline void print_texts(const std::vector<std::string>& texts, std::ostream* os) {
  *os << "[";
  // The separator goes before every entry except the first, where k is 0, so the list has no
  // leading or trailing comma.
  for (std::size_t k = 0; k < texts.size(); ++k) *os << (k ? ", " : "") << "\"" << texts[k] << "\"";
  *os << "]";
}

// GoogleTest finds these PrintTo overloads by argument-dependent lookup because they sit in the
// records' namespace. The operator prints between single quotes and has_variables prints as 0 or
// 1.
inline void PrintTo(const Comparison& c, std::ostream* os) {
  *os << "Comparison{atom=\"" << c.atom << "\", name=\"" << c.name << "\", threshold=" << c.threshold << ", op='"
      << c.op << "', has_variables=" << c.has_variables << "}";
}

inline void PrintTo(const Rule& r, std::ostream* os) {
  *os << "Rule{probability=";
  // An empty probability prints as the word none, so it cannot be mistaken for a rule whose
  // probability is 0.
  if (r.probability) {
    *os << *r.probability;
  } else {
    *os << "none";
  }
  *os << ", head=\"" << r.head << "\", literals=";
  print_texts(r.literals, os);
  *os << ", comparisons=[";
  // Each comparison prints in full through its own PrintTo, in the order the rule holds them.
  for (const Comparison& c : r.comparisons) PrintTo(c, os);
  *os << "], text=\"" << r.text << "\", line=" << r.line << "}";
}

// The data type prints by its name through data_type_name, not as a raw enum number.
inline void PrintTo(const Source& s, std::ostream* os) {
  *os << "Source{atom=\"" << s.atom << "\", topic=\"" << s.topic << "\", dtype=" << data_type_name(s.dtype)
      << ", line=" << s.line << "}";
}

inline void PrintTo(const Target& t, std::ostream* os) {
  *os << "Target{atom=\"" << t.atom << "\", topic=\"" << t.topic << "\", line=" << t.line << "}";
}

inline void PrintTo(const CategoricalSource& c, std::ostream* os) {
  *os << "CategoricalSource{categories=";
  print_texts(c.categories, os);
  *os << ", topic=\"" << c.topic << "\", line=" << c.line << "}";
}

// A span prints its begin and end positions, then finished or unfinished.
inline void PrintTo(const StatementSpan& s, std::ostream* os) {
  *os << "StatementSpan{" << s.begin << ", " << s.end << (s.finished ? ", finished}" : ", unfinished}");
}

// A dropped text prints only the message that dropped_text_message builds for it.
inline void PrintTo(const DroppedText& d, std::ostream* os) { *os << "DroppedText{" << dropped_text_message(d) << "}"; }

// Each of the five lists prints in order inside its own brackets, so a mismatch in any list shows
// in the failure output.
inline void PrintTo(const ModelStatements& m, std::ostream* os) {
  *os << "ModelStatements{rules=[";
  for (const Rule& r : m.rules) PrintTo(r, os);
  *os << "], sources=[";
  for (const Source& s : m.sources) PrintTo(s, os);
  *os << "], categorical_sources=[";
  for (const CategoricalSource& c : m.categorical_sources) PrintTo(c, os);
  *os << "], targets=[";
  for (const Target& t : m.targets) PrintTo(t, os);
  *os << "], dropped=[";
  for (const DroppedText& d : m.dropped) PrintTo(d, os);
  *os << "]}";
}

}  // namespace quorl
