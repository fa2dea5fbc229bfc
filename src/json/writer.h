// The JSON writer. Every byte of JSON the program writes to its standard
// output goes through these functions, which follow the writing rules:
//
//  - compact, no white space between tokens;
//  - strings: \" \\ \b \f \n \r \t; other controls as \u00xx (lower-case
//    hex); <, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; each
//    byte that is not part of valid UTF-8 becomes U+FFFD (written as is);
//  - numbers: the shortest text that reads back as the same double,
//    formatted as ECMAScript's Number-to-String does (1e+21, 1e-7, 0.000001);
//  - generic objects: members sorted by name, byte-wise, at every depth.
//
// Records are written by their own code in declaration order with these
// primitives. All functions append to `out`. Thread-safe (no state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace tavrik::json {

void AppendString(std::string& out, std::string_view s);
// The text that AppendString writes for `s`, before escaping: `s` with each
// byte that is not part of valid UTF-8 replaced by U+FFFD. Texts that are
// written as the same JSON string are equal here, so ordering and
// de-duplicating by it gives the order and the uniqueness the reader sees.
std::string ValidUTF8(std::string_view s);
// Fails only for a value that is not finite (NaN, infinity).
Status AppendNumber(std::string& out, double d);
// A generic value: objects sorted by key, integers written as doubles. Fails
// for non-finite numbers; `out` then holds a partial text.
Status AppendValue(std::string& out, const Value& v);
// The whole text of a generic value, or the failure.
Result<std::string> Marshal(const Value& v);

// Standard Base64 (RFC 4648, section 4), padded.
void AppendBase64(std::string& out, std::string_view bytes);
std::string Base64(std::string_view bytes);

}  // namespace tavrik::json
