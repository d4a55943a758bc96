// AlgebraicCircuit: one node of a reactive circuit, a semiring sum over product rows.
//
// Each row names inputs by position; an input is a leaf of the reactive circuit or the memory of
// one of the node's outgoing edges (the last value of a child node). Evaluation reads the inputs
// through an EvaluationInputs view of the reactive circuit, or of a VectorInputs
// (circuit/vector_inputs.h) for a node evaluated on its own.
//
//   AlgebraicCircuit node(1);
//   node.add_product(node.map_leaf_product(std::vector<std::uint32_t>{0, 1}));
//   Result<Vector> value = node.evaluate<LogProb>(inputs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/position_index.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl {

// CircuitInput refers to a leaf by leaf index or to an edge memory by edge index, in 32 bits:
// nodes hold many of them. Indices stay below 2^31; a larger one stops with the index message.
struct CircuitInput {
  static constexpr std::uint32_t kIndexBound = 0x80000000u;

  std::uint32_t index : 31;
  std::uint32_t memory_bit : 1;  // 1 for an edge memory

  static CircuitInput leaf(std::uint32_t leaf_index) { return make(leaf_index, 0); }
  static CircuitInput memory(std::uint32_t edge_index) { return make(edge_index, 1); }
  bool is_leaf() const { return memory_bit == 0; }
  bool is_memory() const { return memory_bit != 0; }
  friend bool operator==(const CircuitInput& a, const CircuitInput& b) {
    return a.index == b.index && a.memory_bit == b.memory_bit;
  }

 private:
  static CircuitInput make(std::uint32_t index, std::uint32_t memory) {
    if (index >= kIndexBound) panic_index_out_of_bounds(kIndexBound, index);
    CircuitInput input;
    input.index = index & (kIndexBound - 1);
    input.memory_bit = memory & 1u;
    return input;
  }
};
static_assert(sizeof(CircuitInput) == 4);

// No position of a node's inputs: positions are 32-bit and stay below it.
inline constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;

// EvaluationInputs is the read-only view of a reactive circuit that node evaluation needs.
class EvaluationInputs {
 public:
  virtual ~EvaluationInputs() = default;
  // The number of leaves; leaf_value accepts every index below it.
  virtual std::size_t leaf_count() const = 0;
  virtual const Vector& leaf_value(std::uint32_t leaf_index) const = 0;
  // The memory of edge `edge_index`, or nullptr for a vacant or nonexistent edge slot.
  virtual const Vector* edge_memory(std::uint32_t edge_index) const = 0;
  // resolve writes the lanes of each input into `out`, which holds one entry per input, in
  // order: the first bad leaf index or absent edge memory is an error. A view may override it to
  // resolve without a call per input. It only reads, so several threads may resolve at once.
  virtual Status resolve(std::span<const CircuitInput> inputs, std::span<LaneView> out) const;

 protected:
  // resolve_with is resolve through the given accessors (leaf_value(index) -> const Vector&,
  // edge_memory(index) -> const Vector*), for a view that reaches its values without a virtual
  // call per input.
  template <class LeafValue, class EdgeMemory>
  static Status resolve_with(std::span<const CircuitInput> inputs, std::span<LaneView> out, std::size_t leaf_count,
                             LeafValue leaf_value, EdgeMemory edge_memory) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const CircuitInput in = inputs[i];
      if (in.is_leaf()) {
        if (in.index >= leaf_count) return leaf_index_error(leaf_count, in.index);
        out[i] = leaf_value(in.index).view();
      } else {
        const Vector* memory = edge_memory(in.index);
        if (memory == nullptr) return absent_memory_error(in.index);
        out[i] = memory->view();
      }
    }
    return {};
  }

 private:
  // The errors of resolve.
  static Error leaf_index_error(std::size_t leaf_count, std::uint32_t leaf_index);
  static Error absent_memory_error(std::uint32_t edge_index);
};

// EvaluationBuffers: the working storage of node evaluations in semiring S, which one thread at a
// time reuses from one evaluation to the next.
template <class S>
struct EvaluationBuffers {
  std::vector<LaneView> resolved;
  std::vector<std::uint8_t> fits;   // per input, whether S's product combines its lanes with the node's
  std::vector<double> first_lanes;  // per input, its lane 0, for nodes of one lane
  Vector row;
  std::optional<typename S::Sum> sum;
  // Per chunk of a node of several chunks, its sum and its failure; the failures also serve per
  // block of inputs of a node of several blocks. Every failure is reset once it is returned.
  std::vector<std::optional<typename S::Sum>> chunk_sums;
  std::vector<std::optional<Error>> chunk_errors;
};

