// tavrik.exe end to end over stdio, against mcp_fixture.exe: call lines
// answered in order, the tools listing, and the close sequence without a
// terminate step. The program lies beside this test; the fixture in
// src/mcp below it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path TestDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Doubles each backslash: a path inside a JSON string.
std::string JSONPath(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    static int next = 0;
    path_ = fs::temp_directory_path() /
            ("tavrik_e2e_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(next++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One server "w": the fixture with `args` after "serve".
std::string Config(const std::vector<std::string>& args) {
  std::string list = R"(["serve")";
  for (const auto& a : args) list += ",\"" + a + "\"";
  list += "]";
  return R"({"mcpServers":{"w":{"command":")" +
         JSONPath(TestDir() / "src" / "mcp" / "mcp_fixture.exe") + R"(","args":)" + list +
         R"(,"timeout":30000}}})";
}

struct Outcome {
  DWORD status = 0;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// Runs tavrik.exe with `args` (each quoted; none holds a quote), `input` as
// its standard input, and its output and errors in files; 60 s at most.
// `env`, when given, is its whole environment (ASCII entries; wine adds its
// own WINE*, SystemRoot and SystemDrive).
Outcome RunTavrik(const TempDir& dir, const std::vector<std::string>& args,
                  std::string_view input, const std::vector<std::string>* env = nullptr) {
  fs::path in = dir.path() / "in.txt", out = dir.path() / "out.txt", err = dir.path() / "err.txt";
  WriteFile(in, input);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE hin = CreateFileW(in.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE hout = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE herr = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(hin, INVALID_HANDLE_VALUE);
  EXPECT_NE(hout, INVALID_HANDLE_VALUE);
  EXPECT_NE(herr, INVALID_HANDLE_VALUE);
  std::wstring line = L"\"" + (TestDir() / "tavrik.exe").wstring() + L"\"";
  for (const auto& a : args) line += L" \"" + fs::path(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = hin;
  si.hStdOutput = hout;
  si.hStdError = herr;
  PROCESS_INFORMATION pi{};
  Outcome r;
  auto start = std::chrono::steady_clock::now();
  std::wstring block;
  if (env != nullptr) {
    for (const std::string& e : *env) block += std::wstring(e.begin(), e.end()) + L'\0';
    block += L'\0';
  }
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                env != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0,
                                env != nullptr ? block.data() : nullptr, dir.path().c_str(),
                                &si, &pi);
  CloseHandle(hin);
  CloseHandle(hout);
  CloseHandle(herr);
  EXPECT_TRUE(started) << GetLastError();
  if (!started) return r;
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "tavrik.exe still running after 60 s";
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  r.took = std::chrono::steady_clock::now() - start;
  GetExitCodeProcess(pi.hProcess, &r.status);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

std::string Call(std::string_view id, std::string_view fn, std::string_view args) {
  std::string quoted;
  for (char c : args) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return std::string(R"({"id":")") + std::string(id) +
         R"(","type":"function","function":{"name":")" +
         std::string(fn) + R"(","arguments":")" + quoted + R"("}})";
}

std::string Tool(std::string_view id, std::string_view content) {
  return std::string(R"({"role":"tool","tool_call_id":")") + std::string(id) +
         R"(","content":")" + std::string(content) + R"("})";
}

TEST(WindowsE2E, CallLinesAreAnsweredInOrder) {
  TempDir dir;
  WriteFile(dir.path() / "mcp.json", Config({}));
  std::string input = "[" + Call("c1", "w__echo", R"({"message":"one"})") + "]\n" + "[" +
                      Call("c2", "w__sleep", R"({"ms":300})") + "," +
                      Call("c3", "w__echo", R"({"message":"three"})") + "]\r\n" + "[" +
                      Call("c4", "w__missing", "{}") + "]\n";
  Outcome r = RunTavrik(dir, {"--config", "mcp.json"}, input);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[" + Tool("c1", "one") + "]\n" + "[" + Tool("c2", "slept") + "," +
                       Tool("c3", "three") + "]\n" + "[" +
                       Tool("c4",
                            R"(Error: server 'w': calling \"tools/call\": unknown tool: missing)") +
                       "]\n");
}

