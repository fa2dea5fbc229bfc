#include "config/internal/ordered_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "base/strings.h"
#include "json/json.h"
#include "json/writer.h"

namespace tavrik::config {

namespace {

using boost::system::error_code;
using StringView = boost::json::string_view;

// Builds the tree from the parser's events. Open containers wait on a stack
// of frames; a finished value goes into the frame below it under the key that
// frame remembered, or becomes the root. Below kKeptDepth only the nesting is
// counted, so that neither the tree's size nor the recursion that destroys
// it grows with what unknown members hold.
class TreeBuilder {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  OrderedNode root;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return Open(OrderedNode::Type::kObject); }
  bool on_object_end(size_t, error_code&) { return Close(); }
  bool on_array_begin(error_code&) { return Open(OrderedNode::Type::kArray); }
  bool on_array_end(size_t, error_code&) { return Close(); }
  bool on_key_part(StringView s, size_t, error_code&) {
    if (Kept()) chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(StringView s, size_t, error_code&) {
    if (!Kept()) return true;
    chars_.append(s.data(), s.size());
    stack_.back().key = json::ValidUTF8(chars_);
    chars_.clear();
    return true;
  }
  bool on_string_part(StringView s, size_t, error_code&) {
    if (Kept()) chars_.append(s.data(), s.size());
    return true;
  }
  bool on_string(StringView s, size_t, error_code&) {
    if (!Kept()) return true;
    chars_.append(s.data(), s.size());
    OrderedNode node;
    node.type = OrderedNode::Type::kString;
    node.text = json::ValidUTF8(chars_);
    chars_.clear();
    return Add(std::move(node));
  }
  bool on_number_part(StringView, error_code&) { return true; }
  bool on_int64(int64_t i, StringView, error_code&) {
    OrderedNode node;
    node.type = OrderedNode::Type::kInteger;
    node.integer = i;
    return Add(std::move(node));
  }
  // Integers beyond int64 and numbers with a fraction or an exponent: no
  // field of the file takes them, so their value is not kept.
  bool on_uint64(uint64_t, StringView, error_code&) { return AddOtherNumber(); }
  bool on_double(double, StringView, error_code&) { return AddOtherNumber(); }
  bool on_bool(bool, error_code&) {
    OrderedNode node;
    node.type = OrderedNode::Type::kBool;
    return Add(std::move(node));
  }
  bool on_null(error_code&) { return Add(OrderedNode()); }
  bool on_comment_part(StringView, error_code&) { return true; }
  bool on_comment(StringView, error_code&) { return true; }

 private:
  struct Frame {
    OrderedNode node;
    std::string key;  // the name of the member whose value comes next
  };

  // Whether the value that comes next (or the key of a member of the
  // innermost open object) is kept.
  bool Kept() const { return skipped_ == 0 && stack_.size() <= kKeptDepth; }

  bool Open(OrderedNode::Type type) {
    if (!Kept()) {
      skipped_++;
      return true;
    }
    stack_.emplace_back();
    stack_.back().node.type = type;
    return true;
  }
  bool Close() {
    if (skipped_ > 0) {
      skipped_--;
      return true;
    }
    OrderedNode node = std::move(stack_.back().node);
    stack_.pop_back();
    return Add(std::move(node));
  }
  bool AddOtherNumber() {
    OrderedNode node;
    node.type = OrderedNode::Type::kOtherNumber;
    return Add(std::move(node));
  }
  bool Add(OrderedNode node) {
    if (!Kept()) return true;
    if (stack_.empty()) {
      root = std::move(node);
    } else if (Frame& top = stack_.back(); top.node.type == OrderedNode::Type::kArray) {
      top.node.elements.push_back(std::move(node));
    } else {
      top.node.members.push_back({std::move(top.key), std::move(node)});
      top.key.clear();
    }
    return true;
  }

  std::vector<Frame> stack_;
  size_t skipped_ = 0;  // open containers that are not kept
  std::string chars_;
};

}  // namespace

std::string_view TypeName(const OrderedNode& node) {
  switch (node.type) {
    case OrderedNode::Type::kNull: return "null";
    case OrderedNode::Type::kBool: return "boolean";
    case OrderedNode::Type::kInteger:
    case OrderedNode::Type::kOtherNumber: return "number";
    case OrderedNode::Type::kString: return "string";
    case OrderedNode::Type::kArray: return "array";
    case OrderedNode::Type::kObject: return "object";
  }
  return "value";
}

Result<OrderedNode> ParseOrdered(std::string_view text) {
  if (auto fixed = json::ReplaceLoneSurrogates(text)) return ParseOrdered(*fixed);
  boost::json::parse_options opt;
  opt.max_depth = json::kMaxDepth;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> p(opt);
  error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    // The same description as json::Parse gives: the offset is where the
    // parser stopped, the first byte it could not take.
    return Fail(StrCat(ec.message(), " at offset ", n));
  }
  return std::move(p.handler().root);
}

}  // namespace tavrik::config