// ChunkRunner runs the chunk sums of a node of several chunks (AlgebraicCircuit::kChunkRows),
// and the resolution of the inputs of a node of several blocks (AlgebraicCircuit::kInputBlock):
// run calls reduce(c) once for every c below `count`, in any order and on any threads, and
// returns when all have returned. A throw from reduce leaves run. Evaluation without a runner
// calls them in order on its own thread.
class ChunkRunner {
 public:
  virtual ~ChunkRunner() = default;
  virtual void run(std::size_t count, const std::function<void(std::size_t)>& reduce) const = 0;
};

class AlgebraicCircuit {
 public:
  using Position = std::uint32_t;
  // A row: ascending, duplicate-free positions into inputs().
  using Row = std::span<const Position>;

  // Rows: the node's rows in order, each a view into the node's one array, where every row is
  // its length followed by its positions. Reading them in order is cheap; operator[] walks from
  // the first row. A view is valid until the node changes.
  class Rows {
   public:
    class iterator {
     public:
      using value_type = Row;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(const Position* at) : at_(at) {}
      Row operator*() const { return Row(at_ + 1, *at_); }
      iterator& operator++() {
        at_ += 1 + *at_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      const Position* at_ = nullptr;
    };

    explicit Rows(const AlgebraicCircuit& node) : node_(&node) {}
    std::size_t size() const { return node_->row_count_; }
    bool empty() const { return size() == 0; }
    Row operator[](std::size_t row) const { return node_->row_at(row); }
    iterator begin() const { return iterator(node_->rows_.data()); }
    iterator end() const { return iterator(node_->rows_.data() + node_->rows_.size()); }

   private:
    const AlgebraicCircuit* node_;
  };

  // kChunkRows: a node of more rows sums them in chunks of this many, each chunk apart (through
  // a ChunkRunner, on several threads) and the chunk sums combined in chunk order. The chunks
  // follow from the rows alone, so that a node's value is the same bit for bit whatever ran them;
  // a node of one chunk sums its rows in one pass.
  static constexpr std::size_t kChunkRows = 4096;
  // kInputBlock: a node of more inputs resolves them, and notes their fit and their lane 0, in
  // blocks of this many, each apart (through a ChunkRunner, on several threads). A node that
  // reads many children, such as an adapted root with one memory input per row, would otherwise
  // resolve them one by one before its rows reach the pool.
  static constexpr std::size_t kInputBlock = 4096;

  // A new node without rows or inputs whose values have `value_size` lanes.
  explicit AlgebraicCircuit(std::size_t value_size) : value_size_(value_size) {}

  std::size_t value_size() const { return value_size_; }
  Rows products() const { return Rows(*this); }
  const std::vector<CircuitInput>& inputs() const { return inputs_; }

  // The position of the leaf's or the edge memory's input, if the node has one: a search of a
  // node's few inputs, a lookup in the position index of a wide node (PositionIndex).
  std::optional<std::size_t> leaf_position(std::uint32_t leaf_index) const {
    return find(CircuitInput::leaf(leaf_index));
  }
  std::optional<std::size_t> memory_position(std::uint32_t edge_index) const {
    return find(CircuitInput::memory(edge_index));
  }
  bool reads_leaf(std::uint32_t leaf_index) const { return leaf_position(leaf_index).has_value(); }

  // row and input read by index; an index past the end stops with the index-out-of-range error.
  Row row(std::size_t row_index) const;
  const CircuitInput& input(std::size_t position) const {
    if (position >= inputs_.size()) panic_index_out_of_bounds(inputs_.size(), position);
    return inputs_[position];
  }

