// Proves the solver dependency: the C API grounds and enumerates every stable model.
#include <clingo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The program "{a}. {b}." makes a and b independent free choices, so its stable models are exactly
// the four subsets of {a, b}. The test expects each of them once.
TEST(ClingoTest, EnumeratesTheFourStableModelsOfTwoChoices) {
  clingo_control_t* control = nullptr;
  const char* arguments[] = {"--models=0"};  // enumerate all models
  // Only one argument is passed, and 20 is the limit on the messages clingo may report. On
  // failure, clingo_error_message explains the refusal in the assertion output.
  ASSERT_TRUE(clingo_control_new(arguments, 1, nullptr, nullptr, 20, &control)) << clingo_error_message();
  // The unique_ptr frees the control on every exit, including an ASSERT that returns early.
  std::unique_ptr<clingo_control_t, decltype(&clingo_control_free)> owner(control, clingo_control_free);

  ASSERT_TRUE(clingo_control_add(control, "base", nullptr, 0, "{a}. {b}.")) << clingo_error_message();
  const clingo_part_t parts[] = {{"base", nullptr, 0}};
  ASSERT_TRUE(clingo_control_ground(control, parts, 1, nullptr, nullptr)) << clingo_error_message();

  clingo_solve_handle_t* handle = nullptr;
  // clingo_solve_mode_yield makes the handle hand out one model per resume instead of solving to
  // the end.
  ASSERT_TRUE(clingo_control_solve(control, clingo_solve_mode_yield, nullptr, 0, nullptr, nullptr, &handle))
      << clingo_error_message();
  std::vector<std::string> models;
  for (;;) {
    ASSERT_TRUE(clingo_solve_handle_resume(handle)) << clingo_error_message();
    const clingo_model_t* model = nullptr;
    ASSERT_TRUE(clingo_solve_handle_model(handle, &model)) << clingo_error_message();
    // A null model after resume means the search is exhausted, which ends the loop.
    if (model == nullptr) break;
    size_t count = 0;
    ASSERT_TRUE(clingo_model_symbols_size(model, clingo_show_type_shown, &count));
    std::vector<clingo_symbol_t> symbols(count);
    ASSERT_TRUE(clingo_model_symbols(model, clingo_show_type_shown, symbols.data(), count));
    std::vector<std::string> atoms;
    for (clingo_symbol_t symbol : symbols) {
      const char* name = nullptr;
      ASSERT_TRUE(clingo_symbol_name(symbol, &name));
      atoms.emplace_back(name);
    }
    // The atoms are sorted so each model reads as its set: a model with b and a always reads
    // "{ab}".
    std::sort(atoms.begin(), atoms.end());
    std::string text;
    for (const auto& atom : atoms) text += atom;
    models.push_back("{" + text + "}");
  }
  ASSERT_TRUE(clingo_solve_handle_close(handle)) << clingo_error_message();
  std::vector<std::string> expected{"{}", "{a}", "{b}", "{ab}"};
  // Both lists are sorted because the solver's order of models is not fixed.
  std::sort(models.begin(), models.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(models, expected);
}

}  // namespace
