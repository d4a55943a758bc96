#include "circuit/algebraic.h"

#include <algorithm>

#include "circuit/semiring.h"

namespace quorl {

Status EvaluationInputs::resolve(std::span<const CircuitInput> inputs, std::vector<LaneView>& out) const {
  out.clear();
  for (const CircuitInput& in : inputs) {
    if (in.is_leaf()) {
      if (in.index >= leaf_count()) return leaf_index_error(leaf_count(), in.index);
      out.push_back(leaf_value(in.index).view());
    } else {
      const Vector* value = edge_memory(in.index);
      if (value == nullptr) return absent_memory_error(in.index);
      out.push_back(value->view());
    }
  }
  return {};
}

Error EvaluationInputs::leaf_index_error(std::size_t leaf_count, std::uint32_t leaf_index) {
  return Error::index_out_of_range(leaf_count, leaf_index);
}

Error EvaluationInputs::absent_memory_error(std::uint32_t edge_index) {
  return Error::absent_value("edge " + std::to_string(edge_index) + " has no memory");
}

namespace {

// grow_for makes room for `extra` more elements. Nodes are mostly small and keep what they grow
// to, so a small vector grows by a quarter rather than doubling.
template <class T>
void grow_for(std::vector<T>& items, std::size_t extra) {
  constexpr std::size_t kSmall = 64;
  const std::size_t needed = items.size() + extra;
  if (needed <= items.capacity() || items.capacity() >= kSmall) return;
  items.reserve(needed + needed / 4);
}

}  // namespace

// Inputs are searched: nodes have few, except those that read many children, and those are
// searched only by edits that rewrite the whole node anyway.
std::optional<std::size_t> AlgebraicCircuit::find(const CircuitInput& input) const {
  const auto found = std::find(inputs_.begin(), inputs_.end(), input);
  if (found == inputs_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - inputs_.begin());
}

std::size_t AlgebraicCircuit::input_position(const CircuitInput& input) {
  if (const std::optional<std::size_t> found = find(input)) return *found;
  return append_input(input);
}

std::size_t AlgebraicCircuit::append_input(const CircuitInput& input) {
  if (inputs_.size() >= kNoPosition) panic("AlgebraicCircuit: no input position left");
  grow_for(inputs_, 1);
  inputs_.push_back(input);
  return inputs_.size() - 1;
}

AlgebraicCircuit::Row AlgebraicCircuit::row(std::size_t row_index) const {
  if (row_index >= row_ends_.size()) panic_index_out_of_bounds(row_ends_.size(), row_index);
  return row_at(row_index);
}

std::size_t AlgebraicCircuit::leaf_input(std::uint32_t leaf_index) { return input_position(CircuitInput::leaf(leaf_index)); }

std::size_t AlgebraicCircuit::memory_input(std::uint32_t edge_index) {
  return input_position(CircuitInput::memory(edge_index));
}

std::size_t AlgebraicCircuit::new_memory_input(std::uint32_t edge_index) {
  return append_input(CircuitInput::memory(edge_index));
}

std::vector<std::size_t> AlgebraicCircuit::map_leaf_product(
    std::span<const std::uint32_t> leaf_indices) {
  std::vector<std::size_t> positions;
  positions.reserve(leaf_indices.size());
  for (std::uint32_t leaf : leaf_indices) positions.push_back(leaf_input(leaf));
  return positions;
}

namespace {

// The positions of a node fit in 32 bits; one past the last is never a position.
void check_position(std::size_t position) {
  if (position >= kNoPosition) panic_index_out_of_bounds(kNoPosition, position);
}

}  // namespace

std::size_t AlgebraicCircuit::add_product(std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  grow_for(positions_, positions.size());
  for (std::size_t position : positions) {
    check_position(position);
    positions_.push_back(static_cast<Position>(position));
  }
  grow_for(row_ends_, 1);
  if (positions_.size() >= kNoPosition) panic("AlgebraicCircuit: too many positions");
  row_ends_.push_back(static_cast<std::uint32_t>(positions_.size()));
  return row_ends_.size() - 1;
}

void AlgebraicCircuit::insert_into_product(std::size_t row_index, std::size_t position) {
  if (row_index >= row_ends_.size()) panic_index_out_of_bounds(row_ends_.size(), row_index);
  check_position(position);
  const Row target = row_at(row_index);
  const auto place = std::lower_bound(target.begin(), target.end(), position);
  if (place != target.end() && *place == position) return;
  const std::uint32_t begin = row_index == 0 ? 0 : row_ends_[row_index - 1];
  const auto offset = place - target.begin();
  grow_for(positions_, 1);
  positions_.insert(positions_.begin() + begin + offset, static_cast<Position>(position));
  for (std::size_t r = row_index; r < row_ends_.size(); ++r) ++row_ends_[r];
}

void AlgebraicCircuit::insert_into_every_product(std::size_t position) {
  check_position(position);
  const auto p = static_cast<Position>(position);
  std::size_t missing = 0;
  for (std::size_t r = 0; r < row_ends_.size(); ++r) {
    const Row row = row_at(r);
    if (!std::binary_search(row.begin(), row.end(), p)) ++missing;
  }
  if (missing == 0) return;
  // Moved up in place from the last row down, each row taking the position where it lacks it.
  std::size_t read = positions_.size();
  grow_for(positions_, missing);
  positions_.resize(positions_.size() + missing);
  std::size_t write = positions_.size();
  for (std::size_t r = row_ends_.size(); r-- > 0;) {
    const std::size_t begin = r == 0 ? 0 : row_ends_[r - 1];
    const bool has = std::binary_search(positions_.begin() + static_cast<std::ptrdiff_t>(begin),
                                        positions_.begin() + static_cast<std::ptrdiff_t>(read), p);
    row_ends_[r] = static_cast<std::uint32_t>(write);
    bool placed = has;
    while (read > begin) {
      if (!placed && positions_[read - 1] < p) {
        positions_[--write] = p;
        placed = true;
      } else {
        positions_[--write] = positions_[--read];
      }
    }
    if (!placed) positions_[--write] = p;
  }
}

void AlgebraicCircuit::insert_into_products(std::span<const std::pair<std::size_t, std::size_t>> additions) {
  for (const auto& [row_index, position] : additions) {
    if (row_index >= row_ends_.size()) panic_index_out_of_bounds(row_ends_.size(), row_index);
    check_position(position);
  }
  if (additions.empty()) return;
  // Rebuilt from the first changed row on, each row merged with its new position.
  const std::size_t first_row = additions.front().first;
  const std::uint32_t kept = first_row == 0 ? 0 : row_ends_[first_row - 1];
  std::vector<Position> tail(positions_.begin() + kept, positions_.end());
  positions_.resize(kept);
  positions_.reserve(kept + tail.size() + additions.size());
  std::size_t next = 0;
  std::uint32_t read = 0;
  for (std::size_t r = first_row; r < row_ends_.size(); ++r) {
    const std::uint32_t end = row_ends_[r] - kept;
    const std::size_t row_start = positions_.size();
    positions_.insert(positions_.end(), tail.begin() + read, tail.begin() + end);
    read = end;
    for (; next < additions.size() && additions[next].first == r; ++next) {
      const auto position = static_cast<Position>(additions[next].second);
      const auto place = std::lower_bound(positions_.begin() + static_cast<std::ptrdiff_t>(row_start), positions_.end(), position);
      if (place == positions_.end() || *place != position) positions_.insert(place, position);
    }
    row_ends_[r] = static_cast<std::uint32_t>(positions_.size());
  }
}

std::vector<std::size_t> AlgebraicCircuit::products_containing(std::size_t position) const {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < row_ends_.size(); ++i) {
    const Row r = row_at(i);
    if (std::binary_search(r.begin(), r.end(), position)) rows.push_back(i);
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
  input(position);
  inputs_[position] = CircuitInput::memory(edge_index);
}

void AlgebraicCircuit::remove_product(std::size_t row_index) {
  if (row_index >= row_ends_.size()) panic_index_out_of_bounds(row_ends_.size(), row_index);
  const std::uint32_t begin = row_index == 0 ? 0 : row_ends_[row_index - 1];
  const std::uint32_t length = row_ends_[row_index] - begin;
  positions_.erase(positions_.begin() + begin, positions_.begin() + begin + length);
  row_ends_.erase(row_ends_.begin() + static_cast<std::ptrdiff_t>(row_index));
  for (std::size_t r = row_index; r < row_ends_.size(); ++r) row_ends_[r] -= length;
}

void AlgebraicCircuit::remove_empty_products() {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < row_ends_.size(); ++r) {
    const std::uint32_t begin = r == 0 ? 0 : row_ends_[r - 1];
    if (row_ends_[r] != begin) row_ends_[kept++] = row_ends_[r];
  }
  row_ends_.resize(kept);
}

