// Lenient lookups in free-form values, shared by the conversions: a key that is missing or holds a
// value of another kind reads as empty.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace zg::convert {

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

}  // namespace zg::convert
