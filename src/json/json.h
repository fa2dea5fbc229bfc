// JSON reading over Boost.JSON, by the program's reading rules.
//
// Parse accepts exactly one JSON value with optional surrounding white space,
// keeps bytes that are not valid UTF-8 inside strings as they are, accepts
// nesting up to kMaxDepth, keeps the later of two members with the same name
// (at the later one's place among the other members, so that a field looked
// up without regard to case is the one written last), and reads every number
// with correct rounding.
//
// Field() and the Read* helpers read an object into a record: member names
// match field names without regard to letter case (the last matching member
// wins), unknown members are ignored, null leaves a field as it was, and a
// value of the wrong kind fails the read.
//
// Boost.JSON's throwing calls stay inside this module. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace tavrik::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;
using Kind = boost::json::kind;

inline constexpr size_t kMaxDepth = 10000;

// The value of `text`, or the reader's description of its first fault, such as
// "syntax error at offset 7" or "incomplete JSON at offset 1".
Result<Value> Parse(std::string_view text);
// The same, with the value's memory taken from `sp`: a monotonic resource
// makes one allocation of a value that is read once and then dropped.
Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp);

// Memory for a value that is read once and then taken apart or passed
// around: one arena, freed whole when the last value using it goes, instead
// of an allocation and a free for every member. Copies of such a value take
// their memory from the same arena, on whichever thread makes them, so it is
// locked. `sizeHint` sizes the first block (the text's length is a fair one).
boost::json::storage_ptr NewSharedArena(size_t sizeHint);

// Whether `text` is well-formed by the same rules as Parse, failing with the
// same description, but without building the value: for texts that are only
// checked and then passed on as they are.
Status Validate(std::string_view text);

// `text` with every \u escape of an unpaired UTF-16 surrogate replaced by
// \ufffd (same length, so offsets in error messages stay right), or nullopt
// when it has none. Boost.JSON rejects such escapes; the reading rules take
// them as the replacement character, as other JSON readers do.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// "string", "number", "object", "array", "boolean" or "null".
std::string_view KindName(const Value& v);

// The member that fills field `name`, or nullptr when there is none.
const Value* Field(const Object& obj, std::string_view name);

// Whether `key` equals `field` (ASCII) under Unicode simple case folding.
bool EqualFold(std::string_view key, std::string_view field);

// Fill *out from field `name` when present and not null. A value of another
// kind fails with "cannot read <kind> into field \"<name>\" of type <type>".
Status ReadString(const Object& obj, std::string_view name, std::string* out);
Status ReadBool(const Object& obj, std::string_view name, bool* out);
Status ReadNumber(const Object& obj, std::string_view name, double* out);
// An integer of the signed 64-bit range written without fraction or exponent.
Status ReadInt64(const Object& obj, std::string_view name, int64_t* out);

// The text of a string value as bytes.
inline std::string_view View(const String& s) { return {s.data(), s.size()}; }

}  // namespace tavrik::json
