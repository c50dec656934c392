/*
 * Turns JSON text into typed records and back, with both directions driven at compile time by the
 * field table of each record. On the way in, DecodeDOM parses the text to a tree, and
 * readDocument, readRecord and readMatchingField walk it, handing each value to readValue or, in
 * lenient records, to readLenient; these call readRecord again for nested records. One ReadContext
 * passes through the whole read and collects the failure, which describe turns into the error text
 * while the tree is still alive. On the way out, Write goes through writeRecord and writeValue,
 * which recurse in the same way and append to a single string.
 */
#include "wire/codec.h"

#include <boost/json/monotonic_resource.hpp>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wire/json.h"
#include "wire/tables.h"

namespace zg::wire {
namespace json = boost::json;
using namespace detail;

namespace {

// ---- Reading from a parsed tree ----

struct ReadContext {
  SharedJSON document;   // owner of the parsed tree, for free-form values; may be empty
  std::string expected;  // set by the failing read
  // Points into the parsed tree, so describe has to run before that tree is destroyed.
  const json::value* got = nullptr;
  std::vector<std::string> path;  // innermost segment first, gathered while unwinding

  // Returns false so that a reader can record the mismatch and leave in one statement. The path is
  // left to the callers, which add their own segments as they return.
  bool fail(const char* what, const json::value& v) {
    expected = what;
    got = &v;
    return false;
  }
};

// Needs a preceding fail, because ctx.got is dereferenced. The path is walked backwards to put the
// outermost segment first: "content", "[2]", "messages" becomes messages[2].content, an index
// taking no dot before it.
std::string describe(const ReadContext& ctx) {
  std::string out;
  if (!ctx.path.empty()) {
    out.append("field \"");
    for (auto it = ctx.path.rbegin(); it != ctx.path.rend(); ++it) {
      if (it != ctx.path.rbegin() && (*it)[0] != '[') out.push_back('.');
      out.append(*it);
    }
    out.append("\": ");
  }
  out.append("expected ").append(ctx.expected).append(", got ");
  const json::value& v = *ctx.got;
  // The parser yields uint64 only for integers above 9223372036854775807, so the digits are shown
  // to explain why an integer field refused them. An ordinary int64 falls through to KindName and
  // reads "a number".
  if (v.is_uint64()) {
    out.append(std::to_string(v.get_uint64())).append(", beyond the 64-bit range");
  } else if (v.is_double()) {
    WriteJSONNumber(v.get_double(), out);
  } else {
    out.append(KindName(v));
  }
  return out;
}

// Declared ahead because the value readers and readRecord call each other for nested records.
template <Record R>
bool readRecord(R& r, const json::object& o, ReadContext& ctx);

// With a document at hand the result shares ownership of the whole tree and points at `v`, so `v`
// must be a node of that document.
Json freeForm(const json::value& v, ReadContext& ctx) {
  if (ctx.document) return Json(ctx.document, &v);
  // A copy on the default resource: `v` may live in a read's stack arena.
  return MakeJson(json::value(v, json::storage_ptr()));
}

// Members of lenient records (records.h): nothing fails.
template <class T>
void readLenient(T& dst, const json::value& v, ReadContext& ctx) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      dst.assign(v.get_string().data(), v.get_string().size());
    } else {
      dst.clear();
    }
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v.is_string()) {
      dst.emplace(v.get_string().data(), v.get_string().size());
    } else {
      dst.reset();
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    if (v.is_null()) {
      dst.reset();
    } else {
      dst = freeForm(v, ctx);
    }
  } else if constexpr (IsTextOrList<T>::value) {
    // Both payloads are emptied before the kind is chosen, so text or list content from an earlier
    // read cannot survive beside a different kind.
    dst.text.clear();
    dst.list.clear();
    using K = typename T::Kind;
    switch (v.kind()) {
      case json::kind::null:
        dst.kind = K::kNone;
        break;
      case json::kind::string:
        dst.kind = K::kText;
        dst.text.assign(v.get_string().data(), v.get_string().size());
        break;
      case json::kind::array:
        dst.kind = K::kList;
        for (const json::value& el : v.get_array()) {
          // Elements that are not objects are dropped, not kept as blanks: [{}, 3, {}] gives a
          // list of two, so positions may differ from those in the JSON.
          if (el.is_object()) readRecord(dst.list.emplace_back(), el.get_object(), ctx);
        }
        break;
      default:
        dst.kind = K::kOther;
    }
  } else if constexpr (IsOptional<T>::value) {
    static_assert(Record<typename T::value_type>);
    if (v.is_object()) {
      readRecord(dst.emplace(), v.get_object(), ctx);
    } else {
      dst.reset();
    }
  } else if constexpr (IsVector<T>::value) {
    static_assert(Record<typename T::value_type>);
    // Cleared before the kind test, so a value that is not an array leaves an empty list.
    dst.clear();
    if (!v.is_array()) return;
    for (const json::value& el : v.get_array()) {
      if (el.is_object()) readRecord(dst.emplace_back(), el.get_object(), ctx);
    }
  } else {
    static_assert(Record<T>, "no lenient reading rule for this member type");
    dst = T{};
    if (v.is_object()) readRecord(dst, v.get_object(), ctx);
  }
}

