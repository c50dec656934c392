// Reading records straight from JSON text: Boost.JSON's basic_parser hands each token to a stack of
// destinations made from the field tables (tables.h), so that no tree is built but for free-form
// values. The rules are those of the reading from a tree (codec.cpp), which stays the reference:
// an input whose result could depend on the whole tree (a key given twice in one object, text
// that does not parse) is read again that way.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/codec.h"
#include "wire/json.h"
#include "wire/tables.h"

namespace zg::wire {
namespace json = boost::json;
using namespace detail;

namespace {

class Reader;

// A number as the tree holds it: "-0" as the double -0, integers beyond int64 as uint64.
struct Number {
  enum class Kind : std::uint8_t { kInt, kUint, kDouble };
  Kind kind = Kind::kInt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// What one kind of destination does with each kind of value. A string comes in parts, `first` on
// the first and `last` on the last (a whole string is both).
struct ValueOps {
  void (*string)(void* dst, std::string_view s, bool first, bool last, Reader& rd);
  void (*number)(void* dst, const Number& n, Reader& rd);
  void (*boolean)(void* dst, bool b, Reader& rd);
  void (*null)(void* dst, Reader& rd);
  void (*object)(void* dst, Reader& rd);  // opens a frame, starts a capture, or skips
  void (*array)(void* dst, Reader& rd);
};

template <class Ops>
inline constexpr ValueOps kOps{&Ops::string, &Ops::number, &Ops::boolean,
                               &Ops::null,   &Ops::object, &Ops::array};

// Where the next value goes; no ops: nowhere (a member that matches no field).
struct Slot {
  void* dst = nullptr;
  const ValueOps* ops = nullptr;
};

// The field of a record that a key names: sets `slot` and returns the field's index, or -1.
using FindField = int (*)(void* record, std::string_view key, Slot& slot);

// One open object (a record) or array (a list) of the destinations.
struct Frame {
  void* dst = nullptr;
  FindField find = nullptr;  // objects; nullptr for arrays
  Slot next;                 // objects: the slot of the current key; arrays: of every element
  std::uint64_t seen = 0;    // objects: the fields read so far, by index
  std::size_t index = 0;     // arrays: elements begun so far
  std::string_view key;      // objects: the current key, for error texts
  std::string ownKey;        // its copy when it was not a piece of the text
};

// The free-form values of one read, in one arena that they keep alive.
struct Captured {
  explicit Captured(std::size_t initial) : arena(initial) {}
  json::monotonic_resource arena;
};

// The parser's handler.
class Reader {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  Reader(std::string_view text, Slot root) : text_(text), root_(root), frames_(frameStack()) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  bool needsTree() const { return needsTree_; }

  // ---- For the destinations ----

  void fail(const char* expected, std::string_view got) {
    if (failed_) return;
    failed_ = true;
    error_.clear();
    if (depth_ > 0) {
      error_.append("field \"");
      for (std::size_t k = 0; k < depth_; ++k) {
        const Frame& f = frames_[k];
        if (f.find == nullptr) {
          error_.push_back('[');
          error_.append(std::to_string(f.index - 1));
          error_.push_back(']');
        } else {
          if (k > 0) error_.push_back('.');
          error_.append(f.key);
        }
      }
      error_.append("\": ");
    }
    error_.append("expected ").append(expected).append(", got ").append(got);
  }

  void failNumber(const char* expected, const Number& n) {
    if (failed_) return;
    std::string got;
    switch (n.kind) {
      case Number::Kind::kInt:
        got = "a number";
        break;
      case Number::Kind::kUint:
        got = std::to_string(n.u) + ", beyond the 64-bit range";
        break;
      case Number::Kind::kDouble:
        WriteJSONNumber(n.d, got);
        break;
    }
    fail(expected, got);
  }

  // The container that begins now is passed over.
  void skip() { skip_ = 1; }

  void openObject(void* dst, FindField find) {
    Frame& f = push();
    f.dst = dst;
    f.find = find;
    f.next = {};
    f.seen = 0;
  }

  void openArray(Slot element) {
    Frame& f = push();
    f.dst = element.dst;
    f.find = nullptr;
    f.next = element;
    f.index = 0;
  }

