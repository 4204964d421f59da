/*
 * Holds the out-of-line parts of the field-table JSON mapping: wrong-kind errors, string escaping,
 * key lookup, the generic record walkers, the scalar and Base64 codecs, and parsing. decodeRecord
 * drives decoding by looking up each key in the table, pushing the key onto the DecodeCtx path and
 * the record's short name into struct_name, and then calling the member's Ops. Nested decoders see
 * that state when they call typeError. encodeRecord walks the table in order and consults each
 * member's empty() before writing its key and value.
 */
#include "vorn/msg/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace vorn::json {

using ostrel::base::Result;

// With no struct or field, the message names only the value and type; otherwise it adds
// Struct.Field, so struct "Pong" and field "a.b" give "...Go struct field Pong.a.b of type ...".
UnmarshalTypeError::UnmarshalTypeError(std::string value, std::string type, std::string strct,
                                       std::string field)
    : ErrorData(strct.empty() && field.empty()
                    ? fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type)
                    : fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  value, strct, field, type)),
      Value(std::move(value)), Type(std::move(type)), Struct(std::move(strct)),
      Field(std::move(field)) {}

// Keeps only the first error, so later wrong-kind values are ignored once first is set; the field
// is the current path joined with dots, so path {"a","b"} gives "a.b".
void DecodeCtx::typeError(std::string value_kind, std::string_view type) {
  if (first) return;
  std::string field;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) field += '.';
    field += path[i];
  }
  first = Error::Make<UnmarshalTypeError>(Error(), std::move(value_kind), std::string(type),
                                          std::string(struct_name), std::move(field));
}

// Signed, unsigned and float numbers all report as "number"; any other nlohmann type falls to
// "value".
std::string kindOf(const Json& j) {
  switch (j.type()) {
  case Json::value_t::string:
    return "string";
  case Json::value_t::boolean:
    return "bool";
  case Json::value_t::array:
    return "array";
  case Json::value_t::object:
    return "object";
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
  case Json::value_t::number_float:
    return "number";
  case Json::value_t::null:
    return "null";
  default:
    return "value";
  }
}

std::string composeTypeName(std::string_view prefix, std::string_view name) {
  std::string s;
  s.reserve(prefix.size() + name.size());
  s.append(prefix);
  s.append(name);
  return s;
}

