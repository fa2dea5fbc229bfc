/*
 * Turns a tool call's result into the single text that stands for it. Structured content, when set
 * and writable, is the whole body; otherwise the content items are joined by line feeds, text as
 * it is and other kinds as JSON objects. All helpers append to one shared string, so a nested
 * value must be complete before its parent goes on. A helper that fails returns a Status and
 * leaves half-written JSON behind, which appendPart or appendBody cuts off by restoring the
 * earlier length. RenderContent then adds the error prefix where it is due.
 */
#include "protocol/mapping.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "json/writer.h"
#include "protocol/output.h"

namespace tavrik::protocol {

namespace {

// Writes one JSON object member by member, in the order the calls come, and
// closes it when it goes out of scope. Keys are the schema's own ASCII names
// and need no escaping.
class ObjectWriter {
 public:
  // The brace is written at once, so an object without members still comes out as {}. The
  // destructor closes it on early returns too.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would write a second closing brace for the same object.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts member `key`; the caller appends its value to the returned text.
  std::string& Key(std::string_view key) {
    // Members are separated here and nowhere else: Text("a", "x") and then Int("b", 5) give
    // {"a":"x","b":5}. A key passed twice is written twice.
    if (members_++ > 0) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void Text(std::string_view key, std::string_view value) {
    json::AppendString(Key(key), value);
  }
  void TextIfSet(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Bytes(std::string_view key, std::string_view bytes) {
    std::string& out = Key(key);
    // Base64 has no character that JSON must escape, so plain quotes around it are enough.
    out.push_back('"');
    json::AppendBase64(out, bytes);
    out.push_back('"');
  }
  void BytesIfSet(std::string_view key, std::string_view bytes) {
    if (!bytes.empty()) Bytes(key, bytes);
  }
  void Int(std::string_view key, int64_t value) {
    std::string& out = Key(key);
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and `ec` needs no check. to_chars writes no terminating zero, hence the append
    // up to `end`.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
  }
  // The key is already in the text when the value fails, so the caller has to pass the status up
  // for the partial member to be cut off.
  [[nodiscard]] Status Generic(std::string_view key, const json::Value& v) {
    return json::AppendValue(Key(key), v);
  }
  [[nodiscard]] Status MetaIfSet(const json::Object& meta) {
    if (meta.empty()) return {};
    return Generic("_meta", json::Value(meta));
  }

 private:
  std::string& out_;
  // Counted per object, so a nested writer on the same string starts without a comma.
  size_t members_ = 0;
};

// An explicit JSON null counts as not set: a result with null structured content is rendered from
// its items.
bool isSet(const std::optional<json::Value>& v) {
  return v.has_value() && !v->is_null();
}

Status appendAnnotations(std::string& out, const schema::Annotations& a) {
  ObjectWriter obj(out);
  if (!a.audience.empty()) {
    std::string& o = obj.Key("audience");
    o.push_back('[');
    for (size_t i = 0; i < a.audience.size(); i++) {
      if (i > 0) o.push_back(',');
      json::AppendString(o, a.audience[i]);
    }
    o.push_back(']');
  }
  obj.TextIfSet("lastModified", a.lastModified);
  // Zero stands for "not set" and is left out. A NaN compares unequal to zero and so reaches
  // AppendNumber, whose status is handed up.
  if (a.priority != 0) {
    return json::AppendNumber(obj.Key("priority"), a.priority);
  }
  return {};
}

void appendIcons(std::string& out, const std::vector<schema::Icon>& icons) {
  out.push_back('[');
  for (size_t i = 0; i < icons.size(); i++) {
    if (i > 0) out.push_back(',');
    const schema::Icon& icon = icons[i];
    // Lives for one round of the loop, so its closing brace comes before the next comma or the
    // final bracket.
    ObjectWriter obj(out);
    obj.Text("src", icon.src);
    obj.TextIfSet("mimeType", icon.mimeType);
    if (!icon.sizes.empty()) {
      std::string& o = obj.Key("sizes");
      o.push_back('[');
      for (size_t j = 0; j < icon.sizes.size(); j++) {
        if (j > 0) o.push_back(',');
        json::AppendString(o, icon.sizes[j]);
      }
      o.push_back(']');
    }
    obj.TextIfSet("theme", icon.theme);
  }
  out.push_back(']');
}

Status appendResource(std::string& out, const schema::ResourceContents& r) {
  ObjectWriter obj(out);
  obj.Text("uri", r.uri);
  obj.TextIfSet("mimeType", r.mimeType);
  obj.TextIfSet("text", r.text);
  obj.BytesIfSet("blob", r.blob);
  return obj.MetaIfSet(r.meta);
}

// The members every kind may carry, in their usual order.
Status appendMetaAndAnnotations(ObjectWriter& obj, const schema::Content& c) {
  if (auto st = obj.MetaIfSet(c.meta); !st) return st;
  // Tested for presence, not content: annotations with nothing set are written as {}.
  if (c.annotations) {
    return appendAnnotations(obj.Key("annotations"), *c.annotations);
  }
  return {};
}

// Declared ahead because appendNested and appendNestedList call each other for items within items.
Status appendNested(std::string& out, const schema::Content& c);

Status appendNestedList(std::string& out,
                        const std::vector<schema::Content>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(',');
    // Returns with the array still open; appendPart discards the whole item in that case.
    if (auto st = appendNested(out, items[i]); !st) return st;
  }
  out.push_back(']');
  return {};
}

// An item inside a tool_result: every member it has, in one fixed order,
// whatever its kind.
Status appendNested(std::string& out, const schema::Content& c) {
  ObjectWriter obj(out);
  obj.Text("type", c.type);
  obj.TextIfSet("text", c.text);
  obj.TextIfSet("mimeType", c.mimeType);
  obj.BytesIfSet("data", c.data);
  if (c.resource) {
    if (auto st = appendResource(obj.Key("resource"), *c.resource); !st) {
      return st;
    }
  }
  obj.TextIfSet("uri", c.uri);
  obj.TextIfSet("name", c.name);
  obj.TextIfSet("title", c.title);
  obj.TextIfSet("description", c.description);
  // Presence decides, so a size of 0 is written.
  if (c.size) obj.Int("size", *c.size);
  if (auto st = appendMetaAndAnnotations(obj, c); !st) return st;
  if (!c.icons.empty()) appendIcons(obj.Key("icons"), c.icons);
  obj.TextIfSet("id", c.id);
  if (isSet(c.input)) {
    if (auto st = obj.Generic("input", *c.input); !st) return st;
  }
  obj.TextIfSet("toolUseId", c.toolUseId);
  // An empty list is left out here, whereas appendItem writes "content":[] for a top-level
  // tool_result.
  if (!c.content.empty()) {
    if (auto st = appendNestedList(obj.Key("content"), c.content); !st) {
      return st;
    }
  }
  if (isSet(c.structuredContent)) {
    if (auto st = obj.Generic("structuredContent", *c.structuredContent); !st) {
      return st;
    }
  }
  if (c.isError) obj.Key("isError").append("true");
  return {};
}

// A top-level item that is not text, as the MCP schema defines its kind.
Status appendItem(std::string& out, const schema::Content& c) {
  // Kinds not listed fall back to the general form, which writes whatever members are set.
  if (c.type != "image" && c.type != "audio" && c.type != "resource_link" &&
      c.type != "resource" && c.type != "tool_use" && c.type != "tool_result") {
    return appendNested(out, c);
  }
  ObjectWriter obj(out);
  obj.Text("type", c.type);
  if (c.type == "image" || c.type == "audio") {
    // Both members are written even when empty, giving "mimeType":"" and "data":"".
    obj.Text("mimeType", c.mimeType);
    obj.Bytes("data", c.data);
    return appendMetaAndAnnotations(obj, c);
  }
  if (c.type == "resource_link") {
    obj.TextIfSet("mimeType", c.mimeType);
    obj.TextIfSet("uri", c.uri);
    obj.TextIfSet("name", c.name);
    obj.TextIfSet("title", c.title);
    obj.TextIfSet("description", c.description);
    if (c.size) obj.Int("size", *c.size);
    if (auto st = appendMetaAndAnnotations(obj, c); !st) return st;
    if (!c.icons.empty()) appendIcons(obj.Key("icons"), c.icons);
    return {};
  }
  if (c.type == "resource") {
    if (c.resource) {
      if (auto st = appendResource(obj.Key("resource"), *c.resource); !st) {
        return st;
      }
    }
    return appendMetaAndAnnotations(obj, c);
  }
  if (c.type == "tool_use") {
    obj.Text("id", c.id);
    obj.Text("name", c.name);
    if (isSet(c.input)) {
      if (auto st = obj.Generic("input", *c.input); !st) return st;
    } else {
      // The member is always there: a missing or null input becomes an empty object.
      obj.Key("input").append("{}");
    }
    return obj.MetaIfSet(c.meta);
  }
  // tool_result
  obj.Text("toolUseId", c.toolUseId);
  if (auto st = appendNestedList(obj.Key("content"), c.content); !st) return st;
  if (isSet(c.structuredContent)) {
    if (auto st = obj.Generic("structuredContent", *c.structuredContent); !st) {
      return st;
    }
  }
  if (c.isError) obj.Key("isError").append("true");
  return obj.MetaIfSet(c.meta);
}

void appendPart(std::string& out, const schema::Content& c) {
  if (c.type == "text") {
    out.append(c.text);
    return;
  }
  // By the time appendItem has returned, its writers have added their closing braces too, and
  // cutting back to this length removes them with the rest. After "ok" and a line feed the mark is
  // 3, so the replacement text starts at offset 3 and the earlier item stays whole.
  size_t mark = out.size();
  if (auto st = appendItem(out, c); !st) {
    // Decoded content is always writable; only a value built in memory with
    // a non-finite number gets here.
    out.resize(mark);
    out.append(StrCat(c.type, " content that cannot be written as JSON: ",
                      st.error().message()));
  }
}

// Appends the body and says whether it is a failure text instead. Items
// stand in for structured content that cannot be written; when they give
// nothing either, the call fails with the reason: an empty text would pass
// for a successful result with nothing to say.
bool appendBody(std::string& out, const schema::CallToolResult& result) {
  const size_t start = out.size();
  std::optional<Error> unwritable;
  if (isSet(result.structuredContent)) {
    auto st = json::AppendValue(out, *result.structuredContent);
    // The items are not rendered at all once the structured content is written.
    if (st) return true;
    out.resize(start);
    unwritable = st.error();
  }
  // Only a hint to save reallocations: one byte per item for the separator, with no allowance for
  // JSON members or base64 growth.
  size_t estimate = 0;
  for (const schema::Content& c : result.content) {
    estimate += c.text.size() + c.data.size() + 1;
  }
  out.reserve(out.size() + estimate);
  for (size_t i = 0; i < result.content.size(); i++) {
    // Goes between items, so an empty text still takes up its line: "a", "" and "b" give "a\n\nb".
    if (i > 0) out.push_back('\n');
    appendPart(out, result.content[i]);
  }
  // Reached with no items, or with a single empty text. Without unwritable structured content the
  // same empty body is returned as a success.
  if (unwritable && out.size() == start) {
    out.append(StrCat("structured content cannot be written as JSON: ", unwritable->message()));
    return false;
  }
  return true;
}

std::string withErrorPrefix(bool isError, std::string body) {
  // A body that already starts with the prefix is left alone, so it is never doubled.
  if (isError && !std::string_view(body).starts_with(kErrorPrefix)) {
    body.insert(0, kErrorPrefix);
  }
  return body;
}

}  // namespace

// Returns the body without the prefix and drops appendBody's verdict, so a failure text looks like
// any other body here.
std::string renderBody(const schema::CallToolResult& result) {
  std::string body;
  appendBody(body, result);
  return body;
}

std::string RenderContent(const schema::CallToolResult& result) {
  std::string body;
  bool written = appendBody(body, result);
  // An unwritable result gets the prefix even if the tool itself reported no error.
  return withErrorPrefix(result.isError || !written, std::move(body));
}

std::string RenderContent(schema::CallToolResult&& result) {
  // Shortcut for a lone text item, whose string is moved out instead of copied. The outcome
  // matches the general path, which would append that text with no separator.
  if (!isSet(result.structuredContent) && result.content.size() == 1 &&
      result.content[0].type == "text") {
    return withErrorPrefix(result.isError, std::move(result.content[0].text));
  }
  // A named rvalue reference is an lvalue, so this picks the const overload and does not call
  // itself.
  return RenderContent(result);
}

}  // namespace tavrik::protocol
