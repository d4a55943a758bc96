/*
 * Stores one circuit node as a list of inputs, each a leaf or an edge's memory, and a sum of
 * products over them. Each product is a row of ascending, distinct input positions, packed into
 * the flat array rows_ as a length entry followed by that many positions; rows sit back to back.
 * chunk_starts_ keeps the offset of the row at each nonzero multiple of kChunkRows, so long
 * circuits can be walked and evaluated chunk by chunk. positions_ indexes inputs by value: appends
 * and replacements are reported to it, and any renumbering marks it to be rebuilt. Evaluation
 * resolves every input to lanes through EvaluationInputs and sums the rows' products in the
 * semiring S.
 */
#include "circuit/algebraic.h"

#include <algorithm>

#include "circuit/row_sums.h"
#include "circuit/semiring.h"

namespace quorl {

Status EvaluationInputs::resolve(std::span<const CircuitInput> inputs, std::span<LaneView> out) const {
  // Leaves are looked up by index against leaf_count() and edges by their memory; resolve_with
  // fills `out` in the same order as `inputs`.
  return resolve_with(
      inputs, out, leaf_count(), [this](std::uint32_t leaf) -> const Vector& { return leaf_value(leaf); },
      [this](std::uint32_t edge) { return edge_memory(edge); });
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
  // Once capacity reaches kSmall, the vector's own growth takes over. Below it, with capacity 8
  // and 8 elements, one more element gives needed 9 and reserves 11.
  constexpr std::size_t kSmall = 64;
  const std::size_t needed = items.size() + extra;
  // An early return when the room is already there keeps repeated single appends from reserving
  // again and again.
  if (needed <= items.capacity() || items.capacity() >= kSmall) return;
  items.reserve(needed + needed / 4);
}

}  // namespace

std::optional<std::size_t> AlgebraicCircuit::find(const CircuitInput& input) const {
  // The index takes inputs_ as well, so it can be rebuilt from it after a renumbering.
  return positions_.find(inputs_, input);
}

std::size_t AlgebraicCircuit::input_position(const CircuitInput& input) {
  // An input that is already present keeps its position, so the leaf_input and memory_input paths
  // never duplicate an input.
  if (const std::optional<std::size_t> found = find(input)) return *found;
  return append_input(input);
}

std::size_t AlgebraicCircuit::append_input(const CircuitInput& input) {
  // Positions are stored in 32 bits and kNoPosition marks "no position", so the count of inputs
  // must stay below it.
  if (inputs_.size() >= kNoPosition) panic("AlgebraicCircuit: no input position left");
  grow_for(inputs_, 1);
  inputs_.push_back(input);
  positions_.appended(inputs_);
  return inputs_.size() - 1;
}

// Linear in row_index: rows have varying lengths, so each row's length entry is read to skip it.
// With rows_ = [2,0,3, 1,1], row 1 starts at offset 3.
std::size_t AlgebraicCircuit::offset_of(std::size_t row_index) const {
  std::size_t at = 0;
  for (std::size_t r = 0; r < row_index; ++r) at += 1 + rows_[at];
  return at;
}

AlgebraicCircuit::Row AlgebraicCircuit::row(std::size_t row_index) const {
  if (row_index >= row_count_) panic_index_out_of_bounds(row_count_, row_index);
  return row_at(row_index);
}

std::size_t AlgebraicCircuit::leaf_input(std::uint32_t leaf_index) {
  return input_position(CircuitInput::leaf(leaf_index));
}

std::size_t AlgebraicCircuit::memory_input(std::uint32_t edge_index) {
  return input_position(CircuitInput::memory(edge_index));
}

// Unlike memory_input, this always adds a fresh position, even when the same edge is already an
// input.
std::size_t AlgebraicCircuit::new_memory_input(std::uint32_t edge_index) {
  return append_input(CircuitInput::memory(edge_index));
}

