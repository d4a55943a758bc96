/*
 * Checks the signature helpers: static_method, instance_method and constructor build compile-time
 * signatures whose required count is the number of parameters before the first with_default.
 * docstring renders a view of one as the signature line, a "--" line, a blank line, then the given
 * text. Only instance methods gain "$self", and a constructor is shown under its class name.
 */
#include "python_api/signature.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl::python {
namespace {

constexpr auto kCompile = static_method("Quorl", "compile", "model", with_default("value_size", "1"),
                                        with_default("verbose", "False"), with_default("semiring", "None"));
constexpr auto kUpdateLeaf = instance_method("ReactiveCircuit", "update_leaf", "leaf_index", "new_value", "timestamp");
constexpr auto kGetNames = instance_method("Quorl", "get_names");
constexpr auto kNew = constructor("ReactiveCircuit", "value_size");
constexpr auto kStep = instance_method("Walker", "step", "size", with_default("steps", "-2"));

// The parameters before the first default are the required ones.
static_assert(kCompile.required == 1 && kUpdateLeaf.required == 3 && kGetNames.required == 0);
static_assert(kNew.required == 1 && kStep.required == 1);
// view keeps all four parameters of kCompile and its required count of 1.
static_assert(view(kCompile).parameters.size() == 4 && view(kCompile).required == 1);

TEST(SignatureTest, TextSignaturesShowSelfOnlyForInstanceMethodsAndEachDefaultAsWritten) {
  struct Row {
    SignatureView signature;
    const char* text;
    std::string expected;
  };
  // A null text and an empty one both end the docstring at the blank line, as the kUpdateLeaf and
  // kStep rows show.
  const Row rows[] = {
      {view(kCompile), "Compiles.", "compile(model, value_size=1, verbose=False, semiring=None)\n--\n\nCompiles."},
      {view(kUpdateLeaf), nullptr, "update_leaf($self, leaf_index, new_value, timestamp)\n--\n\n"},
      {view(kGetNames), nullptr, "get_names($self)\n--\n\n"},
      {view(kNew), nullptr, "ReactiveCircuit(value_size)\n--\n\n"},
      {view(kStep), "", "step($self, size, steps=-2)\n--\n\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(docstring(row.signature, row.text), row.expected);
}

}  // namespace
}  // namespace quorl::python