TEST(WindowsE2E, ToolsListsTheServersTools) {
  TempDir dir;
  WriteFile(dir.path() / "mcp.json", Config({}));
  Outcome r = RunTavrik(dir, {"tools", "--config", "mcp.json"}, "");
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  auto fn = [](std::string_view name, std::string_view description, std::string_view property,
               std::string_view type) {
    return std::string(R"({"type":"function","function":{"name":")") + std::string(name) +
           R"(","description":")" + std::string(description) +
           R"(","parameters":{"properties":{")" + std::string(property) + R"(":{"type":")" +
           std::string(type) + R"("}},"type":"object"}}})";
  };
  // The parameters' keys come sorted, as every generic object's do.
  EXPECT_EQ(r.out, "[" + fn("w__echo", "Echoes its message", "message", "string") + "," +
                       fn("w__exit", "Exits with code", "code", "integer") + "," +
                       fn("w__sleep", "Waits ms milliseconds", "ms", "integer") + "]\n");
}

// Input from a pipe that stays open: each line is answered while tavrik
// waits for the next one, as a caller that writes a line and waits for its
// answer needs.
TEST(WindowsE2E, EachLineIsAnsweredBeforeTheInputEnds) {
  TempDir dir;
  WriteFile(dir.path() / "mcp.json", Config({}));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w;
  ASSERT_TRUE(CreatePipe(&in_r, &in_w, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&out_r, &out_w, &inherit, 0));
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  std::wstring line = L"\"" + (TestDir() / "tavrik.exe").wstring() + L"\" --config mcp.json";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                dir.path().c_str(), &si, &pi);
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(nul);
  ASSERT_TRUE(started) << GetLastError();

  // The next line of output, waiting for it 60 s at most.
  std::string pending;
  auto next_line = [&]() -> std::string {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pending.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      DWORD avail = 0;
      if (!PeekNamedPipe(out_r, nullptr, 0, nullptr, &avail, nullptr)) break;
      if (avail == 0) {
        Sleep(10);
        continue;
      }
      char buf[4096];
      DWORD got = 0;
      if (!::ReadFile(out_r, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) break;
      pending.append(buf, got);
    }
    auto end = pending.find('\n');
    if (end == std::string::npos) return "(no line: " + pending + ")";
    std::string first = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    return first;
  };
  auto write = [&](const std::string& text) {
    DWORD put = 0;
    EXPECT_TRUE(::WriteFile(in_w, text.data(), static_cast<DWORD>(text.size()), &put, nullptr));
  };

  write("[" + Call("c1", "w__echo", R"({"message":"first"})") + "]\n");
  EXPECT_EQ(next_line(), "[" + Tool("c1", "first") + "]\n");
  write("[" + Call("c2", "w__echo", R"({"message":"second"})") + "]\n");
  EXPECT_EQ(next_line(), "[" + Tool("c2", "second") + "]\n");
  CloseHandle(in_w);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD status = 99;
  GetExitCodeProcess(pi.hProcess, &status);
  EXPECT_EQ(status, 0u);
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
}

// A server that ignores its closed input: no terminate step on Windows, so
// it is killed once the 1 s grace has passed, and its exit reads as a
// killed child's.
TEST(WindowsE2E, ServerIgnoringItsClosedInputIsKilledAfterTheGrace) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  WriteFile(dir.path() / "mcp.json",
            Config({"--ignore-stdin-close", "--pid-file", JSONPath(pid_file)}));
  std::string input = "[" + Call("c1", "w__echo", R"({"message":"hi"})") + "]\n";
  Outcome r = RunTavrik(dir, {"--config", "mcp.json"}, input);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "[" + Tool("c1", "hi") + "]\n");
  EXPECT_EQ(r.err, "server \"w\": close: exit status 1\n");
  EXPECT_GE(r.took, 1s);
  DWORD pid = std::stoul(ReadFile(pid_file));
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h != nullptr) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "the server outlived tavrik";
    CloseHandle(h);
  }
}

