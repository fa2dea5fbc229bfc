// Objects that give one member name more than once.
//
// The later occurrence wins, and it wins at its own place: of
// {"name":1,"NAME":2,"name":3} the reader keeps {"NAME":2,"name":3}, so that
// a lookup without regard to letter case, which takes the last match, finds
// 3. Boost.JSON keeps the later value at the earlier one's place instead.
//
// Repeats are rare, so the common reader only watches for them (RepeatWatch)
// and, when it sees one, hands the text to ParseKeepingLastMembers, which is
// slower but places every member where its last occurrence stands.
//
// Not thread-safe: one watch per parse.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace tavrik::json::internal {

// A stack that keeps its first N elements in place and moves to the heap
// only beyond them, so that small documents cost no allocation.
template <typename T, size_t N>
class SmallStack {
 public:
  size_t size() const { return size_; }
  T* data() { return spilled_ ? heap_.data() : inline_; }
  T& back() { return data()[size_ - 1]; }
  void push_back(const T& v) {
    if (!spilled_ && size_ < N) {
      inline_[size_++] = v;
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_, inline_ + size_);
      spilled_ = true;
    }
    heap_.push_back(v);
    size_++;
  }
  void pop_back() { truncate(size_ - 1); }
  void truncate(size_t n) {
    size_ = n;
    if (spilled_) heap_.resize(n);
  }

 private:
  T inline_[N];
  std::vector<T> heap_;
  bool spilled_ = false;
  size_t size_ = 0;
};

// Tells whether some object of one document names a member twice. It
// compares 32-bit digests of the names, so it may report a repeat that is
// not one (two names of one object with equal digests): the caller then
// takes the slower, exact way, which is correct for any text. A real repeat
// is never missed. The names of a small object are compared one by one; an
// object with more than kLinear of them moves to a hash table. Memory goes
// with the objects open at once (and the large ones), not with the document:
// a batch of thousands of small call objects costs no allocation.
class RepeatWatch {
 public:
  RepeatWatch() = default;
  RepeatWatch(const RepeatWatch&) = delete;
  RepeatWatch& operator=(const RepeatWatch&) = delete;

  void ObjectBegin() { open_.push_back(Open{digests_.size(), ++objects_, false}); }
  void ObjectEnd() {
    digests_.truncate(open_.back().first);
    open_.pop_back();
  }

  // A piece of a member name that the parser delivers in several pieces
  // (one with escapes): kept until the name is whole, since a name must have
  // one digest however it was written.
  void KeyPart(std::string_view s) { pieces_.append(s); }
  // The (last piece of the) name; true when its object had it already.
  bool Key(std::string_view s) {
    uint32_t digest;
    if (pieces_.empty()) {
      digest = Digest(s);
    } else {
      pieces_.append(s);
      digest = Digest(pieces_);
      pieces_.clear();
    }
    Open& obj = open_.back();
    if (obj.large) return !Insert(obj.serial, digest);
    const uint32_t* d = digests_.data();
    for (size_t i = obj.first; i < digests_.size(); i++) {
      if (d[i] == digest) return true;
    }
    digests_.push_back(digest);
    if (digests_.size() - obj.first > kLinear) {
      obj.large = true;
      for (size_t i = obj.first; i < digests_.size(); i++) Insert(obj.serial, digests_.data()[i]);
      digests_.truncate(obj.first);
    }
    return false;
  }

 private:
  static constexpr size_t kLinear = 16;

  struct Open {
    size_t first;     // its first digest in digests_ while it is small
    uint32_t serial;  // which object it is, for the hash table
    bool large;
  };

  // The length and the first and last eight bytes, mixed: a few
  // instructions whatever the length. Names of up to 16 bytes are read
  // whole; longer ones that share both ends and the length are told apart
  // by the exact way.
  static uint32_t Digest(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x, y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else if (n > 0) {
      a = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
          static_cast<unsigned char>(p[n - 1]) << 16;
    }
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ ((b + n) * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 29;
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // Adds the name to the table of large objects; false when present.
  // Entries are never 0: object numbers start at 1.
  bool Insert(uint32_t serial, uint32_t digest) {
    uint64_t entry = (static_cast<uint64_t>(serial) << 32) | digest;
    if (2 * (used_ + 1) > slots_.size()) Grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = Slot(entry); ; i = (i + 1) & mask) {
      if (slots_[i] == entry) return false;
      if (slots_[i] == 0) {
        slots_[i] = entry;
        used_++;
        return true;
      }
    }
  }

  size_t Slot(uint64_t entry) const {
    return static_cast<size_t>((entry * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    bits_ = old.empty() ? 6 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, 0);
    size_t mask = slots_.size() - 1;
    for (uint64_t entry : old) {
      if (entry == 0) continue;
      size_t i = Slot(entry);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = entry;
    }
  }

  uint32_t objects_ = 0;
  std::string pieces_;
  SmallStack<Open, 32> open_;
  SmallStack<uint32_t, 64> digests_;
  std::vector<uint64_t> slots_;  // the names of large objects
  size_t used_ = 0;
  int bits_ = 0;  // log2(slots_.size())
};

// `d`, the parser's reading of the number written `text`, read again with
// correct rounding where Boost 1.81's own conversion may be off by one unit.
double RoundedDouble(double d, std::string_view text);

// The value of `text` read by `opt`, every object holding each of its member
// names once, at the place of its last occurrence, with the value given
// there. Fails as the common reader would, with boost's error and the offset
// where the parser stopped.
Result<boost::json::value> ParseKeepingLastMembers(std::string_view text,
                                                   const boost::json::parse_options& opt,
                                                   boost::json::storage_ptr sp);

}  // namespace tavrik::json::internal
