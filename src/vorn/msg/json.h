// A small field-table JSON mapping for the protocol's records and the client configuration.
//
// Each record type declares, once, a table of its members: the JSON key, an accessor and
// whether the member is left out when empty; records embedded without a key of their own
// contribute their members to the table of the enclosing record (`inlined`). One generic encoder
// and one generic decoder then serve every record:
//   - encoding writes members in table order, leaves out empty ones (strings, numbers, false,
//     empty lists and maps, unset optionals) unless the member is marked always-written, never
//     leaves out a nested record, writes map keys in ascending byte order, and escapes strings
//     as our peers do (<, >, & and U+2028/9 as \u escapes, invalid UTF-8 as U+FFFD);
//   - decoding matches a key to the member with that exact key or, failing that, one whose key
//     equals it without regard to ASCII letter case; later duplicates win; null leaves a scalar
//     unchanged and clears a list, map or optional; unknown keys are ignored, or, in strict
//     mode, reported as "json: unknown field \"<key>\"". Decoding carries on after a failure
//     and reports the first one, as a typed UnmarshalTypeError for a value of the wrong kind.
//
// Include this header only in sources: it pulls in nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::json {

using ostrel::base::Error;
using Json = nlohmann::ordered_json;

// A value of the wrong JSON kind for its member. Value is the JSON kind ("string", "number",
// "number 1.5" for a number that does not fit, "bool", "array", "object"), Type the expected
// type, Struct the record that holds the member and Field the dotted path of JSON keys.
struct UnmarshalTypeError : ostrel::base::ErrorData {
  UnmarshalTypeError(std::string value, std::string type, std::string strct, std::string field);
  std::string Value, Type, Struct, Field;
};

struct DecodeCtx {
  bool strict = false;
  Error first;
  std::vector<std::string_view> path;
  std::string_view struct_name;

  void fail(Error e) {
    if (!first) first = std::move(e);
  }
  void typeError(std::string value_kind, std::string_view type);
};

// The JSON kind of a value as type errors name it.
std::string kindOf(const Json& j);

// Go-compatible string escaping (HTML-safe).
void encodeString(std::string_view s, std::string& out);

// prefix + name, for composite type names ("[]T", "map[string]T"). Out of line on purpose: once
// inlined into a function-local static, g++ 12 at -O3 reports a false -Warray-bounds inside
// char_traits::copy.
std::string composeTypeName(std::string_view prefix, std::string_view name);

struct Ops {
  void (*encode)(const void*, std::string&);
  bool (*empty)(const void*);
  void (*decode)(void*, const Json&, DecodeCtx&);
};

using Accessor = void* (*)(void*);

struct FieldDesc {
  std::string_view key;
  std::vector<Accessor> chain; // applied in order from the outer record
  const Ops* ops = nullptr;
  bool omit_empty = true;

  void* resolve(void* obj) const {
    for (auto a : chain) obj = a(obj);
    return obj;
  }
  const void* resolve(const void* obj) const { return resolve(const_cast<void*>(obj)); }
};

struct Table {
  std::string_view type_name; // as type errors name the record ("msg.Pong", "v1.ClientConfig")
  std::vector<FieldDesc> fields;
  const FieldDesc* find(std::string_view key) const;
};

// Specialised once per record type: `static const Table& get();`.
template <class T> struct TableOf;

void encodeRecord(const void* obj, const Table& t, std::string& out);
void decodeRecord(void* obj, const Table& t, const Json& j, DecodeCtx& c);

// Value codecs. The primary template is a record with a TableOf specialisation.
template <class T> struct Codec {
  static std::string_view goType() { return TableOf<T>::get().type_name; }
  static void encode(const T& v, std::string& out) { encodeRecord(&v, TableOf<T>::get(), out); }
  static bool empty(const T&) { return false; } // nested records are always written
  static void decode(T& v, const Json& j, DecodeCtx& c) {
    decodeRecord(&v, TableOf<T>::get(), j, c);
  }
};