// The strict counterpart of readLenient: null gives the empty value, and a kind that does not fit
// is noted through ctx.fail and returns false. Free-form and text-or-list members are handed to
// readLenient even inside strict records, so they accept any kind.
template <class T>
bool readValue(T& dst, const json::value& v, ReadContext& ctx) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Name>) {
    if (v.is_string()) {
      const json::string& s = v.get_string();
      if constexpr (std::is_same_v<T, Name>) {
        dst.Assign({s.data(), s.size()});
      } else {
        dst.assign(s.data(), s.size());
      }
      return true;
    }
    if (v.is_null()) {
      dst.clear();
      return true;
    }
    return ctx.fail("a string", v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) {
      dst = v.get_int64();
      return true;
    }
    // The parser stores -0 as a double to keep its sign, so the int64 test above misses it. The
    // signbit test is needed because -0.0 == 0 holds for both zeros, and 0.0 must still be
    // refused.
    if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) {
      dst = 0;  // "-0", read as the double -0
      return true;
    }
    if (v.is_null()) {
      dst = 0;
      return true;
    }
    return ctx.fail("an integer", v);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind()) {
      case json::kind::int64:
        // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
        dst = static_cast<double>(v.get_int64());
        return true;
      case json::kind::uint64:
        dst = static_cast<double>(v.get_uint64());
        return true;
      case json::kind::double_:
        dst = v.get_double();
        return true;
      case json::kind::null:
        dst = 0;
        return true;
      default:
        return ctx.fail("a number", v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      dst = v.get_bool();
      return true;
    }
    if (v.is_null()) {
      dst = false;
      return true;
    }
    return ctx.fail("a boolean", v);
  } else if constexpr (std::is_same_v<T, Json> || IsTextOrList<T>::value) {
    readLenient(dst, v, ctx);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      dst.reset();
      return true;
    }
    // An optional that is already set, say by an earlier key differing only in letter case, is
    // read into in place. A nested record then keeps the members that the later object does not
    // mention.
    if (!dst) dst.emplace();
    return readValue(*dst, v, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      dst.clear();
      return true;
    }
    if (!v.is_array()) return ctx.fail("an array", v);
    const json::array& a = v.get_array();
    // Clearing before the resize makes every element fresh. Reading a record only overwrites the
    // members its object names, so reused elements would let old values show through.
    dst.clear();
    dst.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!readValue(dst[i], a[i], ctx)) {
        ctx.path.push_back("[" + std::to_string(i) + "]");
        return false;
      }
    }
    return true;
  } else {
    static_assert(Record<T>, "no reading rule for this member type");
    if (v.is_null()) {
      dst = T{};
      return true;
    }
    if (!v.is_object()) return ctx.fail("an object", v);
    return readRecord(dst, v.get_object(), ctx);
  }
}

// Reads `v` into the field of R whose key matches `key`. Returns 1 when read, 0 when no field
// matches, -1 when the value does not fit.
template <bool Exact, Record R>
int readMatchingField(R& r, std::string_view key, const json::value& v, ReadContext& ctx) {
  int result = 0;
  // The fold over || tries the fields in table order and stops at the first match, so one call
  // sets at most one member. attempt returns true for a match even if the value did not fit; only
  // `result` tells the two apart.
  std::apply(
      [&](const auto&... f) {
        auto attempt = [&](const auto& fld) {
          bool match = Exact ? fld.key() == key : AsciiEqualFold(fld.key(), key);
          if (!match) return false;
          if constexpr (IsLenient<R>()) {
            readLenient(r.*(fld.member), v, ctx);
            result = 1;
          } else {
            result = readValue(r.*(fld.member), v, ctx) ? 1 : -1;
          }
          return true;
        };
        (attempt(f) || ...);
      },
      Table<R>::fields);
  return result;
}

template <Record R>
bool readRecord(R& r, const json::object& o, ReadContext& ctx) {
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    int rc = readMatchingField<true>(r, key, kv.value(), ctx);
    // The case-insensitive pass runs only when no field matches exactly, and not at all for
    // lenient records. A result of 0 after that means an unknown key, which is skipped.
    if (rc == 0 && !IsLenient<R>()) rc = readMatchingField<false>(r, key, kv.value(), ctx);
    if (rc < 0) {
      // Added after the inner segments, as the recursion unwinds, and in the document's spelling
      // of the key, not the table's.
      ctx.path.emplace_back(key);
      return false;
    }
  }
  return true;
}

