// Child processes on Windows.
//
// Failure scenarios this file is built around:
// - A server started through a batch file (npx is npx.cmd) gets its command
//   line parsed twice: by cmd.exe, which expands %VAR% and acts on & | < >,
//   and then by the program the batch file runs. Arguments are quoted for
//   both, and an argument that cannot be made safe is refused (BatchArgFault).
// - A child that ignores its closed input, or a grandchild that inherited its
//   pipes, would outlive us or keep a pipe open: every child runs in a job
//   object of its own that kills all of its processes when its last handle
//   closes, and the child is assigned before its first instruction runs.
// - Any inheritable handle of this process (another thread's pipe, a log
//   file) would leak into every child: the child inherits an explicit list
//   of exactly three handles.
// - A console Ctrl+C reaches every process attached to the console: a child
//   gets a console of its own (CREATE_NO_WINDOW), so the interrupt reaches
//   tavrik alone, which then closes its servers in order; that hidden console
//   is also what the child's own console children attach to, so none of them
//   pops up a window.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavrik {

static_assert(std::is_same_v<Process::NativeHandle, HANDLE>);
static_assert(std::is_same_v<unsigned long, DWORD>);

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// The longest piece of text handed to the API; far above what Windows takes
// anyway (32767 characters for a command line or a variable).
constexpr size_t kMaxText = size_t{1} << 24;

std::wstring Widen(std::string_view s) {
  if (s.empty() || s.size() > kMaxText) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's text for an error code, as Windows programs show it ("The
// system cannot find the file specified."); English where installed.
std::string WindowsErrorText(DWORD code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (DWORD lang : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(kFlags, nullptr, code, lang, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n == 0) continue;
    std::wstring_view text(buf, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.remove_suffix(1);
    }
    std::string out = Narrow(text);
    LocalFree(buf);
    if (!out.empty()) return out;
  }
  return StrCat("winapi error #", code);
}

std::string LastErrorText() { return WindowsErrorText(GetLastError()); }

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  ~OwnedHandle() { Reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether `path` names a directory as well as a file: anything but a bare
// name is used as a path, never searched for.
bool HasDirectory(std::string_view path) {
  return path.find_first_of("\\/:") != std::string_view::npos;
}

// "x.exe" and "a.b\x.exe" have one, "a.b\x" has not.
bool HasExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  size_t sep = path.find_last_of("\\/:");
  return sep == std::string_view::npos || sep < dot;
}

// Fully qualified: "C:\x", "C:/x" and "\\server\share\x" are; "x", "a\x",
// "\x" (the current drive's root) and "C:x" (C's current directory) are not.
bool IsAbsolute(std::string_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
}

// Relative to the current directory of some drive: "a\x", not "\x" or "C:x".
bool IsPlainRelative(std::string_view path) {
  return !path.empty() && !IsSeparator(path[0]) && !(path.size() >= 2 && path[1] == ':');
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty() || IsSeparator(dir.back()) || dir.back() == ':') return StrCat(dir, file);
  return StrCat(dir, "\\", file);
}

bool IsFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The entries of a list such as PATH: separated by ";", where a part in
// double quotes may hold ";" (the quotes are not part of the entry). Empty
// entries are left out, as the shells of Windows do.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

std::vector<std::string> ExecutableExtensions(const LookupEnvFunc& lookup_env) {
  std::optional<std::string> var = lookup_env("PATHEXT");
  std::vector<std::string> exts;
  for (std::string& ext : SplitList(var ? *var : std::string_view())) {
    exts.push_back(ext[0] == '.' ? std::move(ext) : StrCat(".", ext));
  }
  if (exts.empty()) exts = {".COM", ".EXE", ".BAT", ".CMD"};
  return exts;
}