// Always appends, so one leaf can end up at two positions of a node.
std::size_t AlgebraicCircuit::new_leaf_input(std::uint32_t leaf_index) {
  return append_input(CircuitInput::leaf(leaf_index));
}

std::vector<std::optional<std::size_t>> AlgebraicCircuit::memory_positions(
    std::span<const std::uint32_t> edge_indices) const {
  // The edges sorted with their places in the request, each input looked up among them.
  std::vector<std::pair<std::uint32_t, std::size_t>> wanted;
  wanted.reserve(edge_indices.size());
  for (std::size_t i = 0; i < edge_indices.size(); ++i) wanted.emplace_back(edge_indices[i], i);
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::optional<std::size_t>> positions(edge_indices.size());
  for (std::size_t position = 0; position < inputs_.size(); ++position) {
    if (!inputs_[position].is_memory()) continue;
    const std::uint32_t edge = inputs_[position].index;
    // Searching for {edge, 0} lands on the first pair with that edge. If an edge is an input at
    // more than one position, the highest position is the one reported.
    auto found = std::lower_bound(wanted.begin(), wanted.end(), std::pair<std::uint32_t, std::size_t>{edge, 0});
    for (; found != wanted.end() && found->first == edge; ++found) positions[found->second] = position;
  }
  return positions;
}

std::vector<std::size_t> AlgebraicCircuit::map_leaf_product(std::span<const std::uint32_t> leaf_indices) {
  std::vector<std::size_t> positions;
  positions.reserve(leaf_indices.size());
  // Positions come back in request order and may repeat; add_product sorts and deduplicates them.
  for (std::uint32_t leaf : leaf_indices) positions.push_back(leaf_input(leaf));
  return positions;
}

namespace {

// The positions of a node fit in 32 bits; one past the last is never a position.
void check_position(std::size_t position) {
  if (position >= kNoPosition) panic_index_out_of_bounds(kNoPosition, position);
}

}  // namespace

// The rows hold lengths and positions in 32 bits each.
void AlgebraicCircuit::check_room(std::size_t more) const {
  // The row count is capped as well, so the increment in add_product can never reach kNoPosition.
  if (rows_.size() + more >= kNoPosition || row_count_ == kNoPosition - 1)
    panic("AlgebraicCircuit: too many positions");
}

std::size_t AlgebraicCircuit::add_product(std::vector<std::size_t> positions) {
  // Rows are kept ascending and distinct: {5,2,5} is stored as the length 2 followed by 2 and 5.
  // This ordering is what binary_search and lower_bound rely on elsewhere.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (std::size_t position : positions) check_position(position);
  // Both checks run before anything is written, so a panic leaves the rows untouched.
  check_room(positions.size() + 1);
  grow_for(rows_, positions.size() + 1);
  const std::size_t at = rows_.size();
  rows_.push_back(static_cast<Position>(positions.size()));
  for (std::size_t position : positions) rows_.push_back(static_cast<Position>(position));
  // row_count_ is still the new row's index here. Rows kChunkRows, 2·kChunkRows, and so on each
  // get their offset recorded.
  if (row_count_ != 0 && row_count_ % kChunkRows == 0) chunk_starts_.push_back(at);
  return row_count_++;
}

void AlgebraicCircuit::reserve_more_entries(std::size_t entries) {
  const std::size_t needed = rows_.size() + entries;
  if (needed > rows_.capacity()) rows_.reserve(std::max(needed, 2 * rows_.capacity()));
}

// Restores sizes recorded in an earlier Extent; only trailing inputs, entries, rows and chunk
// starts are dropped.
void AlgebraicCircuit::truncate_to(const Extent& extent) noexcept {
  inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(extent.inputs), inputs_.end());
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(extent.entries), rows_.end());
  row_count_ = extent.rows;
  chunk_starts_.truncate(extent.chunks);
  // The index may hold the dropped inputs, or lack some it failed to take in: built anew when next
  // looked up.
  positions_.renumbered();
}

