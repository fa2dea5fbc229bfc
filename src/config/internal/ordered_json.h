// The configuration file's JSON as a tree that keeps every object member in
// document order, repeated names included.
//
// The shared reader (json::Parse) keeps only one member per exact name, so a
// file that spells a key twice in different letter cases ("Command" then
// "command") would lose the order in which the two were written. Reading the
// file into records needs that order: the occurrences are applied one after
// another, the later one winning.
//
// Every string and every member name holds valid UTF-8: each byte that is not
// part of a valid sequence reads as U+FFFD.
//
// Only the levels that records are read from are kept: the top level (depth
// 0), the servers object (1), a server (2), a field (3) and an element or
// member of a field (4). Deeper values are checked by the reader but not
// kept, so a container at depth kKeptDepth always appears empty.
//
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrik::config {

inline constexpr size_t kKeptDepth = 4;

struct OrderedNode {
  enum class Type { kNull, kBool, kInteger, kOtherNumber, kString, kArray, kObject };
  // A member of an object. Not a std::pair: a pair may not hold the type
  // being defined, which libstdc++ only tolerates under g++.
  struct Member;

  Type type = Type::kNull;
  // kInteger: a number written without fraction or exponent that fits int64.
  int64_t integer = 0;
  // kString: the text.
  std::string text;
  // kArray: the elements.
  std::vector<OrderedNode> elements;
  // kObject: the members, in document order.
  std::vector<Member> members;
};

struct OrderedNode::Member {
  std::string first;   // the name
  OrderedNode second;  // the value
};

// "string", "number", "object", "array", "boolean" or "null".
std::string_view TypeName(const OrderedNode& node);

// The tree of `text`, which must hold exactly one JSON value with optional
// surrounding white space (no comments, trailing commas or byte-order mark),
// nested at most json::kMaxDepth deep. Fails with the reader's description of
// the first fault, such as "syntax error at offset 7".
Result<OrderedNode> ParseOrdered(std::string_view text);

}  // namespace tavrik::config
