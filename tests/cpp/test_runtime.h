// Runtime records for the tests of the compile stages: filled from a model's statements as the
// driver's first stages leave them, and read back leaf by leaf.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "language/concepts.h"
#include "language/quorl.h"

namespace quorl::testing {

// parsed_runtime gives a record holding the model's statements and the lane count `value_size`,
// in the record and in its circuit, without leaves.
template <class S>
std::unique_ptr<Quorl<S>> parsed_runtime(std::string_view model, std::size_t value_size = 1) {
  auto runtime = std::make_unique<Quorl<S>>();
  Result<ModelStatements> parsed = parse_statements(model);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
  if (parsed) {
    runtime->rules = std::move(parsed->rules);
    runtime->sources = std::move(parsed->sources);
    runtime->categorical_sources = std::move(parsed->categorical_sources);
    runtime->targets = std::move(parsed->targets);
  }
  runtime->value_size = value_size;
  runtime->channel_manager.reactive_circuit->lock()->set_value_size(value_size);
  return runtime;
}

// semiring_values gives every leaf's value in the semiring's own form, in index order.
template <class S>
std::vector<std::vector<double>> semiring_values(ChannelManager<S>& manager) {
  auto circuit = manager.reactive_circuit->lock();
  std::vector<std::vector<double>> values;
  for (const Leaf<S>& leaf : circuit->leafs()) values.push_back(leaf.value.to_list());
  return values;
}

// channel_names lists the channels of the threads in `entries`, in start order.
template <class Entry>
std::vector<std::string> channel_names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) names.push_back(entry.channel);
  return names;
}

}  // namespace quorl::testing
