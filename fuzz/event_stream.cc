// The server-sent event parser. The stream arrives in pieces of any size, so
// the events and the fault it yields must not depend on where the pieces
// were cut: the input is parsed whole, byte by byte, and in pieces whose
// sizes its own bytes choose, and all three runs must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "mcp/event_stream.h"

using namespace tavrik;

namespace {

enum class Cuts { kWhole, kBytes, kChosen };

// The size of the next piece at `pos` of `stream`.
size_t PieceSize(Cuts cuts, std::string_view stream, size_t pos) {
  switch (cuts) {
    case Cuts::kWhole: return stream.size() - pos;
    case Cuts::kBytes: return 1;
    case Cuts::kChosen: return static_cast<unsigned char>(stream[pos]) % 17 + 1;
  }
  return 1;
}

struct Outcome {
  std::vector<mcp::Event> events;
  std::optional<std::string> fault;
};

Outcome Parse(std::string_view stream, Cuts cuts) {
  mcp::EventParser parser;
  Outcome out;
  auto take = [&] {
    while (auto e = parser.Next()) out.events.push_back(std::move(*e));
  };
  for (size_t pos = 0; pos < stream.size();) {
    size_t n = std::min(PieceSize(cuts, stream, pos), stream.size() - pos);
    Status st = parser.Feed(stream.substr(pos, n));
    pos += n;
    take();
    if (!st) {
      out.fault = st.error().message();
      fuzz::Check(Is(st.error(), mcp::kMalformedEventStream), "fault without its sentinel");
      return out;
    }
  }
  Status st = parser.End();
  take();
  if (!st) out.fault = st.error().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  Outcome whole = Parse(stream, Cuts::kWhole);
  for (Cuts cuts : {Cuts::kBytes, Cuts::kChosen}) {
    Outcome pieces = Parse(stream, cuts);
    fuzz::Check(whole.fault == pieces.fault, "fault depends on the cuts",
                whole.fault.value_or("") + " / " + pieces.fault.value_or(""));
    fuzz::Check(whole.events == pieces.events, "events depend on the cuts");
  }
  for (const mcp::Event& e : whole.events) {
    // Field values are trimmed, and a line never spills into a field.
    fuzz::Check(e.name.find('\n') == std::string::npos && e.id.find('\n') == std::string::npos,
                "a line end inside a one-line field");
  }
  return 0;
}
