// The stdio message reader: a server's standard output split into JSON
// values. Two properties whether the bytes arrive whole, byte by byte, or in
// reads whose sizes the bytes themselves choose:
//  - the values found must not depend on the cuts, except that a value
//    whose read ended right after it is let out before the bytes that
//    follow it are seen, where a single read would have met them as
//    trailing data;
//  - a stream made of well-formed JSON values, one per line, yields exactly
//    those values, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json.h"
#include "mcp/value_stream.h"

using namespace tavrik;

namespace {

enum class Cuts { kWhole, kBytes, kChosen };

// The size of the next read at `pos` of `stream`.
size_t ReadSize(Cuts cuts, std::string_view stream, size_t pos) {
  switch (cuts) {
    case Cuts::kWhole: return stream.size() - pos;
    case Cuts::kBytes: return 1;
    case Cuts::kChosen: return static_cast<unsigned char>(stream[pos]) % 23 + 1;
  }
  return 1;
}

struct Outcome {
  std::vector<std::string> values;
  bool fault = false;
};

// Feeds `stream` in reads cut by `cuts` and collects every value until the
// end or the first fault.
Outcome Read(std::string_view stream, Cuts cuts) {
  mcp::ValueStream vs;
  Outcome out;
  auto drain = [&](bool atEnd) {
    for (;;) {
      auto next = atEnd ? vs.Finish() : vs.Next();
      if (!next) {
        out.fault = true;
        return false;
      }
      if (!*next) return true;
      fuzz::Check(!(*next)->empty(), "empty value");
      out.values.push_back(std::move(**next));
      if (atEnd) return true;
    }
  };
  for (size_t pos = 0; pos < stream.size();) {
    size_t n = std::min(ReadSize(cuts, stream, pos), stream.size() - pos);
    std::span<char> room = vs.Prepare(n);
    fuzz::Check(room.size() >= n, "Prepare gave too little room");
    std::memcpy(room.data(), stream.data() + pos, n);
    vs.Commit(n);
    pos += n;
    if (!drain(false)) return out;
  }
  drain(true);
  return out;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  Outcome whole = Read(stream, Cuts::kWhole);
  for (Cuts cuts : {Cuts::kBytes, Cuts::kChosen}) {
    Outcome pieces = Read(stream, cuts);
    if (!whole.fault) {
      fuzz::Check(!pieces.fault, "a fault that only cuts bring");
      fuzz::Check(whole.values == pieces.values, "values depend on the cuts");
    } else {
      // A read that ends right after a value lets that value out before the
      // bytes after it are seen.
      fuzz::Check(IsPrefix(whole.values, pieces.values),
                  "values before a fault depend on the cuts");
    }
  }

  // The lines of the input that are JSON values make a clean stream.
  std::vector<std::string> want;
  std::string clean;
  for (size_t pos = 0; pos <= stream.size();) {
    size_t nl = stream.find('\n', pos);
    if (nl == std::string_view::npos) nl = stream.size();
    std::string_view line = Trim(stream.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || !json::Validate(line)) continue;
    want.emplace_back(line);
    clean.append(line).append("\n");
  }
  for (Cuts cuts : {Cuts::kWhole, Cuts::kBytes, Cuts::kChosen}) {
    Outcome got = Read(clean, cuts);
    fuzz::Check(!got.fault, "a clean stream faulted", clean);
    fuzz::Check(got.values == want, "a clean stream lost or changed values", clean);
  }
  return 0;
}
