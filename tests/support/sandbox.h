// A running ostrel-sandbox for end-to-end tests: the service API, the relay and the public edge
// on loopback, with helpers for its admin endpoints and for visiting a served name.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace ostrel::testing {

struct SandboxAddresses {
  std::string api;       // plain HTTP service API
  std::string apiHTTPS;  // HTTPS service API
  std::string ca;        // CA file of the sandbox's certificates
  std::string admin;     // admin token
  std::string baseDomain;
  std::string relay;     // host:port
  std::string edge;      // http://127.0.0.1:port
};

struct HttpAnswer {
  int status = 0; // 0: the request failed, body holds the error
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class SandboxProcess {
public:
  // Starts ostrel-sandbox with its files in dir and the given extra options; check ok().
  explicit SandboxProcess(const std::string& dir, std::vector<std::string> extra = {});
  ~SandboxProcess();

  bool ok() const { return ok_; }
  std::string errors() const;
  const SandboxAddresses& addr() const { return addr_; }

  // A call to the service API; the admin token is used when bearer is empty and admin is set.
  HttpAnswer api(const std::string& method, const std::string& path, const std::string& bearer,
                 const std::string& body = "") const;
  // The last sign-in code sent to email.
  std::string code(const std::string& email) const;
  // Signs email in through `ostrel login`, run with env (which points it at this sandbox); a
  // first-time account chooses handle. Returns what went wrong, empty when signed in.
  std::string signIn(const Env& env, const std::string& email, const std::string& handle) const;
  // A relay failure knob: POST /__relay/<action> with the admin token; true on 200.
  bool relayKnob(const std::string& actionAndQuery) const;
  // GET (or another method) of path at a served name through the public edge.
  HttpAnswer visit(const std::string& name, const std::string& path,
                   const std::string& method = "GET",
                   std::vector<std::pair<std::string, std::string>> headers = {}) const;

private:
  std::unique_ptr<Process> proc_;
  SandboxAddresses addr_;
  bool ok_ = false;
};

} // namespace ostrel::testing