// Copies runs of plain bytes in one append through flush(): start marks the first byte not yet
// written and i the scan position, and every escape first flushes the pending run, writes its
// replacement and then moves start past it.
void encodeString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] {
    if (start < i) out.append(s.data() + start, i - start);
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      out += '\\';
      switch (b) {
      case '\\':
      case '"':
        out += static_cast<char>(b);
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += "u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [c, size] = ostrel::base::decodeRune(s, i);
    // Only a one-byte replacement result is escaped, since that marks a byte that did not decode;
    // other multibyte runes are copied unchanged.
    if (c == 0xFFFD && size == 1) {
      flush();
      out += "\\ufffd";
      i += size;
      start = i;
      continue;
    }
    if (c == 0x2028 || c == 0x2029) {
      flush();
      // U+2028 and U+2029 differ only in their last hex digit, which is taken from c & 0xF.
      out += "\\u202";
      out += kHex[c & 0xF];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out += '"';
}

// An exact match anywhere in the table wins over a case-insensitive one; among case-insensitive
// matches, the first member in table order is taken.
const FieldDesc* Table::find(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (ostrel::base::equalFold(f.key, key)) return &f;
  return nullptr;
}

void encodeRecord(const void* obj, const Table& t, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& f : t.fields) {
    const void* p = f.resolve(obj);
    // A member with omit_empty false is written even when empty.
    if (f.omit_empty && f.ops->empty(p)) continue;
    if (!first) out += ',';
    first = false;
    encodeString(f.key, out);
    out += ':';
    f.ops->encode(p, out);
  }
  out += '}';
}

void decodeRecord(void* obj, const Table& t, const Json& j, DecodeCtx& c) {
  // Null leaves the whole record as it was.
  if (j.is_null()) return;
  if (!j.is_object()) {
    c.typeError(kindOf(j), t.type_name);
    return;
  }
  for (const auto& [key, value] : j.items()) {
    const FieldDesc* f = t.find(key);
    if (f == nullptr) {
      // In strict mode an unknown key records an error, but the remaining keys are still decoded.
      if (c.strict)
        c.fail(ostrel::base::errorf("json: unknown field {}", ostrel::base::quote(key)));
      continue;
    }
    // Saved and restored around each member so that a nested record reports its own name and the
    // enclosing one resumes afterwards.
    auto saved_struct = c.struct_name;
    // The short name is what follows the first dot, so "msg.Pong" gives "Pong"; with no dot, find
    // returns npos, npos + 1 wraps to 0, and the whole name is used.
    c.struct_name = t.type_name.substr(t.type_name.find('.') + 1);
    c.path.push_back(f->key);
    f->ops->decode(f->resolve(obj), value, c);
    c.path.pop_back();
    c.struct_name = saved_struct;
  }
}

void Codec<std::string>::decode(std::string& v, const Json& j, DecodeCtx& c) {
  if (j.is_null()) return;
  if (!j.is_string()) {
    c.typeError(kindOf(j), goType());
    return;
  }
  v = j.get_ref<const std::string&>();
}

void Codec<bool>::decode(bool& v, const Json& j, DecodeCtx& c) {
  if (j.is_null()) return;
  if (!j.is_boolean()) {
    c.typeError(kindOf(j), goType());
    return;
  }
  v = j.get<bool>();
}

// Range-checks a whole JSON number against lo and hi and writes it through whichever output
// pointers are non-null; on any failure, neither output is touched.
void decodeInt(const Json& j, DecodeCtx& c, std::int64_t lo, std::uint64_t hi,
               std::string_view type, std::int64_t* out_signed, std::uint64_t* out_unsigned) {
  if (j.is_null()) return;
  if (!j.is_number()) {
    c.typeError(kindOf(j), type);
    return;
  }
  auto bad = [&] { c.typeError("number " + j.dump(), type); };
  // A float is rejected even when it fits, so 1.5 reports "number 1.5".
  if (j.is_number_float()) {
    bad();
    return;
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > hi) return bad();
    if (out_signed) *out_signed = static_cast<std::int64_t>(u);
    if (out_unsigned) *out_unsigned = u;
    return;
  }
  auto s = j.get<std::int64_t>();
  // A negative value is checked only against lo and a non-negative one only against hi; for uint16
  // (lo 0, hi 65535), both -1 and 70000 fail.
  if (s < lo || (s >= 0 && static_cast<std::uint64_t>(s) > hi)) return bad();
  if (out_signed) *out_signed = s;
  if (out_unsigned) *out_unsigned = static_cast<std::uint64_t>(s);
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// Each group of 3 bytes becomes 4 characters; a trailing 1 or 2 bytes becomes 2 or 3 characters
// padded with '=' to 4, so 1 byte gives "xx==" and 2 bytes give "xxx=".
void Codec<std::vector<std::uint8_t>>::encode(const std::vector<std::uint8_t>& v,
                                              std::string& out) {
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= v.size(); i += 3) {
    std::uint32_t n = (v[i] << 16) | (v[i + 1] << 8) | v[i + 2];
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (std::size_t rest = v.size() - i; rest > 0) {
    std::uint32_t n = v[i] << 16;
    if (rest == 2) n |= v[i + 1] << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

void Codec<std::vector<std::uint8_t>>::decode(std::vector<std::uint8_t>& v, const Json& j,
                                              DecodeCtx& c) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_string()) {
    c.typeError(kindOf(j), goType());
    return;
  }
  // Reads characters up to the first '=', adding 6 bits each and emitting a byte whenever 8 are
  // held; v changes only if the whole string passes.
  const auto& s = j.get_ref<const std::string&>();
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    const char* p = std::strchr(kB64, s[i]);
    // strchr matches the terminating NUL of kB64 for '\0', so that byte is rejected explicitly.
    if (s[i] == '\0' || p == nullptr) {
      c.fail(ostrel::base::errorf("illegal base64 data at input byte {}", i));
      return;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  std::size_t pad = s.size() - i;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] != '=') {
      c.fail(ostrel::base::errorf("illegal base64 data at input byte {}", k));
      return;
    }
  }
  // Rejects a total length that is not a multiple of 4, more than 2 padding characters, or one
  // lone character in the last group; "QQ==" (i 2, pad 2) passes, while "QQ" fails.
  if ((i + pad) % 4 != 0 || pad > 2 || (i % 4 == 1)) {
    c.fail(ostrel::base::errorf("illegal base64 data at input byte {}", i));
    return;
  }
  v = std::move(out);
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Steps back one from e.byte to index the offending character; a position at or past the end
    // means the input ran out.
    std::size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    if (pos >= text.size()) return Error::New("unexpected end of JSON input");
    auto ch = static_cast<unsigned char>(text[pos]);
    std::string shown;
    // Quote characters are spelled out; any other byte takes its quoted form with the outer quotes
    // removed.
    if (ch == '\'') {
      shown = "'\\''";
    } else if (ch == '"') {
      shown = "'\"'";
    } else {
      auto q = ostrel::base::quote(std::string_view(reinterpret_cast<const char*>(&ch), 1));
      shown = "'" + q.substr(1, q.size() - 2) + "'";
    }
    return ostrel::base::errorf("invalid character {} in JSON input at offset {}", shown, pos);
  } catch (const std::exception& e) {
    return ostrel::base::errorf("invalid JSON input: {}", e.what());
  }
}

} // namespace vorn::json