// The file that `base` names as Windows users expect: as written when it has
// an extension, then with each executable extension in turn ("python3.12"
// is tried as written and then as "python3.12.exe").
std::optional<std::string> FindExecutable(const std::string& base,
                                          const std::vector<std::string>& exts) {
  if (HasExtension(base) && IsFile(base)) return base;
  for (const std::string& ext : exts) {
    std::string candidate = base + ext;
    if (IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The file to run for `program` (see Command::program), or the path as
// written when there is none (starting it then reports the system's error).
Result<std::string> LookPath(const Command& cmd, const LookupEnvFunc& lookup_env) {
  const std::string& file = cmd.program;
  std::vector<std::string> exts = ExecutableExtensions(lookup_env);
  if (HasDirectory(file)) {
    std::string base = file;
    if (!cmd.dir.empty() && IsPlainRelative(file)) base = JoinPath(cmd.dir, file);
    return FindExecutable(base, exts).value_or(base);
  }
  std::optional<std::string> path_var = lookup_env("PATH");
  for (const std::string& dir : SplitList(path_var ? *path_var : std::string_view())) {
    std::optional<std::string> found = FindExecutable(JoinPath(dir, file), exts);
    if (!found) continue;
    // A PATH entry such as "." would run whatever file of that name lies in
    // the current directory: refused, as on POSIX.
    if (!IsAbsolute(*found)) {
      return Fail(StrCat("exec: ", Quote(file),
                         ": cannot run executable found relative to current directory"));
    }
    return *found;
  }
  return Fail(StrCat("exec: ", Quote(file), ": executable file not found in %PATH%"));
}

bool IsBatchFile(std::string_view path) {
  if (!HasExtension(path)) return false;
  std::string_view ext = path.substr(path.rfind('.'));
  return EqualsIgnoreCase(ext, ".bat") || EqualsIgnoreCase(ext, ".cmd");
}

std::wstring FullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

// One argument as the C runtime and CommandLineToArgvW split a command line:
// quoted when it is empty or holds a blank or a quote; inside quotes, a
// quote is escaped by a backslash and backslashes are doubled only where they
// come before a quote (including the closing one).
void AppendArgument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The program's own name as the first word: the runtimes take it up to the
// next blank, or between quotes without any escapes, so only quotes are added.
void AppendProgramName(std::wstring& line, std::wstring_view name) {
  bool quote = name.empty() || name.find_first_of(L" \t") != std::wstring_view::npos;
  if (quote) line += L'"';
  line += name;
  if (quote) line += L'"';
}

// Why `arg` cannot reach a batch file intact, or nothing when it can.
//
// The command line `cmd.exe /d /e:on /v:off /s /c ""file" "arg" ..."` is
// read by cmd.exe in this order: "%...%" is expanded everywhere, quotes or
// not, with no escape inside quotes (so "%" is refused); CR characters are
// dropped and a line feed ends the command even inside quotes (so line breaks
// are refused, and with them every other control character but TAB, which
// cmd.exe and the batch file's readers do not all treat alike); then the
// line is split into commands and redirections, where inside quotes only a
// quote is special: "&", "|", "<", ">", "(", ")", "^", "@", "," ";" "=" and
// blanks are plain text there. With every argument quoted and no quote
// inside one (so "\"" is refused), each argument stays one quoted word: the
// batch file's %1.. and %* are exactly the quoted words. "!" is plain text
// because /v:off turns delayed expansion off whatever the registry says.
// The batch file usually hands %* to a program that splits it by the C
// runtime's rules, so backslashes that end an argument are doubled, as they
// come before the closing quote.
//
// What a batch file itself does with %1 (CALL, delayed expansion it turns
// on, %~1 without quotes) is beyond any quoting of ours.
std::optional<std::string> BatchArgFault(std::string_view arg) {
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '%' || (u < 0x20 && c != '\t')) return Quote(std::string_view(&c, 1));
  }
  return std::nullopt;
}

void AppendBatchArgument(std::wstring& line, std::wstring_view arg) {
  line += L'"';
  line += arg;
  size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == L'\\') trailing++;
  line.append(trailing, L'\\');
  line += L'"';
}

// cmd.exe's own command line holds at most this many characters.
constexpr size_t kMaxCmdLine = 8191;

std::wstring SystemCmdExe() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

struct Launch {
  std::wstring application;  // the file CreateProcessW runs
  std::wstring command_line;
};

// How to run `path` (found for cmd.program) with cmd.args.
//
// A batch file runs through the system's cmd.exe, not %ComSpec%: the quoting
// below is safe for cmd.exe's rules only, and ComSpec may name another shell.
// /d skips the AutoRun commands of the registry, /e:on keeps the command
// extensions that %~dp0 (used by every npm shim) needs, /v:off keeps "!"
// literal, and /s /c makes cmd.exe take everything between the first and the
// last quote as the command, whatever it holds.
Result<Launch> BuildLaunch(const Command& cmd, const std::string& path) {
  Launch launch;
  // A batch file that is not there is reported by CreateProcessW like any
  // other missing program, not by cmd.exe.
  if (!IsBatchFile(path) || !IsFile(path)) {
    launch.application = FullPath(Widen(path));
    AppendProgramName(launch.command_line, Widen(cmd.program));
    for (const std::string& arg : cmd.args) {
      launch.command_line += L' ';
      AppendArgument(launch.command_line, Widen(arg));
    }
    return launch;
  }
  std::wstring batch = FullPath(Widen(path));
  if (batch.find(L'%') != std::wstring::npos) {
    return Fail(StrCat("exec: ", Quote(cmd.program),
                       ": cannot run a batch file whose path contains \"%\""));
  }
  for (size_t i = 0; i < cmd.args.size(); i++) {
    if (auto fault = BatchArgFault(cmd.args[i])) {
      return Fail(StrCat("exec: ", Quote(cmd.program), ": argument ", i + 1,
                         " cannot be passed safely to a batch file: it contains ", *fault));
    }
  }
  launch.application = SystemCmdExe();
  AppendProgramName(launch.command_line, launch.application);
  launch.command_line += L" /d /e:on /v:off /s /c \"";
  AppendBatchArgument(launch.command_line, batch);
  for (const std::string& arg : cmd.args) {
    launch.command_line += L' ';
    AppendBatchArgument(launch.command_line, Widen(arg));
  }
  launch.command_line += L'"';
  if (launch.command_line.size() > kMaxCmdLine) {
    return Fail(StrCat("exec: ", Quote(cmd.program), ": command line of ",
                       launch.command_line.size(), " characters too long for a batch file (",
                       kMaxCmdLine, " at most)"));
  }
  return launch;
}

