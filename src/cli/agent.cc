#include "cli/agent.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "base/strings.h"
#include "cli/agent_methods.h"
#include "cli/helpers.h"
#include "vorn/config/log.h"
#include "vorn/msg/json.h"

namespace ostrel::cli {

namespace {

using base::Error;
using base::Result;
using Json = nlohmann::ordered_json;

// A request line may be this long, its line feed included.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kFirstBuffer = 64 << 10;

struct AgentRequest {
  std::int64_t ID = 0;
  std::string Method;
  vorn::json::RawJSON Params;
};

}  // namespace
}  // namespace ostrel::cli

template <>
struct vorn::json::TableOf<ostrel::cli::AgentRequest> {
  static const Table& get() {
    using R = ostrel::cli::AgentRequest;
    static const Table t = TableBuilder("agentRequest")
                               .add(field<&R::ID>("id"))
                               .add(field<&R::Method>("method"))
                               .add(field<&R::Params>("params"))
                               .build();
    return t;
  }
};

namespace ostrel::cli {

namespace {

// Reads lines from a descriptor: a carriage return before the line feed is dropped and a last
// line without a line feed still counts. The buffer starts small and grows up to kMaxLine.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd), buf_(kFirstBuffer, '\0') {}

  // A line (true), the end of input (false, no error) or a failure (false, error).
  bool next(std::string& line, Error& err) {
    for (;;) {
      if (auto nl = std::string_view(buf_).substr(start_, end_ - start_).find('\n');
          nl != std::string_view::npos) {
        take(line, start_ + nl, 1);
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        take(line, end_, 0);
        return true;
      }
      if (end_ - start_ >= kMaxLine) {
        err = Error::New("read standard input: line longer than 1048576 bytes");
        return false;
      }
      makeRoom();
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::errorf("read standard input: {}", std::strerror(errno));
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  void take(std::string& line, size_t stop, size_t skip) {
    size_t len = stop - start_;
    if (len > 0 && buf_[stop - 1] == '\r' && skip == 1) len--;
    line.assign(buf_, start_, len);
    start_ = stop + skip;
  }
  void makeRoom() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      end_ -= start_;
      start_ = 0;
      buf_.resize(std::max(buf_.size(), kFirstBuffer), '\0');
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLine), '\0');
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

void encodeJSONValue(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::binary:
      out += j.dump();
      return;
    case Json::value_t::string:
      vorn::json::encodeString(j.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        encodeJSONValue(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        vorn::json::encodeString(k, out);
        out += ':';
        encodeJSONValue(v, out);
      }
      out += '}';
      return;
    }
  }
}

Agent::Agent(base::Context ctx, std::string server, std::string vorns_addr, int out_fd)
    : ctx_(std::move(ctx)),
      server_(std::move(server)),
      vorns_addr_(std::move(vorns_addr)),
      out_fd_(out_fd) {}

void Agent::send(const Json& value) {
  std::string line;
  encodeJSONValue(value, line);
  line += '\n';
  std::lock_guard lk(out_mu_);
  // A front end that closed our output gets nothing more; the agent goes on until input ends.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(out_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Agent::writeRaw(std::string_view text) {
  std::lock_guard lk(out_mu_);
  while (!text.empty()) {
    ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Agent::event(std::string_view name, Json data) {
  Json e;
  e["data"] = std::move(data);
  e["event"] = std::string(name);
  send(e);
}

void Agent::handle(std::int64_t id, const std::string& method, const std::string& params) {
  auto result = dispatch(method, params);
  Json reply;
  if (result.ok()) {
    reply["id"] = id;
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = friendly(result.error()).message();
    reply["id"] = id;
  }
  send(reply);
}

Result<Json> Agent::dispatch(const std::string& method, const std::string& params) {
  for (const auto& m : agentMethods())
    if (m.name == method) return (this->*m.run)(params);
  return base::errorf("unknown method {}", base::quote(method));
}

void Agent::startRequest(std::int64_t id, std::string method, std::string params) {
  in_flight_++;
  auto self = shared_from_this();
  std::thread([self, id, method = std::move(method), params = std::move(params)] {
    self->handle(id, method, params);
    self->in_flight_--;
  }).detach();
}

Result<Json> Agent::version(const std::string&) {
  Json r;
  r["server"] = server_;
  r["version"] = build::kVersion;
  return r;
}

Error serveAgentWith(const std::shared_ptr<Agent>& agent, int in_fd) {
  LineInput input(in_fd);
  std::string line;
  Error err;
  while (input.next(line, err)) {
    AgentRequest req;
    if (Error e = vorn::json::decode(line, req); e) {
      Json bad;
      bad["error"] = "bad request: " + e.message();
      agent->send(bad);
      continue;
    }
    std::string params = req.Params.text;
    agent->startRequest(req.ID, std::move(req.Method), std::move(params));
  }
  agent->stopAll();
  return err;
}

Error serveAgent(const base::Context& ctx, const std::string& server,
                 const std::string& vorns_addr, int in_fd, int out_fd) {
  auto agent = std::make_shared<Agent>(ctx, server, vorns_addr, out_fd);
  return serveAgentWith(agent, in_fd);
}

Error cmdAgent(const base::Context& ctx, const Args& args) {
  std::string server = !args.empty() ? args[0] : envOr("OSTREL_SERVER", build::kDefaultServer);
  std::string vorns_addr = envOr("OSTREL_VORNS_ADDR", "");
  // A front end that goes away must not kill us with SIGPIPE; writes then just fail.
  ::signal(SIGPIPE, SIG_IGN);
  auto agent = std::make_shared<Agent>(ctx, server, vorns_addr, STDOUT_FILENO);
  // The tunnel client's log lines share our output; they go through the same whole-line writer
  // so that one can never land inside a JSON line.
  vorn::config::SetConsoleWriter([agent](std::string_view line) { agent->writeRaw(line); });
  Error err = serveAgentWith(agent, STDIN_FILENO);
  // Every request read gets its reply (service calls are bounded by their own time-outs), but
  // tunnels winding down are not waited for: the process ends as soon as the replies are out.
  agent->waitRequests();
  if (agent->busy()) {
    if (err) {
      std::string text = "error: " + base::escapeControls(err.message()) + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  return err;
}

}  // namespace ostrel::cli
