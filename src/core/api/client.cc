/*
 * Implements the service API calls of Client, each one a single blocking exchange through
 * doRequest. A call builds an optional JSON body, and doRequest sends it under Server with the
 * bearer token and the exchange time-out. doRequest turns transport failures, 401 answers and
 * error statuses into errors and returns the raw body otherwise. The body is then decoded into a
 * record, either by decode, which uses the fromJSON readers, or by a hand-written reader for
 * answers that nest a record. No state is kept between calls.
 */
#include "core/api/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace ostrel::api {

using nlohmann::json;

namespace {

// Decodes an answer body into a record; an empty or malformed body is an error.
template <class T> Result<T> decode(const std::string& body) {
  // A body that is empty or whitespace only fails before parsing, with the same text a JSON parser
  // reports.
  if (base::trimSpace(body).empty()) return Error::New("unexpected end of JSON input");
  T out;
  try {
    // A record-level failure, such as a member of the wrong type, is returned as is, while syntax
    // errors arrive as exceptions and are turned into errors below.
    if (auto err = fromJSON(json::parse(body), out)) return err;
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return out;
}

// Every value is sent as a JSON string.
json textBody(std::initializer_list<std::pair<const char*, std::string>> members) {
  json j = json::object(); // keys come out in alphabetical order
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

} // namespace

// For example "srv//" becomes "srv", so paths beginning with "/" never produce a doubled slash.
Client New(std::string_view server, std::string token) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  Client c;
  c.Server = std::string(server);
  c.Token = std::move(token);
  return c;
}

// Unreserved characters stay as they are, a space becomes "+", and everything else is
// percent-encoded; for example "my app" gives "my+app".
std::string escapeQuery(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// The same as escapeQuery but without the plus rule, so "my app" gives "my%20app" and "a/b" gives
// "a%2Fb", keeping the name one path segment.
std::string escapePathSegment(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

Result<std::string> Client::doRequest(const Context& ctx, std::string_view method,
                                      const std::string& path, const json* body) const {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = Server + path;
  if (body != nullptr) {
    try {
      // The body is compact, non-ASCII is written as UTF-8, and the strict handler throws on
      // invalid UTF-8, which becomes an error before anything is sent.
      req.body = body->dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      return Error::New(e.what());
    }
  }
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "ostrel-client"}};
  // Without a token the request goes out without an Authorization header, as sign-in and
  // temporary-address calls need.
  if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
  req.timeout = Timeout;
  // A larger answer fails inside httpDo and is reported below with the method, path and cap.
  req.max_body = kMaxAnswer;

  auto resp = base::httpDo(ctx, req);
  if (!resp) {
    if (base::is(resp.error(), base::ErrBodyTooLarge()))
      return base::wrap(resp.error(), "{} {}: answer larger than {} bytes", method, path,
                        kMaxAnswer);
    // The server address is redacted before it is put into the message.
    return base::wrap(resp.error(), "cannot reach {}", base::redactURL(Server));
  }
  // A 401 on a sign-in path, such as a wrong code, falls through so the caller gets the service's
  // own message as an APIError rather than ErrUnauthorized.
  if (resp->status == 401 && !base::hasPrefix(path, "/api/login/")) return ErrUnauthorized();
  // Any status below 300 counts as success and the body is handed back unread.
  if (resp->status < 300) return std::move(resp->body);

  std::string message;
  try {
    auto j = json::parse(resp->body);
    // If the "error" member cannot be read as text, or the body is not JSON at all (caught below),
    // the message stays empty and the status text is used.
    if (base::readMember(j, "error", message)) message.clear();
  } catch (const json::exception&) {
  }
  if (message.empty()) message = resp->status_text;
  return Error::Make<APIError>(Error(), resp->status, message);
}

Error Client::RequestCode(const Context& ctx, const std::string& email) const {
  json body = textBody({{"email", email}});
  // Only the outcome is kept; the answer body is not read.
  return doRequest(ctx, "POST", "/api/login/code", &body).error();
}

Result<Verified> Client::VerifyCode(const Context& ctx, const std::string& email,
                                    const std::string& code) const {
  json body = textBody({{"code", code}, {"email", email}});
  auto answer = doRequest(ctx, "POST", "/api/login/verify", &body);
  if (!answer) return answer.error();
  Verified v;
  if (base::trimSpace(*answer).empty()) return Error::New("unexpected end of JSON input");
  try {
    auto j = json::parse(*answer);
    // A null answer is accepted and yields an empty Verified; any other non-object is rejected
    // with its JSON kind in the message.
    if (!j.is_object() && !j.is_null())
      return base::errorf("json: cannot unmarshal {} into value of type verify answer",
                          base::jsonKind(j));
    if (auto err = base::readMember(j, "session", v.Session)) return err;
    // A missing or null "user" leaves the default User in place.
    if (auto* u = base::findMember(j, "user"); u != nullptr && !u->is_null())
      if (auto err = fromJSON(*u, v.User)) return err;
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return v;
}

Result<User> Client::CompleteProfile(const Context& ctx, const std::string& handle,
                                     const std::string& name) const {
  json body = textBody({{"handle", handle}, {"name", name}});
  auto answer = doRequest(ctx, "POST", "/api/me/profile", &body);
  if (!answer) return answer.error();
  return decode<User>(*answer);
}

Result<CreatedToken> Client::CreateToken(const Context& ctx, const std::string& label) const {
  json body = textBody({{"label", label}});
  auto answer = doRequest(ctx, "POST", "/api/tokens", &body);
  if (!answer) return answer.error();
  CreatedToken t;
  if (base::trimSpace(*answer).empty()) return Error::New("unexpected end of JSON input");
  try {
    auto j = json::parse(*answer);
    if (!j.is_object() && !j.is_null())
      return base::errorf("json: cannot unmarshal {} into value of type token answer",
                          base::jsonKind(j));
    // The token is read before "info", so a bad token member fails the call even when "info" is
    // well formed.
    if (auto err = base::readMember(j, "token", t.Token)) return err;
    if (auto* i = base::findMember(j, "info"); i != nullptr && !i->is_null())
      if (auto err = fromJSON(*i, t.Info)) return err;
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return t;
}

Error Client::RevokeToken(const Context& ctx, std::int64_t id) const {
  // The id is written in decimal into the path; no body is sent.
  return doRequest(ctx, "POST", fmt::format("/api/tokens/{}/revoke", id), nullptr).error();
}

Error Client::Logout(const Context& ctx) const {
  return doRequest(ctx, "POST", "/api/logout", nullptr).error();
}

Result<Me> Client::Me(const Context& ctx) const {
  auto answer = doRequest(ctx, "GET", "/api/me", nullptr);
  if (!answer) return answer.error();
  return decode<::ostrel::api::Me>(*answer);
}

Result<Subdomain> Client::Claim(const Context& ctx, const std::string& name) const {
  json body = textBody({{"name", name}});
  auto answer = doRequest(ctx, "POST", "/api/subdomains", &body);
  if (!answer) return answer.error();
  return decode<Subdomain>(*answer);
}

Result<Availability> Client::CheckName(const Context& ctx, const std::string& name) const {
  // The name goes into the query escaped, so characters such as "&" or "=" cannot start a new
  // parameter.
  auto answer = doRequest(ctx, "GET", "/api/subdomains/check?name=" + escapeQuery(name), nullptr);
  if (!answer) return answer.error();
  return decode<Availability>(*answer);
}

Error Client::Release(const Context& ctx, const std::string& name) const {
  // The escaped name stays a single path segment, and nothing of the answer body is read.
  return doRequest(ctx, "DELETE", "/api/subdomains/" + escapePathSegment(name), nullptr).error();
}

Result<TempTicket> Client::NewTemp(const Context& ctx) const {
  // An empty object is sent, so the request carries the body "{}" rather than having no body.
  json body = json::object();
  auto answer = doRequest(ctx, "POST", "/api/temp", &body);
  if (!answer) return answer.error();
  return decode<TempTicket>(*answer);
}

} // namespace ostrel::api