  // A free-form value that begins now: a container, or a string that comes in parts.
  void beginCapture(Json* dst, bool container) {
    captured();
    if (!stack_) stack_.emplace(json::storage_ptr(), stackBuffer_, sizeof stackBuffer_);
    stack_->reset(json::storage_ptr(&captured_->arena));
    captureTo_ = dst;
    capturing_ = true;
    captureDepth_ = container ? 1 : 0;
  }

  void captureChars(std::string_view s) { stack_->push_chars({s.data(), s.size()}); }

  template <class... A>
  void storeScalar(Json* dst, A&&... a) {
    Captured& c = captured();
    void* at = c.arena.allocate(sizeof(json::value), alignof(json::value));
    auto* v = new (at) json::value(std::forward<A>(a)..., json::storage_ptr(&c.arena));
    *dst = Json(captured_, v);
  }

  // ---- The parser's events ----

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skip_ > 0) {
      ++skip_;
    } else if (capturing_) {
      ++captureDepth_;
    } else if (Slot s = next(); s.ops != nullptr) {
      s.ops->object(s.dst, *this);
    } else {
      skip_ = 1;
    }
    return true;
  }

  bool on_object_end(std::size_t n, json::error_code&) {
    if (skip_ > 0) {
      --skip_;
    } else if (capturing_) {
      stack_->push_object(n);
      if (--captureDepth_ == 0) finishCapture();
    } else {
      --depth_;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skip_ > 0) {
      ++skip_;
    } else if (capturing_) {
      ++captureDepth_;
    } else if (Slot s = next(); s.ops != nullptr) {
      s.ops->array(s.dst, *this);
    } else {
      skip_ = 1;
    }
    return true;
  }

