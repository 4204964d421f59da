/*
 * Converts the API records to and from JSON. toJSON writes members in a fixed order using
 * ordered_json, and List members keep null apart from []. fromJSON first checks that the value is
 * an object or null, then reads each member with readMember, and returns the earliest failure. For
 * Me, readList handles its lists and the nested User is decoded on its own.
 */
#include "core/api/records.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"

namespace ostrel::api {

using base::Error;
using base::readMember;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The list's elements are evaluated left to right before this runs, so every read is attempted and
// may fill fields even after an earlier failure; the result is the first failure in list order.
Error first(std::initializer_list<Error> errs) {
  for (const auto& e : errs)
    if (e) return e;
  return {};
}

// Null passes like an object, so a null record decodes to its zero values. A number, for example,
// fails with "json: cannot unmarshal <kind> into value of type User".
Error wantObject(const json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return {};
  return base::errorf("json: cannot unmarshal {} into value of type {}", base::jsonKind(j), type);
}

template <class T> Error readList(const json& j, std::string_view key, List<T>& out) {
  auto* v = base::findMember(j, key);
  // A missing member leaves out unchanged, including its present flag.
  if (v == nullptr) return {};
  // Null empties the list and clears present, so listJSON writes it back as null.
  if (v->is_null()) {
    out.clear();
    out.present = false;
    return {};
  }
  if (!v->is_array())
    return base::errorf("json: cannot unmarshal {} into field {} of type array", base::jsonKind(*v),
                        key);
  // Any array, even [], sets present, so it is written back as [] rather than null.
  out.clear();
  out.present = true;
  for (const auto& item : *v) {
    T t;
    // On a bad element the list keeps the elements decoded before it.
    if (auto err = fromJSON(item, t)) return err;
    out.push_back(std::move(t));
  }
  return {};
}

// Returns JSON null only for a list that is empty and was not sent as an array; every other list
// becomes an array of its elements' toJSON forms.
template <class T> ordered_json listJSON(const List<T>& list) {
  if (list.isNull()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(toJSON(item));
  return out;
}

} // namespace

std::string Me::URL(std::string_view name) const {
  return "https://" + std::string(name) + "." + BaseDomain;
}

// ordered_json keeps the members in the order written here, which is the order front ends receive.
ordered_json toJSON(const User& v) {
  return {
      {"id", v.ID}, {"handle", v.Handle}, {"name", v.Name}, {"email", v.Email}, {"role", v.Role}};
}
ordered_json toJSON(const Subdomain& v) {
  return {{"name", v.Name}, {"created_at", v.CreatedAt}};
}
ordered_json toJSON(const Availability& v) {
  return {{"name", v.Name}, {"available", v.Available}, {"reason", v.Reason}};
}
ordered_json toJSON(const TokenInfo& v) {
  return {{"id", v.ID}, {"label", v.Label}, {"hint", v.Hint}};
}
ordered_json toJSON(const Tunnel& v) {
  return {{"run_id", v.RunID},
          {"proxy_name", v.ProxyName},
          {"subdomain", v.Subdomain},
          {"hostname", v.Hostname},
          {"started_at", v.StartedAt}};
}
ordered_json toJSON(const TempTicket& v) {
  return {{"name", v.Name},
          {"url", v.URL},
          {"ticket", v.Ticket},
          {"vorns_host", v.VornsHost},
          {"vorns_port", v.VornsPort}};
}
ordered_json toJSON(const Me& v) {
  return {{"user", toJSON(v.User)},         {"subdomains", listJSON(v.Subdomains)},
          {"tunnels", listJSON(v.Tunnels)}, {"max_subdomains", v.MaxSubdomains},
          {"base_domain", v.BaseDomain},    {"vorns_host", v.VornsHost},
          {"vorns_port", v.VornsPort},      {"needs_profile", v.NeedsProfile}};
}

Error fromJSON(const json& j, User& v) {
  return first({wantObject(j, "User"), readMember(j, "id", v.ID), readMember(j, "handle", v.Handle),
                readMember(j, "name", v.Name), readMember(j, "email", v.Email),
                readMember(j, "role", v.Role)});
}
Error fromJSON(const json& j, Subdomain& v) {
  return first({wantObject(j, "Subdomain"), readMember(j, "name", v.Name),
                readMember(j, "created_at", v.CreatedAt)});
}
Error fromJSON(const json& j, Availability& v) {
  return first({wantObject(j, "Availability"), readMember(j, "name", v.Name),
                readMember(j, "available", v.Available), readMember(j, "reason", v.Reason)});
}
Error fromJSON(const json& j, TokenInfo& v) {
  return first({wantObject(j, "TokenInfo"), readMember(j, "id", v.ID),
                readMember(j, "label", v.Label), readMember(j, "hint", v.Hint)});
}
Error fromJSON(const json& j, Tunnel& v) {
  return first({wantObject(j, "Tunnel"), readMember(j, "run_id", v.RunID),
                readMember(j, "proxy_name", v.ProxyName), readMember(j, "subdomain", v.Subdomain),
                readMember(j, "hostname", v.Hostname), readMember(j, "started_at", v.StartedAt)});
}
Error fromJSON(const json& j, TempTicket& v) {
  return first({wantObject(j, "TempTicket"), readMember(j, "name", v.Name),
                readMember(j, "url", v.URL), readMember(j, "ticket", v.Ticket),
                readMember(j, "vorns_host", v.VornsHost),
                readMember(j, "vorns_port", v.VornsPort)});
}
// Fails at once for a non-object, before any member is read.
Error fromJSON(const json& j, Me& v) {
  if (auto err = wantObject(j, "Me")) return err;
  // The nested user is read first, and its failure returns before the lists and other members are
  // touched; a missing or null "user" keeps the current User.
  if (auto* u = base::findMember(j, "user"); u != nullptr && !u->is_null())
    if (auto err = fromJSON(*u, v.User)) return err;
  // The remaining members go through first, so all of them are read and the earliest failure is
  // reported.
  return first({readList(j, "subdomains", v.Subdomains), readList(j, "tunnels", v.Tunnels),
                readMember(j, "max_subdomains", v.MaxSubdomains),
                readMember(j, "base_domain", v.BaseDomain),
                readMember(j, "vorns_host", v.VornsHost), readMember(j, "vorns_port", v.VornsPort),
                readMember(j, "needs_profile", v.NeedsProfile)});
}

} // namespace ostrel::api