template <> struct Codec<std::string> {
  static std::string_view goType() { return "string"; }
  static void encode(const std::string& v, std::string& out) { encodeString(v, out); }
  static bool empty(const std::string& v) { return v.empty(); }
  static void decode(std::string& v, const Json& j, DecodeCtx& c);
};

template <> struct Codec<bool> {
  static std::string_view goType() { return "bool"; }
  static void encode(const bool& v, std::string& out) { out += v ? "true" : "false"; }
  static bool empty(const bool& v) { return !v; }
  static void decode(bool& v, const Json& j, DecodeCtx& c);
};

// Integers: decoded only from JSON numbers that are whole and in range.
void decodeInt(const Json& j, DecodeCtx& c, std::int64_t lo, std::uint64_t hi,
               std::string_view type, std::int64_t* out_signed, std::uint64_t* out_unsigned);

template <> struct Codec<std::int64_t> {
  static std::string_view goType() { return "int64"; }
  static void encode(const std::int64_t& v, std::string& out) { out += std::to_string(v); }
  static bool empty(const std::int64_t& v) { return v == 0; }
  static void decode(std::int64_t& v, const Json& j, DecodeCtx& c) {
    decodeInt(j, c, INT64_MIN, INT64_MAX, goType(), &v, nullptr);
  }
};

template <> struct Codec<int> {
  static std::string_view goType() { return "int"; }
  static void encode(const int& v, std::string& out) { out += std::to_string(v); }
  static bool empty(const int& v) { return v == 0; }
  static void decode(int& v, const Json& j, DecodeCtx& c) {
    std::int64_t x = v;
    decodeInt(j, c, INT32_MIN, INT32_MAX, goType(), &x, nullptr);
    v = static_cast<int>(x);
  }
};

template <> struct Codec<std::uint16_t> {
  static std::string_view goType() { return "uint16"; }
  static void encode(const std::uint16_t& v, std::string& out) { out += std::to_string(v); }
  static bool empty(const std::uint16_t& v) { return v == 0; }
  static void decode(std::uint16_t& v, const Json& j, DecodeCtx& c) {
    std::uint64_t x = v;
    decodeInt(j, c, 0, UINT16_MAX, goType(), nullptr, &x);
    v = static_cast<std::uint16_t>(x);
  }
};

// Bytes travel as standard Base64 with padding.
template <> struct Codec<std::vector<std::uint8_t>> {
  static std::string_view goType() { return "[]uint8"; }
  static void encode(const std::vector<std::uint8_t>& v, std::string& out);
  static bool empty(const std::vector<std::uint8_t>& v) { return v.empty(); }
  static void decode(std::vector<std::uint8_t>& v, const Json& j, DecodeCtx& c);
};

template <class T> struct Codec<std::optional<T>> {
  static std::string_view goType() { return Codec<T>::goType(); }
  static void encode(const std::optional<T>& v, std::string& out) {
    if (v) {
      Codec<T>::encode(*v, out);
    } else {
      out += "null";
    }
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static void decode(std::optional<T>& v, const Json& j, DecodeCtx& c) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::decode(*v, j, c);
  }
};

template <class T> struct Codec<std::vector<T>> {
  static std::string_view goType() {
    static const std::string s = composeTypeName("[]", Codec<T>::goType());
    return s;
  }
  static void encode(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::encode(v[i], out);
    }
    out += ']';
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void decode(std::vector<T>& v, const Json& j, DecodeCtx& c) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) {
      c.typeError(kindOf(j), goType());
      return;
    }
    v.clear();
    v.reserve(j.size());
    for (const auto& e : j) {
      v.emplace_back();
      Codec<T>::decode(v.back(), e, c);
    }
  }
};