// A server that exits in the middle of a run: its calls, this line's and
// the later ones', end with the connection, and the close reports its exit.
TEST(WindowsE2E, ServerExitEndsItsCalls) {
  TempDir dir;
  WriteFile(dir.path() / "mcp.json", Config({}));
  std::string input = "[" + Call("c1", "w__exit", R"({"code":7})") + "]\n" + "[" +
                      Call("c2", "w__echo", R"({"message":"after"})") + "]\n";
  Outcome r = RunTavrik(dir, {"--config", "mcp.json"}, input);
  EXPECT_EQ(r.status, 0u) << r.err;
  const std::string closed =
      R"(Error: server 'w': connection closed: calling \"tools/call\": client is closing: EOF)";
  EXPECT_EQ(r.out, "[" + Tool("c1", closed) + "]\n[" + Tool("c2", closed) + "]\n");
  EXPECT_EQ(r.err, "server \"w\": close: exit status 7\n");
}

// What wine gives every process whatever its parent asked for.
bool AddedByWine(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=', 1)));
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name.starts_with("WINE") || name == "SYSTEMROOT" || name == "SYSTEMDRIVE";
}

// A stdio server gets, of tavrik's own environment, only the inherited
// variables, found whatever the letter case of their names there and passed
// on in the list's spelling, and then the configured ones; of two names that
// differ only in letter case, the later one wins, so a configured variable
// replaces an inherited one.
TEST(WindowsE2E, ServerGetsTheInheritedVariablesThenTheConfiguredOnes) {
  TempDir dir;
  fs::path env_file = dir.path() / "env.txt";
  WriteFile(dir.path() / "mcp.json",
            R"({"mcpServers":{"w":{"command":")" +
                JSONPath(TestDir() / "src" / "mcp" / "mcp_fixture.exe") +
                R"(","args":["serve","--env-file",")" + JSONPath(env_file) +
                R"("],"env":{"temp":"C:\\configured","Extra":"2","EXTRA":"1"},)"
                R"("timeout":30000}}})");
  const std::vector<std::string> own = {
      "appdata=C:\\Users\\t\\AppData\\Roaming",
      "homeDrive=",
      "Path=C:\\windows\\system32",
      "Temp=C:\\t",
      "userprofile=C:\\Users\\t",
      "PATHEXT=.COM;.EXE;.BAT;.CMD",
      "HTTP_PROXY=http://proxy.invalid:3128",
      "TAVRIK_UNLISTED=1",
  };
  Outcome r = RunTavrik(dir, {"--config", "mcp.json"},
                        "[" + Call("c1", "w__echo", R"({"message":"hi"})") + "]\n", &own);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[" + Tool("c1", "hi") + "]\n");

  std::vector<std::string> got;
  std::istringstream entries(ReadFile(env_file));
  for (std::string e; std::getline(entries, e);) {
    if (!AddedByWine(e)) got.push_back(e);
  }
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {
      "APPDATA=C:\\Users\\t\\AppData\\Roaming",
      "Extra=2",
      "HOMEDRIVE=",
      "PATH=C:\\windows\\system32",
      "USERPROFILE=C:\\Users\\t",
      "temp=C:\\configured",
  };
  EXPECT_EQ(got, want);
}

// A Windows path in a message is quoted with each backslash doubled; the
// system's error after it shows the path as it is.
TEST(WindowsE2E, ConfigurationErrorsQuotePathsWithBackslashesDoubled) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  WriteFile(dir.path() / "empty.json", "");
  struct Case {
    const char* name;
    fs::path path;
    std::string want;  // $Q: the path quoted; $P, if there: the path as it is
  };
  const Case cases[] = {
      {"missing file", dir.path() / "absent.json",
       "read config file $Q: open $P: no such file or directory\n"},
      {"directory", dir.path() / "sub", "read config file $Q: read $P: is a directory\n"},
      {"empty file", dir.path() / "empty.json",
       "parse config file $Q: incomplete JSON at offset 0\n"},
  };
  for (const Case& c : cases) {
    const std::string path = c.path.string();
    ASSERT_NE(path.find('\\'), std::string::npos) << path;
    std::string want = c.want;
    want.replace(want.find("$Q"), 2, "\"" + JSONPath(c.path) + "\"");
    if (size_t at = want.find("$P"); at != std::string::npos) want.replace(at, 2, path);
    for (const char* command : {"call", "tools"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> args = {"--config", path};
      if (command == std::string("tools")) args.insert(args.begin(), "tools");
      Outcome r = RunTavrik(dir, args, "[" + Call("c1", "w__echo", "{}") + "]\n");
      EXPECT_EQ(r.status, 2u);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, want);
    }
  }
}

}  // namespace
}  // namespace tavrik
