/*
 * Looks up members of a JSON object by exact or case-folded key and converts them into string,
 * int64 or bool outputs. A member of the wrong kind becomes a decoder-style error whose kind word
 * comes from jsonKind. Every readMember goes through findMember, so a missing member and a JSON
 * null both return an empty Error and leave out untouched.
 */
#include "base/json_fields.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/strings.h"

namespace ostrel::base {

namespace {

Error typeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), key, type);
}

} // namespace

std::string_view jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
  case nlohmann::json::value_t::string:
    return "string";
  case nlohmann::json::value_t::boolean:
    return "bool";
  case nlohmann::json::value_t::array:
    return "array";
  case nlohmann::json::value_t::object:
    return "object";
  case nlohmann::json::value_t::null:
    return "null";
  default:
    return "number";
  }
}

const nlohmann::json* findMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  // Scans every member instead of stopping at the first hit, so when keys "id" and "ID" both match
  // "id", the one that comes later in iteration order is returned.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key || equalFold(it.key(), key)) found = &it.value();
  return found;
}

Error readMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto* v = findMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Error readMember(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  auto* v = findMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // An unsigned integer above INT64_MAX, such as 9223372036854775808, cannot be held in int64, so
  // it is rejected and the message carries the number's own text.
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return errorf("json: cannot unmarshal number {} into field {} of type int64", v->dump(), key);
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float such as 3.0 is stored as 3, while 3.5 or anything beyond ±9.2e18 fails; the bound
    // keeps the cast inside int64's range, whose maximum is about 9.22e18.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
    return errorf("json: cannot unmarshal number {} into field {} of type int64", v->dump(), key);
  }
  return typeError(*v, key, "int64");
}

Error readMember(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto* v = findMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

} // namespace ostrel::base