template <class V> struct Codec<std::map<std::string, V>> {
  static std::string_view goType() {
    static const std::string s = composeTypeName("map[string]", Codec<V>::goType());
    return s;
  }
  static void encode(const std::map<std::string, V>& m, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) { // std::map iterates in ascending byte order
      if (!first) out += ',';
      first = false;
      encodeString(k, out);
      out += ':';
      Codec<V>::encode(v, out);
    }
    out += '}';
  }
  static bool empty(const std::map<std::string, V>& m) { return m.empty(); }
  static void decode(std::map<std::string, V>& m, const Json& j, DecodeCtx& c) {
    if (j.is_null()) {
      m.clear();
      return;
    }
    if (!j.is_object()) {
      c.typeError(kindOf(j), goType());
      return;
    }
    for (const auto& [k, e] : j.items()) Codec<V>::decode(m[k], e, c);
  }
};

// A JSON value kept as its text, for parts of the model that are carried but not interpreted.
struct RawJSON {
  std::string text; // empty: absent
  bool operator==(const RawJSON&) const = default;
};

template <> struct Codec<RawJSON> {
  static std::string_view goType() { return "json.RawMessage"; }
  static void encode(const RawJSON& v, std::string& out) {
    out += v.text.empty() ? "null" : v.text;
  }
  static bool empty(const RawJSON& v) { return v.text.empty(); }
  static void decode(RawJSON& v, const Json& j, DecodeCtx&) { v.text = j.dump(); }
};

template <class T>
inline const Ops kOps = {
    [](const void* p, std::string& out) { Codec<T>::encode(*static_cast<const T*>(p), out); },
    [](const void* p) { return Codec<T>::empty(*static_cast<const T*>(p)); },
    [](void* p, const Json& j, DecodeCtx& c) { Codec<T>::decode(*static_cast<T*>(p), j, c); },
};

template <class C, class M> M memberTypeOf(M C::*);
template <class C, class M> C ownerTypeOf(M C::*);

// A member with its key; omitted when empty unless always is set. C is the record the table
// belongs to (by default the class that declares the member).
template <auto MP, class C = decltype(ownerTypeOf(MP))>
FieldDesc field(std::string_view key, bool always = false) {
  using M = decltype(memberTypeOf(MP));
  Accessor a = [](void* o) -> void* { return &(static_cast<C*>(o)->*MP); };
  return FieldDesc{key, {a}, &kOps<M>, !always};
}

// The members of an embedded record, as members of the enclosing one.
template <auto MP, class C = decltype(ownerTypeOf(MP))> std::vector<FieldDesc> inlined() {
  using M = decltype(memberTypeOf(MP));
  Accessor a = [](void* o) -> void* { return &(static_cast<C*>(o)->*MP); };
  std::vector<FieldDesc> out;
  for (const auto& f : TableOf<M>::get().fields) {
    FieldDesc g = f;
    g.chain.insert(g.chain.begin(), a);
    out.push_back(std::move(g));
  }
  return out;
}

// Builds a table from fields and inlined groups in declaration order.
struct TableBuilder {
  Table t;
  explicit TableBuilder(std::string_view name) { t.type_name = name; }
  TableBuilder& add(FieldDesc f) {
    t.fields.push_back(std::move(f));
    return *this;
  }
  TableBuilder& add(std::vector<FieldDesc> fs) {
    for (auto& f : fs) t.fields.push_back(std::move(f));
    return *this;
  }
  Table build() { return std::move(t); }
};

// Parses text; syntax errors get texts in the style of our peers ("unexpected end of JSON
// input", "invalid character 'x' ...").
ostrel::base::Result<Json> parse(std::string_view text);

// Encodes a record.
template <class T> std::string encode(const T& v) {
  std::string out;
  Codec<T>::encode(v, out);
  return out;
}

// Parses and decodes text into v; the first failure, or none.
template <class T> Error decode(std::string_view text, T& v, bool strict = false) {
  auto j = parse(text);
  if (!j) return j.error();
  DecodeCtx c;
  c.strict = strict;
  Codec<T>::decode(v, *j, c);
  return c.first;
}

} // namespace vorn::json