  // leaf_input returns the position of the leaf's input, appending one when the leaf is new.
  std::size_t leaf_input(std::uint32_t leaf_index);
  // memory_input does the same for the memory of an edge.
  std::size_t memory_input(std::uint32_t edge_index);
  // new_memory_input appends the memory input of an edge the node does not read yet (a new
  // edge) without searching the inputs, and returns its position; new_leaf_input does the same
  // for a leaf the node does not read yet.
  std::size_t new_memory_input(std::uint32_t edge_index);
  std::size_t new_leaf_input(std::uint32_t leaf_index);
  // memory_positions gives the position of each edge's memory input, absent where the node reads
  // none, in one pass over the inputs.
  std::vector<std::optional<std::size_t>> memory_positions(std::span<const std::uint32_t> edge_indices) const;
  // map_leaf_product returns leaf_input of each leaf, in the given order.
  std::vector<std::size_t> map_leaf_product(std::span<const std::uint32_t> leaf_indices);
  // add_product sorts the positions, drops repeats, appends them as a row and returns its
  // index. Positions are not checked against inputs(); equal rows each count.
  std::size_t add_product(std::vector<std::size_t> positions);
  // insert_into_product adds `position` to a row at its sorted place; a position already in the
  // row changes nothing. A row index past the end stops with the index-out-of-range error.
  void insert_into_product(std::size_t row_index, std::size_t position);
  // insert_into_every_product does that for every row, in one pass.
  void insert_into_every_product(std::size_t position);
  // insert_into_products does it for each (row, position) pair, in one pass over the rows; the
  // pairs are ordered by row. A row index past the end stops with the index-out-of-range error.
  void insert_into_products(std::span<const std::pair<std::size_t, std::size_t>> additions);
  // products_containing returns, ascending, the indices of the rows that hold `position`.
  std::vector<std::size_t> products_containing(std::size_t position) const;
  // first_memory_in_row returns the first position of the row, in row order, whose input is an
  // edge memory.
  std::optional<std::size_t> first_memory_in_row(std::size_t row_index) const;
  // repoint_memory makes the memory input at `position` read edge `edge_index` instead.
  void repoint_memory(std::size_t position, std::uint32_t edge_index);
  // remove_product removes one row; later rows move up by one. A row index past the end stops
  // with the index-out-of-range error.
  void remove_product(std::size_t row_index);
  // remove_empty_products removes every row without positions; the others keep their order.
  void remove_empty_products();
  // remove_input removes one input: its entries leave every row (a row can become empty and
  // stays), and every later position moves down by one. A position past the end stops with the
  // index-out-of-range error and changes nothing.
  void remove_input(std::size_t position);

  // reserve makes room for `inputs` inputs and `entries` row entries (a row takes its length
  // and its positions), for a node whose size its maker can foresee.
  void reserve(std::size_t inputs, std::size_t entries) {
    inputs_.reserve(inputs);
    rows_.reserve(entries);
  }
  // reserve_more_entries makes room for `entries` row entries past the node's, growing its
  // storage at least twofold, so that a node added to again and again is copied a bounded number
  // of times.
  void reserve_more_entries(std::size_t entries);

  // Extent: how far a node's inputs and rows reach. An append that fails halfway is taken back
  // to the extent taken before it (truncate_to).
  struct Extent {
    std::size_t inputs;
    std::size_t entries;
    std::uint32_t rows;
    std::size_t chunks;
  };
  Extent extent() const { return {inputs_.size(), rows_.size(), row_count_, chunk_starts_.size()}; }
  // truncate_to drops the inputs and rows appended since `extent` was taken; nothing else may
  // have changed the node in between. It allocates nothing, so it can undo an append that ran
  // out of memory.
  void truncate_to(const Extent& extent) noexcept;

  // HeldRow: a row that held an input which remove_input_from_rows took out: its index, its
  // length before, and the position of its first memory input in row order, if it has one.
  struct HeldRow {
    std::size_t row;
    std::size_t length;
    std::optional<std::size_t> first_memory;
  };
  // remove_input_from_rows is remove_input that also lists, in row order, the rows that held
  // the input, in the same pass.
  std::vector<HeldRow> remove_input_from_rows(std::size_t position);

  // RaisedChild: what raising a leaf out of a child leaves for this node, which read the child
  // through the memory input at `position`: `lone_rows` rows of the child held the leaf alone,
  // `rest_edge` reads the node of its other rows that held the leaf (the leaf taken out) and
  // `out_edge` the node of its rows without the leaf; both edges are new and not yet read.
  struct RaisedChild {
    std::size_t position;
    std::size_t lone_rows;
    std::optional<std::uint32_t> rest_edge;
    std::optional<std::uint32_t> out_edge;
  };
  // take_raised_children rewrites the rows for each child in order, as if one at a time: the
  // child's input leaves every row and the node, the first row that held it, T, is rewritten as
  // T × M(out_edge), or removed without one, and `lone_rows` rows T × leaf and, with a rest
  // edge, a row T × leaf × M(rest_edge) are appended. The leaf's input is appended on first use,
  // each new memory input after it (rest before out). One pass over the rows for all children; a
  // child whose input no row holds stops with the index-out-of-range error (0 and 0).
  void take_raised_children(std::uint32_t leaf_index, std::span<const RaisedChild> children);

