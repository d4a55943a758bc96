#include "circuit/algebraic.h"

#include <algorithm>

#include "circuit/semiring.h"

namespace quorl {

const AlgebraicCircuit::Row& AlgebraicCircuit::row(std::size_t row_index) const {
  if (row_index >= products_.size()) panic_index_out_of_bounds(products_.size(), row_index);
  return products_[row_index];
}

const CircuitInput& AlgebraicCircuit::input(std::size_t position) const {
  if (position >= inputs_.size()) panic_index_out_of_bounds(inputs_.size(), position);
  return inputs_[position];
}

std::size_t AlgebraicCircuit::leaf_input(std::uint32_t leaf_index) {
  auto [it, inserted] = leaf_positions_.try_emplace(leaf_index, inputs_.size());
  if (inserted) inputs_.push_back(CircuitInput::leaf(leaf_index));
  return it->second;
}

std::size_t AlgebraicCircuit::memory_input(std::uint32_t edge_index) {
  auto [it, inserted] = memory_positions_.try_emplace(edge_index, inputs_.size());
  if (inserted) inputs_.push_back(CircuitInput::memory(edge_index));
  return it->second;
}

std::vector<std::size_t> AlgebraicCircuit::map_leaf_product(
    std::span<const std::uint32_t> leaf_indices) {
  std::vector<std::size_t> positions;
  positions.reserve(leaf_indices.size());
  for (std::uint32_t leaf : leaf_indices) positions.push_back(leaf_input(leaf));
  return positions;
}

std::size_t AlgebraicCircuit::add_product(std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  products_.push_back(std::move(positions));
  return products_.size() - 1;
}

void AlgebraicCircuit::insert_into_product(std::size_t row_index, std::size_t position) {
  if (row_index >= products_.size()) panic_index_out_of_bounds(products_.size(), row_index);
  Row& target = products_[row_index];
  auto place = std::lower_bound(target.begin(), target.end(), position);
  if (place == target.end() || *place != position) target.insert(place, position);
}

std::vector<std::size_t> AlgebraicCircuit::products_containing(std::size_t position) const {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < products_.size(); ++i) {
    if (std::binary_search(products_[i].begin(), products_[i].end(), position)) rows.push_back(i);
  }
  return rows;
}

std::optional<std::size_t> AlgebraicCircuit::first_memory_in_row(std::size_t row_index) const {
  for (std::size_t position : row(row_index)) {
    if (input(position).is_memory()) return position;
  }
  return std::nullopt;
}

void AlgebraicCircuit::repoint_memory(std::size_t position, std::uint32_t edge_index) {
  const CircuitInput old = input(position);
  if (old.is_memory()) memory_positions_.erase(old.index);
  else leaf_positions_.erase(old.index);
  inputs_[position] = CircuitInput::memory(edge_index);
  memory_positions_[edge_index] = position;
}

void AlgebraicCircuit::remove_product(std::size_t row_index) {
  if (row_index >= products_.size()) panic_index_out_of_bounds(products_.size(), row_index);
  products_.erase(products_.begin() + static_cast<std::ptrdiff_t>(row_index));
}

void AlgebraicCircuit::remove_empty_products() {
  std::erase_if(products_, [](const Row& r) { return r.empty(); });
}

void AlgebraicCircuit::remove_input(std::size_t position) {
  if (position >= inputs_.size()) panic_index_out_of_bounds(inputs_.size(), position);
  const CircuitInput removed = inputs_[position];
  (removed.is_leaf() ? leaf_positions_ : memory_positions_).erase(removed.index);
  inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(position));

  for (Row& row : products_) {
    // Rows are ascending: drop the entry equal to `position`, shift the ones above it.
    auto it = std::lower_bound(row.begin(), row.end(), position);
    if (it != row.end() && *it == position) it = row.erase(it);
    for (; it != row.end(); ++it) --*it;
  }
  for (auto* positions : {&leaf_positions_, &memory_positions_}) {
    for (auto& [index, pos] : *positions) {
      if (pos > position) --pos;
    }
  }
}

