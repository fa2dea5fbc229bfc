/*
 * Checks that ProgramArgs drops the program's name and returns the other arguments unchanged in
 * UTF-8. On Windows it reads the process's real command line, so the test starts its own program
 * again with a chosen one, and an environment variable tells the child to compare and exit.
 * Elsewhere a hand-built argv is passed straight in.
 */
#include "base/startup.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "base/wide-win32.h"
#endif

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrik {
namespace {

#ifdef _WIN32
// Characters outside any ANSI code page, quotes and backslashes, as the
// system splits a command line.
const std::vector<std::string> kArgs = {
    "--gtest_filter=ProgramArgs.*",
    "gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    "a\"b",
    "C:\\dir\\",
    "",
};
// Must split into exactly kArgs: "a\"b" gives a"b, backslashes with no quote after them stay as
// written, and the final "" gives an empty argument. The filter, itself compared, keeps the child
// to this test.
constexpr const wchar_t* kCommandTail =
    L" --gtest_filter=ProgramArgs.* \"gr\u00fc\u00dfe \u65e5\u672c \U0001F600\" \"a\\\"b\" C:\\dir\\ \"\"";

// The child's half: its arguments are compared inside it, and the exit code
// tells the parent.
TEST(ProgramArgs, ComeFromTheWideCommandLineInUtf8) {
  if (std::getenv("TAVRIK_STARTUP_TEST_CHILD") != nullptr) {
    std::_Exit(ProgramArgs(__argc, __argv) == kArgs ? 0 : 1);
  }
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"" + kCommandTail;
  ASSERT_TRUE(SetEnvironmentVariableW(L"TAVRIK_STARTUP_TEST_CHILD", L"1"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The null environment lets the child inherit the variable set above. CreateProcessW may write
  // to the command line, so it gets a mutable buffer.
  BOOL started = CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi);
  SetEnvironmentVariableW(L"TAVRIK_STARTUP_TEST_CHILD", nullptr);
  ASSERT_TRUE(started) << win32::ErrorText(GetLastError());
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
  // Neither of the child's own codes, so a failed query cannot pass for success.
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u) << "the child's arguments differ";
}
#else
TEST(ProgramArgs, AreArgvAfterTheProgramName) {
  std::string a0 = "tavrik", a1 = "--config", a2 = "gr\xc3\xbc\xc3\x9f" "e", a3 = "";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  EXPECT_EQ(ProgramArgs(4, argv), (std::vector<std::string>{a1, a2, a3}));
  EXPECT_EQ(ProgramArgs(1, argv), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace tavrik
