// Small helpers for std::vector.
#pragma once

#include <iterator>
#include <utility>
#include <vector>

namespace tavrik {

// Moves the elements of `from` to the end of `to`; into an empty `to`, the
// whole vector moves and nothing is copied or moved one by one.
template <typename T>
void MoveAppend(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace tavrik