std::optional<AlgebraicCircuit> AlgebraicCircuit::from_products(
    const AlgebraicCircuit& source, std::span<const std::size_t> row_indices) {
  if (row_indices.empty()) return std::nullopt;
  std::vector<std::size_t> used;
  for (std::size_t r : row_indices) {
    const Row& old_row = source.row(r);
    used.insert(used.end(), old_row.begin(), old_row.end());
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  AlgebraicCircuit node(source.value_size_);
  for (std::size_t old_position : used) {
    const CircuitInput in = source.input(old_position);
    const std::size_t new_position = node.inputs_.size();
    node.inputs_.push_back(in);
    (in.is_leaf() ? node.leaf_positions_ : node.memory_positions_)[in.index] = new_position;
  }
  // `used` is sorted, so a position's new number is its rank in it; ranks keep row order.
  node.products_.reserve(row_indices.size());
  for (std::size_t r : row_indices) {
    Row new_row;
    new_row.reserve(source.products_[r].size());
    for (std::size_t old_position : source.products_[r]) {
      new_row.push_back(static_cast<std::size_t>(
          std::lower_bound(used.begin(), used.end(), old_position) - used.begin()));
    }
    node.products_.push_back(std::move(new_row));
  }
  return node;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>>
AlgebraicCircuit::split_on_leaf(std::uint32_t leaf_index) const {
  auto found = leaf_positions_.find(leaf_index);
  if (found == leaf_positions_.end()) return {std::nullopt, std::nullopt};
  const std::size_t position = found->second;
  std::vector<std::size_t> with_leaf;
  std::vector<std::size_t> without_leaf;
  for (std::size_t i = 0; i < products_.size(); ++i) {
    const Row& r = products_[i];
    (std::binary_search(r.begin(), r.end(), position) ? with_leaf : without_leaf).push_back(i);
  }
  return {from_products(*this, with_leaf), from_products(*this, without_leaf)};
}

void append_input_token(std::string& out, const CircuitInput& input) {
  out += input.is_leaf() ? 'L' : 'M';
  out += std::to_string(input.index);
}

std::string AlgebraicCircuit::render_dot() const {
  std::string text = "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{";
  for (std::size_t r = 0; r < products_.size(); ++r) {
    if (r > 0) text += " | ";
    bool first = true;
    for (std::size_t position : products_[r]) {
      if (!first) text += "\xC2\xB7";  // the middle dot, U+00B7
      first = false;
      append_input_token(text, input(position));
    }
  }
  text += "}\" shape=record];\n}\n";
  return text;
}

template <class S>
Result<Vector> AlgebraicCircuit::evaluate(const EvaluationInputs& circuit) const {
  EvaluationBuffers<S> buffers;
  Vector out;
  QUORL_TRY(evaluate_into<S>(circuit, buffers, out));
  return out;
}

template <class S>
Status AlgebraicCircuit::evaluate_into(const EvaluationInputs& circuit, EvaluationBuffers<S>& buffers,
                                       Vector& out) const {
  const std::size_t n = value_size_;
  if (products_.empty()) {
    out = S::zero(n);
    return {};
  }

  std::vector<ResolvedInput>& resolved = buffers.resolved;
  resolved.clear();
  for (const CircuitInput& in : inputs_) {
    const Vector* value;
    if (in.is_leaf()) {
      if (in.index >= circuit.leaf_count()) return Error::index_out_of_range(circuit.leaf_count(), in.index);
      value = &circuit.leaf_value(in.index);
    } else {
      value = circuit.edge_memory(in.index);
      if (value == nullptr) return Error::absent_value("edge " + std::to_string(in.index) + " has no memory");
    }
    resolved.push_back({value->view(), S::product_fits(n, value->size())});
  }

  if (!buffers.sum || buffers.sum->size() != n) {
    buffers.sum.emplace(n);
  } else {
    buffers.sum->reset();
  }
  typename S::Sum& sum = *buffers.sum;
  if (buffers.row.size() != n) buffers.row = Vector::uninitialized(n);
  double* acc = buffers.row.mutable_data();
  for (const Row& row : products_) {
    S::set_one(acc, n);
    for (std::size_t position : row) {
      if (position >= resolved.size()) return Error::index_out_of_range(resolved.size(), position);
      const ResolvedInput& in = resolved[position];
      if (!in.fits) return S::product_error(n, in.lanes.lanes);
      S::product(acc, n, in.lanes);
    }
    sum.add(acc);
  }
  if (out.size() != n) out = Vector::uninitialized(n);
  sum.finish_into(out.mutable_data());
  return {};
}

#define QUORL_INSTANTIATE_EVALUATE(S)                                                  \
  template Result<Vector> AlgebraicCircuit::evaluate<S>(const EvaluationInputs&) const; \
  template Status AlgebraicCircuit::evaluate_into<S>(const EvaluationInputs&, EvaluationBuffers<S>&, Vector&) const;

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_EVALUATE)

}  // namespace quorl
