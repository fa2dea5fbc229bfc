// A Windows-native child for the stdio transport's tests and the Windows
// end-to-end tests (wine cannot give a Linux program pipes). Standard input
// and output are used as raw handles, never through the C runtime's text
// mode. The first argument picks what it does:
//
//   serve [--exit-code N] [--ignore-stdin-close] [--pid-file PATH]
//         [--env-file PATH]
//       An MCP server: newline-delimited JSON-RPC. initialize, ping,
//       tools/list (echo, sleep, exit) and tools/call: echo answers its
//       `message` as text (or the arguments' JSON), sleep waits `ms`
//       milliseconds, exit ends the process with `code` without answering.
//       When its input ends it exits with N (0), or with
//       --ignore-stdin-close keeps running until it is killed (60 s at
//       most). --env-file writes its environment block's entries to
//       PATH in UTF-8, each followed by a newline, at the start.
//   cat                     copies its input to its output until the end
//   stall                   reads nothing, exits after 60 s
//   exit-with CODE [TEXT]   writes TEXT, exits with CODE (closing a
//                           standard handle is not enough under wine,
//                           which keeps a copy: only the exit ends a pipe)
//   wait-file GO OUT        waits (30 s at most) for the file GO, then
//                           copies its input to the file OUT
#include <windows.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

namespace json = boost::json;

namespace {

constexpr DWORD kStallMs = 60000;

HANDLE In() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE Out() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr)) return false;
    data.remove_prefix(put);
  }
  return true;
}

// Reads into `buf`; false at the end of the input or on a failure.
bool ReadSome(std::string& buf) {
  char chunk[65536];
  DWORD got = 0;
  if (!ReadFile(In(), chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
  buf.append(chunk, got);
  return true;
}

int Copy(HANDLE to) {
  std::string buf;
  while (ReadSome(buf)) {
    if (!WriteAll(to, buf)) return 2;
    buf.clear();
  }
  return 0;
}

json::object Text(std::string text) {
  json::object content{{"type", "text"}, {"text", std::move(text)}};
  return json::object{{"content", json::array{content}}, {"isError", false}};
}

json::object Tool(std::string_view name, std::string_view description, std::string_view property,
                  std::string_view type) {
  json::object props{{property, json::object{{"type", type}}}};
  return json::object{
      {"name", name},
      {"description", description},
      {"inputSchema", json::object{{"type", "object"}, {"properties", props}}}};
}

// Answers one request; false when the process is to exit at once.
bool Handle(const json::object& msg, int& exit_code) {
  auto method = msg.if_contains("method");
  if (method == nullptr || !method->is_string() || !msg.contains("id")) return true;
  std::string_view m = method->as_string();
  json::object reply{{"jsonrpc", "2.0"}, {"id", msg.at("id")}};
  json::object params;
  if (auto p = msg.if_contains("params"); p != nullptr && p->is_object()) params = p->as_object();
  if (m == "initialize") {
    json::value version = "2025-06-18";
    if (auto v = params.if_contains("protocolVersion")) version = *v;
    reply["result"] = json::object{
        {"protocolVersion", version},
        {"capabilities", json::object{{"tools", json::object{}}}},
        {"serverInfo", json::object{{"name", "win-fixture"}, {"version", "1.0.0"}}}};
  } else if (m == "ping") {
    reply["result"] = json::object{};
  } else if (m == "tools/list") {
    reply["result"] = json::object{
        {"tools", json::array{Tool("echo", "Echoes its message", "message", "string"),
                              Tool("sleep", "Waits ms milliseconds", "ms", "integer"),
                              Tool("exit", "Exits with code", "code", "integer")}}};
  } else if (m == "tools/call") {
    std::string name;
    if (auto n = params.if_contains("name"); n != nullptr && n->is_string()) {
      name = n->as_string();
    }
    json::object args;
    if (auto a = params.if_contains("arguments"); a != nullptr && a->is_object()) {
      args = a->as_object();
    }
    if (name == "echo") {
      auto text = args.if_contains("message");
      reply["result"] = Text(text != nullptr && text->is_string() ? std::string(text->as_string())
                                                                   : json::serialize(args));
    } else if (name == "sleep") {
      auto ms = args.if_contains("ms");
      Sleep(ms != nullptr && ms->is_int64() ? static_cast<DWORD>(ms->as_int64()) : 0);
      reply["result"] = Text("slept");
    } else if (name == "exit") {
      auto code = args.if_contains("code");
      exit_code = code != nullptr && code->is_int64() ? static_cast<int>(code->as_int64()) : 0;
      return false;
    } else {
      reply["error"] = json::object{{"code", -32602}, {"message", "unknown tool: " + name}};
    }
  } else {
    reply["error"] = json::object{{"code", -32601}, {"message", "method not found"}};
  }
  return WriteAll(Out(), json::serialize(reply) + "\n");
}

// The block as the system gave it, wide characters turned into UTF-8.
bool WriteEnvironment(const char* path) {
  std::string text;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return false;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    int wide = static_cast<int>(wcslen(e));
    int n = WideCharToMultiByte(CP_UTF8, 0, e, wide, nullptr, 0, nullptr, nullptr);
    std::string entry(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, e, wide, entry.data(), n, nullptr, nullptr);
    text += entry + "\n";
  }
  FreeEnvironmentStringsW(block);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

int Serve(int argc, char** argv) {
  int exit_code = 0;
  bool ignore_close = false;
  for (int i = 2; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--exit-code" && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
    } else if (a == "--ignore-stdin-close") {
      ignore_close = true;
    } else if (a == "--pid-file" && i + 1 < argc) {
      FILE* f = std::fopen(argv[++i], "wb");
      if (f == nullptr) return 2;
      std::fprintf(f, "%lu\n", GetCurrentProcessId());
      std::fclose(f);
    } else if (a == "--env-file" && i + 1 < argc) {
      if (!WriteEnvironment(argv[++i])) return 2;
    }
  }
  std::string buf;
  while (ReadSome(buf)) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      boost::system::error_code ec;
      json::value v = json::parse(std::string_view(buf).substr(start, nl - start), ec);
      if (ec || !v.is_object()) continue;
      int code = 0;
      if (!Handle(v.as_object(), code)) return code;
    }
    buf.erase(0, start);
  }
  if (ignore_close) Sleep(kStallMs);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "serve") return Serve(argc, argv);
  if (mode == "cat") return Copy(Out());
  if (mode == "stall") {
    Sleep(kStallMs);
    return 0;
  }
  if (mode == "exit-after" && argc > 2) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "exit-with" && argc > 2) {
    if (argc > 3) WriteAll(Out(), argv[3]);
    return std::atoi(argv[2]);
  }
  if (mode == "wait-file" && argc > 3) {
    for (int i = 0; i < 600 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; i++) {
      Sleep(50);
    }
    HANDLE out = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 2;
    int code = Copy(out);
    CloseHandle(out);
    return code;
  }
  return 2;
}
