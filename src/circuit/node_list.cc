/*
 * Keeps the list ascending and distinct: a node above the greatest is appended; any other is
 * merged in by decoding, inserting and re-encoding.
 */
#include "circuit/node_list.h"

#include <algorithm>

namespace quorl {

void NodeList::insert(std::uint32_t node) {
  if (count_ == 0 || node > last_) {
    append(node);
    return;
  }
  if (node == last_) return;
  // A smaller node shifts every later distance, so the whole list is rebuilt.
  std::vector<std::uint32_t> nodes = to_vector();
  const auto place = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (place != nodes.end() && *place == node) return;
  nodes.insert(place, node);
  assign(nodes.begin(), nodes.end());
}

}  // namespace quorl
