// Reading members of JSON objects the way our peers write them: a member is found by its exact
// key or, failing that, by a key that differs only in letter case, and when several keys match
// the last one wins (as a decoder that assigns members in document order would leave it).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// The member of obj named key (exactly, or without regard to ASCII letter case), or nullptr when
// obj is not an object or has no such member.
const nlohmann::json* findMember(const nlohmann::json& obj, std::string_view key);

// Typed reads of one member into out. A missing member or a JSON null leaves out unchanged; a
// member of another type gives an error "json: cannot unmarshal <kind> into field <key> of type
// <type>".
Error readMember(const nlohmann::json& obj, std::string_view key, std::string& out);
Error readMember(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
Error readMember(const nlohmann::json& obj, std::string_view key, bool& out);

// The JSON kind of a value as a decoder names it: "string", "number", "bool", "array", "object".
std::string_view jsonKind(const nlohmann::json& v);

} // namespace ostrel::base
