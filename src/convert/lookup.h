// Lenient lookups in free-form values, shared by the conversions: a key that is missing or holds a
// value of another kind reads as empty.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zg::convert {

// A copy of `s`, or `s` itself when the request is being taken apart.
template <class S>
std::remove_const_t<S> take(S& s) {
  if constexpr (std::is_const_v<S>) {
    return s;
  } else {
    return std::move(s);
  }
}

// The value under `key`, or nullptr when the key is missing.
inline const boost::json::value* lookup(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// The string under `key`; empty when missing or not a string.
inline std::string_view stringAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  const boost::json::string& s = v->get_string();
  return {s.data(), s.size()};
}

inline std::string_view stringOf(const boost::json::value& v) {
  if (!v.is_string()) return {};
  const boost::json::string& s = v.get_string();
  return {s.data(), s.size()};
}

// The object under `key`, or nullptr when missing or not an object.
inline const boost::json::object* objectAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// The list under `key`, or nullptr when missing or not a list.
inline const boost::json::array* listAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// A tool result's content: a string as is, a list as the concatenation of its parts' texts (parts
// that are objects with a string "text"; nothing else adds anything); anything else is empty.
inline std::string flattenToolResult(const boost::json::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(stringOf(*content));
  std::string out;
  if (content->is_array()) {
    for (const boost::json::value& el : content->get_array()) {
      if (el.is_object()) out.append(stringAt(el.get_object(), "text"));
    }
  }
  return out;
}

// A string as is, or the texts of a list of blocks (objects with a string "text") joined by "\n\n";
// anything else is empty. System texts and instructions are read this way.
inline std::string joinTexts(const boost::json::value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(stringOf(*v));
  std::string out;
  if (!v->is_array()) return out;
  for (const boost::json::value& el : v->get_array()) {
    if (!el.is_object()) continue;
    const boost::json::value* text = lookup(el.get_object(), "text");
    if (text == nullptr || !text->is_string()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(stringOf(*text));
  }
  return out;
}

}  // namespace zg::convert