void AlgebraicCircuit::index_chunks_from(std::size_t row) {
  // Chunk c + 1 starts at row (c + 1) * kChunkRows: the starts at or before `row` stay.
  const std::size_t wanted = row_count_ == 0 ? 0 : (row_count_ - 1) / kChunkRows;
  const std::size_t kept = std::min({row / kChunkRows, chunk_starts_.size(), wanted});
  chunk_starts_.truncate(kept);
  std::size_t at = kept == 0 ? 0 : chunk_starts_.back();
  while (chunk_starts_.size() < wanted) {
    // Each missing start is found by skipping kChunkRows rows from the previous one, so the caller
    // must leave the rows before `row` as they were.
    for (std::size_t r = 0; r < kChunkRows; ++r) at += 1 + rows_[at];
    chunk_starts_.push_back(at);
  }
}

void AlgebraicCircuit::insert_into_product(std::size_t row_index, std::size_t position) {
  if (row_index >= row_count_) panic_index_out_of_bounds(row_count_, row_index);
  check_position(position);
  // A position the row already held changes nothing. Otherwise every later row moves up one entry,
  // and the first stored start after this row is at index row_index / kChunkRows.
  if (insert_at(offset_of(row_index), static_cast<Position>(position)))
    chunk_starts_.shift_from(row_index / kChunkRows);
}

bool AlgebraicCircuit::insert_at(std::size_t at, Position position) {
  const auto begin = rows_.begin() + static_cast<std::ptrdiff_t>(at) + 1;
  const auto place = std::lower_bound(begin, begin + rows_[at], position);
  if (place != begin + rows_[at] && *place == position) return false;
  // The place is kept as an offset because check_room may panic and grow_for may reallocate rows_,
  // either of which would invalidate `place`.
  const auto offset = place - rows_.begin();
  check_room(1);
  grow_for(rows_, 1);
  rows_.insert(rows_.begin() + offset, position);
  ++rows_[at];
  return true;
}

