#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace tavrik::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether byte c needs more than a plain copy: a table, as the test runs
// for every byte written.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();
constexpr bool NeedsCare(unsigned char c) { return kNeedsCare[c]; }

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t len;
    if (utf8::Decode(s.substr(i), &len) == utf8::kInvalid) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) i++;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    size_t len;
    if (utf8::Decode(s.substr(i), &len) == utf8::kInvalid) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);  // exact unless escaped
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && !NeedsCare(static_cast<unsigned char>(s[i]))) i++;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      continue;
    }
    size_t len;
    char32_t cp = utf8::Decode(s.substr(i), &len);
    if (cp == utf8::kInvalid) {
      out.append("\xEF\xBF\xBD");
    } else if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

Status AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return Fail("unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  if (d == 0) {
    out.push_back('0');
    return {};
  }
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  // ECMAScript's n: the value is 0.digits × 10^n.
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;
  if (negative) out.push_back('-');
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, n);
    out.push_back('.');
    out.append(digits, n);
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(-n, '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    char ebuf[8];
    auto [eend, eec] = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(n - 1));
    out.append(ebuf, eend);
  }
  return {};
}

namespace {

// An object member to write: its name as written (U+FFFD for bad bytes).
struct Member {
  std::string_view name;
  const Value* value;
};

// A container whose elements are being written. Nesting is followed with
// this explicit stack rather than by recursion: values arrive 10,000 levels
// deep, more than a thread's stack can take in frames.
struct Container {
  const Array* array = nullptr;  // an array's elements, or else...
  // ...an object's members, in writing order, at [first, end) of the stack
  // of members that every open object shares (inner objects close first).
  size_t first = 0;
  size_t end = 0;
  std::vector<std::string> repaired;  // names that needed U+FFFD
  size_t next = 0;

  size_t size() const { return array != nullptr ? array->size() : end - first; }
};

Container ArrayContainer(const Array& a) {
  Container c;
  c.array = &a;
  return c;
}

// Pushes the object's members onto `members`: one per name, the later of
// those written alike. Members are ordered, and told apart, by their names
// as written: names that differ only in bytes that are not UTF-8 are
// written alike, so they are one member, the later one, as a reader of the
// text would take them.
Container ObjectContainer(const Object& obj, std::vector<Member>& members) {
  Container c;
  c.first = members.size();
  for (const auto& m : obj) {
    std::string_view key(m.key().data(), m.key().size());
    if (!IsValidUTF8(key)) {
      // Reserved once, at the first bad name, so that the views into it
      // never move.
      if (c.repaired.empty()) c.repaired.reserve(obj.size());
      key = c.repaired.emplace_back(ValidUTF8(key));
    }
    members.push_back({key, &m.value()});
  }
  auto byName = [](const Member& a, const Member& b) { return a.name < b.name; };
  auto begin = members.begin() + static_cast<std::ptrdiff_t>(c.first);
  if (members.end() - begin <= 16) {
    // Insertion sort: stable, and unlike std::stable_sort it allocates no
    // buffer, for the small objects that are the rule.
    for (auto i = begin + (begin != members.end()); i != members.end(); ++i) {
      Member m = *i;
      auto j = i;
      for (; j != begin && byName(m, *(j - 1)); --j) *j = *(j - 1);
      *j = m;
    }
  } else {
    std::stable_sort(begin, members.end(), byName);
  }
  // Keep the last of each run of equal names.
  size_t kept = c.first;
  for (size_t i = c.first; i < members.size(); i++) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  c.end = kept;
  return c;
}

}  // namespace

Status AppendValue(std::string& out, const Value& root) {
  std::vector<Container> open;
  std::vector<Member> members;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind()) {
        case Kind::null:
          out.append("null");
          break;
        case Kind::bool_:
          out.append(v->get_bool() ? "true" : "false");
          break;
        case Kind::int64:
          if (auto st = AppendNumber(out, static_cast<double>(v->get_int64())); !st) return st;
          break;
        case Kind::uint64:
          if (auto st = AppendNumber(out, static_cast<double>(v->get_uint64())); !st) return st;
          break;
        case Kind::double_:
          if (auto st = AppendNumber(out, v->get_double()); !st) return st;
          break;
        case Kind::string:
          AppendString(out, View(v->get_string()));
          break;
        case Kind::array:
          out.push_back('[');
          if (open.empty()) open.reserve(8);
          open.push_back(ArrayContainer(v->get_array()));
          break;
        case Kind::object:
          out.push_back('{');
          if (open.empty()) {
            open.reserve(8);
            members.reserve(16);
          }
          open.push_back(ObjectContainer(v->get_object(), members));
          break;
      }
      v = nullptr;
    }
    if (open.empty()) return {};
    Container& top = open.back();
    if (top.next == top.size()) {
      out.push_back(top.array != nullptr ? ']' : '}');
      if (top.array == nullptr) members.resize(top.first);
      open.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    if (top.array != nullptr) {
      v = &(*top.array)[top.next];
    } else {
      const Member& m = members[top.first + top.next];
      AppendString(out, m.name);
      out.push_back(':');
      v = m.value;
    }
    top.next++;
  }
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto st = AppendValue(out, v); !st) return Fail(st.error());
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

}  // namespace tavrik::json
