/*
 * Drives a Logger through its public calls and checks the text that reaches its writer. The tests
 * hand it a Sink's function as the writer, register secrets, log, and then compare the collected
 * writes, where one element stands for one write call. The function holds a pointer to the Sink,
 * so the Sink must outlive the Logger; declaring it first sees to that.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include "base/quote.h"

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace tavrik::logging {
namespace {

// Collects every write as one element, so tests can see line boundaries.
struct Sink {
  // The Logger already holds its own lock when it calls the writer; this one guards the vector
  // independently of that.
  std::mutex mu;
  std::vector<std::string> writes;
  WriteFunc Func() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      writes.emplace_back(s);
    };
  }
};

TEST(Logger, MasksEveryOccurrenceLongestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  };
  // Both orders of registration must give one mask for the longer secret. Were "token123" replaced
  // first, "token123456" would end as the mask followed by "456". In the last row the nine letters
  // hold the secret at 0 and at 4, and the one left over stays.
  const Case cases[] = {
      {"twice", {"hunter22"}, "a hunter22 b hunter22", "a ***REDACTED*** b ***REDACTED***"},
      {"longer contains shorter, shorter first", {"token123", "token123456"},
       "x token123456 y token123", "x ***REDACTED*** y ***REDACTED***"},
      {"longer contains shorter, longer first", {"token123456", "token123"},
       "token123456", "***REDACTED***"},
      {"no secrets", {}, "plain", "plain"},
      {"no match", {"abcdefgh"}, "plain", "plain"},
      {"empty secret ignored", {""}, "plain", "plain"},
      {"adjacent", {"aaaa"}, "aaaaaaaaa", "***REDACTED******REDACTED***a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Logger log(sink.Func(), false);
    for (const auto& s : c.secrets) log.RegisterSecret(s);
    EXPECT_EQ(log.Redact(c.in), c.want);
    log.Errorf(c.in);
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], c.want + "\n");
  }
}

// A value printed with %q escapes quotation marks, backslashes and controls;
// a secret holding them is masked in that spelling as well.
TEST(Logger, MasksASecretInsideAQuotedValue) {
  Sink sink;
  Logger log(sink.Func(), false);
  // In memory this is pa"ss\w, a tab and ord, so its quoted spelling differs from the raw one and
  // both get registered.
  const std::string secret = "pa\"ss\\w\tord";
  log.RegisterSecret(secret);
  log.Errorf("reference in " + Quote("Bearer " + secret + " ${X"));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "reference in \"Bearer ***REDACTED*** ${X\"\n");
  EXPECT_EQ(log.Redact("raw " + secret), "raw ***REDACTED***");
}

TEST(Logger, SecretRegisteredLaterMasksOnlyLaterLines) {
  Sink sink;
  Logger log(sink.Func(), true);
  log.Warn("key=sekrit-value");
  log.RegisterSecret("sekrit-value");
  // A repeat changes nothing, as the secrets are kept in a set.
  log.RegisterSecret("sekrit-value");
  log.Warn("key=sekrit-value");
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[0], "key=sekrit-value\n");
  EXPECT_EQ(sink.writes[1], "key=***REDACTED***\n");
}

TEST(Logger, EmbeddedNewlineIsKeptAndOneIsAdded) {
  Sink sink;
  Logger log(sink.Func(), false);
  log.Errorf("first\nsecond");
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "first\nsecond\n");
}

TEST(Logger, VerboseChangesOnlyInfo) {
  for (bool verbose : {false, true}) {
    Sink sink;
    Logger log(sink.Func(), verbose);
    log.Errorf("e");
    log.Warn("w");
    log.Info("i");
    EXPECT_EQ(sink.writes.size(), verbose ? 3u : 2u);
  }
}

TEST(Logger, ConcurrentLinesStayWhole) {
  Sink sink;
  Logger log(sink.Func(), false);
  log.RegisterSecret("secret-token");
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; i++) {
        log.Errorf("thread " + std::to_string(t) + " line " + std::to_string(i) +
                   " secret-token end");
        // Registration runs while other threads log: i = 0, 50, ... 450 makes ten per thread, 80
        // in all, and none of these texts occurs in a logged line.
        if (i % 50 == 0) log.RegisterSecret("extra-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink.writes.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& w : sink.writes) {
    ASSERT_EQ(w.back(), '\n');
    // When the first newline is also the last character, no second line was mixed into this write.
    ASSERT_EQ(w.find('\n'), w.size() - 1) << w;
    ASSERT_NE(w.find(" ***REDACTED*** end"), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace tavrik::logging