void AlgebraicCircuit::insert_into_every_product(std::size_t position) {
  check_position(position);
  // A single row always starts at offset 0 and has no chunk starts to fix, so the rebuild in
  // insert_into_products is skipped.
  if (row_count_ == 1) {
    insert_at(0, static_cast<Position>(position));
    return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> additions;
  additions.reserve(row_count_);
  for (std::size_t r = 0; r < row_count_; ++r) additions.emplace_back(r, position);
  insert_into_products(additions);
}

// Each addition is checked before anything changes. Additions are consumed in row order, so they
// must be ascending by row; a position a row already holds is skipped.
void AlgebraicCircuit::insert_into_products(std::span<const std::pair<std::size_t, std::size_t>> additions) {
  for (const auto& [row_index, position] : additions) {
    if (row_index >= row_count_) panic_index_out_of_bounds(row_count_, row_index);
    check_position(position);
  }
  if (additions.empty()) return;
  check_room(additions.size());
  // Rebuilt from the first changed row on, each row merged with its new positions.
  const std::size_t first_row = additions.front().first;
  const std::size_t kept = offset_of(first_row);
  // The tail is copied out because rows_ is rewritten in place from `kept` onward while the old
  // rows are still being read.
  const std::vector<Position> tail(rows_.begin() + static_cast<std::ptrdiff_t>(kept), rows_.end());
  rows_.resize(kept);
  rows_.reserve(kept + tail.size() + additions.size());
  std::size_t next = 0;
  std::size_t read = 0;
  for (std::size_t r = first_row; r < row_count_; ++r) {
    const std::size_t at = rows_.size();
    const Position length = tail[read];
    rows_.insert(rows_.end(), tail.begin() + static_cast<std::ptrdiff_t>(read),
                 tail.begin() + static_cast<std::ptrdiff_t>(read + 1 + length));
    read += 1 + length;
    for (; next < additions.size() && additions[next].first == r; ++next) {
      insert_at(at, static_cast<Position>(additions[next].second));
    }
  }
  index_chunks_from(first_row);
}

std::vector<std::size_t> AlgebraicCircuit::products_containing(std::size_t position) const {
  std::vector<std::size_t> rows;
  std::size_t r = 0;
  for (const Row row : products()) {
    // Rows are ascending, so a binary search per row is enough.
    if (std::binary_search(row.begin(), row.end(), position)) rows.push_back(r);
    ++r;
  }
  return rows;
}

std::optional<std::size_t> AlgebraicCircuit::first_memory_in_row(std::size_t row_index) const {
  // The row's first memory input in position order, which is not necessarily the first one
  // appended.
  for (std::size_t position : row(row_index)) {
    if (input(position).is_memory()) return position;
  }
  return std::nullopt;
}

void AlgebraicCircuit::repoint_memory(std::size_t position, std::uint32_t edge_index) {
  const CircuitInput before = input(position);
  inputs_[position] = CircuitInput::memory(edge_index);
  // The old input is passed along so the index can drop its entry for this position.
  positions_.replaced(inputs_, position, before);
}

void AlgebraicCircuit::remove_product(std::size_t row_index) {
  if (row_index >= row_count_) panic_index_out_of_bounds(row_count_, row_index);
  const std::size_t at = offset_of(row_index);
  const auto begin = rows_.begin() + static_cast<std::ptrdiff_t>(at);
  rows_.erase(begin, begin + 1 + rows_[at]);
  --row_count_;
  // Rows from row_index onward have moved down and one row is gone, so the starts from there are
  // recomputed.
  index_chunks_from(row_index);
}

// Compacts rows in place, dropping those whose length entry is 0; for example, [0, 1,4, 0] becomes
// [1,4] with one row. The writing position never passes the reading position, so no row is
// overwritten before it is read.
void AlgebraicCircuit::remove_empty_products() {
  std::size_t write = 0;
  std::uint32_t kept = 0;
  // No more chunks than before: the starts' storage holds them.
  chunk_starts_.truncate(0);
  for (std::size_t read = 0; read < rows_.size();) {
    const std::size_t length = 1 + rows_[read];
    if (length > 1) {
      if (kept != 0 && kept % kChunkRows == 0) chunk_starts_.push_back(write);
      std::copy(rows_.begin() + static_cast<std::ptrdiff_t>(read),
                rows_.begin() + static_cast<std::ptrdiff_t>(read + length),
                rows_.begin() + static_cast<std::ptrdiff_t>(write));
      write += length;
      ++kept;
    }
    read += length;
  }
  rows_.resize(write);
  row_count_ = kept;
}

// The rows that changed, which remove_input_from_rows reports, are not needed here.
void AlgebraicCircuit::remove_input(std::size_t position) { remove_input_from_rows(position); }

std::vector<AlgebraicCircuit::HeldRow> AlgebraicCircuit::remove_input_from_rows(std::size_t position) {
  if (position >= inputs_.size()) panic_index_out_of_bounds(inputs_.size(), position);
  inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(position));
  // Every input after `position` has moved down by one, so the index is rebuilt on its next
  // lookup.
  positions_.renumbered();
  // When every memory input comes after every leaf input, as in a node whose rows were lowered
  // into children, a row's first memory input is its first entry past the leaves.
  const auto first_memory = std::ranges::find_if(inputs_, &CircuitInput::is_memory);
  // Both values are computed after the erase, so they already use the new positions, as do the
  // rewritten rows compared against them.
  const bool memories_last = std::all_of(first_memory, inputs_.end(), [](CircuitInput in) { return in.is_memory(); });
  const auto leaves_end = static_cast<Position>(first_memory - inputs_.begin());
  std::vector<HeldRow> held;
  // Rows are ascending: drop the entries equal to `position`, shift the ones above it. Writing
  // never overtakes reading, so the rows are rewritten in place.
  const auto removed = static_cast<Position>(position);
  Position* const data = rows_.data();
  std::size_t write = 0;
  std::size_t read = 0;
  for (std::size_t r = 0; read < rows_.size(); ++r) {
    // The row's count before removal; a row whose count is unchanged did not hold the position.
    const std::size_t length = data[read];
    const std::size_t end = read + 1 + length;
    const std::size_t at = write++;
    // The row count stays the same, so each existing chunk start is overwritten with its row's new
    // offset.
    if (r != 0 && r % kChunkRows == 0) chunk_starts_.set(r / kChunkRows - 1, at);
    for (++read; read < end; ++read) {
      // Without branches: the removed entry is written and then overwritten.
      const Position p = data[read];
      // For example, removing 4 from the row [3, 1,4,6] writes 1, then 4 into a slot the next
      // write reuses, then 5, giving [2, 1,5].
      data[write] = p - static_cast<Position>(p > removed);
      write += static_cast<std::size_t>(p != removed);
    }
    data[at] = static_cast<Position>(write - at - 1);
    // Only rows that lost an entry are reported. A row can be left empty here and stays in place
    // with length 0.
    if (data[at] == length) continue;
    const Row row(data + at + 1, data[at]);
    const auto memory = memories_last ? std::lower_bound(row.begin(), row.end(), leaves_end)
                                      : std::ranges::find_if(row, [&](std::size_t p) { return input(p).is_memory(); });
    // Each report holds the row's index, its old entry count, and its first remaining memory
    // position if it has one.
    held.push_back({r, length, memory == row.end() ? std::nullopt : std::optional<std::size_t>(*memory)});
  }
  rows_.resize(write);
  return held;
}