// The environment block: NAME=value entries sorted by name without regard to
// case (as CreateProcess requires), a name given twice (in any case) kept
// once with its last entry, each entry ended by NUL and the block by another.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  struct Entry {
    std::wstring text;
    size_t name_size;
  };
  std::vector<Entry> entries;
  entries.reserve(env.size());
  for (const std::string& e : env) {
    if (e.empty()) continue;  // would end the block early
    std::wstring text = Widen(e);
    // A name may begin with "=" (the "=C:" entries cmd.exe keeps).
    size_t name_size = std::min(text.find(L'=', 1), text.size());
    entries.push_back({std::move(text), name_size});
  }
  auto compare = [](const Entry& a, const Entry& b) {
    return CompareStringOrdinal(a.text.data(), static_cast<int>(a.name_size), b.text.data(),
                                static_cast<int>(b.name_size), TRUE);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return compare(a, b) == CSTR_LESS_THAN; });
  std::wstring block;
  for (size_t i = 0; i < entries.size(); i++) {
    // Equal names are neighbours now, in their given order: keep the last.
    if (i + 1 < entries.size() && compare(entries[i], entries[i + 1]) == CSTR_EQUAL) continue;
    block += entries[i].text;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A named pipe for one of the child's standard streams. Our end is opened
// for overlapped I/O and is not inheritable; the child's end is an ordinary
// blocking, inheritable handle. The name is unique to this process and
// attempt, and FILE_FLAG_FIRST_PIPE_INSTANCE fails if another process
// created it first.
struct Pipe {
  OwnedHandle ours;
  OwnedHandle theirs;
};

Result<Pipe> MakePipe(bool child_reads) {
  static std::atomic<unsigned> serial{0};
  constexpr DWORD kBufferSize = 64 * 1024;
  for (int attempt = 0;; attempt++) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::wstring name =
        Widen(StrCat("\\\\.\\pipe\\tavrik-", GetCurrentProcessId(), "-", serial.fetch_add(1), "-",
                     static_cast<unsigned long long>(now.QuadPart)));
    Pipe pipe;
    pipe.ours = OwnedHandle(CreateNamedPipeW(
        name.c_str(),
        (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferSize, kBufferSize, 0, nullptr));
    if (!pipe.ours) {
      DWORD err = GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) && attempt < 8) continue;
      return Fail(StrCat("pipe: ", WindowsErrorText(err)));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The attribute rights beside read or write let the child's runtime set
    // the pipe's mode, as it may on a pipe it was given (libuv does).
    pipe.theirs = OwnedHandle(CreateFileW(
        name.c_str(),
        child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
        0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs) return Fail(StrCat("pipe: ", LastErrorText()));
    return pipe;
  }
}

class AttributeList {
 public:
  // A list holding one attribute: the handles the child inherits.
  explicit AttributeList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<char> buffer_;
  bool initialized_ = false;
  bool ok_ = false;
};

// A job whose processes all end when its last handle closes. A process that
// crashes ends at once instead of waiting behind an error-report dialog
// nobody would see.
Result<OwnedHandle> MakeJob() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(StrCat("job object: ", LastErrorText()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return Fail(StrCat("job object: ", LastErrorText()));
  }
  return job;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Every Process from Start until its destructor, for KillAll. Never freed:
// KillAll may run while other threads still end.
std::mutex& LiveMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Process*>& Live() {  // Guarded by LiveMutex().
  static auto* live = new std::set<Process*>;
  return *live;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd,
                                                const LookupEnvFunc& lookup_env) {
  if (cmd.program.empty()) return Fail("exec: no command");
  auto too_long = [](const std::string& s) { return s.size() > kMaxText; };
  if (HasNul(cmd.program) || too_long(cmd.program) || HasNul(cmd.dir) || too_long(cmd.dir)) {
    return Fail(StrCat("fork/exec ", cmd.program, ": invalid argument"));
  }
  Result<std::string> path = LookPath(cmd, lookup_env);
  if (!path) return Fail(path.error());
  for (const auto& a : cmd.args) {
    if (HasNul(a) || too_long(a)) return Fail(StrCat("fork/exec ", *path, ": invalid argument"));
  }
  for (const auto& e : cmd.env) {
    if (HasNul(e)) return Fail("exec: environment variable contains NUL");
    if (too_long(e)) return Fail(StrCat("fork/exec ", *path, ": invalid argument"));
  }
  std::wstring dir = Widen(cmd.dir);
  if (!cmd.dir.empty()) {
    // Checked here so that a missing directory names itself rather than
    // surfacing as a failure to start the program.
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return Fail(StrCat("chdir ", cmd.dir, ": ", LastErrorText()));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(StrCat("chdir ", cmd.dir, ": ", WindowsErrorText(ERROR_DIRECTORY)));
    }
  }
  Result<Launch> launch = BuildLaunch(cmd, *path);
  if (!launch) return Fail(launch.error());
  std::wstring env = EnvironmentBlock(cmd.env);

  Result<Pipe> in = MakePipe(/*child_reads=*/true);
  if (!in) return Fail(in.error());
  Result<Pipe> out = MakePipe(/*child_reads=*/false);
  if (!out) return Fail(out.error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null) return Fail(StrCat("open NUL: ", LastErrorText()));
  Result<OwnedHandle> job = MakeJob();
  if (!job) return Fail(job.error());

  HANDLE inherited[3] = {in->theirs.get(), out->theirs.get(), null.get()};
  AttributeList attributes(inherited, 3);
  if (!attributes.ok()) return Fail(StrCat("fork/exec ", *path, ": ", LastErrorText()));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  // Suspended until it is in the job, so that nothing it starts can escape.
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(
      launch->application.c_str(), launch->command_line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
          CREATE_NO_WINDOW,
      env.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  DWORD create_error = GetLastError();
  in->theirs.Reset();
  out->theirs.Reset();
  null.Reset();
  if (!created) return Fail(StrCat("fork/exec ", *path, ": ", WindowsErrorText(create_error)));
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job->get(), process.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string text = LastErrorText();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    return Fail(StrCat("fork/exec ", *path, ": ", text));
  }

  std::unique_ptr<Process> p(new Process);
  p->pid_ = info.dwProcessId;
  p->process_ = process.Release();
  p->job_ = job->Release();
  p->stdin_ = in->ours.Release();
  p->stdout_ = out->ours.Release();
  {
    std::lock_guard lock(LiveMutex());
    Live().insert(p.get());
  }
  return p;
}

Process::~Process() {
  {
    std::lock_guard lock(LiveMutex());
    Live().erase(this);
  }
  if (stdin_ != nullptr) CloseHandle(stdin_);
  if (stdout_ != nullptr) CloseHandle(stdout_);
  if (!Wait(Clock::duration::zero())) {
    (void)Kill();
    Wait(std::chrono::seconds(5));
  }
  // The last handle of the job: whatever the child started and left running
  // ends now.
  CloseHandle(job_);
  CloseHandle(process_);
}

Status Process::CloseStdin() {
  if (stdin_ == nullptr) return Fail("close: file already closed");
  HANDLE h = std::exchange(stdin_, nullptr);
  if (!CloseHandle(h)) return Fail(StrCat("close: ", LastErrorText()));
  return {};
}

bool Process::Wait(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (exited_) return true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
    DWORD r = WaitForSingleObject(process_, ms);
    if (r == WAIT_OBJECT_0) {
      std::lock_guard lock(mu_);
      if (!exited_) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        exit_code_ = code;
        exited_ = true;
      }
      return true;
    }
    if (r != WAIT_TIMEOUT || Clock::now() >= deadline) return false;
  }
}

Status Process::ExitStatus() const {
  std::lock_guard lock(mu_);
  if (!exited_) return Fail("process has not exited");
  if (exit_code_ == 0) return {};
  return Fail(StrCat("exit status ", exit_code_));
}

Status Process::Terminate() { return Fail("not supported by windows"); }

Status Process::Kill() {
  bool exited = WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  // The whole job, so that a grandchild holding the child's pipes ends too;
  // every process still in it exits with code 1.
  if (!TerminateJobObject(job_, 1) && !exited) {
    return Fail(StrCat("TerminateJobObject: ", LastErrorText()));
  }
  if (exited) return Fail("os: process already finished");
  return {};
}

void Process::KillAll() {
  std::lock_guard lock(LiveMutex());
  for (Process* p : Live()) (void)p->Kill();
}

}  // namespace tavrik
