/*
 * Turns a list of arguments into writes through pointers the caller supplied. BoolVar and
 * StringVar store the default at once and append a record to flags_, so definitions have to come
 * before Parse, which treats a name it can't look up as undefined. Parse walks the arguments from
 * the left, assigns values as it meets them and leaves the unconsumed tail in rest_. Parse errors
 * pass through Failf, which writes the message and the listing before it returns the error; a help
 * request writes the listing alone.
 */
#include "base/flags.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"

namespace tavrik::flags {

const Sentinel kHelp{"flag: help requested"};

namespace {

// The twelve spellings Go's strconv.ParseBool accepts; anything else fails.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, io::Writer* output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr,
                        def ? "true" : ""});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def,
                        std::string usage) {
  *target = def;
  // `def` is moved only after it was copied into `*target`; the other order could store a
  // moved-from string there.
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target, std::move(def)});
}

// The match is exact and case-sensitive. The pointer leads into flags_, so defining another flag
// may invalidate it.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  // Cleared first, so a failed Parse leaves Args() empty instead of showing an earlier call's
  // arguments.
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The size test also stops at an empty argument before arg[0] is read. As `i` has not moved,
    // the argument stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is a plain argument.
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed.
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Failf(StrCat("bad flag syntax: ", arg)));
    }
    i++;

    // The name cannot begin with "=", so a split at 0 is impossible.
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--config=a=b" gives the name "config" and the value "a=b".
    // "--config=" gives a value that is present but empty, which is not the same as none.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Looked at only after Find fails, so a defined "h" or "help" takes precedence. A value is
      // ignored: "--help=no" still asks for help.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(kHelp);
      }
      return Fail(Failf(StrCat("flag provided but not defined: -", name)));
    }

    if (flag->bool_target != nullptr) {
      // A boolean never takes the next argument: "-verbose false" leaves
      // "false" as the first plain argument.
      if (!value) {
        *flag->bool_target = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        return Fail(Failf(StrCat("invalid boolean value ", Quote(*value), " for -", name,
                                 ": parse error")));
      }
      *flag->bool_target = *b;
      continue;
    }

    // A text flag takes the next argument whatever it looks like.
    if (!value && i < args.size()) value = args[i++];
    // Tests for presence, not length: an empty next argument is a valid value, and only a flag at
    // the very end fails here.
    if (!value) return Fail(Failf(StrCat("flag needs an argument: -", name)));
    *flag->string_target = std::string(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintUsage() const {
  std::string text = name_.empty() ? "Usage:\n" : StrCat("Usage of ", name_, ":\n");
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Pointers are sorted rather than flags_ itself, which this const method leaves in definition
  // order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    text.append("  -").append(f->name);
    if (f->string_target != nullptr) text.append(" string");
    text.append("\n    \t").append(f->usage);
    if (!f->default_text.empty()) {
      text.append(" (default ")
          .append(f->string_target != nullptr ? Quote(f->default_text) : f->default_text)
          .append(")");
    }
    text.append("\n");
  }
  Write(text);
}

Error FlagSet::Failf(std::string message) const {
  Write(StrCat(message, "\n"));
  PrintUsage();
  return Error(std::move(message));
}

void FlagSet::Write(std::string_view text) const {
  if (output_ != nullptr) {
    (void)output_->Write(text);
    return;
  }
  io::FdWriter stderr_writer(io::StandardError());
  (void)stderr_writer.Write(text);
}

}  // namespace tavrik::flags