  bool on_array_end(std::size_t n, json::error_code&) {
    if (skip_ > 0) {
      --skip_;
    } else if (capturing_) {
      stack_->push_array(n);
      if (--captureDepth_ == 0) finishCapture();
    } else {
      --depth_;
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_chars(s);
    } else if (inKey_) {
      keyBuffer_.append(s.data(), s.size());
    } else {
      keyBuffer_.assign(s.data(), s.size());
      inKey_ = true;
    }
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_key(s);
      return true;
    }
    std::string_view key(s.data(), s.size());
    if (inKey_) {
      keyBuffer_.append(key);
      key = keyBuffer_;
      inKey_ = false;
    }
    Frame& f = frames_[depth_ - 1];
    if (key.data() >= text_.data() && key.data() + key.size() <= text_.data() + text_.size()) {
      f.key = key;
    } else {
      f.ownKey.assign(key);
      f.key = f.ownKey;
    }
    int i = f.find(f.dst, key, f.next);
    if (i < 0) {
      f.next = {};
      return true;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.seen & bit) {
      // A second value for one field: the tree keeps one of them, in the place of the first.
      needsTree_ = true;
      ec = json::error::extra_data;
      return false;
    }
    f.seen |= bit;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_chars(s);
      return true;
    }
    bool first = !inString_;
    if (first) {
      stringTo_ = next();
      inString_ = true;
    }
    if (stringTo_.ops != nullptr) stringTo_.ops->string(stringTo_.dst, s, first, false, *this);
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_string(s);
      inString_ = false;
      if (captureDepth_ == 0) finishCapture();
      return true;
    }
    bool first = !inString_;
    if (first) stringTo_ = next();
    inString_ = false;
    if (stringTo_.ops != nullptr) stringTo_.ops->string(stringTo_.dst, s, first, true, *this);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t i, json::string_view text, json::error_code&) {
    Number n;
    if (i == 0 && !text.empty() && text[0] == '-') {
      n.kind = Number::Kind::kDouble;
      n.d = -0.0;
    } else {
      n.i = i;
    }
    number(n);
    return true;
  }

  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    Number n;
    n.kind = Number::Kind::kUint;
    n.u = u;
    number(n);
    return true;
  }

  bool on_double(double d, json::string_view text, json::error_code& ec) {
    // As the tree reads it (json.cpp): the nearest double, and numbers beyond the double range
    // refused wherever they are.
    d = NearestDouble(d, text);
    if (!std::isfinite(d)) {
      needsTree_ = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    Number n;
    n.kind = Number::Kind::kDouble;
    n.d = d;
    number(n);
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_bool(b);
    } else if (Slot s = next(); s.ops != nullptr) {
      s.ops->boolean(s.dst, b, *this);
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (skip_ > 0) return true;
    if (capturing_) {
      stack_->push_null();
    } else if (Slot s = next(); s.ops != nullptr) {
      s.ops->null(s.dst, *this);
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Kept per thread, with the key copies in them: a warm read allocates no frames.
  static std::vector<Frame>& frameStack() {
    thread_local std::vector<Frame> frames;
    return frames;
  }

  Frame& push() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    return frames_[depth_++];
  }

  // The destination of the value that begins now.
  Slot next() {
    if (depth_ == 0) return std::exchange(root_, Slot{});
    Frame& f = frames_[depth_ - 1];
    if (f.find == nullptr) ++f.index;
    return f.next;
  }

  void number(const Number& n) {
    if (skip_ > 0) return;
    if (capturing_) {
      switch (n.kind) {
        case Number::Kind::kInt:
          stack_->push_int64(n.i);
          break;
        case Number::Kind::kUint:
          stack_->push_uint64(n.u);
          break;
        case Number::Kind::kDouble:
          stack_->push_double(n.d);
          break;
      }
    } else if (Slot s = next(); s.ops != nullptr) {
      s.ops->number(s.dst, n, *this);
    }
  }

  Captured& captured() {
    // The trees take about three times their text; the whole text bounds them.
    if (!captured_)
      captured_ = std::make_shared<Captured>(
          std::min<std::size_t>(3 * text_.size() + 1024, std::size_t{1} << 20));
    return *captured_;
  }

  void finishCapture() {
    json::value v = stack_->release();
    void* at = captured_->arena.allocate(sizeof(json::value), alignof(json::value));
    // Nodes in the arena are never freed one by one, so the value is never destroyed.
    auto* kept = new (at) json::value(std::move(v));
    *captureTo_ = Json(captured_, kept);
    capturing_ = false;
  }

  std::string_view text_;
  Slot root_;
  std::vector<Frame>& frames_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // depth within a container passed over
  bool failed_ = false;
  bool needsTree_ = false;
  std::string error_;
  bool inKey_ = false;
  std::string keyBuffer_;
  bool inString_ = false;
  Slot stringTo_;
  // The free-form value being captured.
  bool capturing_ = false;
  std::size_t captureDepth_ = 0;
  Json* captureTo_ = nullptr;
  std::shared_ptr<Captured> captured_;
  std::optional<json::value_stack> stack_;
  unsigned char stackBuffer_[1024];
};

// ---- Destinations ----

template <class T>
struct Strict;
template <class T>
struct Lenient;

// How a member of R is read: leniently in a lenient record.
template <Record R, class T>
Slot slotOf(T& member) {
  if constexpr (IsLenient<R>()) {
    return {&member, &kOps<Lenient<T>>};
  } else {
    return {&member, &kOps<Strict<T>>};
  }
}

template <Record R, bool Exact, std::size_t... I>
int matchField(R& r, std::string_view key, Slot& slot, std::index_sequence<I...>) {
  int found = -1;
  auto attempt = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    const auto& f = std::get<i>(Table<R>::fields);
    if (Exact ? f.key() != key : !AsciiEqualFold(f.key(), key)) return false;
    slot = slotOf<R>(r.*(f.member));
    found = static_cast<int>(i);
    return true;
  };
  (attempt(std::integral_constant<std::size_t, I>{}) || ...);
  return found;
}

// Keys match a field exactly, else (strict records) without regard to ASCII letter case.
template <Record R>
int findField(void* record, std::string_view key, Slot& slot) {
  static_assert(kFieldCount<R> <= 64, "fields are told apart by the bits of one word");
  R& r = *static_cast<R*>(record);
  constexpr auto indices = std::make_index_sequence<kFieldCount<R>>{};
  int i = matchField<R, true>(r, key, slot, indices);
  if constexpr (!IsLenient<R>()) {
    if (i < 0) i = matchField<R, false>(r, key, slot, indices);
  }
  return i;
}