void AlgebraicCircuit::remove_input(std::size_t position) {
  if (position >= inputs_.size()) panic_index_out_of_bounds(inputs_.size(), position);
  inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(position));
  // Rows are ascending: drop the entries equal to `position`, shift the ones above it.
  std::size_t write = 0, read = 0;
  for (std::uint32_t& end : row_ends_) {
    for (; read < end; ++read) {
      const Position p = positions_[read];
      if (p != position) positions_[write++] = p > position ? p - 1 : p;
    }
    end = static_cast<std::uint32_t>(write);
  }
  positions_.resize(write);
}

std::optional<AlgebraicCircuit> AlgebraicCircuit::from_products(
    const AlgebraicCircuit& source, std::span<const std::size_t> row_indices) {
  if (row_indices.empty()) return std::nullopt;
  // The new number of each used position, kNoPosition for an unused one; numbering in ascending
  // order keeps every row ascending.
  std::vector<Position> renumbered(source.inputs_.size() + 1, kNoPosition);
  std::size_t entries = 0;
  for (std::size_t r : row_indices) {
    for (Position p : source.row(r)) {
      if (p >= source.inputs_.size()) panic_index_out_of_bounds(source.inputs_.size(), p);
      renumbered[p] = 0;
    }
    entries += source.row_at(r).size();
  }
  AlgebraicCircuit node(source.value_size_);
  for (std::size_t p = 0; p < source.inputs_.size(); ++p) {
    if (renumbered[p] == kNoPosition) continue;
    renumbered[p] = static_cast<Position>(node.inputs_.size());
    node.inputs_.push_back(source.inputs_[p]);
  }
  node.positions_.reserve(entries);
  node.row_ends_.reserve(row_indices.size());
  for (std::size_t r : row_indices) {
    for (Position p : source.row_at(r)) node.positions_.push_back(renumbered[p]);
    node.row_ends_.push_back(static_cast<std::uint32_t>(node.positions_.size()));
  }
  return node;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>>
AlgebraicCircuit::split_on_leaf(std::uint32_t leaf_index) const {
  const std::optional<std::size_t> position = leaf_position(leaf_index);
  if (!position) return {std::nullopt, std::nullopt};
  std::vector<std::size_t> with_leaf;
  std::vector<std::size_t> without_leaf;
  for (std::size_t i = 0; i < row_ends_.size(); ++i) {
    const Row r = row_at(i);
    (std::binary_search(r.begin(), r.end(), *position) ? with_leaf : without_leaf).push_back(i);
  }
  return {from_products(*this, with_leaf), from_products(*this, without_leaf)};
}

void append_input_token(std::string& out, const CircuitInput& input) {
  out += input.is_leaf() ? 'L' : 'M';
  out += std::to_string(input.index);
}

std::string AlgebraicCircuit::render_dot() const {
  std::string text = "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{";
  for (std::size_t r = 0; r < row_ends_.size(); ++r) {
    if (r > 0) text += " | ";
    bool first = true;
    for (std::size_t position : row_at(r)) {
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

namespace {

// sum_rows adds up the products of the rows, each its inputs folded into `acc` in row order.
template <class S>
Status sum_rows(std::span<const AlgebraicCircuit::Position> positions, std::span<const std::uint32_t> row_ends,
                std::span<const LaneView> resolved, const std::uint8_t* fits, std::size_t n, double* acc,
                typename S::Sum& sum) {
  std::size_t next = 0;
  for (const std::uint32_t end : row_ends) {
    S::set_one(acc, n);
    for (; next < end; ++next) {
      const std::size_t position = positions[next];
      if (position >= resolved.size()) return Error::index_out_of_range(resolved.size(), position);
      if (fits[position] == 0) return S::product_error(n, resolved[position].lanes);
      S::product(acc, n, resolved[position]);
    }
    sum.add(acc);
  }
  return {};
}

// sum_rows_of_one_lane is sum_rows for a node of one lane whose inputs all fit: the product of
// one lane reads lane 0 of each input alone, which `first_lanes` holds in input order.
template <class S>
Status sum_rows_of_one_lane(std::span<const AlgebraicCircuit::Position> positions,
                            std::span<const std::uint32_t> row_ends, std::span<const double> first_lanes,
                            typename S::Sum& sum) {
  std::size_t next = 0;
  for (const std::uint32_t end : row_ends) {
    double acc;
    S::set_one(&acc, 1);
    for (; next < end; ++next) {
      const std::size_t position = positions[next];
      if (position >= first_lanes.size()) return Error::index_out_of_range(first_lanes.size(), position);
      S::product(&acc, 1, LaneView{&first_lanes[position], 1, 1});
    }
    sum.add(&acc);
  }
  return {};
}

}  // namespace

template <class S>
Status AlgebraicCircuit::evaluate_into(const EvaluationInputs& circuit, EvaluationBuffers<S>& buffers,
                                       Vector& out) const {
  const std::size_t n = value_size_;
  if (row_ends_.empty()) {
    out = S::zero(n);
    return {};
  }

  QUORL_TRY(circuit.resolve(inputs_, buffers.resolved));
  const std::vector<LaneView>& resolved = buffers.resolved;
  buffers.fits.resize(resolved.size());
  bool all_fit = true;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const bool fits = S::product_fits(n, resolved[i].lanes);
    buffers.fits[i] = fits ? 1 : 0;
    all_fit = all_fit && fits;
  }

  if (!buffers.sum || buffers.sum->size() != n) {
    buffers.sum.emplace(n);
  } else {
    buffers.sum->reset();
  }
  typename S::Sum& sum = *buffers.sum;
  if (buffers.row.size() != n) buffers.row = Vector::uninitialized(n);
  if (n == 1 && all_fit) {
    buffers.first_lanes.resize(resolved.size());
    for (std::size_t i = 0; i < resolved.size(); ++i) buffers.first_lanes[i] = resolved[i].data[0];
    QUORL_TRY(sum_rows_of_one_lane<S>(positions_, row_ends_, buffers.first_lanes, sum));
  } else {
    QUORL_TRY(sum_rows<S>(positions_, row_ends_, resolved, buffers.fits.data(), n, buffers.row.mutable_data(), sum));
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