// Replaces child inputs of this node with leaf_index plus new rows and edges, rewriting only the
// rows that hold those inputs. Example: inputs [leaf 7, memory e1], one row {0,1}, and one child
// at position 1 with lone_rows 1, out_edge e2 and leaf_index 3. The row loses 1, leaf 3 is
// appended as 2, a row {0,2} is added, and e2 is appended as 3 to the first row. Renumbering then
// gives the inputs [leaf 7, leaf 3, memory e2] and the rows {0,2} and {0,1}.
void AlgebraicCircuit::take_raised_children(std::uint32_t leaf_index, std::span<const RaisedChild> children) {
  constexpr std::uint32_t kNone = kNoPosition;
  const std::size_t old_inputs = inputs_.size();
  // Positions while the rows are rewritten: the old ones, then those of the inputs appended, in
  // order; both orders survive the renumbering at the end, so rows stay ascending throughout.
  std::vector<std::uint32_t> child_at(old_inputs, kNone);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::size_t position = children[i].position;
    if (position >= old_inputs) panic_index_out_of_bounds(old_inputs, position);
    // Only the first child at a given position is mapped.
    if (child_at[position] == kNone) child_at[position] = static_cast<std::uint32_t>(i);
  }
  // Per child, the rows that hold its input, ascending by row id: the old rows in order, then
  // the appended ones. Only these rows are copied out ("drafts") and edited; the others are
  // renumbered as they stand at the end.
  std::vector<std::vector<std::uint32_t>> rows_with(children.size());
  std::vector<std::size_t> offsets;
  offsets.reserve(row_count_);
  for (std::size_t at = 0; at < rows_.size(); at += 1 + rows_[at]) {
    const auto id = static_cast<std::uint32_t>(offsets.size());
    offsets.push_back(at);
    for (std::size_t e = at + 1; e <= at + rows_[at]; ++e) {
      // Row ids are scanned in increasing order, so each list is ascending.
      if (rows_[e] < old_inputs && child_at[rows_[e]] != kNone) rows_with[child_at[rows_[e]]].push_back(id);
    }
  }
  std::vector<std::uint32_t> draft_of(row_count_, kNone);
  std::vector<std::uint8_t> removed(row_count_, 0);
  std::vector<std::vector<Position>> drafts;
  // Copies a row out on first use; later edits reach the same copy through draft_of.
  const auto draft = [&](std::uint32_t id) -> std::vector<Position>& {
    if (draft_of[id] == kNone) {
      draft_of[id] = static_cast<std::uint32_t>(drafts.size());
      const Position* begin = rows_.data() + offsets[id] + 1;
      drafts.emplace_back(begin, begin + rows_[offsets[id]]);
    }
    return drafts[draft_of[id]];
  };
  // An appended row joins the lists of the later children whose inputs it holds.
  const auto append_row = [&](std::vector<Position> row, std::size_t after_child) {
    const auto id = static_cast<std::uint32_t>(draft_of.size());
    for (Position p : row) {
      if (p < old_inputs && child_at[p] != kNone && child_at[p] > after_child) rows_with[child_at[p]].push_back(id);
    }
    draft_of.push_back(static_cast<std::uint32_t>(drafts.size()));
    removed.push_back(0);
    drafts.push_back(std::move(row));
  };
  std::vector<CircuitInput> appended;
  const auto append = [&](CircuitInput input) {
    appended.push_back(input);
    // Appended inputs are numbered after all old positions, in order. A row that pushes one to its
    // back therefore stays ascending.
    return static_cast<Position>(old_inputs + appended.size() - 1);
  };
  std::optional<Position> leaf_at;
  if (const std::optional<std::size_t> found = find(CircuitInput::leaf(leaf_index)))
    leaf_at = static_cast<Position>(*found);

  for (std::size_t i = 0; i < children.size(); ++i) {
    const RaisedChild& child = children[i];
    const auto position = static_cast<Position>(child.position);
    std::optional<std::uint32_t> first;
    for (std::uint32_t id : rows_with[i]) {
      // A row that an earlier child removed is not edited again.
      if (removed[id] != 0) continue;
      if (!first) first = id;
      std::vector<Position>& row = draft(id);
      // Every row in the list holds the child's position, so lower_bound lands on it exactly.
      row.erase(std::lower_bound(row.begin(), row.end(), position));
    }
    // A child whose input no live row holds stops here.
    if (!first) panic_index_out_of_bounds(0, 0);
    // The leaf keeps its existing position, or is appended once and shared by all the children.
    if (!leaf_at) leaf_at = append(CircuitInput::leaf(leaf_index));
    // A copy of the first row, now without the child, with the leaf added; this is the template
    // for the lone rows and the rest row.
    std::vector<Position> with_leaf = draft(*first);
    const auto place = std::lower_bound(with_leaf.begin(), with_leaf.end(), *leaf_at);
    if (place == with_leaf.end() || *place != *leaf_at) with_leaf.insert(place, *leaf_at);
    for (std::size_t k = 0; k < child.lone_rows; ++k) append_row(with_leaf, i);
    if (child.rest_edge) {
      std::vector<Position> rest = with_leaf;
      rest.push_back(append(CircuitInput::memory(*child.rest_edge)));
      append_row(std::move(rest), i);
    }
    if (child.out_edge) {
      const Position out = append(CircuitInput::memory(*child.out_edge));
      draft(*first).push_back(out);
    } else {
      // With no out_edge, the first row is dropped entirely; otherwise it reads the new edge in
      // place of the child.
      removed[*first] = 1;
    }
  }

  // Renumbered: the children's inputs leave, the others move down past them, the appended ones
  // follow.
  std::vector<Position> renumbered(old_inputs + appended.size());
  std::vector<CircuitInput> inputs;
  inputs.reserve(renumbered.size());
  for (std::size_t p = 0; p < old_inputs; ++p) {
    // A child's own position also gets a number, but no written row holds it any more.
    renumbered[p] = static_cast<Position>(inputs.size());
    if (child_at[p] == kNone) inputs.push_back(inputs_[p]);
  }
  for (std::size_t a = 0; a < appended.size(); ++a) {
    renumbered[old_inputs + a] = static_cast<Position>(inputs.size());
    inputs.push_back(appended[a]);
  }
  std::vector<Position> rows;
  rows.reserve(rows_.size() + drafts.size() * 2);
  std::uint32_t count = 0;
  const auto write = [&](std::span<const Position> row) {
    rows.push_back(static_cast<Position>(row.size()));
    for (Position p : row) rows.push_back(renumbered[p]);
    ++count;
  };
  // Ids run through the old rows in order and then the appended ones, which gives the row order of
  // the result.
  for (std::uint32_t id = 0; id < draft_of.size(); ++id) {
    if (removed[id] != 0) continue;
    if (draft_of[id] != kNone) {
      write(drafts[draft_of[id]]);
    } else {
      write(std::span<const Position>(rows_.data() + offsets[id] + 1, rows_[offsets[id]]));
    }
  }
  // Checked on the new arrays before they replace the old ones, so a panic leaves the node as it
  // was.
  if (inputs.size() >= kNoPosition || rows.size() >= kNoPosition) panic("AlgebraicCircuit: too many positions");
  inputs_ = std::move(inputs);
  positions_.renumbered();
  rows_ = std::move(rows);
  row_count_ = count;
  // Every row's offset may have changed, so all chunk starts are recomputed.
  index_chunks_from(0);
}