// The failing events of a strict destination that takes one kind, named by E::kExpected; null
// is E's own.
template <class E>
struct Refusing {
  static void string(void*, std::string_view, bool first, bool, Reader& rd) {
    if (first) rd.fail(E::kExpected, "a string");
  }
  static void number(void*, const Number& n, Reader& rd) { rd.failNumber(E::kExpected, n); }
  static void boolean(void*, bool, Reader& rd) { rd.fail(E::kExpected, "a boolean"); }
  static void object(void*, Reader& rd) {
    rd.fail(E::kExpected, "an object");
    rd.skip();
  }
  static void array(void*, Reader& rd) {
    rd.fail(E::kExpected, "an array");
    rd.skip();
  }
};

// The events of a lenient destination that takes one kind: any other empties it (E::clear).
template <class E>
struct Emptying {
  static void string(void* d, std::string_view, bool first, bool, Reader&) {
    if (first) E::clear(d);
  }
  static void number(void* d, const Number&, Reader&) { E::clear(d); }
  static void boolean(void* d, bool, Reader&) { E::clear(d); }
  static void null(void* d, Reader&) { E::clear(d); }
  static void object(void* d, Reader& rd) {
    E::clear(d);
    rd.skip();
  }
  static void array(void* d, Reader& rd) {
    E::clear(d);
    rd.skip();
  }
};

void appendPart(std::string& dst, std::string_view s, bool first) {
  if (first) {
    dst.assign(s);
  } else {
    dst.append(s);
  }
}

template <>
struct Strict<std::string> : Refusing<Strict<std::string>> {
  static constexpr const char* kExpected = "a string";
  static void string(void* d, std::string_view s, bool first, bool, Reader&) {
    appendPart(*static_cast<std::string*>(d), s, first);
  }
  static void null(void* d, Reader&) { static_cast<std::string*>(d)->clear(); }
};

template <>
struct Strict<Name> : Refusing<Strict<Name>> {
  static constexpr const char* kExpected = "a string";
  static void string(void* d, std::string_view s, bool first, bool last, Reader&) {
    Name& name = *static_cast<Name*>(d);
    if (first && last) {
      name.Assign(s);
      return;
    }
    if (first) name.clear();
    name.Append(s);
    if (last) name.Settle();
  }
  static void null(void* d, Reader&) { static_cast<Name*>(d)->clear(); }
};

template <>
struct Strict<std::int64_t> : Refusing<Strict<std::int64_t>> {
  static constexpr const char* kExpected = "an integer";
  static void number(void* d, const Number& n, Reader& rd) {
    auto& dst = *static_cast<std::int64_t*>(d);
    if (n.kind == Number::Kind::kInt) {
      dst = n.i;
    } else if (n.kind == Number::Kind::kDouble && n.d == 0 && std::signbit(n.d)) {
      dst = 0;  // "-0", read as the double -0
    } else {
      rd.failNumber(kExpected, n);
    }
  }
  static void null(void* d, Reader&) { *static_cast<std::int64_t*>(d) = 0; }
};

template <>
struct Strict<double> : Refusing<Strict<double>> {
  static constexpr const char* kExpected = "a number";
  static void number(void* d, const Number& n, Reader&) {
    auto& dst = *static_cast<double*>(d);
    switch (n.kind) {
      case Number::Kind::kInt:
        dst = static_cast<double>(n.i);
        break;
      case Number::Kind::kUint:
        dst = static_cast<double>(n.u);
        break;
      case Number::Kind::kDouble:
        dst = n.d;
        break;
    }
  }
  static void null(void* d, Reader&) { *static_cast<double*>(d) = 0; }
};

template <>
struct Strict<bool> : Refusing<Strict<bool>> {
  static constexpr const char* kExpected = "a boolean";
  static void boolean(void* d, bool b, Reader&) { *static_cast<bool*>(d) = b; }
  static void null(void* d, Reader&) { *static_cast<bool*>(d) = false; }
};

