#include "json/json.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/internal/repeats.h"
#include "json/scan.h"

namespace tavrik::json {

namespace {

// Builds a value like boost::json::parser does, but reads every floating
// point number again from its text with std::from_chars, which rounds
// correctly where Boost 1.81's own conversion may be off by one unit. It
// stops at the first member name that its object repeats (boost would keep
// that member at the wrong place): the text is then read the slower way.
class Handler {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  // Its working stack starts in a buffer of the parser's own, so that a
  // small message costs no allocation for it.
  Handler() : st({}, stack_buffer, sizeof stack_buffer) {}

  unsigned char stack_buffer[1024];
  boost::json::value_stack st;
  std::string number;
  internal::RepeatWatch names;
  bool repeated = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    names.ObjectBegin();
    return true;
  }
  bool on_object_end(size_t n, boost::system::error_code&) {
    names.ObjectEnd();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    names.KeyPart({s.data(), s.size()});
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code& ec) {
    if (names.Key({s.data(), s.size()})) {
      repeated = true;
      ec = boost::json::error::exception;
      return false;
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    d = internal::RoundedDouble(d, number);
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

std::string_view TypeName(std::string_view kind) { return kind; }

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  auto hex4 = [&](size_t at, uint32_t* out) {
    if (at + 4 > text.size()) return false;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; i++) {
      char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    *out = v;
    return true;
  };
  // Cheap test first: most texts hold no surrogate escape at all.
  bool maybe = false;
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) {
      maybe = true;
      break;
    }
  }
  if (!maybe) return std::nullopt;

  std::optional<std::string> out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      i++;  // a two-character escape such as \\ or \"
      continue;
    }
    uint32_t unit;
    if (!hex4(i + 2, &unit)) continue;  // malformed: the parser reports it
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low;
      if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
          hex4(i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
      lone = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return out;
}

Result<Value> Parse(std::string_view text) { return Parse(text, {}); }

namespace {

class lockedArena final : public boost::json::memory_resource {
 public:
  explicit lockedArena(size_t firstBlock) : arena_(firstBlock) {}

 private:
  // A spin lock: taken for a few instructions, almost never contended, and a
  // message makes one allocation per member.
  void* do_allocate(size_t n, size_t align) override {
    while (busy_.test_and_set(std::memory_order_acquire)) {
      busy_.wait(true, std::memory_order_relaxed);
    }
    void* p = arena_.allocate(n, align);
    busy_.clear(std::memory_order_release);
    busy_.notify_one();
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::atomic_flag busy_;
  boost::json::monotonic_resource arena_;
};

}  // namespace

boost::json::storage_ptr NewSharedArena(size_t sizeHint) {
  return boost::json::make_shared_resource<lockedArena>(std::max<size_t>(sizeHint, 256));
}

Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp) {
  if (auto fixed = ReplaceLoneSurrogates(text)) return Parse(*fixed, std::move(sp));
  boost::json::basic_parser<Handler> p(Options());
  p.handler().st.reset(sp);
  boost::system::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().repeated) return internal::ParseKeepingLastMembers(text, Options(), std::move(sp));
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    // The offset is where the parser stopped: the first byte it could not take.
    return Fail(StrCat(ec.message(), " at offset ", n));
  }
  return p.handler().st.release();
}

namespace {

// Accepts every event: the parser alone decides well-formedness.
struct NullHandler {
  static constexpr size_t max_object_size = Handler::max_object_size;
  static constexpr size_t max_array_size = Handler::max_array_size;
  static constexpr size_t max_key_size = Handler::max_key_size;
  static constexpr size_t max_string_size = Handler::max_string_size;
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(size_t, ec&) { return true; }
  bool on_key_part(sv, size_t, ec&) { return true; }
  bool on_key(sv, size_t, ec&) { return true; }
  bool on_string_part(sv, size_t, ec&) { return true; }
  bool on_string(sv, size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(int64_t, sv, ec&) { return true; }
  bool on_uint64(uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Deeper values go to the full parser, whose limits apply to them.
constexpr int kQuickDepth = 8;

}  // namespace

Status Validate(std::string_view text) {
  // The common arguments (a few texts and numbers) are checked in one pass;
  // what that pass does not take, the full parser judges.
  if (Scanner s(text); s.SkipValue(kQuickDepth) && s.AtEnd()) return {};
  if (auto fixed = ReplaceLoneSurrogates(text)) return Validate(*fixed);
  boost::json::basic_parser<NullHandler> p(Options());
  boost::system::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(StrCat(ec.message(), " at offset ", n));
  return {};
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::string: return "string";
    case Kind::int64:
    case Kind::uint64:
    case Kind::double_: return "number";
    case Kind::object: return "object";
    case Kind::array: return "array";
    case Kind::bool_: return "boolean";
    case Kind::null: return "null";
  }
  return "value";
}

bool EqualFold(std::string_view key, std::string_view field) {
  // Each character of `key` takes at least one of its bytes and matches one
  // byte of `field`: a shorter key never matches. Most keys that do not
  // match end here, before any decoding.
  if (key.size() < field.size()) return false;
  // An ASCII first byte must fold to the field's first byte.
  if (!key.empty() && !field.empty()) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    unsigned char k = static_cast<unsigned char>(key[0]);
    if (k < 0x80 && lower(k) != lower(static_cast<unsigned char>(field[0]))) return false;
  }
  size_t j = 0;
  for (size_t i = 0; i < key.size();) {
    size_t len;
    char32_t c = utf8::Decode(key.substr(i), &len);
    i += len;
    // The two non-ASCII letters whose simple case folding reaches ASCII.
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (j >= field.size()) return false;
    char32_t f = static_cast<unsigned char>(field[j++]);
    if (f >= 'A' && f <= 'Z') f += 'a' - 'A';
    if (c != f) return false;
  }
  return j == field.size();
}

const Value* Field(const Object& obj, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& member : obj) {
    std::string_view key(member.key().data(), member.key().size());
    if (key == name || EqualFold(key, name)) found = &member.value();
  }
  return found;
}

namespace {

Error KindError(const Value& v, std::string_view name, std::string_view type) {
  return Error(StrCat("cannot read ", KindName(v), " into field \"", name, "\" of type ",
                      TypeName(type)));
}

}  // namespace

Status ReadString(const Object& obj, std::string_view name, std::string* out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(KindError(*v, name, "string"));
  out->assign(View(v->get_string()));
  return {};
}

Status ReadBool(const Object& obj, std::string_view name, bool* out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Fail(KindError(*v, name, "boolean"));
  *out = v->get_bool();
  return {};
}

Status ReadNumber(const Object& obj, std::string_view name, double* out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(KindError(*v, name, "number"));
  *out = v->to_number<double>();
  return {};
}

Status ReadInt64(const Object& obj, std::string_view name, int64_t* out) {
  const Value* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    *out = v->get_int64();
    return {};
  }
  if (v->is_uint64() || v->is_double()) {
    return Fail(StrCat("cannot read number into field \"", name,
                       "\" of type int64: not an integer within the signed 64-bit range"));
  }
  return Fail(KindError(*v, name, "int64"));
}

}  // namespace tavrik::json
