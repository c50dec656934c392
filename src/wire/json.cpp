#include "wire/json.h"

#include <emmintrin.h>  // SSE2, part of every x86-64
#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/hex.h"

namespace zg::wire {
namespace json = boost::json;

namespace {

// Length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when the byte at p starts none.
inline std::size_t validUTF8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
      lo = 0xA0;  // overlong
    else if (c == 0xED)
      hi = 0x9F;  // UTF-16 surrogates
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0)
      lo = 0x90;  // overlong
    else if (c == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape starting at i, or -1.
inline int escapedUnit(std::string_view t, std::size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = HexValue(t[i + k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// Rewrites the two faults that the parser refuses but that are read as U+FFFD: bytes that are not
// valid UTF-8 (anywhere; outside strings U+FFFD stays a syntax error) and "\uXXXX" escapes of
// unpaired UTF-16 surrogates inside strings. Returns nothing when the text has neither.
std::optional<std::string> repairText(std::string_view t) {
  std::string out;
  bool changed = false;
  bool inString = false;
  const auto* base = reinterpret_cast<const unsigned char*>(t.data());
  const auto* end = base + t.size();
  std::size_t i = 0, copied = 0;
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) out.reserve(t.size() + 16);
    changed = true;
    out.append(t.substr(copied, at - copied)).append(with);
    copied = at + len;
  };
  while (i < t.size()) {
    unsigned char c = base[i];
    if (c >= 0x80) {
      std::size_t n = validUTF8Length(base + i, end);
      if (n == 0) {
        replace(i, 1, kReplacement);
        ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      int u = escapedUnit(t, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = escapedUnit(t, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      i += 2;  // any other escape, including \" and \\, is two characters or more
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

// Builds the DOM like Boost's own parser handler, but refuses numbers beyond the double range
// (they would be written back as text that is not JSON).
struct DOMHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  bool numberOutOfRange = false;

  DOMHandler(json::storage_ptr sp, unsigned char* buf, std::size_t size) : st({}, buf, size) {
    st.reset(std::move(sp));
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view text, json::error_code&) {
    // "-0" is the double -0, which is written back as "-0"; as the integer 0 it would come back
    // "0".
    if (i == 0 && !text.empty() && text[0] == '-') {
      st.push_double(-0.0);
      return true;
    }
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view text, json::error_code& ec) {
    // So that written numbers read back to the same value.
    d = NearestDouble(d, text);
    if (!std::isfinite(d)) {
      numberOutOfRange = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::string locate(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// One parse attempt; `fault` tells whether a repair of the text may help.
Result<json::value> parseOnce(std::string_view text, const json::storage_ptr& sp, bool& fault) {
  fault = false;
  json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  unsigned char temp[4096];
  json::basic_parser<DOMHandler> p(opts, sp, temp, sizeof temp);
  json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string cause;
    if (p.handler().numberOutOfRange) {
      cause = "number out of range";
    } else if (ec == json::error::too_deep) {
      cause = "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
    } else if (ec == json::error::incomplete) {
      cause = "unexpected end of input";
    } else {
      cause = ec.message();
      fault = ec == json::error::syntax || ec == json::error::illegal_leading_surrogate ||
              ec == json::error::illegal_trailing_surrogate;
    }
    return Error(cause + locate(text, n));
  }
  return p.handler().st.release();
}

}  // namespace

Result<json::value> ParseJSON(std::string_view text, json::storage_ptr sp) {
  try {
    bool fault = false;
    auto r = parseOnce(text, sp, fault);
    if (r.ok() || !fault) return r;
    auto repaired = repairText(text);
    if (!repaired) return r;
    return parseOnce(*repaired, sp, fault);
  } catch (const std::exception& e) {  // allocation failure or a size limit of the DOM
    return Error(std::string("read json: ") + e.what());
  }
}

namespace {
struct ArenaDocument {
  explicit ArenaDocument(std::size_t initial) : arena(initial), root(json::storage_ptr(&arena)) {}
  json::monotonic_resource arena;
  // Declared after the arena: destroyed first. Made with the arena's storage so that moving the
  // parsed tree in takes its nodes over instead of copying them.
  json::value root;
};
}  // namespace

Result<SharedJSON> ParseSharedJSON(std::string_view text) {
  // The tree takes about three times the text; one block of that size spares the growth steps.
  auto doc = std::make_shared<ArenaDocument>(3 * text.size() + 4096);
  // Nodes in a monotonic arena are never freed one by one, so dropping the document never walks
  // the tree.
  auto r = ParseJSON(text, json::storage_ptr(&doc->arena));
  if (!r.ok()) return r.error();
  doc->root = std::move(r).value();
  return SharedJSON(doc, &doc->root);
}

namespace {

// 0: copied as is; 1: ASCII that needs an escape; 2: first byte of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kCharClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Bit i is set when byte i of the 16 at p needs attention: >= 0x80, < 0x20, or one of " \ < > &.
inline unsigned specialMask16(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 up are negative, so one test finds them and the controls.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

}  // namespace

void WriteJSONString(std::string_view s, std::string& out) {
  // The output is written through a pointer into room made ahead, not by appending piece by piece:
  // escapes are frequent in real text and each append costs more than the bytes it writes.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Most strings (keys, ids, names, short texts) need nothing rewritten: one copy does.
  const auto* scan = p;
  while (end - scan >= 16 && specialMask16(scan) == 0) scan += 16;
  while (scan < end && kCharClass[*scan] == 0) ++scan;
  if (scan == end) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* w = out.data() + at;
    w[0] = '"';
    std::memcpy(w + 1, s.data(), s.size());
    w[s.size() + 1] = '"';
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + s.size() + s.size() / 8 + 16);
  char* w = out.data() + start;
  char* limit = out.data() + out.size();
  auto makeRoom = [&](std::size_t need) {
    if (static_cast<std::size_t>(limit - w) >= need) return;
    std::size_t used = static_cast<std::size_t>(w - out.data());
    out.resize(std::max(out.size() * 2, used + need + static_cast<std::size_t>(end - p)));
    w = out.data() + used;
    limit = out.data() + out.size();
  };
  auto put = [&](const char* text, std::size_t n) {
    std::memcpy(w, text, n);
    w += n;
  };

  *w++ = '"';
  const auto* run = p;
  p = scan;  // the bytes before it were found clean above
  while (p < end) {
    while (end - p >= 16) {
      if (unsigned mask = specialMask16(p)) {
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
    if (p == end) break;
    unsigned char c = *p;
    unsigned char cls = kCharClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    std::size_t n = 1;
    if (cls == 2) {
      n = validUTF8Length(p, end);
      bool lineSeparator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !lineSeparator) {
        p += n;
        continue;
      }
    }
    // p is at something to rewrite: copy the run before it, then its escape (6 bytes at most).
    std::size_t len = static_cast<std::size_t>(p - run);
    makeRoom(len + 6 + 1);
    put(reinterpret_cast<const char*>(run), len);
    if (cls == 1) {
      switch (c) {
        case '"':
          put("\\\"", 2);
          break;
        case '\\':
          put("\\\\", 2);
          break;
        case '\b':
          put("\\b", 2);
          break;
        case '\f':
          put("\\f", 2);
          break;
        case '\n':
          put("\\n", 2);
          break;
        case '\r':
          put("\\r", 2);
          break;
        case '\t':
          put("\\t", 2);
          break;
        default: {
          char u[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
          put(u, 6);
        }
      }
      ++p;
    } else if (n == 0) {
      put("\\ufffd", 6);
      ++p;
    } else {
      // U+2028 and U+2029 end lines in JavaScript source.
      put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    }
    run = p;
  }
  std::size_t len = static_cast<std::size_t>(p - run);
  makeRoom(len + 1);
  put(reinterpret_cast<const char*>(run), len);
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::size_t n = validUTF8Length(p, end);
    if (n == 0) {
      out.append(kReplacement);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

void WriteJSONInt(std::int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void WriteJSONNumber(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Whole numbers that a 64-bit integer holds exactly: the common case, printed directly.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    WriteJSONInt(static_cast<std::int64_t>(d), out);
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // The shortest digits come from the scientific form; fixed notation is laid out from them so
  // that large values end in zeros ("18446744073709552000") rather than in their exact digits.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t ePos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(d);
  if ((a < 1e-6 || a >= 1e21)) {
    out.append(sci.substr(0, ePos + 2));  // mantissa, 'e', sign
    char e[8];
    auto er = std::to_chars(e, e + sizeof e, exp < 0 ? -exp : exp);
    out.append(e, er.ptr);
    return;
  }
  if (d < 0) out.push_back('-');
  std::string_view mant = sci.substr(d < 0 ? 1 : 0, ePos - (d < 0 ? 1 : 0));
  char digits[24];
  std::size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(exp) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<std::size_t>(exp) - 1);
  }
}

namespace {

inline void writeFreeFormInt(std::int64_t i, std::string& out) {
  if (i > -9007199254740992LL && i < 9007199254740992LL) {
    WriteJSONInt(i, out);
  } else {
    WriteJSONNumber(static_cast<double>(i), out);
  }
}

// Writes a scalar; returns false for a non-empty array or object, which the caller descends into.
inline bool writeScalar(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return true;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return true;
    case json::kind::int64:
      writeFreeFormInt(v.get_int64(), out);
      return true;
    case json::kind::uint64: {
      std::uint64_t u = v.get_uint64();
      if (u < 9007199254740992ULL) {
        WriteJSONInt(static_cast<std::int64_t>(u), out);
      } else {
        WriteJSONNumber(static_cast<double>(u), out);
      }
      return true;
    }
    case json::kind::double_:
      WriteJSONNumber(v.get_double(), out);
      return true;
    case json::kind::string:
      WriteJSONString(v.get_string(), out);
      return true;
    case json::kind::array:
      if (!v.get_array().empty()) return false;
      out.append("[]");
      return true;
    case json::kind::object:
      if (!v.get_object().empty()) return false;
      out.append("{}");
      return true;
  }
  return true;
}

// One open array or object of the iterative writer. Object members are visited in key order
// through a slice [first, first + count) of the shared member list; `array` is null for objects.
struct WriteFrame {
  const json::array* array;
  std::size_t next;
  std::size_t count;
  std::size_t first;
};

struct WriteScratch {
  std::vector<WriteFrame> frames;
  std::vector<const json::key_value_pair*> members;
};

// Writes a non-empty array or object and everything inside it without recursion, so that any depth
// a value can hold is written. The scratch lists are reused per thread: once warm, writing
// allocates nothing but the output.
template <class Container>
void writeContainer(const Container& root, std::string& out) {
  thread_local WriteScratch scratch;
  auto& frames = scratch.frames;
  auto& members = scratch.members;
  const std::size_t baseFrames = frames.size();
  const std::size_t baseMembers = members.size();

  auto openArray = [&](const json::array& a) {
    out.push_back('[');
    frames.push_back({&a, 0, a.size(), 0});
  };
  auto openObject = [&](const json::object& o) {
    out.push_back('{');
    std::size_t first = members.size();
    for (const auto& kv : o) members.push_back(&kv);
    auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
    auto less = [](const json::key_value_pair* a, const json::key_value_pair* b) {
      return a->key() < b->key();
    };
    if (!std::is_sorted(begin, members.end(), less)) std::sort(begin, members.end(), less);
    frames.push_back({nullptr, 0, o.size(), first});
  };

  if constexpr (std::is_same_v<Container, json::array>) {
    openArray(root);
  } else {
    openObject(root);
  }
  while (frames.size() > baseFrames) {
    WriteFrame& f = frames.back();
    if (f.next == f.count) {
      if (f.array) {
        out.push_back(']');
      } else {
        out.push_back('}');
        members.resize(f.first);
      }
      frames.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    const json::value* child;
    if (f.array) {
      child = &(*f.array)[f.next];
    } else {
      const json::key_value_pair* kv = members[f.first + f.next];
      WriteJSONString(kv->key(), out);
      out.push_back(':');
      child = &kv->value();
    }
    ++f.next;  // f is not used after an open, which may reallocate the frames
    if (writeScalar(*child, out)) continue;
    if (child->is_array()) {
      openArray(child->get_array());
    } else {
      openObject(child->get_object());
    }
  }
  members.resize(baseMembers);
}

}  // namespace

void WriteJSON(const json::value& v, std::string& out) {
  if (writeScalar(v, out)) return;
  if (v.is_array()) {
    writeContainer(v.get_array(), out);
  } else {
    writeContainer(v.get_object(), out);
  }
}

void WriteJSON(const json::object& o, std::string& out) {
  if (o.empty()) {
    out.append("{}");
    return;
  }
  writeContainer(o, out);
}

std::string EncodeJSON(const json::value& v) {
  std::string out;
  WriteJSON(v, out);
  return out;
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

double NearestDouble(double parsed, std::string_view literal) {
  double exact;
  auto [end, err] = std::from_chars(literal.data(), literal.data() + literal.size(), exact);
  return err == std::errc() && end == literal.data() + literal.size() ? exact : parsed;
}

}  // namespace zg::wire
