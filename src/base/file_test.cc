/*
 * Checks that a file's bytes come back unchanged, that paths are taken as UTF-8, and that failures
 * have the same wording on every platform. The fixture makes a new directory and moves the process
 * into it, so the tests can use short relative paths and compare whole messages. The working
 * directory belongs to the process, so it is put back after each test.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tavrik {
namespace {

namespace fs = std::filesystem;

// A path built from char8_t text is read as UTF-8 everywhere; one built from plain char would use
// the narrow encoding of the system, which on Windows may be another.
fs::path FromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string ToUtf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Each test runs in a fresh temporary directory, so that paths and messages
// are short and relative.
class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; dir_.empty(); attempt++) {
      ASSERT_LT(attempt, 100) << "no fresh temporary directory";
      fs::path p = fs::temp_directory_path() / ("tavrik-file-test-" + std::to_string(random()));
      // False means that the directory already exists; dir_ then stays empty and the loop tries
      // another random name.
      if (fs::create_directory(p)) dir_ = p;
    }
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before removing it: Windows does not delete a process's current
    // directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void WriteFile(const fs::path& name, std::string_view text) {
    // Without binary mode, Windows would write each LF as CR LF and the file would differ from the
    // text expected.
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(f.good());
  }

  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(ReadWholeFileTest, BytesAsTheyAre) {
  std::string big;
  // The reader takes at most 65536 bytes at a time, so 300000 need at least five reads. The rising
  // numbers make a lost, repeated or swapped piece show up.
  for (int i = 0; big.size() < 300000; i++) big += std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // The explicit length 12 keeps the NUL and the two bytes after it in the text.
  const Case cases[] = {
      {"empty", ""},
      // Text-mode reading would fold CR LF and stop at 0x1A.
      {"line ends and control bytes", std::string("a\r\nb\rc\n\x1a" "d\0e\xff", 12)},
      {"larger than one read", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("f.json", c.text);
    Result<std::string> got = ReadWholeFile("f.json");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.text);
  }
}

TEST_F(ReadWholeFileTest, PathInUtf8) {
  // "ü" and "日本" in the directory's and the file's names.
  const std::string dir = "d\xc3\xbc";
  const std::string file = dir + "/\xe6\x97\xa5\xe6\x9c\xac.json";
  ASSERT_TRUE(fs::create_directory(FromUtf8(dir)));
  WriteFile(FromUtf8(file), "{}");
  Result<std::string> got = ReadWholeFile(file);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{}");
  Result<std::string> absolute = ReadWholeFile(ToUtf8(dir_ / FromUtf8(file)));
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(*absolute, "{}");
}

TEST_F(ReadWholeFileTest, Failures) {
  ASSERT_TRUE(fs::create_directory("sub"));
  // Serves two rows below: as a path part that is no directory, and as the file that would be
  // opened by mistake if "file\0x" were cut at its NUL.
  WriteFile("file", "{}");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The lengths count the embedded NUL: 6 for the path, and 29 for the message, which must show
  // the path whole.
  const Case cases[] = {
      {"missing", "missing.json", "open missing.json: no such file or directory"},
      {"missing directory", "nodir/c.json", "open nodir/c.json: no such file or directory"},
      {"directory", "sub", "read sub: is a directory"},
      {"file used as a directory", "file/c.json", "open file/c.json: not a directory"},
      {"empty path", "", "open : no such file or directory"},
      {"NUL in the path", std::string("file\0x", 6), std::string("open file\0x: invalid argument", 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadWholeFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrik
