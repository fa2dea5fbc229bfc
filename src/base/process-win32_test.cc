// Child processes on Windows, against process_helper.exe (tests/win), which
// lies beside this test program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Converts in two passes: the first call, without a buffer, only measures, and the second fills a
// string of exactly that size. The length is passed explicitly, so a view needs no terminator and
// an embedded NUL is converted like any other character.
std::wstring Widen(std::string_view s) {
  // MultiByteToWideChar treats a source length of 0 as an error, so empty text is answered before
  // it.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same measuring pass. The last two arguments must be null for
// CP_UTF8, which has no default character.
std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Goes through the native UTF-16 form; path::string() would use the ANSI code page and could not
// carry names such as the check mark used below.
std::string Utf8(const fs::path& p) { return Narrow(p.native()); }

// Taken from the running executable and not from the current directory, which some tests change.
fs::path TestDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

const fs::path& Helper() {
  static const fs::path helper = TestDir() / L"process_helper.exe";
  return helper;
}

// The system's text for an error code, as the process messages carry it.
std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer in `buf`,
  // hence the cast of a pointer to a pointer. That buffer has to be released with LocalFree.
  DWORD n = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  // The English text may not be installed; language 0 lets the system search its own languages
  // instead.
  if (n == 0) {
    n = FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::wstring_view text(buf, n);
  // System messages end in a line break. It is cut off so that the text can be compared as the
  // tail of a longer message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // `text` only views the system's buffer, so it is copied out before LocalFree.
  std::string out = Narrow(text);
  LocalFree(buf);
  return out;
}

// A fresh directory under the temporary directory, removed with everything
// in it at the end of the test.
class TempDir {
 public:
  // The process id keeps test programs running side by side apart, the serial number keeps apart
  // the directories of one program. The second directory made by process 4120 with the name
  // "-100%" is tavrik-process-4120-1-100%.
  explicit TempDir(std::wstring_view name = L"") {
    static int serial = 0;
    path_ =
        fs::temp_directory_path() / (L"tavrik-process-" + std::to_wstring(GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(serial++) + std::wstring(name));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code is used so that a file or directory still in use does not
    // throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path Add(const fs::path& rel, std::string_view content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\r\n" in batch files as written. The stream is a temporary, so the file
    // is closed before its path is returned and can be run at once.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Copies the helper under another name, so that a test can tell from the name it prints which
  // file was started.
  fs::path AddHelper(const fs::path& rel) const {
    // An absolute `rel` replaces `path_` altogether, as operator/ defines;
    // WorkingDirectoryWithANonAsciiName passes such a path.
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(Helper(), p);
    return p;
  }

 private:
  fs::path path_;
};

// The lookup owns a copy of `vars`, so it outlives the map it was made from. Names match without
// regard to case, so "Path" answers a question for "PATH"; nullopt means unset, which is different
// from a variable set to "".
LookupEnvFunc Vars(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : vars) {
      if (CompareStringOrdinal(Widen(k).c_str(), -1, Widen(name).c_str(), -1, TRUE) == CSTR_EQUAL) {
        return v;
      }
    }
    return std::nullopt;
  };
}

// Our pipe ends are overlapped: every transfer goes through an OVERLAPPED
// and waits for its own completion.
class Transfer {
 public:
  // The event is manual-reset, so it stays signaled after a completion until get() resets it.
  Transfer() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov_.hEvent = event_; }
  ~Transfer() { CloseHandle(event_); }
  // Call before each transfer: it clears the result of the last one. One Transfer serves one
  // operation at a time, since all share the same OVERLAPPED.
  OVERLAPPED* get() {
    ResetEvent(event_);
    ov_ = {};
    ov_.hEvent = event_;
    return &ov_;
  }
  // The bytes moved, or -1 at the end of the pipe or on an error.
  long Finish(HANDLE h, BOOL started, DWORD error) {
    DWORD n = 0;
    if (!started && error != ERROR_IO_PENDING) return -1;
    if (!GetOverlappedResult(h, &ov_, &n, TRUE)) return -1;
    return static_cast<long>(n);
  }

 private:
  HANDLE event_;
  // The system writes to this while a transfer is pending, so the Transfer must stay alive and in
  // place until Finish returns.
  OVERLAPPED ov_{};
};

// Loops because a write may take less than it was offered. A result of 0 counts as failure, so the
// loop cannot spin without progress; empty data succeeds without a write.
bool WriteAll(HANDLE h, std::string_view data) {
  Transfer t;
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 16));
    BOOL started = WriteFile(h, data.data(), chunk, nullptr, t.get());
    long n = t.Finish(h, started, GetLastError());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the pipe ends, or until `stop` has been read when it is given.
std::string Read(HANDLE h, char stop = '\0', bool use_stop = false) {
  Transfer t;
  std::string out;
  char buf[4096];
  for (;;) {
    // With a stop character it reads one byte at a time, so nothing after the stop is taken from
    // the pipe and a later read still finds it.
    BOOL started = ReadFile(h, buf, use_stop ? 1 : sizeof buf, nullptr, t.get());
    long n = t.Finish(h, started, GetLastError());
    // The end of the pipe and an error look the same here: the caller gets what had arrived until
    // then.
    if (n < 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (use_stop && n == 1 && buf[0] == stop) return out;
  }
}
std::string ReadAll(HANDLE h) { return Read(h); }
// The line keeps its '\n'; if the pipe ends first, the part read so far comes back without one.
std::string ReadLine(HANDLE h) { return Read(h, '\n', true); }

std::string ExitText(const Status& st) { return st ? "ok" : st.error().message(); }

// `exit` is "ok", the text of the exit status, or "start: " and the reason when no process came to
// be.
struct Ran {
  std::string out;
  std::string exit;
};

// Runs `cmd` with its input closed at once, to its end.
Ran RunToEnd(const Command& cmd, const LookupEnvFunc& lookup = Vars({})) {
  auto p = Process::Start(cmd, lookup);
  if (!p) return {"", "start: " + p.error().message()};
  EXPECT_TRUE((*p)->CloseStdin());
  // The output is drained before the wait: a child blocked on a full pipe would not exit, and the
  // wait would run out.
  Ran r{ReadAll((*p)->stdout_handle()), ""};
  EXPECT_TRUE((*p)->Wait(seconds(30)));
  r.exit = ExitText((*p)->ExitStatus());
  return r;
}

// The strings of the helper's JSON output: an array of strings or one string.
std::vector<std::string> Strings(std::string_view json) {
  std::vector<std::string> out;
  for (size_t i = 0; i < json.size(); i++) {
    // Brackets, commas and spaces between strings are skipped. The inner loop stops on the closing
    // quote, and the outer i++ steps past it.
    if (json[i] != '"') continue;
    std::string s;
    for (i++; i < json.size() && json[i] != '"'; i++) {
      if (json[i] != '\\') {
        s += json[i];
      } else if (json[++i] == 'u') {
        s += static_cast<char>(std::stoi(std::string(json.substr(i + 1, 4)), nullptr, 16));
        i += 4;
      } else {
        // Any other escape stands for the character after the backslash, as in \" and \\.
        s += json[i];
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The helper is named by its full path, so it starts even with the empty variables of Vars({}),
// where there is no PATH to search.
Command HelperCommand(std::vector<std::string> args) {
  return {.program = Utf8(Helper()), .args = std::move(args)};
}

TEST(ProcessStart, FailsWithTextsNamingWhatIsWrong) {
  TempDir tmp;
  fs::path file = tmp.Add("file.txt", "x");
  std::string dir = Utf8(TestDir());
  std::string helper = Utf8(Helper());
  struct Case {
    const char* name;
    Command cmd;
    // nullopt leaves the variable out of the lookup altogether.
    std::optional<std::string> path;
    std::string want;
  };
  // The start of each text tells the step that failed: "exec:" for finding the program,
  // "fork/exec" for launching it, "chdir" for its directory. System texts come from SystemText
  // because they depend on the installed language. The strings holding a NUL are built with a
  // length; from a plain literal, "a\0b" would end after the "a".
  const Case cases[] = {
      {"not on PATH",
       {.program = "nosuch-program-xyz"},
       dir,
       "exec: \"nosuch-program-xyz\": executable file not found in %PATH%"},
      {"PATH unset",
       {.program = "process_helper"},
       std::nullopt,
       "exec: \"process_helper\": executable file not found in %PATH%"},
      {"found only relative to the current directory",
       {.program = "process_helper"},
       ".",
       "exec: \"process_helper\": cannot run executable found relative to current directory"},
      {"path that does not exist",
       {.program = ".\\nosuch-program-xyz"},
       dir,
       "fork/exec .\\nosuch-program-xyz: " + SystemText(ERROR_FILE_NOT_FOUND)},
      {"batch file that does not exist",
       {.program = ".\\nosuch.cmd"},
       dir,
       "fork/exec .\\nosuch.cmd: " + SystemText(ERROR_FILE_NOT_FOUND)},
      {"missing directory",
       {.program = helper, .dir = Utf8(tmp.path() / "nosuch")},
       dir,
       "chdir " + Utf8(tmp.path() / "nosuch") + ": " + SystemText(ERROR_FILE_NOT_FOUND)},
      {"directory that is a file",
       {.program = helper, .dir = Utf8(file)},
       dir,
       "chdir " + Utf8(file) + ": " + SystemText(ERROR_DIRECTORY)},
      {"no program", {.program = ""}, dir, "exec: no command"},
      {"NUL in an argument",
       {.program = helper, .args = {std::string("a\0b", 3)}},
       dir,
       "fork/exec " + helper + ": invalid argument"},
      {"NUL in the environment",
       {.program = helper, .env = {std::string("A=\0", 3)}},
       dir,
       "exec: environment variable contains NUL"},
  };
  // Without this the "." case could report that the file was not found. It also gives "PATH unset"
  // its point: the helper lies in the current directory and still must not be found.
  ASSERT_TRUE(SetCurrentDirectoryW(TestDir().c_str()));  // "." holds the helper
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.path) vars["Path"] = *c.path;
    auto p = Process::Start(c.cmd, Vars(vars));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(Process, ExitResults) {
  struct Case {
    std::string code;
    std::string want;
  };
  // The last code is 0xC0000005, above the range of a signed 32-bit integer; printed as one it
  // would read -1073741819.
  const Case cases[] = {
      {"0", "ok"},
      {"3", "exit status 3"},
      {"3221225477", "exit status 3221225477"},  // an access violation's code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(RunToEnd(HelperCommand({"exit", c.code})).exit, c.want);
  }
}

// Quoted by the rules the C runtime and CommandLineToArgvW split by.
TEST(Process, ArgumentsReachAProgramByteForByte) {
  // Backslashes are literal unless they precede a quote. "a\b" can go as it is, but "a b\" needs
  // quotes for its space, and then its last backslash must be doubled or it would escape the
  // closing quote.
  const std::vector<std::string> args = {
      "",       "plain", "two words", "\\",     "\\\\",        "a\\b",
      "a\\\"b", "\"\"",  "\\\"",      "a b\\",  "a b\\\\",     "\"quoted\"",
      "tab\t",  "\v",    "new\nline", "%PATH%", "caf\xc3\xa9", "\\\\server\\x",
  };
  // The first argument chooses the helper's mode and is not part of what it prints back.
  std::vector<std::string> all{"args"};
  all.insert(all.end(), args.begin(), args.end());
  Ran r = RunToEnd(HelperCommand(all));
  EXPECT_EQ(r.exit, "ok");
  EXPECT_EQ(Strings(r.out), args) << r.out;
}

TEST(Process, KillEndsAChildThatIgnoresItsInputWithExitStatus1) {
  static_assert(!Process::kHasTerminate);
  auto p = Process::Start(HelperCommand({"hang"}), Vars({}));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->CloseStdin());
  // The short wait runs out, which shows that closing the input did not end this child and that
  // Kill has something to do.
  EXPECT_FALSE((*p)->Wait(std::chrono::milliseconds(50)));
  // Terminate reports an error and leaves the child running, so the Kill after it still succeeds.
  auto terminate = (*p)->Terminate();
  ASSERT_FALSE(terminate);
  EXPECT_EQ(terminate.error().message(), "not supported by windows");
  ASSERT_TRUE((*p)->Kill());
  ASSERT_TRUE((*p)->Wait(seconds(30)));
  EXPECT_EQ(ExitText((*p)->ExitStatus()), "exit status 1");
  // Once the exit has been seen, a further Kill is an error and does not touch a process id that
  // may have been reused.
  auto again = (*p)->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "os: process already finished");
}

TEST(Process, PipesCarryEveryByteBothWays) {
  // Every byte value once, then sequences that a stream in text mode would change: line ends would
  // be translated and 0x1a taken for the end of the input.
  std::string small;
  for (int i = 0; i < 256; i++) small += static_cast<char>(i);
  small += "\r\n\x1a\r\r\n";
  small += std::string("\0\0", 2);
  std::string large;
  // The i / 251 term shifts the pattern, so it does not repeat every 256 bytes and a lost or
  // swapped block shows: byte 0 is 0, byte 256 is 1793 & 0xff = 1.
  for (size_t i = 0; i < (1 << 20); i++) large += static_cast<char>((i * 7 + i / 251) & 0xff);
  for (const std::string* data : {&small, &large}) {
    SCOPED_TRACE(data->size());
    auto p = Process::Start(HelperCommand({"echo"}), Vars({}));
    ASSERT_TRUE(p) << p.error().message();
    // Our ends must not be inheritable. A child holding a copy of the write end of its own input
    // would not see that input end.
    for (HANDLE h : {(*p)->stdin_handle(), (*p)->stdout_handle()}) {
      DWORD flags = 0;
      ASSERT_TRUE(GetHandleInformation(h, &flags));
      EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
    // Written while it is read back: the pipes hold far less than a MiB.
    std::thread writer([&] {
      EXPECT_TRUE(WriteAll((*p)->stdin_handle(), *data));
      // The echo ends only when its input does, so without this close ReadAll below would wait for
      // good.
      EXPECT_TRUE((*p)->CloseStdin());
    });
    std::string got = ReadAll((*p)->stdout_handle());
    // Only EXPECT may stand between the thread's start and this join: an ASSERT would return early
    // and destroy a joinable thread, which ends the whole program.
    writer.join();
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and not a MiB of bytes.
    EXPECT_TRUE(got == *data) << "got " << got.size() << " bytes";
    ASSERT_TRUE((*p)->Wait(seconds(30)));
    EXPECT_EQ(ExitText((*p)->ExitStatus()), "ok");
    auto again = (*p)->CloseStdin();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "close: file already closed");
  }
}

// A read on our end waits in the background instead of blocking the thread,
// as an I/O completion port needs.
TEST(Process, OurPipeEndsAreOverlapped) {
  auto p = Process::Start(HelperCommand({"echo"}), Vars({}));
  ASSERT_TRUE(p) << p.error().message();
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Were the read to block, killing the child would end it.
  std::thread watchdog([&] {
    if (WaitForSingleObject(done, 30000) != WAIT_OBJECT_0) (void)(*p)->Kill();
  });
  Transfer t;
  char buf[16];
  BOOL started = ReadFile((*p)->stdout_handle(), buf, sizeof buf, nullptr, t.get());
  // Saved before SetEvent and join, which may change the thread's last error.
  DWORD err = GetLastError();
  SetEvent(done);
  watchdog.join();
  // Nothing has been written to the echo yet, so the read cannot have completed: it must be
  // pending.
  EXPECT_FALSE(started);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(WriteAll((*p)->stdin_handle(), "x"));
  // The echoed byte completes the read started above, with the same OVERLAPPED and `buf`.
  EXPECT_EQ(t.Finish((*p)->stdout_handle(), started, err), 1);
  EXPECT_EQ(buf[0], 'x');
}

// What wine gives every process whatever its parent asked for.
bool AddedByWine(std::string_view entry) {
  // The search starts at index 1 because a name may itself begin with '=': "=C:=C:\x" has the name
  // "=C:". An entry without a further '=' is taken whole.
  std::string name(entry.substr(0, entry.find('=', 1)));
  // The cast through unsigned char is needed because toupper is undefined for negative values,
  // which UTF-8 bytes are in a signed char.
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name.starts_with("WINE") || name == "SYSTEMROOT" || name == "SYSTEMDRIVE";
}

TEST(Process, EnvironmentIsTheListSortedWithLastValuesWinningWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // In the first case "B=3" replaces "b=1" and "a=4" replaces "A=2", each with the later spelling.
  // Sorting ignores case too, so a_b comes before B, and the entry beginning with '=' comes first.
  const Case cases[] = {
      {"duplicates in any case",
       {"b=1", "A=2", "B=3", "a=4", "EMPTY=", "Zz=5", "UNI=v\xc3\xa4rde \xe2\x9c\x93", "a_b=6",
        "=C:=C:\\x"},
       {"=C:=C:\\x", "a=4", "a_b=6", "B=3", "EMPTY=", "UNI=v\xc3\xa4rde \xe2\x9c\x93", "Zz=5"}},
      {"nothing", {}, {}},
      {"an empty entry is no entry", {"", "A=1", ""}, {"A=1"}},
      {"values holding =", {"A=b=c", "path=x;y"}, {"A=b=c", "path=x;y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunToEnd({.program = Utf8(Helper()), .args = {"env"}, .env = c.env});
    ASSERT_EQ(r.exit, "ok") << r.out;
    std::vector<std::string> got;
    for (std::string& e : Strings(r.out)) {
      if (!AddedByWine(e)) got.push_back(std::move(e));
    }
    EXPECT_EQ(got, c.want) << r.out;
  }
  // The inherited variables of the system's own spelling are kept as given.
  Ran r = RunToEnd({.program = Utf8(Helper()),
                    .args = {"env"},
                    .env = {"SYSTEMROOT=C:\\windows", "SystemRoot=C:\\windows"}});
  // AddedByWine would drop this variable, so it is picked out by hand. The two entries differ only
  // in case, so one must remain, the later.
  std::vector<std::string> roots;
  for (const std::string& e : Strings(r.out)) {
    if (e.starts_with("SystemRoot=") || e.starts_with("SYSTEMROOT=")) roots.push_back(e);
  }
  EXPECT_EQ(roots, std::vector<std::string>{"SystemRoot=C:\\windows"}) << r.out;
}

TEST(Process, WorkingDirectoryWithANonAsciiName) {
  // These letters do not all fit a typical ANSI code page, so the directory arrives intact only if
  // it is passed on as UTF-16.
  TempDir tmp(L"-pr\u00f8ve-\u2713");
  fs::path sub = tmp.path() / L"\u00e9t\u00e9";
  fs::create_directories(sub);
  std::string dir = Utf8(sub);
  Ran r = RunToEnd({.program = Utf8(Helper()), .args = {"cwd"}, .dir = dir});
  ASSERT_EQ(r.exit, "ok");
  EXPECT_EQ(Strings(r.out), std::vector<std::string>{dir});

  // Without `dir` the child starts in our own current directory.
  ASSERT_TRUE(SetCurrentDirectoryW(tmp.path().c_str()));
  r = RunToEnd({.program = Utf8(Helper()), .args = {"cwd"}});
  EXPECT_EQ(Strings(r.out), std::vector<std::string>{Utf8(tmp.path())});
  // Windows does not remove a directory that is a process's current one, so the test leaves it
  // before TempDir cleans up. It also makes sure that the relative programs below are not found by
  // way of our own directory.
  ASSERT_TRUE(SetCurrentDirectoryW(TestDir().c_str()));

  // A relative program path is relative to the working directory given.
  tmp.AddHelper(sub / "bin" / "h.exe");
  for (std::string program : {"bin\\h", "bin/h.exe", ".\\bin\\h"}) {
    SCOPED_TRACE(program);
    r = RunToEnd({.program = program, .args = {"self"}, .dir = dir});
    EXPECT_EQ(r.exit, "ok");
    EXPECT_EQ(Strings(r.out), std::vector<std::string>{"h.exe"});
  }
}

// Makes output comparable whatever the case of the extension, and drops the line end that a batch
// file's echo adds.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Each batch file names itself; each program copy prints its own name.
TEST(ProcessLookup, PathAndPathext) {
  TempDir tmp;
  const std::string a = Utf8(tmp.path() / "a");
  const std::string b = Utf8(tmp.path() / "b");
  const std::string semi = Utf8(tmp.path() / "c;d");
  // cmd.exe expands %~nx0 to the batch file's own name and extension. The quotes make its output
  // look like the JSON string the helper prints, so one comparison serves both.
  const std::string names_itself = "@echo \"%~nx0\"\r\n";
  tmp.AddHelper("a/tool.exe");
  tmp.AddHelper("a/both.exe");
  tmp.Add("a/both.cmd", names_itself);
  tmp.AddHelper("a/name.v2.exe");
  tmp.Add("b/only.bat", names_itself);
  tmp.AddHelper("b/tool.exe.exe");
  tmp.AddHelper("c;d/semi.exe");
  struct Case {
    std::string program;
    std::string path;
    std::optional<std::string> pathext;
    std::string want;
  };
  // Every extension is tried in one directory before the next: with b first, "tool.exe" finds b's
  // tool.exe.exe although a holds the exact name. The order of PATHEXT decides between both.exe
  // and both.cmd; its entries may lack the dot or be empty, and an empty PATHEXT acts like an
  // unset one. Quotes keep the semicolon of "c;d" from splitting the entry. A full path skips PATH
  // but still gets an extension.
  const Case cases[] = {
      {"tool", a + ";" + b, std::nullopt, "tool.exe"},
      {"tool.exe", a + ";" + b, std::nullopt, "tool.exe"},
      {"tool.exe", b + ";" + a, std::nullopt, "tool.exe.exe"},
      {"both", a, std::nullopt, "both.exe"},
      {"both", a, ".CMD;.EXE", "both.cmd"},
      {"both", a, "cmd;;exe", "both.cmd"},
      {"both.cmd", a, std::nullopt, "both.cmd"},
      {"only", a + ";" + b, std::nullopt, "only.bat"},
      {"name.v2", a, std::nullopt, "name.v2.exe"},
      {"semi", "\"" + semi + "\";" + a, std::nullopt, "semi.exe"},
      {"tool", ";;" + a + ";", "", "tool.exe"},
      {Utf8(tmp.path() / "a" / "both"), "", std::nullopt, "both.exe"},
      {Utf8(tmp.path() / "b" / "only"), "", std::nullopt, "only.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.path + " with " + c.pathext.value_or("(unset)"));
    std::map<std::string, std::string> vars{{"PATH", c.path}};
    if (c.pathext) vars["PATHEXT"] = *c.pathext;
    Ran r = RunToEnd({.program = c.program, .args = {"self"}}, Vars(vars));
    EXPECT_EQ(r.exit, "ok");
    // The extension is spelled as PATHEXT spells it.
    EXPECT_EQ(Lower(r.out), "\"" + c.want + "\"") << r.out;
  }
  // A PATHEXT that is set replaces the default list, so with .COM alone neither both.exe nor
  // both.cmd is found.
  auto p = Process::Start({.program = "both"}, Vars({{"PATH", a}, {"PATHEXT", ".COM"}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"both\": executable file not found in %PATH%");
}

// A batch file that hands its arguments to the helper, as npm's shims hand
// theirs to node, in a directory whose name cmd.exe would misread unquoted.
class BatchFile : public ::testing::Test {
 protected:
  BatchFile() : tmp_(L"-dir with space (1) & co") {
    tmp_.AddHelper("process_helper.exe");
    // %~dp0 is the batch file's directory with its final backslash, and %* the arguments as
    // cmd.exe received them. The leading @ keeps the command itself out of the output.
    tmp_.Add("args.cmd", "@\"%~dp0process_helper.exe\" args %*\r\n");
    tmp_.Add("seven.bat", "@exit /b 7\r\n");
    // Leaves a file behind when it runs, so a test can tell that it did not.
    tmp_.Add("mark.cmd", "@echo ran>\"%~dp0ran.txt\"\r\n");
  }
  LookupEnvFunc lookup() const { return Vars({{"PATH", Utf8(tmp_.path())}}); }
  TempDir tmp_;
};

TEST_F(BatchFile, OrdinaryArgumentsArriveByteForByte) {
  // Unquoted, several of these mean something to cmd.exe: "a&b" would run b as a second command,
  // and ";,=" would count as separators. "!PATH!" would be replaced if delayed expansion were on.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "trailing\\",
      "trailing two\\\\",
      "back\\slash",
      "a&b",
      "a|b",
      "a^b",
      "<in>",
      "(x)",
      "a!b!",
      "!PATH!",
      ";,=",
      "  spaced  ",
      "tab\there",
      "@at",
      "caf\xc3\xa9 \xe2\x9c\x93",
      "-flag=x y",
      "^",
      "&&",
      "a\\\\b c",
  };
  Ran r = RunToEnd({.program = "args", .args = args}, lookup());
  EXPECT_EQ(r.exit, "ok");
  EXPECT_EQ(Strings(r.out), args) << r.out;
  // The exit code of a batch file comes through cmd.exe unchanged.
  EXPECT_EQ(RunToEnd({.program = "seven"}, lookup()).exit, "exit status 7");
}

TEST_F(BatchFile, ArgumentsCmdExeWouldReinterpretAreRefused) {
  struct Case {
    std::string arg;
    std::string shown;
  };
  // Quoting does not help with these: cmd.exe expands % inside quotes as well, a quote switches
  // its quoting off, and a line break ends the command. `shown` is the offending character, quoted
  // and escaped as the message prints it.
  const Case cases[] = {
      {"%PATH%", "\"%\""},        {"100%", "\"%\""},       {"say \"hi\"", "\"\\\"\""},
      {"line\nbreak", "\"\\n\""}, {"cr\rhere", "\"\\r\""}, {"\x1a", "\"\\x1a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Arguments are counted from 1, so with "ok" in front the refused one is number 2.
    auto p = Process::Start({.program = "mark", .args = {"ok", c.arg}}, lookup());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "exec: \"mark\": argument 2 cannot be passed safely to a batch file: it contains " +
                  c.shown);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "ran.txt"));
  // The same arguments reach a program that is not a batch file.
  std::vector<std::string> all{"args"};
  for (const Case& c : cases) all.push_back(c.arg);
  Ran r = RunToEnd(HelperCommand(all));
  EXPECT_EQ(Strings(r.out), std::vector<std::string>(all.begin() + 1, all.end())) << r.out;
}

TEST(ProcessBatch, APathHoldingPercentIsRefused) {
  TempDir tmp(L"-100%");
  tmp.Add("x.cmd", "@exit /b 0\r\n");
  auto p = Process::Start({.program = "x"}, Vars({{"PATH", Utf8(tmp.path())}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"x\": cannot run a batch file whose path contains \"%\"");
}

// An inheritable pipe end of ours that leaked into the child would keep the
// pipe open after we close our copy.
TEST(Process, ChildInheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  auto p = Process::Start(HelperCommand({"hang"}), Vars({}));
  ASSERT_TRUE(p) << p.error().message();
  CloseHandle(write_end);
  // The child still runs at this point, so a leaked copy would keep the pipe open and the peek
  // would succeed. PeekNamedPipe returns at once either way, where a read could block.
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(read_end);
}

TEST(Process, StderrNeverReachesOurs) {
  TempDir tmp;
  fs::path log = tmp.path() / "stderr.txt";
  // The file is inheritable and becomes our standard error, so a child given ours would be able to
  // write to it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  Ran r = RunToEnd(HelperCommand({"stderr"}));
  // Restored before any check of this test, so that failure messages do not go to the file.
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(file);
  EXPECT_EQ(r.exit, "ok");
  EXPECT_EQ(fs::file_size(log), 0u);
}

// A console of its own, which no other process shares: a Ctrl+C on ours
// does not reach it.
TEST(Process, ChildHasAConsoleOfItsOwn) {
  Ran r = RunToEnd(HelperCommand({"console"}));
  EXPECT_EQ(r.exit, "ok");
  EXPECT_EQ(r.out, "1");
}

// The grandchild's process, opened while it is known to run.
HANDLE OpenGrandchild(HANDLE out) {
  // The helper's first line is the grandchild's process id; stoul stops at the line end that
  // ReadLine keeps.
  std::string line = ReadLine(out);
  DWORD pid = static_cast<DWORD>(std::stoul(line));
  // SYNCHRONIZE is all that waiting needs. The open handle goes on meaning this process even if
  // its id is reused; the caller closes it.
  return OpenProcess(SYNCHRONIZE, FALSE, pid);
}

TEST(Process, KillEndsTheGrandchildHoldingThePipe) {
  auto p = Process::Start(HelperCommand({"spawn-hang"}), Vars({}));
  ASSERT_TRUE(p) << p.error().message();
  HANDLE grandchild = OpenGrandchild((*p)->stdout_handle());
  ASSERT_NE(grandchild, nullptr);
  ASSERT_TRUE((*p)->Kill());
  ASSERT_TRUE((*p)->Wait(seconds(30)));
  EXPECT_EQ(ExitText((*p)->ExitStatus()), "exit status 1");
  // Kill was called on the child alone, yet its grandchild must end too.
  ASSERT_EQ(WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0);
  // No one holds the pipe's other end any more.
  EXPECT_EQ(ReadAll((*p)->stdout_handle()), "");
  CloseHandle(grandchild);
}

TEST(Process, NoGrandchildOutlivesItsProcess) {
  // Declared outside the block because it is waited on after the Process is gone.
  HANDLE grandchild;
  {
    auto p = Process::Start(HelperCommand({"spawn-exit"}), Vars({}));
    ASSERT_TRUE(p) << p.error().message();
    grandchild = OpenGrandchild((*p)->stdout_handle());
    ASSERT_NE(grandchild, nullptr);
    ASSERT_TRUE((*p)->Wait(seconds(30)));
    EXPECT_EQ(ExitText((*p)->ExitStatus()), "ok");
    // The child's own exit leaves the grandchild running; a wait of 0 only asks. What ends it is
    // the destructor at the end of this block.
    EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0);
  CloseHandle(grandchild);
}

TEST(Process, DestructorKillsARunningChild) {
  HANDLE child;
  {
    auto p = Process::Start(HelperCommand({"hang"}), Vars({}));
    ASSERT_TRUE(p) << p.error().message();
    // A handle of the test's own, since the Process and whatever it holds are gone when the child
    // is checked.
    child = OpenProcess(SYNCHRONIZE, FALSE, (*p)->pid());
    ASSERT_NE(child, nullptr);
  }
  // No time is allowed here: the child must have ended by the time the destructor returns, not
  // merely been told to.
  EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
  CloseHandle(child);
}

// KillAll reaches every child whose Process still exists, and only those.
TEST(Process, KillAllKillsEveryLiveChild) {
  auto a = Process::Start(HelperCommand({"hang"}), Vars({}));
  auto b = Process::Start(HelperCommand({"hang"}), Vars({}));
  // This child has exited before KillAll runs, though its Process still exists, so its result must
  // stay as it was.
  auto done = Process::Start(HelperCommand({"exit", "0"}), Vars({}));
  ASSERT_TRUE(a && b && done);
  ASSERT_TRUE((*done)->Wait(seconds(30)));

  Process::KillAll();

  for (auto* p : {&*a, &*b}) {
    ASSERT_TRUE((*p)->Wait(seconds(30)));
    EXPECT_EQ(ExitText((*p)->ExitStatus()), "exit status 1");
  }
  // Still a success: KillAll did not turn an exit status of 0 into 1.
  EXPECT_TRUE((*done)->ExitStatus());
}

}  // namespace
}  // namespace tavrik
