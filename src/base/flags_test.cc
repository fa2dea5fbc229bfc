/*
 * Checks flag parsing through the public interface, with an in-memory writer standing in for
 * standard error so that the exact output can be compared. The table test runs argument lists
 * against a fresh Fixture and looks at four things: the outcome, the text written, the leftover
 * arguments and the values stored in the targets. The smaller tests build their own sets to cover
 * boolean spellings, user-defined help flags, the order and defaults of the listing, and repeated
 * parsing.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik::flags {
namespace {

// A set shaped like the tools command's: two text flags (one with a
// default) and two booleans.
struct Fixture {
  // Declared before `fs`, which keeps its address: members are built in order and destroyed in
  // reverse, so the writer outlives the set.
  io::StringWriter out;
  FlagSet fs{"prog", &out};
  std::string config;
  std::string format;
  bool verbose = false;
  bool insecure = false;

  // The definitions are deliberately not in alphabetical order, so kListing matches only if
  // PrintUsage sorts them.
  Fixture() {
    fs.StringVar(&config, "config", "", "path to the config");
    fs.BoolVar(&verbose, "verbose", false, "talk more");
    fs.BoolVar(&insecure, "insecure-tls", false, "skip checks");
    fs.StringVar(&format, "format", "openai", "output format");
  }
};

// Only "format" shows a default: the one of "config" is empty and both booleans are false, and
// those leave no default text to print.
constexpr const char* kListing =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tpath to the config\n"
    "  -format string\n"
    "    \toutput format (default \"openai\")\n"
    "  -insecure-tls\n"
    "    \tskip checks\n"
    "  -verbose\n"
    "    \ttalk more\n";

TEST(FlagSet, Parse) {
  // The enum is scoped, so its kHelp does not hide the sentinel: a plain kHelp further down still
  // means the error value.
  enum class Outcome { kOK, kHelp, kError };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;  // The message, for kError.
    // This and the next three fields hold what the targets contain after Parse, also when it
    // fails. "openai" therefore stands wherever "format" was not given.
    std::string config;
    std::string format;
    bool verbose;
    bool insecure;
    // Compared for kOK only, since Args() has a meaning only after a successful Parse.
    std::vector<std::string> rest;
  };
  // Failing cases still list the values assigned before the error: "--verbose", "--config" stores
  // true in `verbose`, then fails because nothing follows "--config". In the quoting case the raw
  // value is a quote, the byte 0xff and a newline, and the message must show all three escaped.
  const Case cases[] = {
      {"no arguments", {}, Outcome::kOK, "", "", "openai", false, false, {}},
      {"one dash", {"-config", "a.json"}, Outcome::kOK, "", "a.json", "openai", false, false, {}},
      {"two dashes", {"--config", "a.json"}, Outcome::kOK, "", "a.json", "openai", false, false,
       {}},
      {"value after first equals sign", {"--config=a=b"}, Outcome::kOK, "", "a=b", "openai",
       false, false, {}},
      {"empty value after equals sign", {"--config="}, Outcome::kOK, "", "", "openai", false,
       false, {}},
      {"text flag takes next argument whatever it is", {"--config", "--verbose"}, Outcome::kOK,
       "", "--verbose", "openai", false, false, {}},
      {"text flag takes a lone double dash", {"--config", "--", "x"}, Outcome::kOK, "", "--",
       "openai", false, false, {"x"}},
      {"text flag takes an empty argument", {"--config", "", "--verbose"}, Outcome::kOK, "", "",
       "openai", true, false, {}},
      {"last value wins", {"--config", "a.json", "-config=b.json"}, Outcome::kOK, "", "b.json",
       "openai", false, false, {}},
      {"bare boolean is true", {"--verbose", "-insecure-tls"}, Outcome::kOK, "", "", "openai",
       true, true, {}},
      {"boolean does not take the next argument", {"-verbose", "false", "--config", "x"},
       Outcome::kOK, "", "", "openai", true, false, {"false", "--config", "x"}},
      {"last boolean wins", {"--verbose", "--verbose=false"}, Outcome::kOK, "", "", "openai",
       false, false, {}},
      {"double dash ends flags and is consumed", {"--", "--verbose"}, Outcome::kOK, "", "",
       "openai", false, false, {"--verbose"}},
      {"only the first double dash is consumed", {"--", "--"}, Outcome::kOK, "", "", "openai",
       false, false, {"--"}},
      {"lone dash ends flags and is kept", {"-", "--verbose"}, Outcome::kOK, "", "", "openai",
       false, false, {"-", "--verbose"}},
      {"first plain argument ends flags", {"--verbose", "tools", "--config", "c.json"},
       Outcome::kOK, "", "", "openai", true, false, {"tools", "--config", "c.json"}},
      {"empty argument ends flags", {"", "--verbose"}, Outcome::kOK, "", "", "openai", false,
       false, {"", "--verbose"}},
      {"three dashes", {"---config"}, Outcome::kError, "bad flag syntax: ---config", "",
       "openai", false, false, {}},
      {"name begins with equals sign", {"-=x"}, Outcome::kError, "bad flag syntax: -=x", "",
       "openai", false, false, {}},
      {"two dashes then equals sign", {"--=x"}, Outcome::kError, "bad flag syntax: --=x", "",
       "openai", false, false, {}},
      {"undefined flag, value not shown", {"--nope=1"}, Outcome::kError,
       "flag provided but not defined: -nope", "", "openai", false, false, {}},
      {"undefined flag keeps earlier values", {"--config", "a", "-x"}, Outcome::kError,
       "flag provided but not defined: -x", "a", "openai", false, false, {}},
      {"flag names are case-sensitive", {"--Verbose"}, Outcome::kError,
       "flag provided but not defined: -Verbose", "", "openai", false, false, {}},
      {"text flag without value", {"--verbose", "--config"}, Outcome::kError,
       "flag needs an argument: -config", "", "openai", true, false, {}},
      {"bad boolean", {"--verbose=yes"}, Outcome::kError,
       "invalid boolean value \"yes\" for -verbose: parse error", "", "openai", false, false,
       {}},
      {"empty boolean", {"--verbose="}, Outcome::kError,
       "invalid boolean value \"\" for -verbose: parse error", "", "openai", false, false, {}},
      {"boolean value is quoted", {"-insecure-tls=\"\xff\n"}, Outcome::kError,
       "invalid boolean value \"\\\"\\xff\\n\" for -insecure-tls: parse error", "", "openai",
       false, false, {}},
      {"-h", {"-h"}, Outcome::kHelp, "", "", "openai", false, false, {}},
      {"--h", {"--h"}, Outcome::kHelp, "", "", "openai", false, false, {}},
      {"-help", {"-help"}, Outcome::kHelp, "", "", "openai", false, false, {}},
      {"--help with a value", {"--help=no"}, Outcome::kHelp, "", "", "openai", false, false, {}},
      {"help after flags", {"--verbose", "-h", "--nope"}, Outcome::kHelp, "", "", "openai", true,
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, because Parse does not restore defaults and the writer keeps what
    // it received.
    Fixture f;
    Status got = f.fs.Parse(c.args);
    switch (c.outcome) {
      case Outcome::kOK:
        // The streamed message is evaluated only if the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(f.out.str(), "");
        EXPECT_EQ(f.fs.Args(), c.rest);
        break;
      case Outcome::kHelp:
        // ASSERT rather than EXPECT, because the lines below read got.error(), which needs a
        // failed result. It leaves the whole test, so later cases do not run.
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(Is(got.error(), kHelp));
        EXPECT_EQ(got.error().message(), "flag: help requested");
        // A help request writes the listing with no message line ahead of it, unlike kError below.
        EXPECT_EQ(f.out.str(), kListing);
        break;
      case Outcome::kError:
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(Is(got.error(), kHelp));
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(f.out.str(), c.error + "\n" + kListing);
        break;
    }
    // Placed after the switch so that failures are covered too: "--config", "a", "-x" must leave
    // "a" in `config`.
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.insecure, c.insecure);
  }
}

TEST(FlagSet, BooleanTexts) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case accepted[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    io::StringWriter out;
    FlagSet fs("prog", &out);
    // Starts at the opposite of the expected value, so a Parse that accepts the text but stores
    // nothing is caught. The default below has to be the opposite as well, since BoolVar
    // overwrites `v` with it.
    bool v = !c.want;
    fs.BoolVar(&v, "v", !c.want, "");
    ASSERT_TRUE(fs.Parse(std::vector<std::string>{std::string("-v=") + c.text}).has_value());
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(out.str(), "");
  }
  // Near misses: mixed case such as "tRUE", other common words, and spaces on either side, which
  // must not be trimmed away.
  for (const char* text : {"yes", "no", "tRUE", "fALSE", "on", "2", " true", "true "}) {
    SCOPED_TRACE(text);
    io::StringWriter out;
    FlagSet fs("prog", &out);
    bool v = false;
    fs.BoolVar(&v, "v", false, "");
    // Given with two dashes, yet the message names the flag with one: Parse strips the dashes and
    // writes its own "-".
    Status got = fs.Parse(std::vector<std::string>{std::string("--v=") + text});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              std::string("invalid boolean value \"") + text + "\" for -v: parse error");
  }
}

// Once defined, "-h" and "--help" must store values and write nothing. "-h" is boolean and leaves
// the next argument alone, while "--help" is a text flag and takes "flags" as its value.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  io::StringWriter out;
  FlagSet fs("prog", &out);
  bool h = false;
  std::string help;
  fs.BoolVar(&h, "h", false, "short help");
  fs.StringVar(&help, "help", "", "topic");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h", "--help", "flags"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "flags");
  EXPECT_EQ(out.str(), "");
}

// Names compare byte by byte: "Off" comes first because "O" (0x4f) is below "a" (0x61), and "a-b"
// precedes "alpha" because "-" (0x2d) is below "l" (0x6c).
TEST(FlagSet, ListingSortsByByteAndShowsOnlyNonZeroDefaults) {
  io::StringWriter out;
  FlagSet fs("my tool", &out);
  std::string a, b, z;
  bool on = false, off = false;
  fs.StringVar(&z, "zeta", "", "no default shown");
  fs.BoolVar(&on, "on", true, "defaults to true");
  // The quotes and the tab check that a text default is printed escaped, whereas the default of
  // "on" appears as a bare true.
  fs.StringVar(&a, "alpha", "say \"hi\"\t", "quoted default");
  fs.BoolVar(&off, "Off", false, "upper case sorts first");
  fs.StringVar(&b, "a-b", "x", "dash sorts before letters");
  // No Parse has run yet: defining a flag is enough to put its default into the target.
  EXPECT_EQ(on, true);
  EXPECT_EQ(a, "say \"hi\"\t");
  fs.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of my tool:\n"
            "  -Off\n"
            "    \tupper case sorts first\n"
            "  -a-b string\n"
            "    \tdash sorts before letters (default \"x\")\n"
            "  -alpha string\n"
            "    \tquoted default (default \"say \\\"hi\\\"\\t\")\n"
            "  -on\n"
            "    \tdefaults to true (default true)\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

TEST(FlagSet, ArgsAreResetByEachParse) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"a", "b"}).has_value());
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"a", "b"}));
  // The second call has no plain arguments, so "a" and "b" would still be there if Parse did not
  // replace the earlier list.
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"--verbose"}).has_value());
  EXPECT_TRUE(f.fs.Args().empty());
}

}  // namespace
}  // namespace tavrik::flags
