// The records of the service API with their JSON forms. Agent mode hands several of them to its
// front end as they are, so the JSON member names and order are part of the interface.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::api {

// A list member as the service sent it. A missing member, JSON null and [] all read as an empty
// list to the program, but agent mode hands records to front ends as they came, and a front end
// that iterates over a list must get [] where the service sent [] (and null where it sent null).
template <class T> struct List : std::vector<T> {
  using std::vector<T>::vector;
  // Sent as a JSON array (possibly empty). A list that holds elements is always written as one.
  bool present = false;
  bool isNull() const { return this->empty() && !present; }
};

struct User {
  std::int64_t ID = 0; // "id"
  std::string Handle;  // "handle": empty until the first-time profile is completed
  std::string Name;    // "name"
  std::string Email;   // "email"
  std::string Role;    // "role"
  friend bool operator==(const User&, const User&) = default;
};

struct Subdomain {
  std::string Name;           // "name"
  std::int64_t CreatedAt = 0; // "created_at", passed on uninterpreted
  friend bool operator==(const Subdomain&, const Subdomain&) = default;
};

struct Availability {
  std::string Name;       // "name"
  bool Available = false; // "available"
  std::string Reason;     // "reason"
  friend bool operator==(const Availability&, const Availability&) = default;
};

struct TokenInfo {
  std::int64_t ID = 0; // "id"
  std::string Label;   // "label"
  std::string Hint;    // "hint"
  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

struct Tunnel {
  std::string RunID;          // "run_id"
  std::string ProxyName;      // "proxy_name"
  std::string Subdomain;      // "subdomain"
  std::string Hostname;       // "hostname"
  std::int64_t StartedAt = 0; // "started_at", Unix seconds
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct TempTicket {
  std::string Name;           // "name"
  std::string URL;            // "url"
  std::string Ticket;         // "ticket"
  std::string VornsHost;      // "vorns_host"
  std::int64_t VornsPort = 0; // "vorns_port"
  friend bool operator==(const TempTicket&, const TempTicket&) = default;
};

struct Me {
  ::ostrel::api::User User;                  // "user"
  List<::ostrel::api::Subdomain> Subdomains; // "subdomains"
  List<::ostrel::api::Tunnel> Tunnels;       // "tunnels"
  std::int64_t MaxSubdomains = 0;            // "max_subdomains"
  std::string BaseDomain;                    // "base_domain"
  std::string VornsHost;                     // "vorns_host"
  std::int64_t VornsPort = 0;                // "vorns_port"
  bool NeedsProfile = false;                 // "needs_profile"

  // The public address of a name: "https://" + name + "." + BaseDomain.
  std::string URL(std::string_view name) const;
  friend bool operator==(const Me&, const Me&) = default;
};

// JSON forms, members in the order above. A list that is null (see List) is written as null.
nlohmann::ordered_json toJSON(const User& v);
nlohmann::ordered_json toJSON(const Subdomain& v);
nlohmann::ordered_json toJSON(const Availability& v);
nlohmann::ordered_json toJSON(const TokenInfo& v);
nlohmann::ordered_json toJSON(const Tunnel& v);
nlohmann::ordered_json toJSON(const TempTicket& v);
nlohmann::ordered_json toJSON(const Me& v);

// Decoding: unknown members are ignored, missing ones keep their zero values, keys match
// without regard to letter case when no exact match exists; a member of the wrong type is an
// error. A list member records whether it was sent as an array; null empties it.
base::Error fromJSON(const nlohmann::json& j, User& v);
base::Error fromJSON(const nlohmann::json& j, Subdomain& v);
base::Error fromJSON(const nlohmann::json& j, Availability& v);
base::Error fromJSON(const nlohmann::json& j, TokenInfo& v);
base::Error fromJSON(const nlohmann::json& j, Tunnel& v);
base::Error fromJSON(const nlohmann::json& j, TempTicket& v);
base::Error fromJSON(const nlohmann::json& j, Me& v);

} // namespace ostrel::api
