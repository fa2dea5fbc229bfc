/*
 * Hands out a stored string piece by piece, each read capped by buffer, chunk size and what is
 * left.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace tavrik::io {

const Sentinel kEOF{"EOF"};

Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return Fail(kEOF);
  size_t take = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace tavrik::io
