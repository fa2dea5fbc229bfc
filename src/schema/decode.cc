/*
 * Turns parsed JSON into the schema's records, or into an error that leads to the offending
 * member. Each decoder first checks that it has an object, then passes its member reads to All,
 * which runs them in order until one fails. The readers here treat a null member as absent and
 * leave the field at its default, while a member of the wrong kind fails the record. Content items
 * recurse through ReadContentList and DecodeContentAt, which carry a depth count. Decoders that
 * own their input move large parts out of it; the others copy.
 */
#include "schema/decode.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"

namespace tavrik::schema {

namespace {

// Names the kind found, the member and the type wanted, but not the enclosing record; callers add
// that by wrapping the error.
Error KindError(const json::Value& v, std::string_view name, std::string_view type) {
  return Error(
      StrCat("cannot read ", json::KindName(v), " into field \"", name, "\" of type ", type));
}

Error NotAnObject(const json::Value& v, std::string_view type) {
  return Error(StrCat("cannot read ", json::KindName(v), " into ", type));
}

// The object a record is read from; anything else fails the record.
Result<const json::Object*> AsObject(const json::Value& v, std::string_view type) {
  // The pointer handed back on success points into `v`, which must outlive its use.
  if (!v.is_object()) return Fail(NotAnObject(v, type));
  return &v.get_object();
}

// The member for `name` when present and not null.
const json::Value* Present(const json::Object& obj, std::string_view name) {
  const json::Value* v = json::Field(obj, name);
  // Because null becomes nullptr here, the readers below need just one test for "nothing to read".
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Generic JSON of any kind.
void ReadAny(const json::Object& obj, std::string_view name, std::optional<json::Value>* out) {
  // A null is never stored, so a set optional holds a real value.
  if (const json::Value* v = Present(obj, name)) *out = *v;
}

Status ReadObject(const json::Object& obj, std::string_view name, json::Object* out) {
  const json::Value* v = Present(obj, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(KindError(*v, name, "object"));
  *out = v->get_object();
  return {};
}

// The decoders that take their input by value move what they keep out of
// it: a tool's schemas are the bulk of a listing, and copying them would
// double what the listing allocates and frees.
json::Value* PresentMut(json::Object& obj, std::string_view name) {
  // Dropping const is sound because `obj` came in as non-const; only Present's return type added
  // it.
  return const_cast<json::Value*>(Present(obj, name));
}

void TakeAny(json::Object& obj, std::string_view name, std::optional<json::Value>* out) {
  // The member stays in the object in a moved-from state, so it must not be read again.
  if (json::Value* v = PresentMut(obj, name)) out->emplace(std::move(*v));
}

Status TakeObject(json::Object& obj, std::string_view name, json::Object* out) {
  json::Value* v = PresentMut(obj, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(KindError(*v, name, "object"));
  *out = std::move(v->get_object());
  return {};
}

// Like ReadAny but accepts only an object. Keeping it in an optional lets callers tell an absent
// member from an empty {}.
Status ReadObjectValue(const json::Object& obj, std::string_view name,
                       std::optional<json::Value>* out) {
  const json::Value* v = Present(obj, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(KindError(*v, name, "object"));
  *out = *v;
  return {};
}

// The optional keeps three states apart: true, false and not given.
Status ReadOptionalBool(const json::Object& obj, std::string_view name, std::optional<bool>* out) {
  const json::Value* v = Present(obj, name);
  if (v == nullptr) return {};
  if (!v->is_bool()) return Fail(KindError(*v, name, "boolean"));
  *out = v->get_bool();
  return {};
}

Status ReadStrings(const json::Object& obj, std::string_view name, std::vector<std::string>* out) {
  const json::Value* v = Present(obj, name);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(KindError(*v, name, "array"));
  // Replaces what was there. A bad element can leave the list half filled, which does no harm as
  // the callers drop the whole record on failure.
  out->clear();
  for (const json::Value& e : v->get_array()) {
    // A null element becomes an empty string and keeps its place: ["a",null] gives two entries.
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(KindError(e, name, "string"));
    out->emplace_back(json::View(e.get_string()));
  }
  return {};
}

Status ReadBytes(const json::Object& obj, std::string_view name, std::string* out) {
  const json::Value* v = Present(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(KindError(*v, name, "base64 bytes"));
  // `out` receives decoded bytes, not the base64 text, and is untouched when decoding fails.
  auto bytes = DecodeBase64(json::View(v->get_string()));
  if (!bytes) return Fail(Error::Wrap(bytes.error(), StrCat("field \"", name, "\"")));
  *out = std::move(*bytes);
  return {};
}

// Runs the reads in order and stops at the first failure.
template <typename... Reads>
Status All(Reads&&... reads) {
  // Starts as success. The comma fold evaluates left to right, and once `st` holds a failure the
  // remaining reads are skipped, so the error reported is the first in the order the reads are
  // listed.
  Status st;
  ((st ? void(st = reads()) : void()), ...);
  return st;
}

Result<Annotations> DecodeAnnotations(const json::Value& v) {
  auto obj = AsObject(v, "Annotations");
  if (!obj) return Fail(obj.error());
  Annotations a;
  // The first star unwraps the Result and the second follows the pointer it holds, so the failure
  // check above must come first.
  Status st = All([&] { return ReadStrings(**obj, "audience", &a.audience); },
                  [&] { return json::ReadString(**obj, "lastModified", &a.lastModified); },
                  [&] { return json::ReadNumber(**obj, "priority", &a.priority); });
  if (!st) return Fail(st.error());
  return a;
}

Status ReadAnnotations(const json::Object& obj, std::optional<Annotations>* out) {
  const json::Value* v = Present(obj, "annotations");
  if (v == nullptr) return {};
  auto a = DecodeAnnotations(*v);
  if (!a) return Fail(Error::Wrap(a.error(), "annotations"));
  *out = std::move(*a);
  return {};
}

Status ReadIcons(const json::Object& obj, std::vector<Icon>* out) {
  const json::Value* v = Present(obj, "icons");
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(KindError(*v, "icons", "array"));
  out->clear();
  size_t i = 0;
  for (const json::Value& e : v->get_array()) {
    Icon icon;
    Status st;
    // A null entry keeps its place as an icon with empty fields.
    if (!e.is_null()) {
      auto o = AsObject(e, "Icon");
      if (!o) {
        st = Fail(o.error());
      } else {
        st = All([&] { return json::ReadString(**o, "src", &icon.src); },
                 [&] { return json::ReadString(**o, "mimeType", &icon.mimeType); },
                 [&] { return ReadStrings(**o, "sizes", &icon.sizes); },
                 [&] { return json::ReadString(**o, "theme", &icon.theme); });
      }
    }
    // `i` also counts null entries, so the index in the error is the position in the JSON array.
    if (!st) return Fail(Error::Wrap(st.error(), StrCat("icons[", i, "]")));
    out->push_back(std::move(icon));
    i++;
  }
  return {};
}

Status ReadResource(const json::Object& obj, std::optional<ResourceContents>* out) {
  const json::Value* v = Present(obj, "resource");
  if (v == nullptr) return {};
  auto o = AsObject(*v, "ResourceContents");
  ResourceContents r;
  // A resource of the wrong kind and a bad member inside it both end up in `st`, so one wrap below
  // covers the two.
  Status st = o ? All([&] { return json::ReadString(**o, "uri", &r.uri); },
                      [&] { return json::ReadString(**o, "mimeType", &r.mimeType); },
                      [&] { return json::ReadString(**o, "text", &r.text); },
                      [&] { return ReadBytes(**o, "blob", &r.blob); },
                      [&] { return ReadObject(**o, "_meta", &r.meta); })
                : Status(Fail(o.error()));
  if (!st) return Fail(Error::Wrap(st.error(), "resource"));
  *out = std::move(r);
  return {};
}

// Items nest in "tool_result" items. Reading, rendering and freeing them
// follow the nesting on the thread's stack, so a result nested without
// bound could end the whole program; past this depth it fails as a whole.
constexpr int kMaxContentNesting = 64;

// Declared ahead because the list reader and the item decoder call each other.
Result<Content> DecodeContentAt(const json::Value& v, int depth);

// `depth` is the level of the items in this list: 1 for a result's own content, one more for each
// enclosing tool_result.
Status ReadContentList(const json::Object& obj, std::vector<Content>* out, int depth) {
  const json::Value* v = Present(obj, "content");
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(KindError(*v, "content", "array"));
  const json::Array& items = v->get_array();
  out->clear();
  out->reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    auto c = DecodeContentAt(items[i], depth);
    // One bad item fails the list. Each level of nesting adds its own index while the error
    // travels outwards.
    if (!c) return Fail(Error::Wrap(c.error(), StrCat("content[", i, "]")));
    out->push_back(std::move(*c));
  }
  return {};
}

Result<Content> DecodeContentAt(const json::Value& v, int depth) {
  // Checked before anything is read, so recursion stops here. Items at level 64 still decode; one
  // at level 65 fails, and the failure passes up through every enclosing list.
  if (depth > kMaxContentNesting) {
    return Fail(StrCat("content items nested more than ", kMaxContentNesting, " levels deep"));
  }
  auto obj = AsObject(v, "Content");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  Content c;
  // Read first because it selects the branch below.
  if (auto st = json::ReadString(o, "type", &c.type); !st) return Fail(st.error());

  // Each kind reads only its own members, as the schema defines the kind.
  auto meta = [&] { return ReadObject(o, "_meta", &c.meta); };
  // These two run only when All reaches them, after the kind's own members.
  auto annotations = [&] { return ReadAnnotations(o, &c.annotations); };
  Status st;
  if (c.type == "text") {
    st = All([&] { return json::ReadString(o, "text", &c.text); }, meta, annotations);
  } else if (c.type == "image" || c.type == "audio") {
    st = All([&] { return json::ReadString(o, "mimeType", &c.mimeType); },
             [&] { return ReadBytes(o, "data", &c.data); }, meta, annotations);
  } else if (c.type == "resource_link") {
    st = All([&] { return json::ReadString(o, "uri", &c.uri); },
             [&] { return json::ReadString(o, "name", &c.name); },
             [&] { return json::ReadString(o, "title", &c.title); },
             [&] { return json::ReadString(o, "description", &c.description); },
             [&] { return json::ReadString(o, "mimeType", &c.mimeType); },
             [&]() -> Status {
               // The presence test keeps "size":0 apart from no size at all: the first sets the
               // optional to 0, the second leaves it unset.
               if (Present(o, "size") == nullptr) return {};
               int64_t size = 0;
               if (auto r = json::ReadInt64(o, "size", &size); !r) return r;
               c.size = size;
               return {};
             },
             [&] { return ReadIcons(o, &c.icons); }, meta, annotations);
  } else if (c.type == "resource") {
    st = All([&] { return ReadResource(o, &c.resource); }, meta, annotations);
  } else if (c.type == "tool_use") {
    // This kind and tool_result read no annotations, so such a member is ignored even if
    // malformed.
    st = All([&] { return json::ReadString(o, "id", &c.id); },
             [&] { return json::ReadString(o, "name", &c.name); },
             [&] { return ReadObjectValue(o, "input", &c.input); }, meta);
  } else if (c.type == "tool_result") {
    // The content read here is the one place where the depth grows, since only a tool_result holds
    // further items.
    st = All([&] { return json::ReadString(o, "toolUseId", &c.toolUseId); },
             [&] { return ReadContentList(o, &c.content, depth + 1); },
             [&] { return ReadObjectValue(o, "structuredContent", &c.structuredContent); },
             [&] { return json::ReadBool(o, "isError", &c.isError); }, meta);
  } else {
    // An unknown kind is an error rather than a skipped item, so it also fails the list or result
    // that holds it.
    return Fail(StrCat("unsupported content type ", Quote(c.type)));
  }
  if (!st) return Fail(st.error());
  return c;
}

}  // namespace

// A lone item counts as level 1, the same as an item directly in a result.
Result<Content> DecodeContent(const json::Value& v) { return DecodeContentAt(v, 1); }

Result<CallToolResult> DecodeCallToolResult(const json::Value& v) {
  auto obj = AsObject(v, "CallToolResult");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  CallToolResult r;
  Status st = All([&] { return ReadContentList(o, &r.content, 1); },
                  [&]() -> Status {
                    // Any non-null kind is accepted here, even an array or a number, whereas a
                    // nested tool_result item insists on an object. This read cannot fail, so the
                    // lambda returns success to suit All.
                    ReadAny(o, "structuredContent", &r.structuredContent);
                    return {};
                  },
                  [&] { return json::ReadBool(o, "isError", &r.isError); },
                  [&] { return ReadObject(o, "_meta", &r.meta); });
  if (!st) return Fail(st.error());
  return r;
}

// Takes ownership of `v` so the schemas and metadata can be moved out. `o` refers into `v`, which
// is left partly emptied and is destroyed on return.
Result<Tool> DecodeTool(json::Value v) {
  if (!v.is_object()) return Fail(NotAnObject(v, "Tool"));
  json::Object& o = v.get_object();
  Tool t;
  Status st = All(
      [&] { return json::ReadString(o, "name", &t.name); },
      [&] { return json::ReadString(o, "title", &t.title); },
      [&] { return json::ReadString(o, "description", &t.description); },
      [&]() -> Status {
        // Schemas of any non-null kind are kept as they come; their structure is not checked here.
        TakeAny(o, "inputSchema", &t.inputSchema);
        TakeAny(o, "outputSchema", &t.outputSchema);
        return {};
      },
      [&]() -> Status {
        const json::Value* a = Present(o, "annotations");
        if (a == nullptr) return {};
        auto ao = AsObject(*a, "ToolAnnotations");
        ToolAnnotations ann;
        Status read =
            ao ? All([&] { return json::ReadString(**ao, "title", &ann.title); },
                     [&] { return ReadOptionalBool(**ao, "readOnlyHint", &ann.readOnlyHint); },
                     [&] {
                       return ReadOptionalBool(**ao, "destructiveHint", &ann.destructiveHint);
                     },
                     [&] { return ReadOptionalBool(**ao, "idempotentHint", &ann.idempotentHint); },
                     [&] { return ReadOptionalBool(**ao, "openWorldHint", &ann.openWorldHint); })
               : Status(Fail(ao.error()));
        if (!read) return Fail(Error::Wrap(read.error(), "annotations"));
        // Assigned only after every hint has been read, so a failure never leaves half-read
        // annotations on the tool.
        t.annotations = std::move(ann);
        return {};
      },
      [&] { return TakeObject(o, "_meta", &t.meta); });
  if (!st) return Fail(st.error());
  return t;
}

Result<InitializeResult> DecodeInitializeResult(const json::Value& v) {
  auto obj = AsObject(v, "InitializeResult");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  InitializeResult r;
  // Set before the reads so that missing or null capabilities come out as an empty object. The
  // read goes through a local optional and replaces this default only when an object was given.
  r.capabilities = json::Object();
  Status st =
      All([&] { return json::ReadString(o, "protocolVersion", &r.protocolVersion); },
          [&]() -> Status {
            std::optional<json::Value> caps;
            if (auto read = ReadObjectValue(o, "capabilities", &caps); !read) return read;
            if (caps) r.capabilities = std::move(*caps);
            return {};
          },
          [&]() -> Status {
            const json::Value* info = Present(o, "serverInfo");
            if (info == nullptr) return {};
            auto io = AsObject(*info, "Implementation");
            Implementation impl;
            Status read =
                io ? All([&] { return json::ReadString(**io, "name", &impl.name); },
                         [&] { return json::ReadString(**io, "title", &impl.title); },
                         [&] { return json::ReadString(**io, "version", &impl.version); },
                         [&] { return json::ReadString(**io, "websiteUrl", &impl.websiteUrl); })
                   : Status(Fail(io.error()));
            // Covers both a serverInfo that is not an object and a bad member within it.
            if (!read) return Fail(Error::Wrap(read.error(), "serverInfo"));
            r.serverInfo = std::move(impl);
            return {};
          },
          [&] { return json::ReadString(o, "instructions", &r.instructions); });
  if (!st) return Fail(st.error());
  return r;
}

Result<ToolsPage> DecodeToolsPage(json::Value v) {
  if (!v.is_object()) return Fail(NotAnObject(v, "ListToolsResult"));
  json::Object& o = v.get_object();
  ToolsPage page;
  // Read before the tools, so a page whose tools are missing or null still returns its cursor.
  if (auto st = json::ReadString(o, "nextCursor", &page.nextCursor); !st) {
    return Fail(st.error());
  }
  json::Value* tools = PresentMut(o, "tools");
  if (tools == nullptr) return page;
  if (!tools->is_array()) return Fail(KindError(*tools, "tools", "array"));
  json::Array& items = tools->get_array();
  page.tools.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    // A null entry is kept as an empty slot, so positions in the page match those in the JSON
    // array.
    if (items[i].is_null()) {
      page.tools.emplace_back(std::nullopt);
      continue;
    }
    // Each element is moved from once and not looked at again. One bad tool fails the whole page,
    // with its index in the error.
    auto t = DecodeTool(std::move(items[i]));
    if (!t) return Fail(Error::Wrap(t.error(), StrCat("tools[", i, "]")));
    page.tools.emplace_back(std::move(*t));
  }
  return page;
}

// Collects six bits per character and emits three bytes for every four. Padding is mandatory, and
// empty input gives an empty string. For "YWI=" the sextets 24, 22 and 8 make 99720 with one pad;
// shifting right by 10 gives 97 ("a"), and by 2, masked to a byte, gives 98 ("b").
Result<std::string> DecodeBase64(std::string_view text) {
  // Built at compile time with one entry per byte value; -1 marks bytes outside the alphabet.
  // Every entry is filled first because 0 is the valid value of "A".
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); i++) {
      // The cast matters where char is signed: a negative index would fall outside the table.
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  // Offsets count bytes of the raw text, line breaks included.
  auto illegal = [](size_t at) { return Fail(StrCat("illegal base64 data at input byte ", at)); };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in `quantum`
  int padding = 0;  // "=" seen; only more "=" and line ends may follow
  size_t i = 0;
  for (; i < text.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    // Line breaks inside the data are tolerated, as MIME writers add them.
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding completes a quantum of two or three sextets, and only that.
      if (have + padding < 2) return illegal(i);
      padding++;
      // A group never exceeds four characters, so in "YWI==" the second "=" is refused.
      if (have + padding > 4) return illegal(i);
      continue;
    }
    // Data cannot resume after padding, so two padded texts run together, as in "YQ==YQ==", fail.
    if (padding > 0) return illegal(i);
    int8_t value = kValues[ch];
    if (value < 0) return illegal(i);
    // Holds at most 24 bits, as it is reset after every fourth sextet.
    quantum = quantum << 6 | static_cast<uint32_t>(value);
    if (++have == 4) {
      // For "AQID" the quantum is 0x010203, and the three shifts give 01, 02 and 03.
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8 & 0xFF));
      out.push_back(static_cast<char>(quantum & 0xFF));
      quantum = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  // Catches a cut-off group: "YQ" and "YQ=" both fail, with the offset just past the end of the
  // text.
  if (have + padding != 4) return illegal(text.size());
  if (have == 2) {
    // Two sextets carry 12 bits: the upper 8 are the byte, and the lower 4 are dropped without a
    // check. "YQ==" gives 1552, and 1552 >> 4 is 97, "a".
    out.push_back(static_cast<char>(quantum >> 4));
  } else {
    // Only three sextets can remain here, because padding is refused after fewer than two. Of
    // their 18 bits, the lowest 2 are dropped.
    out.push_back(static_cast<char>(quantum >> 10));
    out.push_back(static_cast<char>(quantum >> 2 & 0xFF));
  }
  return out;
}

}  // namespace tavrik::schema
