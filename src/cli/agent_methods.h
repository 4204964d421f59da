// The agent's shared state and its methods. One Agent per process; each request runs on a
// worker thread of its own, so everything here is guarded: out_mu_ keeps output lines whole,
// mu_ guards the pending sign-in and the running tunnels (never held across a service call,
// never together with out_mu_).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/api/records.h"

namespace ostrel::cli {

// Writes j as compact JSON the way our front ends expect: object members in the order held,
// "<", ">" and "&" escaped as \u003c, \u003e and \u0026, invalid UTF-8 as U+FFFD.
void encodeJSONValue(const nlohmann::ordered_json& j, std::string& out);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using Json = nlohmann::ordered_json;
  using Method = base::Result<Json> (Agent::*)(const std::string& params);

  Agent(base::Context ctx, std::string server, std::string vorns_addr, int out_fd);

  // One whole JSON line on the output; a failed write is ignored.
  void send(const Json& value);
  // Text that is not JSON (the tunnel client's log lines), written whole under the same lock so
  // it can never split a JSON line.
  void writeRaw(std::string_view text);
  void event(std::string_view name, Json data);

  // Runs the request on a worker thread of its own and sends its reply.
  void startRequest(std::int64_t id, std::string method, std::string params);
  void handle(std::int64_t id, const std::string& method, const std::string& params);
  base::Result<Json> dispatch(const std::string& method, const std::string& params);

  // Cancels every tunnel this agent started.
  void stopAll();
  // True while requests are being handled or tunnels wind down.
  bool busy();
  // Waits until every request taken so far has sent its reply.
  void waitRequests();

  // Methods.
  base::Result<Json> version(const std::string& params);
  base::Result<Json> session(const std::string& params);
  base::Result<Json> loginCode(const std::string& params);
  base::Result<Json> loginVerify(const std::string& params);
  base::Result<Json> loginProfile(const std::string& params);
  base::Result<Json> logout(const std::string& params);
  base::Result<Json> me(const std::string& params);
  base::Result<Json> claim(const std::string& params);
  base::Result<Json> check(const std::string& params);
  base::Result<Json> release(const std::string& params);
  base::Result<Json> start(const std::string& params);
  base::Result<Json> stop(const std::string& params);

 private:
  struct PendingLogin {
    std::string email;
    std::string session;
  };

  base::Result<Json> finishLogin(const std::string& session_text, const api::User& user);

  base::Context ctx_;
  const std::string server_;
  const std::string vorns_addr_;
  const int out_fd_;
  std::mutex out_mu_;

  std::mutex mu_;
  PendingLogin pending_;
  std::map<std::string, std::function<void()>> running_;

  std::atomic<int> in_flight_ = 0;
};

struct AgentMethod {
  std::string_view name;
  Agent::Method run;
};

// The methods by their exact names.
std::span<const AgentMethod> agentMethods();

}  // namespace ostrel::cli
