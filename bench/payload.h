// The calls every benchmark sends, shared by the input generator and the
// limit driver so that both put the same bytes on the wire.
//
// Call k (from 0) of input line l (from 1) has the id "call_<l>_<k>", runs
// tool "echo" of server "echo" with the arguments {"text":"m<l>.<k>"}, and
// the echo server answers with that text as the result's one text item.
#pragma once

#include <string>

namespace bench {

inline std::string CallText(long line, long k) {
  return "m" + std::to_string(line) + "." + std::to_string(k);
}

inline std::string CallID(long line, long k) {
  return "call_" + std::to_string(line) + "_" + std::to_string(k);
}

}  // namespace bench