std::optional<AlgebraicCircuit> AlgebraicCircuit::from_products(const AlgebraicCircuit& source,
                                                                std::span<const std::size_t> row_indices) {
  // No rows means no node.
  if (row_indices.empty()) return std::nullopt;
  std::vector<std::size_t> offsets;
  offsets.reserve(source.row_count_);
  // Offsets are collected in one pass, so each requested row is found without rescanning from the
  // start.
  for (std::size_t at = 0; at < source.rows_.size(); at += 1 + source.rows_[at]) offsets.push_back(at);
  const auto row_of = [&](std::size_t r) {
    if (r >= offsets.size()) panic_index_out_of_bounds(offsets.size(), r);
    return Row(source.rows_.data() + offsets[r] + 1, source.rows_[offsets[r]]);
  };
  // The new number of each used position, kNoPosition for an unused one; numbering in ascending
  // order keeps every row ascending.
  std::vector<Position> renumbered(source.inputs_.size() + 1, kNoPosition);
  std::size_t entries = 0;
  // The first pass only marks which positions are used; a repeated row index is copied again in
  // the second pass.
  for (std::size_t r : row_indices) {
    for (Position p : row_of(r)) {
      if (p >= source.inputs_.size()) panic_index_out_of_bounds(source.inputs_.size(), p);
      renumbered[p] = 0;
    }
    entries += 1 + row_of(r).size();
  }
  AlgebraicCircuit node(source.value_size_);
  for (std::size_t p = 0; p < source.inputs_.size(); ++p) {
    if (renumbered[p] == kNoPosition) continue;
    renumbered[p] = static_cast<Position>(node.inputs_.size());
    node.inputs_.push_back(source.inputs_[p]);
  }
  node.positions_.renumbered();
  node.rows_.reserve(entries);
  for (std::size_t r : row_indices) {
    const Row row = row_of(r);
    // Chunk starts are recorded as the rows go in, in the same way add_product records them.
    if (node.row_count_ != 0 && node.row_count_ % kChunkRows == 0) node.chunk_starts_.push_back(node.rows_.size());
    ++node.row_count_;
    node.rows_.push_back(static_cast<Position>(row.size()));
    for (Position p : row) node.rows_.push_back(renumbered[p]);
  }
  return node;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> AlgebraicCircuit::split_on_leaf(
    std::uint32_t leaf_index) const {
  const std::optional<std::size_t> position = leaf_position(leaf_index);
  // If the node does not read the leaf, neither side exists. Otherwise a side with no rows comes
  // back empty through from_products.
  if (!position) return {std::nullopt, std::nullopt};
  std::vector<std::size_t> with_leaf;
  std::vector<std::size_t> without_leaf;
  std::size_t i = 0;
  for (const Row r : products()) {
    (std::binary_search(r.begin(), r.end(), *position) ? with_leaf : without_leaf).push_back(i++);
  }
  return {from_products(*this, with_leaf), from_products(*this, without_leaf)};
}

template <class S>
Result<Vector> AlgebraicCircuit::evaluate(const EvaluationInputs& circuit) const {
  // Uses fresh buffers on each call; evaluate_into with buffers that are kept reuses their
  // allocations.
  EvaluationBuffers<S> buffers;
  Vector out;
  QUORL_TRY(evaluate_into<S>(circuit, buffers, out));
  return out;
}

template <class S>
Status AlgebraicCircuit::evaluate_into(const EvaluationInputs& circuit, EvaluationBuffers<S>& buffers, Vector& out,
                                       const ChunkRunner* chunks) const {
  const std::size_t n = value_size_;
  // No rows is the empty sum, S::zero, which has the value's size.
  if (row_count_ == 0) {
    out = S::zero(n);
    return {};
  }

  bool all_fit = true;
  // Inputs beyond kInputBlock are resolved block by block by resolve_blocks, which also reports
  // whether every input's product fits.
  if (inputs_.size() > kInputBlock) {
    Result<bool> fit = detail::resolve_blocks<S>(inputs_, circuit, n, buffers, chunks);
    QUORL_TRY(fit);
    all_fit = *fit;
  } else {
    buffers.resolved.resize(inputs_.size());
    QUORL_TRY(circuit.resolve(inputs_, buffers.resolved));
    const std::vector<LaneView>& resolved = buffers.resolved;
    buffers.fits.resize(resolved.size());
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      // Fit is decided per input from its lanes. All fitting together with a single lane allows
      // the scalar path below.
      const bool fits = S::product_fits(n, resolved[i].lanes);
      buffers.fits[i] = fits ? 1 : 0;
      all_fit = all_fit && fits;
    }
    if (n == 1 && all_fit) {
      buffers.first_lanes.resize(resolved.size());
      // A copy of each input's single lane lets sum_rows_of_one_lane read plain values.
      for (std::size_t i = 0; i < resolved.size(); ++i) buffers.first_lanes[i] = resolved[i].data[0];
    }
  }
  const bool one_lane = n == 1 && all_fit;
  const std::vector<LaneView>& resolved = buffers.resolved;
  // Long circuits are summed chunk by chunk from the recorded starts, possibly on `chunks`, before
  // any of the sum buffers below are set up.
  if (row_count_ > kChunkRows)
    return detail::sum_chunks<S>(rows_, chunk_starts_.view(), n, one_lane, buffers, out, chunks);

  // The accumulator is reused when its size matches and only reset; otherwise it is rebuilt for n
  // lanes.
  if (!buffers.sum || buffers.sum->size() != n) {
    buffers.sum.emplace(n);
  } else {
    buffers.sum->reset();
  }
  typename S::Sum& sum = *buffers.sum;
  // Scratch space for one row's product, reallocated only when the size changes.
  if (buffers.row.size() != n) buffers.row = Vector::uninitialized(n);
  if (one_lane) {
    QUORL_TRY(detail::sum_rows_of_one_lane<S>(rows_, buffers.first_lanes, sum));
  } else {
    QUORL_TRY(detail::sum_rows<S>(rows_, resolved, buffers.fits.data(), n, buffers.row.mutable_data(), sum));
  }
  if (out.size() != n) out = Vector::uninitialized(n);
  // `out` is resized only when its size differs, then filled from the accumulator.
  sum.finish_into(out.mutable_data());
  return {};
}

#define QUORL_INSTANTIATE_EVALUATE(S)                                                                         \
  template Result<Vector> AlgebraicCircuit::evaluate<S>(const EvaluationInputs&) const;                       \
  template Status AlgebraicCircuit::evaluate_into<S>(const EvaluationInputs&, EvaluationBuffers<S>&, Vector&, \
                                                     const ChunkRunner*) const;

// The templates are defined in this file, so evaluate and evaluate_into are instantiated here for
// each semiring.
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_EVALUATE)

}  // namespace quorl
