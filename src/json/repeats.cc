/*
 * Parses a JSON text into a boost value whose objects keep just the last of several members with
 * the same name. The parser drives a handler that pushes finished values and member names onto two
 * stacks. When a container ends, its children are taken off and folded into one value, until the
 * document is a single value. Doubles are read a second time from their own text. A syntax error,
 * or text left over after the document, gives a failure instead.
 */
#include "json/internal/repeats.h"

#include <charconv>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/strings.h"

namespace tavrik::json::internal {

// Reads the number's text again with from_chars, which gives the nearest double. If that fails, as
// for 1e400, which is out of range, or stops before the end of the text, the parser's own d is
// kept.
double RoundedDouble(double d, std::string_view text) {
  double exact;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
  return ec == std::errc() && end == text.data() + text.size() ? exact : d;
}

namespace {

using boost::json::value;

// Builds a value from the parser's events like boost's value_stack, but
// makes each object only when all its members are known, so that it can
// leave out every member that a later one of the same name replaces.
class LastMembersHandler {
 public:
  // basic_parser requires these limits of its handler and reports an error when a container, name
  // or string exceeds them.
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  explicit LastMembersHandler(boost::json::storage_ptr sp) : sp_(std::move(sp)) {}

  // Valid only after a parse without error, when exactly one value is left; back() on an empty
  // stack is undefined.
  value Release() { return std::move(values_.back()); }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  // Inner containers are folded by now, so the last n entries of both stacks are this object's
  // members. For {"a":1,"b":2,"a":3} the backward pass keeps the second a, then b, and drops the
  // first a: kept is 2 and the object is b:2, a:3.
  bool on_object_end(size_t n, ec&) {
    const size_t first_value = values_.size() - n;
    const size_t first_key = keys_.size() - n;
    // From the last member back: a name seen already is replaced later on.
    std::vector<bool> keep(n);
    size_t kept = 0;
    {
      // Its views point into the strings of keys_, so keys_ must not change while the set is in
      // use.
      std::unordered_set<std::string_view> later;
      later.reserve(n);
      for (size_t i = n; i-- > 0;) {
        keep[i] = later.insert(keys_[first_key + i]).second;
        kept += keep[i];
      }
    }
    boost::json::object obj(sp_);
    obj.reserve(kept);
    for (size_t i = 0; i < n; i++) {
      if (keep[i]) obj.emplace(keys_[first_key + i], std::move(values_[first_value + i]));
    }
    values_.resize(first_value);
    keys_.resize(first_key);
    values_.emplace_back(std::move(obj));
    return true;
  }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(size_t n, ec&) {
    const size_t first = values_.size() - n;
    boost::json::array arr(sp_);
    arr.reserve(n);
    // The elements use sp_ as the array does, so they are moved in without a deep copy.
    for (size_t i = first; i < values_.size(); i++) arr.emplace_back(std::move(values_[i]));
    values_.resize(first);
    values_.emplace_back(std::move(arr));
    return true;
  }
  bool on_key_part(sv s, size_t, ec&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, size_t, ec&) {
    chars_.append(s.data(), s.size());
    // Names and strings can share chars_, as one is finished before the next begins. A moved-from
    // string has an unspecified content, so the clear below is needed.
    keys_.push_back(std::move(chars_));
    chars_.clear();
    return true;
  }
  bool on_string_part(sv s, size_t, ec&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, size_t, ec&) {
    chars_.append(s.data(), s.size());
    values_.emplace_back(boost::json::string(chars_, sp_));
    chars_.clear();
    return true;
  }
  bool on_number_part(sv s, ec&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv, ec&) {
    // Parts already collected for this integer must not end up in front of the next double's text.
    number_.clear();
    values_.emplace_back(i, sp_);
    return true;
  }
  bool on_uint64(uint64_t u, sv, ec&) {
    number_.clear();
    values_.emplace_back(u, sp_);
    return true;
  }
  bool on_double(double d, sv s, ec&) {
    number_.append(s.data(), s.size());
    values_.emplace_back(RoundedDouble(d, number_), sp_);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, ec&) {
    values_.emplace_back(b, sp_);
    return true;
  }
  bool on_null(ec&) {
    values_.emplace_back(nullptr, sp_);
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  boost::json::storage_ptr sp_;
  // The members of the open arrays and objects, in document order; the
  // names of the open objects' members beside them.
  std::vector<value> values_;
  std::vector<std::string> keys_;
  std::string chars_;
  std::string number_;
};

}  // namespace

Result<value> ParseKeepingLastMembers(std::string_view text,
                                      const boost::json::parse_options& opt,
                                      boost::json::storage_ptr sp) {
  boost::json::basic_parser<LastMembersHandler> p(opt, std::move(sp));
  boost::system::error_code ec;
  // The false says that no more text will come, so an unfinished document is an error.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one document without complaint: in "{} x" the x is left unread.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(StrCat(ec.message(), " at offset ", n));
  return p.handler().Release();
}

}  // namespace tavrik::json::internal