  // from_products makes a new node of the given rows of `source` (by row index, in the given
  // order) with only the inputs those rows use, renumbered in ascending order. Absent when no
  // row is given.
  static std::optional<AlgebraicCircuit> from_products(const AlgebraicCircuit& source,
                                                       std::span<const std::size_t> row_indices);
  // split_on_leaf returns (the rows that hold the leaf, the other rows) as new nodes; a part
  // without rows is absent, and both are absent when the leaf is not an input.
  std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> split_on_leaf(
      std::uint32_t leaf_index) const;

  // evaluate returns the node's value in the form of semiring S: the sum over rows of the
  // product of each row's inputs, lane by lane. Every input is resolved before the first row;
  // a bad leaf or edge index, a bad position or a lane count S cannot combine is an error, the
  // first in row order.
  template <class S>
  Result<Vector> evaluate(const EvaluationInputs& circuit) const;
  // evaluate_into computes the same value into `out`, whose storage it reuses when that holds
  // value_size() lanes and is not shared, working in `buffers`; `out` is unspecified after an
  // error. The chunks of a node of several, and the blocks of its inputs, run through `chunks`
  // when given.
  template <class S>
  Status evaluate_into(const EvaluationInputs& circuit, EvaluationBuffers<S>& buffers, Vector& out,
                       const ChunkRunner* chunks = nullptr) const;

  // render_dot returns the node as a DOT graph holding one record, one field per row, each row
  // its input tokens joined by a middle dot. A record longer than Graphviz draws (kLongestLabel,
  // circuit/node_dot.h) shows its first row, an ellipsis with the row count and its last row,
  // and a row too long for a quarter of that its first and last inputs and their count.
  std::string render_dot() const;

 private:
  // The offset in rows_ of a row's length, found by walking from the first row.
  std::size_t offset_of(std::size_t row_index) const;
  Row row_at(std::size_t row_index) const {
    const std::size_t at = offset_of(row_index);
    return Row(rows_.data() + at + 1, rows_[at]);
  }
  std::optional<std::size_t> find(const CircuitInput& input) const;
  void check_room(std::size_t more) const;
  // insert_at puts `position` into the row whose length is at rows_[at]; false when it is there.
  bool insert_at(std::size_t at, Position position);
  std::size_t input_position(const CircuitInput& input);
  std::size_t append_input(const CircuitInput& input);

  // ChunkStarts: per chunk after the first, the offset in rows_ of its first row's length (entry
  // i for chunk i + 1). Without storage for a node of one chunk, as most are; copies are deep.
  class ChunkStarts {
   public:
    ChunkStarts() = default;
    ChunkStarts(const ChunkStarts& other)
        : starts_(other.starts_ ? std::make_unique<std::vector<Position>>(*other.starts_) : nullptr) {}
    ChunkStarts(ChunkStarts&&) noexcept = default;
    ChunkStarts& operator=(const ChunkStarts& other) {
      if (this != &other) *this = ChunkStarts(other);
      return *this;
    }
    ChunkStarts& operator=(ChunkStarts&&) noexcept = default;

    std::span<const Position> view() const {
      return starts_ ? std::span<const Position>(*starts_) : std::span<const Position>();
    }
    std::size_t size() const { return starts_ ? starts_->size() : 0; }
    Position back() const { return starts_->back(); }
    void set(std::size_t i, std::size_t at) { (*starts_)[i] = static_cast<Position>(at); }
    void push_back(std::size_t at) {
      if (!starts_) starts_ = std::make_unique<std::vector<Position>>();
      starts_->push_back(static_cast<Position>(at));
    }
    // shift_from moves entries i on by one entry of rows_.
    void shift_from(std::size_t i) {
      for (; i < size(); ++i) ++(*starts_)[i];
    }
    // truncate keeps the first `count` entries, and the storage.
    void truncate(std::size_t count) {
      if (count < size()) starts_->resize(count);
    }

   private:
    std::unique_ptr<std::vector<Position>> starts_;
  };
  // index_chunks_from finds the chunk starts again from the chunk that holds row `row` on, the
  // rows before it being as they were when the starts were last found.
  void index_chunks_from(std::size_t row);

  std::vector<CircuitInput> inputs_;
  PositionIndex positions_;     // told of every change of inputs_
  std::vector<Position> rows_;  // row after row, each its length and then its positions
  std::uint32_t row_count_ = 0;
  std::size_t value_size_;
  ChunkStarts chunk_starts_;
};

}  // namespace quorl
