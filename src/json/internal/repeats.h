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
#include <memory>
#include <string_view>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace tavrik::json::internal {

// Tells whether some object of one document names a member twice. It keeps
// a 32-bit digest of each member name with the number of its object, so it
// may report a repeat that is not one (two names of one object with equal
// digests): the caller then takes the slower, exact way, which is correct
// for any text. A real repeat is never missed. Costs one digest and, mostly,
// one probe per member name; no allocation for documents of up to kInline/2
// member names.
class RepeatWatch {
 public:
  RepeatWatch() = default;
  RepeatWatch(const RepeatWatch&) = delete;
  RepeatWatch& operator=(const RepeatWatch&) = delete;

  void ObjectBegin() {
    uint32_t serial = ++objects_;
    if (depth_ < kInline) {
      open_[depth_] = serial;
    } else {
      deeper_.push_back(serial);
    }
    depth_++;
  }
  void ObjectEnd() {
    if (--depth_ >= kInline) deeper_.pop_back();
  }

  // A piece of a member name that the parser delivers in several pieces.
  void KeyPart(std::string_view s) { digest_ = Digest(digest_, s); }
  // The (last piece of the) name; true when its object had it already.
  bool Key(std::string_view s) {
    uint32_t digest = Digest(digest_, s);
    digest_ = kDigestSeed;
    uint32_t serial = depth_ <= kInline ? open_[depth_ - 1] : deeper_[depth_ - 1 - kInline];
    return !Insert((static_cast<uint64_t>(serial) << 32) | digest);
  }

 private:
  static constexpr size_t kInline = 128;
  static constexpr uint32_t kDigestSeed = 2166136261u;

  // FNV-1a: names are short, and a digest of one byte at a time needs no
  // care for pieces.
  static uint32_t Digest(uint32_t h, std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }

  // Adds `entry` (never 0: object numbers start at 1); false when present.
  bool Insert(uint64_t entry) {
    if (2 * (used_ + 1) > capacity_) Grow();
    uint64_t* slots = heap_ ? heap_.get() : inline_slots_;
    size_t mask = capacity_ - 1;
    for (size_t i = Slot(entry); ; i = (i + 1) & mask) {
      if (slots[i] == entry) return false;
      if (slots[i] == 0) {
        slots[i] = entry;
        used_++;
        return true;
      }
    }
  }

  size_t Slot(uint64_t entry) const {
    return static_cast<size_t>((entry * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  void Grow() {
    uint64_t* old = heap_ ? heap_.get() : inline_slots_;
    size_t old_capacity = capacity_;
    auto bigger = std::make_unique<uint64_t[]>(2 * capacity_);  // zeroed
    capacity_ *= 2;
    bits_++;
    size_t mask = capacity_ - 1;
    for (size_t j = 0; j < old_capacity; j++) {
      if (old[j] == 0) continue;
      size_t i = Slot(old[j]);
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = old[j];
    }
    heap_ = std::move(bigger);
  }

  uint32_t objects_ = 0;
  size_t depth_ = 0;
  uint32_t open_[kInline];
  std::vector<uint32_t> deeper_;  // the objects open below kInline others
  uint32_t digest_ = kDigestSeed;

  size_t used_ = 0;
  size_t capacity_ = kInline;
  int bits_ = 7;  // log2(capacity_)
  uint64_t inline_slots_[kInline] = {};
  std::unique_ptr<uint64_t[]> heap_;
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
