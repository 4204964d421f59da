// The params records of agent methods and their decoding: absent, empty or null params leave
// every member at its zero value; otherwise the JSON is decoded (unknown members ignored) and a
// decoding error is the method's error, its message unchanged.
#pragma once

#include <string>

#include "base/error.h"
#include "vorn/msg/json.h"

namespace ostrel::cli {

// Decoded from {"name": ...}; only the "name" member is read.
struct NameParams {
  std::string Name;
};
struct EmailParams {
  std::string Email;
};
struct VerifyParams {
  std::string Email;
  std::string Code;
};
struct ProfileParams {
  std::string Handle;
  std::string Name;
};
// LocalPort stays 0 when "local_port" is absent, and start rejects any port outside 1 to 65535, so
// a start request without a port always fails.
struct StartParams {
  std::string Name;
  std::string Subdomain;
  std::string LocalHost;
  int LocalPort = 0;
  std::string HostHeader;
  std::string BasicUser;
  std::string BasicPass;
  bool Temp = false;
};

// Leading spaces, tabs, CR and LF are skipped only to test for "" or "null"; the decoder still
// gets the untrimmed text. In those two cases out is left as the caller built it. "null" followed
// by trailing whitespace is not equal to "null" and goes to the decoder. Example: "  \n" returns
// no error and leaves every member at its default.
template <class T>
base::Error decodeParams(const std::string& params, T& out) {
  std::string_view p = params;
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r'))
    p.remove_prefix(1);
  if (p.empty() || p == "null") return {};
  return vorn::json::decode(params, out);
}

}  // namespace ostrel::cli

namespace vorn::json {

template <>
struct TableOf<ostrel::cli::NameParams> {
  static const Table& get() {
    using R = ostrel::cli::NameParams;
    static const Table t = TableBuilder("nameParams").add(field<&R::Name>("name")).build();
    return t;
  }
};
template <>
struct TableOf<ostrel::cli::EmailParams> {
  static const Table& get() {
    using R = ostrel::cli::EmailParams;
    // EmailParams and the records below map their JSON member names to fields in the order added;
    // only the listed members are read.
    static const Table t = TableBuilder("").add(field<&R::Email>("email")).build();
    return t;
  }
};
template <>
struct TableOf<ostrel::cli::VerifyParams> {
  static const Table& get() {
    using R = ostrel::cli::VerifyParams;
    static const Table t =
        TableBuilder("").add(field<&R::Email>("email")).add(field<&R::Code>("code")).build();
    return t;
  }
};
template <>
struct TableOf<ostrel::cli::ProfileParams> {
  static const Table& get() {
    using R = ostrel::cli::ProfileParams;
    static const Table t =
        TableBuilder("").add(field<&R::Handle>("handle")).add(field<&R::Name>("name")).build();
    return t;
  }
};
template <>
struct TableOf<ostrel::cli::StartParams> {
  static const Table& get() {
    using R = ostrel::cli::StartParams;
    // The JSON names are snake_case while the fields are not: {"local_port": 8080, "temp": true}
    // sets LocalPort to 8080 and Temp to true.
    static const Table t = TableBuilder("startParams")
                               .add(field<&R::Name>("name"))
                               .add(field<&R::Subdomain>("subdomain"))
                               .add(field<&R::LocalHost>("local_host"))
                               .add(field<&R::LocalPort>("local_port"))
                               .add(field<&R::HostHeader>("host_header"))
                               .add(field<&R::BasicUser>("basic_user"))
                               .add(field<&R::BasicPass>("basic_pass"))
                               .add(field<&R::Temp>("temp"))
                               .build();
    return t;
  }
};

}  // namespace vorn::json
