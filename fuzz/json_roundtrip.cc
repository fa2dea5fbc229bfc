// The JSON reader and writer together: whatever the reader accepts and the
// writer can write must read back to a value that writes the same bytes, and
// every text written keeps the writing rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/json.h"
#include "json/writer.h"

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The checking reader and the building reader must agree on what is JSON.
  auto value = json::Parse(text);
  fuzz::Check(json::Validate(text).has_value() == value.has_value(),
              "Validate and Parse disagree", text);
  if (!value) return 0;

  auto written = json::Marshal(*value);
  if (!written) return 0;  // a number outside the double range
  fuzz::Check(fuzz::WrittenByTheRules(*written), "written text breaks the rules", *written);

  auto again = json::Parse(*written);
  if (!again) fuzz::Broken("written text does not read back", *written);
  auto rewritten = json::Marshal(*again);
  if (!rewritten) fuzz::Broken("value read back cannot be written", *written);
  fuzz::Check(*rewritten == *written, "second writing differs",
              *written + "\n" + *rewritten);

  // A string written alone follows the same rules.
  if (value->is_string()) {
    std::string one;
    json::AppendString(one, json::View(value->get_string()));
    fuzz::Check(one == *written, "AppendString differs from Marshal", one);
  }
  return 0;
}