// A free-form value, strict or lenient alike: any kind is kept, null as absent.
struct FreeForm {
  static Json& of(void* d) { return *static_cast<Json*>(d); }
  static void string(void* d, std::string_view s, bool first, bool last, Reader& rd) {
    if (!first) return;  // later parts go to the capture
    if (last) {
      rd.storeScalar(&of(d), json::string_view(s.data(), s.size()));
    } else {
      rd.beginCapture(&of(d), false);
      rd.captureChars(s);  // the later parts go to the capture by themselves
    }
  }
  static void number(void* d, const Number& n, Reader& rd) {
    switch (n.kind) {
      case Number::Kind::kInt:
        rd.storeScalar(&of(d), n.i);
        break;
      case Number::Kind::kUint:
        rd.storeScalar(&of(d), n.u);
        break;
      case Number::Kind::kDouble:
        rd.storeScalar(&of(d), n.d);
        break;
    }
  }
  static void boolean(void* d, bool b, Reader& rd) { rd.storeScalar(&of(d), b); }
  static void null(void* d, Reader&) { of(d).reset(); }
  static void object(void* d, Reader& rd) { rd.beginCapture(&of(d), true); }
  static void array(void* d, Reader& rd) { rd.beginCapture(&of(d), true); }
};

template <>
struct Strict<Json> : FreeForm {};
template <>
struct Lenient<Json> : FreeForm {};

// A new element at the end of a list; the first makes room for a few, as lists of one or two
// elements are as common as longer ones and doubling from one allocates at each.
template <class T>
T& appended(std::vector<T>& v) {
  if (v.capacity() == 0) v.reserve(4);
  return v.emplace_back();
}

// The elements of a lenient list of records: objects only, the rest passed over.
template <class T>
struct LenientElements {
  static std::vector<T>& of(void* d) { return *static_cast<std::vector<T>*>(d); }
  static void string(void*, std::string_view, bool, bool, Reader&) {}
  static void number(void*, const Number&, Reader&) {}
  static void boolean(void*, bool, Reader&) {}
  static void null(void*, Reader&) {}
  static void object(void* d, Reader& rd) { rd.openObject(&appended(of(d)), &findField<T>); }
  static void array(void*, Reader& rd) { rd.skip(); }
};

// A string or a list of records, strict or lenient alike: never fails.
template <class T>
struct Either {
  using V = TextOrList<T>;
  static V& of(void* d) { return *static_cast<V*>(d); }
  static void set(void* d, typename V::Kind kind) {
    V& v = of(d);
    v.kind = kind;
    v.text.clear();
    v.list.clear();
  }
  static void string(void* d, std::string_view s, bool first, bool, Reader&) {
    if (first) set(d, V::Kind::kText);
    of(d).text.append(s);
  }
  static void number(void* d, const Number&, Reader&) { set(d, V::Kind::kOther); }
  static void boolean(void* d, bool, Reader&) { set(d, V::Kind::kOther); }
  static void null(void* d, Reader&) { set(d, V::Kind::kNone); }
  static void object(void* d, Reader& rd) {
    set(d, V::Kind::kOther);
    rd.skip();
  }
  static void array(void* d, Reader& rd) {
    set(d, V::Kind::kList);
    rd.openArray({&of(d).list, &kOps<LenientElements<T>>});
  }
};

template <class T>
struct Strict<TextOrList<T>> : Either<T> {};
template <class T>
struct Lenient<TextOrList<T>> : Either<T> {};

// A strict optional: null is absent, any other value is read into the held value.
template <class T>
struct Strict<std::optional<T>> {
  static T& held(void* d) {
    auto& o = *static_cast<std::optional<T>*>(d);
    if (!o) o.emplace();
    return *o;
  }
  static void string(void* d, std::string_view s, bool first, bool last, Reader& rd) {
    Strict<T>::string(&held(d), s, first, last, rd);
  }
  static void number(void* d, const Number& n, Reader& rd) { Strict<T>::number(&held(d), n, rd); }
  static void boolean(void* d, bool b, Reader& rd) { Strict<T>::boolean(&held(d), b, rd); }
  static void null(void* d, Reader&) { static_cast<std::optional<T>*>(d)->reset(); }
  static void object(void* d, Reader& rd) { Strict<T>::object(&held(d), rd); }
  static void array(void* d, Reader& rd) { Strict<T>::array(&held(d), rd); }
};

