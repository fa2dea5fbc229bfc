// Command-line flags with the rules and messages users of Go programs know:
// one or two dashes, "-name=value" or "-name value" for text flags, bare
// "-name" or "-name=false" for boolean ones, "--" or the first non-flag
// argument ends the flags, and the last of repeated flags wins.
//
// Parsing never exits the process. A malformed, unknown or incomplete flag
// writes its message, a newline and the flag listing to the set's output and
// fails; "-h" and "-help" (unless defined) write the listing and fail with
// kHelp.
//
// Not thread-safe: one thread builds and parses a set.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tavrik::flags {

// The result of a help request ("flag: help requested").
extern const Sentinel kHelp;

class FlagSet {
 public:
  // `name` heads the listing ("Usage of <name>:"). Messages and the listing go
  // to `output`, or to the process's standard error when it is null; write
  // errors are ignored. `output` must outlive the set.
  FlagSet(std::string name, io::Writer* output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag that stores into `*target`, which is set to `def` now and
  // must outlive the set. Names must be unique and must not begin with "-" or
  // contain "=".
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);

  // Parses `args` (without the program name). Fails with kHelp on a help
  // request, or with the message it wrote, e.g. "flag provided but not
  // defined: -format". Flags before a failure keep the values they were given.
  Status Parse(std::span<const std::string> args);

  // The arguments left after the flags, once Parse has succeeded.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes "Usage of <name>:" and the listing of every flag, sorted by name.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* bool_target = nullptr;  // Exactly one of the two targets is set.
    std::string* string_target = nullptr;
    std::string default_text;  // Empty for a false boolean.
  };

  Flag* Find(std::string_view name);
  // Writes `message` and a newline, then the listing; returns `message`.
  Error Failf(std::string message) const;
  void Write(std::string_view text) const;

  std::string name_;
  io::Writer* output_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tavrik::flags