template <Record R>
Result<R> readDocument(const json::value& root, ReadContext& ctx) {
  R r{};
  // A document that is just null gives a default record, not an error.
  if (root.is_null()) return r;
  bool ok = root.is_object() ? readRecord(r, root.get_object(), ctx) : ctx.fail("an object", root);
  if (!ok) return Error(describe(ctx));
  return r;
}

// Records without free-form values are read from an arena on the stack: no document outlives the
// read.
template <class T>
constexpr bool kHoldsFreeForm = true;
// A record takes the stack arena only if it is listed here. Since freeForm copies when the context
// has no document, a free-form value read that way would still not point into the arena.
template <>
constexpr bool kHoldsFreeForm<ZeltoStreamEvent> = false;
template <>
constexpr bool kHoldsFreeForm<OpenAIChatResponse> = false;

// ---- Writing ----

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Name>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
    // Negative zero compares equal to 0 and so counts as empty too.
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Json>) {
    return !v;
  } else if constexpr (IsTextOrList<T>::value) {
    // Only kNone is empty: a text of "" or a list without elements is still written under
    // kOmitEmpty.
    return v.kind == T::Kind::kNone;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else {
    return false;  // a nested record is never empty
  }
}

// Differs from !isEmpty only for an optional holding an empty list: kIfPresent writes it as [],
// kOmitEmpty leaves it out.
template <class T>
bool isPresent(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else {
    return !isEmpty(v);
  }
}

template <Record R>
void writeRecord(const R& r, std::string& out);

template <class T>
void writeValue(const T& v, std::string& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Name>) {
    WriteJSONString(v, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Prints every digit, whereas WriteJSON passes integers inside free-form values through a
    // double from 2^53 on.
    WriteJSONInt(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    WriteJSONNumber(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, Json>) {
    if (v) {
      WriteJSON(*v, out);
    } else {
      out.append("null");
    }
  } else if constexpr (IsTextOrList<T>::value) {
    switch (v.kind) {
      case T::Kind::kNone:
        out.append("null");
        break;
      case T::Kind::kText:
        WriteJSONString(v.text, out);
        break;
      case T::Kind::kList:
        writeValue(v.list, out);
        break;
      case T::Kind::kOther:
        out.append("{}");  // what it was is not kept
        break;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      writeValue(*v, out);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      writeValue(v[i], out);
    }
    out.push_back(']');
  } else {
    writeRecord(v, out);
  }
}

template <Record R>
void writeRecord(const R& r, std::string& out) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          const auto& value = r.*(fld.member);
          if (fld.rule == kOmitEmpty && isEmpty(value)) return;
          if (fld.rule == kIfPresent && !isPresent(value)) return;
          // The comma is decided only after both skip tests, so omitted fields leave no stray
          // separator, even at the start of the object.
          if (!first) out.push_back(',');
          first = false;
          // The prefix has to supply the quoted key and its colon, as nothing else here writes
          // them.
          out.append(fld.prefix());
          writeValue(value, out);
        };
        (put(f), ...);
      },
      Table<R>::fields);
  out.push_back('}');
}

}  // namespace

template <class R>
Result<R> DecodeDOM(std::string_view text) {
  try {
    ReadContext ctx;
    if constexpr (kHoldsFreeForm<R>) {
      auto doc = ParseSharedJSON(text);
      if (!doc.ok()) return doc.error();
      ctx.document = *doc;
      return readDocument<R>(**doc, ctx);
    } else {
      unsigned char buffer[4096];
      // Starts in the stack buffer and takes further blocks from the heap when a document outgrows
      // it. The arena is declared before the tree, so the tree is destroyed first.
      json::monotonic_resource arena(buffer, sizeof buffer);
      auto root = ParseJSON(text, json::storage_ptr(&arena));
      if (!root.ok()) return root.error();
      return readDocument<R>(*root, ctx);
    }
  } catch (const std::exception& e) {  // allocation failure
    return Error(std::string("read record: ") + e.what());
  }
}

template <class R>
void Write(const R& r, std::string& out) {
  writeRecord(r, out);
}

// The template bodies are visible only in this source file, so a record type absent from
// ZG_WIRE_RECORDS would compile elsewhere but fail to link.
#define ZG_WIRE_INSTANTIATE(R)                            \
  template Result<R> DecodeDOM<R>(std::string_view text); \
  template void Write<R>(const R& r, std::string& out);
ZG_WIRE_RECORDS(ZG_WIRE_INSTANTIATE)
#undef ZG_WIRE_INSTANTIATE

}  // namespace zg::wire
