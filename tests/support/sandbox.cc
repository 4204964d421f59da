/*
 * Runs an ostrel-sandbox child for end-to-end tests and talks to it over HTTP. The constructor
 * starts the binary, waits for its first line on stdout and reads the service addresses from that
 * line as JSON. api, code, relayKnob and visit only reach the sandbox through those addresses, so
 * they are useful only after ok() is true. All HTTP goes through one local helper that turns a
 * failed request into status 0 with the error text as the body. signIn drives the CLI login
 * conversation and fetches the code through the admin API.
 */
#include "support/sandbox.h"

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/context.h"
#include "base/http_client.h"

namespace ostrel::testing {

namespace {

// Blocks for up to 30 seconds on a background context and never throws; a transport failure comes
// back as status 0 with the error message as the body.
HttpAnswer request(const std::string& method, const std::string& url,
                   std::vector<std::pair<std::string, std::string>> headers,
                   const std::string& body) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(30);
  auto resp = base::httpDo(base::Context::Background(), req);
  HttpAnswer a;
  if (!resp) {
    a.body = resp.error().message();
    return a;
  }
  a.status = resp->status;
  a.body = resp->body;
  // The headers are copied in the order the client returns them, and duplicates are kept.
  for (const auto& [k, v] : resp->headers) a.headers.emplace_back(k, v);
  return a;
}

} // namespace

SandboxProcess::SandboxProcess(const std::string& dir, std::vector<std::string> extra) {
  ProcessOptions o;
  o.program = std::string(build::kBinaryDir) + "/ostrel-sandbox";
  o.args = {"--dir", dir};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.keep_input_open = true;
  proc_ = std::make_unique<Process>(o);
  // The predicate gets stdout first and is true once stdout holds a complete line; if the wait
  // fails, the constructor returns with ok_ still false.
  if (!proc_->waitFor([](const std::string& out, const std::string&, const std::string&) {
        return out.find('\n') != std::string::npos;
      }))
    return;
  auto line = proc_->out().substr(0, proc_->out().find('\n'));
  // Parsing with exceptions off: a line that is not JSON gives a discarded value, and ok_ stays
  // false.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return;
  // A key that is absent becomes "", and the ok_ check below only looks at api and edge.
  addr_.api = j.value("api", "");
  addr_.apiHTTPS = j.value("api_https", "");
  addr_.ca = j.value("ca", "");
  addr_.admin = j.value("admin_token", "");
  addr_.baseDomain = j.value("base_domain", "");
  addr_.relay = j.value("relay", "");
  addr_.edge = j.value("edge", "");
  ok_ = !addr_.api.empty() && !addr_.edge.empty();
}

SandboxProcess::~SandboxProcess() {
  // Sends SIGTERM and then waits, so the child is reaped before the object goes; nothing is done
  // when the child never started or has already exited.
  if (proc_ && !proc_->exited()) {
    proc_->signal(SIGTERM);
    proc_->wait();
  }
}

std::string SandboxProcess::errors() const {
  return proc_ ? proc_->err() : "";
}

HttpAnswer SandboxProcess::api(const std::string& method, const std::string& path,
                               const std::string& bearer, const std::string& body) const {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
  // An empty bearer selects the admin token, even when that token is itself empty.
  const std::string& token = bearer.empty() ? addr_.admin : bearer;
  h.emplace_back("Authorization", "Bearer " + token);
  return request(method, addr_.api + path, std::move(h), body);
}

std::string SandboxProcess::code(const std::string& email) const {
  auto a = api("GET", "/admin/code?email=" + email, "");
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  // A body that is not a JSON object gives "", and so does a failed request, whose body is error
  // text.
  return j.is_object() ? j.value("code", "") : "";
}

std::string SandboxProcess::signIn(const Env& env, const std::string& email,
                                   const std::string& handle) const {
  ProcessOptions o;
  o.args = {"login", "-email", email};
  o.env = env;
  o.keep_input_open = true;
  Process p(o);
  // Order of the conversation: wait for the notice that a code was sent, type the code fetched
  // from the admin API, then wait for either the handle prompt of a new account or the welcome.
  if (!p.waitForOut("code is on its way.\n")) return "no code asked for: " + p.out() + p.err();
  p.write(code(email) + "\n");
  if (!p.waitFor([](const std::string& out, const std::string&, const std::string&) {
        return out.find("Username: ") != std::string::npos ||
               out.find("Welcome") != std::string::npos;
      }))
    return "not signed in: " + p.out() + p.err();
  // Only a first-time account is asked for a handle; the handle is written followed by an extra
  // empty line.
  if (p.out().find("Username: ") != std::string::npos) p.write(handle + "\n\n");
  // Success needs a clean exit with code 0; every failure message carries both outputs of the
  // child.
  if (!p.wait() || p.exitCode() != 0) return "login failed: " + p.out() + p.err();
  return "";
}

bool SandboxProcess::relayKnob(const std::string& actionAndQuery) const {
  auto a = request("POST", addr_.edge + "/__relay/" + actionAndQuery,
                   {{"Authorization", "Bearer " + addr_.admin}}, "");
  return a.status == 200;
}

HttpAnswer SandboxProcess::visit(const std::string& name, const std::string& path,
                                 const std::string& method,
                                 std::vector<std::pair<std::string, std::string>> headers) const {
  // The edge picks the served name from the Host header: name "demo" with baseDomain "sb.test"
  // sends Host "demo.sb.test", while the connection itself goes to the edge address.
  headers.emplace_back("Host", name + "." + addr_.baseDomain);
  return request(method, addr_.edge + path, std::move(headers), "");
}

} // namespace ostrel::testing