// The elements of a strict list: every value is one, read as T.
template <class T>
struct StrictElements {
  static std::vector<T>& of(void* d) { return *static_cast<std::vector<T>*>(d); }
  static void string(void* d, std::string_view s, bool first, bool last, Reader& rd) {
    auto& v = of(d);
    if (first) appended(v);
    Strict<T>::string(&v.back(), s, first, last, rd);
  }
  static void number(void* d, const Number& n, Reader& rd) {
    Strict<T>::number(&appended(of(d)), n, rd);
  }
  static void boolean(void* d, bool b, Reader& rd) { Strict<T>::boolean(&appended(of(d)), b, rd); }
  static void null(void* d, Reader& rd) { Strict<T>::null(&appended(of(d)), rd); }
  static void object(void* d, Reader& rd) { Strict<T>::object(&appended(of(d)), rd); }
  static void array(void* d, Reader& rd) { Strict<T>::array(&appended(of(d)), rd); }
};

template <class T>
struct Strict<std::vector<T>> : Refusing<Strict<std::vector<T>>> {
  static constexpr const char* kExpected = "an array";
  static void null(void* d, Reader&) { static_cast<std::vector<T>*>(d)->clear(); }
  static void array(void* d, Reader& rd) {
    static_cast<std::vector<T>*>(d)->clear();
    rd.openArray({d, &kOps<StrictElements<T>>});
  }
};

// A strict record: null reads as an empty one; an object's fields are read into it as it is.
template <Record R>
struct Strict<R> : Refusing<Strict<R>> {
  static constexpr const char* kExpected = "an object";
  static void null(void* d, Reader&) { *static_cast<R*>(d) = R{}; }
  static void object(void* d, Reader& rd) { rd.openObject(d, &findField<R>); }
};

template <>
struct Lenient<std::string> : Emptying<Lenient<std::string>> {
  static void clear(void* d) { static_cast<std::string*>(d)->clear(); }
  static void string(void* d, std::string_view s, bool first, bool, Reader&) {
    appendPart(*static_cast<std::string*>(d), s, first);
  }
};

template <>
struct Lenient<std::optional<std::string>> : Emptying<Lenient<std::optional<std::string>>> {
  static void clear(void* d) { static_cast<std::optional<std::string>*>(d)->reset(); }
  static void string(void* d, std::string_view s, bool first, bool, Reader&) {
    auto& o = *static_cast<std::optional<std::string>*>(d);
    if (first) o.emplace();
    o->append(s);
  }
};

template <Record R>
struct Lenient<std::optional<R>> : Emptying<Lenient<std::optional<R>>> {
  static void clear(void* d) { static_cast<std::optional<R>*>(d)->reset(); }
  static void object(void* d, Reader& rd) {
    rd.openObject(&static_cast<std::optional<R>*>(d)->emplace(), &findField<R>);
  }
};

template <Record R>
struct Lenient<std::vector<R>> : Emptying<Lenient<std::vector<R>>> {
  static void clear(void* d) { static_cast<std::vector<R>*>(d)->clear(); }
  static void array(void* d, Reader& rd) {
    clear(d);
    rd.openArray({d, &kOps<LenientElements<R>>});
  }
};

template <Record R>
struct Lenient<R> : Emptying<Lenient<R>> {
  static void clear(void* d) { *static_cast<R*>(d) = R{}; }
  static void object(void* d, Reader& rd) {
    clear(d);
    rd.openObject(d, &findField<R>);
  }
};

}  // namespace

template <class R>
Result<R> Decode(std::string_view text) {
  // Read straight into the result, which every way out returns: the record is never moved.
  Result<R> result{R{}};
  try {
    json::parse_options opts;
    opts.max_depth = kMaxJSONDepth;
    json::basic_parser<Reader> p(opts, text, Slot{&*result, &kOps<Strict<R>>});
    json::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n == text.size() && !p.handler().needsTree()) {
      if (p.handler().failed()) result = Error(p.handler().error());
      return result;
    }
  } catch (const std::exception&) {
    // An allocation that failed, or a size limit: the tree's read gives the error.
  }
  result = DecodeDOM<R>(text);
  return result;
}

#define ZG_WIRE_INSTANTIATE(R) template Result<R> Decode<R>(std::string_view text);
ZG_WIRE_RECORDS(ZG_WIRE_INSTANTIATE)
#undef ZG_WIRE_INSTANTIATE

}  // namespace zg::wire
