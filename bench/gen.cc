// Writes a benchmark's input lines and the exact output expected for them.
//
//   bench_gen --lines N --batch B --input FILE --expected FILE
//
// Every input line is a batch of B calls to echo__echo (payload.h); the
// expected line holds their tool messages in the same order, as the bridge
// writes them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "payload.h"

int main(int argc, char** argv) {
  long lines = 1;
  long batch = 1;
  const char* input_path = nullptr;
  const char* expected_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--lines") {
      lines = std::atol(argv[i + 1]);
    } else if (a == "--batch") {
      batch = std::atol(argv[i + 1]);
    } else if (a == "--input") {
      input_path = argv[i + 1];
    } else if (a == "--expected") {
      expected_path = argv[i + 1];
    }
  }
  if (input_path == nullptr || expected_path == nullptr || lines < 1 || batch < 1) {
    std::fprintf(stderr, "usage: bench_gen --lines N --batch B --input FILE --expected FILE\n");
    return 2;
  }
  FILE* in = std::fopen(input_path, "w");
  FILE* exp = std::fopen(expected_path, "w");
  if (in == nullptr || exp == nullptr) {
    std::perror("bench_gen");
    return 1;
  }
  std::string a;
  std::string e;
  for (long l = 1; l <= lines; l++) {
    a = "[";
    e = "[";
    for (long k = 0; k < batch; k++) {
      if (k > 0) {
        a += ',';
        e += ',';
      }
      std::string id = bench::CallID(l, k);
      std::string text = bench::CallText(l, k);
      a += R"({"id":")" + id + R"(","type":"function","function":{"name":"echo__echo","arguments":"{\"text\":\")" +
           text + R"(\"}"}})";
      e += R"({"role":"tool","tool_call_id":")" + id + R"(","content":")" + text + R"("})";
    }
    a += "]\n";
    e += "]\n";
    std::fwrite(a.data(), 1, a.size(), in);
    std::fwrite(e.data(), 1, e.size(), exp);
  }
  if (std::fclose(in) != 0 || std::fclose(exp) != 0) {
    std::perror("bench_gen");
    return 1;
  }
  return 0;
}
