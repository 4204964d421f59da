// Agent mode as a front end meets it: the built `ostrel agent` as a subprocess against a real
// ostrel-sandbox (service API, relay and public edge on loopback), fed JSON lines on standard
// input and read line by line on standard output. Public traffic goes through the sandbox's
// edge to a small web server of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/context.h"
#include "base/http_client.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Env;
using testing::Process;
using testing::ProcessOptions;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kBase = "ostrel.test";
constexpr const char* kNameRule = "names are 3 to 32 lower-case letters, digits or dashes";

// ---------------------------------------------------------------------------------------------
// Matching replies against expected lines. The expected value is JSON in which a few strings
// stand for any value of a kind: "<any>", "<int>", "<string>", "<time>" (RFC 3339). Objects
// must have exactly the expected members in exactly the expected order.

bool matches(const Json& got, const Json& want, const std::string& where, std::string& why) {
  if (want.is_string()) {
    const auto& w = want.get_ref<const std::string&>();
    if (w == "<any>") return true;
    if (w == "<int>") {
      if (got.is_number_integer()) return true;
      why = where + ": want an integer, got " + got.dump();
      return false;
    }
    if (w == "<string>") {
      if (got.is_string()) return true;
      why = where + ": want a string, got " + got.dump();
      return false;
    }
    if (w == "<time>") {
      static const std::regex rfc3339(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
      if (got.is_string() && std::regex_match(got.get<std::string>(), rfc3339)) return true;
      why = where + ": want an RFC 3339 time, got " + got.dump();
      return false;
    }
  }
  if (want.is_object()) {
    if (!got.is_object()) {
      why = where + ": want an object, got " + got.dump();
      return false;
    }
    std::vector<std::string> wk, gk;
    for (const auto& [k, v] : want.items()) wk.push_back(k);
    for (const auto& [k, v] : got.items()) gk.push_back(k);
    if (wk != gk) {
      why =
          fmt::format("{}: members [{}], want [{}]", where, fmt::join(gk, ","), fmt::join(wk, ","));
      return false;
    }
    for (const auto& [k, v] : want.items())
      if (!matches(got[k], v, where + "." + k, why)) return false;
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) {
      why = where + ": want " + want.dump() + ", got " + got.dump();
      return false;
    }
    for (size_t i = 0; i < want.size(); ++i)
      if (!matches(got[i], want[i], where + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (got != want) {
    why = where + ": want " + want.dump() + ", got " + got.dump();
    return false;
  }
  return true;
}

::testing::AssertionResult Matches(const std::string& line, const Json& want) {
  Json got = Json::parse(line, nullptr, false);
  if (got.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << line;
  std::string why;
  if (matches(got, want, "$", why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why << "\n  line: " << line;
}

// ---------------------------------------------------------------------------------------------
// The user's local web server: answers every request with its method, target, Host and the
// first X-Forwarded-For value; "/status/NNN" answers with that status. Keeps connections alive.

class LocalWeb {
public:
  LocalWeb() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalWeb() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto pos = lower.find("\r\n" + name + ":");
    if (pos == std::string::npos) return "";
    pos += name.size() + 3;
    auto end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end - pos);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  void serve(int c) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      std::string cl = header(head, "content-length");
      size_t body = cl.empty() ? 0 : std::stoul(cl);
      while (buf.size() < body) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, body);
      std::string line = head.substr(0, head.find("\r\n"));
      std::string method = line.substr(0, line.find(' '));
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.rfind(' '));
      int status = 200;
      if (target.rfind("/status/", 0) == 0) status = std::stoi(target.substr(8, 3));
      std::string xff = header(head, "x-forwarded-for");
      std::string answer =
          fmt::format("{} {}\nhost: {}\nxff: {}\n", method, target, header(head, "host"), xff);
      std::string out = fmt::format("HTTP/1.1 {} Answer\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    status, answer.size(), answer);
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// One `ostrel agent` process: requests go in as lines, output is read as whole lines.

class AgentProcess {
public:
  AgentProcess(Env env, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.args = {"agent"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.keep_input_open = true;
    p_ = std::make_unique<Process>(o);
  }
  ~AgentProcess() {
    if (!p_->exited()) {
      p_->closeInput();
      p_->wait();
    }
  }

  Process& proc() { return *p_; }

  void sendLine(const std::string& line) { p_->write(line + "\n"); }

  // Sends a request and returns its id; params null leaves "params" out.
  std::int64_t send(const std::string& method, const Json& params = nullptr) {
    std::int64_t id = next_id_++;
    Json req;
    req["id"] = id;
    req["method"] = method;
    if (!params.is_null()) req["params"] = params;
    sendLine(req.dump());
    return id;
  }

  static std::vector<std::string> split(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = out.find('\n', start)) != std::string::npos) {
      lines.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // The whole lines written so far.
  std::vector<std::string> lines() const { return split(p_->out()); }

  // The JSON lines written so far (lines that are not JSON are left out).
  static std::vector<Json> parsed(const std::string& out) {
    std::vector<Json> v;
    for (const auto& l : split(out)) {
      Json j = Json::parse(l, nullptr, false);
      if (!j.is_discarded()) v.push_back(std::move(j));
    }
    return v;
  }

  // Waits for the reply to id and returns its line ("" when none came).
  std::string replyLine(std::int64_t id) {
    std::string found;
    p_->waitFor([&](const std::string& out, const std::string&, const std::string&) {
      for (const auto& l : split(out)) {
        Json j = Json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == id) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Json call(const std::string& method, const Json& params = nullptr) {
    std::string line = replyLine(send(method, params));
    EXPECT_FALSE(line.empty()) << "no reply to " << method << "\n" << p_->out() << p_->err();
    return Json::parse(line, nullptr, false);
  }
  // The result of a call that must succeed.
  Json result(const std::string& method, const Json& params = nullptr) {
    Json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", Json());
  }

  // The events of a kind (and, when name is given, of that tunnel) seen so far.
  static std::vector<Json> eventsIn(const std::string& out, const std::string& kind,
                                    const std::string& name = "") {
    std::vector<Json> v;
    for (auto& j : parsed(out)) {
      if (!j.is_object() || j.value("event", "") != kind) continue;
      if (!name.empty() && j["data"].value("name", "") != name) continue;
      v.push_back(j["data"]);
    }
    return v;
  }
  std::vector<Json> events(const std::string& kind, const std::string& name = "") const {
    return eventsIn(p_->out(), kind, name);
  }
  // The phases reported for a tunnel so far, in order.
  std::vector<std::string> phases(const std::string& name) const {
    std::vector<std::string> v;
    for (const auto& s : events("status", name)) v.push_back(s.value("phase", ""));
    return v;
  }
  // Waits until a status of the tunnel satisfies pred.
  bool waitStatus(const std::string& name, const std::function<bool(const Json&)>& pred) {
    return p_->waitFor([&](const std::string& out, const std::string&, const std::string&) {
      for (const auto& s : eventsIn(out, "status", name))
        if (pred(s)) return true;
      return false;
    });
  }
  bool waitPhase(const std::string& name, const std::string& phase) {
    return waitStatus(name, [&](const Json& s) { return s.value("phase", "") == phase; });
  }
  // Waits until n request events of the tunnel arrived.
  bool waitRequests(const std::string& name, size_t n) {
    return p_->waitFor([&](const std::string& out, const std::string&, const std::string&) {
      return eventsIn(out, "request", name).size() >= n;
    });
  }

private:
  std::unique_ptr<Process> p_;
  std::int64_t next_id_ = 1;
};

// Phases with repeats folded: connecting, connecting, running -> connecting, running.
std::vector<std::string> folded(const std::vector<std::string>& phases) {
  std::vector<std::string> out;
  for (const auto& p : phases)
    if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------------------------------------

class AgentE2E : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    startSandbox({});
  }
  void TearDown() override { stopSandbox(); }

  void startSandbox(std::vector<std::string> extra) {
    stopSandbox();
    extra.insert(extra.begin(), {"--base-domain", kBase});
    sandbox_ = std::make_unique<testing::SandboxProcess>(tmp_.file("sandbox"), std::move(extra));
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->errors();
    const auto& a = sandbox_->addr();
    api_ = a.api;
    admin_ = a.admin;
    ca_ = a.ca;
    edge_ = a.edge;
    relayPort_ = std::stoi(a.relay.substr(a.relay.rfind(':') + 1));
  }
  void stopSandbox() { sandbox_.reset(); }

  // The environment of the agent: its own state directory, the sandbox as service, its CA
  // trusted for the relay's TLS, and no secret service, so the token goes to a file.
  Env env() const {
    Env e = testing::currentEnv();
    e["OSTREL_HOME"] = home_;
    e["OSTREL_SERVER"] = api_;
    e["SSL_CERT_FILE"] = ca_;
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.file("no-bus");
    e.erase("OSTREL_VORNS_ADDR");
    return e;
  }
  std::unique_ptr<AgentProcess> agent(std::vector<std::string> args = {}) const {
    return std::make_unique<AgentProcess>(env(), std::move(args));
  }

  base::HttpResponse http(const std::string& method, const std::string& url,
                          std::vector<std::pair<std::string, std::string>> headers,
                          const std::string& body = "") const {
    base::HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers = std::move(headers);
    req.timeout = 30s;
    auto resp = base::httpDo(base::Context::Background(), req);
    if (resp.ok()) return *resp;
    // Status 0 and the failure as body: the callers' status checks show it.
    base::HttpResponse failed;
    failed.body = url + ": " + resp.error().message();
    return failed;
  }
  std::pair<int, std::string> api(const std::string& method, const std::string& path,
                                  const std::string& bearer) const {
    auto r = http(method, api_ + path,
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}});
    return {r.status, r.body};
  }
  std::string code(const std::string& email) const {
    auto [status, body] = api("GET", "/admin/code?email=" + email, admin_);
    EXPECT_EQ(status, 200) << body;
    return nlohmann::json::parse(body, nullptr, false).value("code", "");
  }
  // One of the relay's failure knobs on the edge.
  void relayKnob(const std::string& action) const {
    auto r = http("POST", edge_ + "/__relay/" + action, {{"Authorization", "Bearer " + admin_}});
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
  }
  // A visitor's request to name through the public edge.
  base::HttpResponse visit(const std::string& name, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& method = "GET") const {
    headers.emplace_back("Host", name + "." + kBase);
    return http(method, edge_ + target, std::move(headers));
  }
  // Waits until the edge no longer routes name (its tunnel is gone).
  bool waitGone(const std::string& name) const {
    auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (visit(name, "/").status == 404) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string storedToken() const { return testing::readFile(home_ + "/token"); }
  Json storedState() const {
    return Json::parse(testing::readFile(home_ + "/state.json"), nullptr, false);
  }

  // Signs in through the agent: code, verify and, for a new account, the profile step.
  void signIn(AgentProcess& a, const std::string& email, const std::string& handle) {
    ASSERT_TRUE(Matches(a.replyLine(a.send("login.code", {{"email", email}})),
                        {{"id", "<int>"}, {"result", {{"ok", true}}}}));
    Json v = a.result("login.verify", {{"email", email}, {"code", code(email)}});
    if (v.value("needs_profile", false)) v = a.result("login.profile", {{"handle", handle}});
    ASSERT_EQ(v, Json({{"email", email}, {"handle", handle}, {"signed_in", true}}));
  }

  // Starts a tunnel and waits until it runs; gives its name.
  std::string startRunning(AgentProcess& a, Json params) {
    Json r = a.result("start", params);
    std::string name = r.value("name", "");
    EXPECT_FALSE(name.empty()) << r.dump();
    EXPECT_TRUE(a.waitPhase(name, "running")) << a.proc().out();
    return name;
  }

  TempDir tmp_;
  std::unique_ptr<testing::SandboxProcess> sandbox_;
  std::string api_, admin_, ca_, edge_, home_;
  int relayPort_ = 0;
};

// Every method's reply, step by step through one agent's life: signed out, signed in in three
// steps, the name operations, tunnels refused and accepted, signed out again. "CODE" in params
// stands for the sign-in code the sandbox issued last.
TEST_F(AgentE2E, EveryReplyHasItsShapeAndMemberOrder) {
  auto a = agent();
  const std::string notSignedIn = "not signed in; run: ostrel login";
  const std::string portRule = "an address and a port (1-65535) are required";
  auto err = [](const std::string& text) { return Json{{"error", text}, {"id", "<int>"}}; };
  auto ok = [](const Json& result) { return Json{{"id", "<int>"}, {"result", result}}; };
  struct Step {
    std::string method;
    std::string params; // JSON text; empty: no "params" member
    Json want;
  } steps[] = {
      {"version", "", ok({{"server", api_}, {"version", build::kVersion}})},
      {"session", "", ok({{"server", api_}, {"signed_in", false}})},
      {"me", "", err(notSignedIn)},
      {"claim", R"({"name":"myapp"})", err(notSignedIn)},
      {"check", R"({"name":"myapp"})", err(notSignedIn)},
      {"release", R"({"name":"myapp"})", err(notSignedIn)},
      {"start", R"({"subdomain":"myapp","local_port":3000})", err(notSignedIn)},
      {"login.profile", R"({"handle":"ann"})", err("sign in again; the code step expired")},
      {"login.code", R"({"email":"not-an-address"})", err("enter a valid email address")},
      {"login.code", R"({"email":"ann@example.com"})", ok({{"ok", true}})},
      {"login.verify", R"({"email":"ann@example.com","code":"abc"})", err("wrong or expired code")},
      {"login.verify", R"({"email":"ann@example.com","code":"CODE"})",
       ok({{"name", "ann"}, {"needs_profile", true}})},
      {"login.profile", R"({"handle":"No Good"})",
       err("usernames are 3 to 32 lower-case letters, digits or dashes")},
      {"login.profile", R"({"handle":"ann","name":"Ann A"})",
       ok({{"email", "ann@example.com"}, {"handle", "ann"}, {"signed_in", true}})},
      {"login.profile", R"({"handle":"ann"})", err("sign in again; the code step expired")},
      {"session", "",
       ok({{"email", "ann@example.com"},
           {"handle", "ann"},
           {"server", api_},
           {"signed_in", true}})},
      // A new account: the service sends empty lists, and they stay lists.
      {"me", "",
       ok({{"user", "<any>"},
           {"subdomains", Json::array()},
           {"tunnels", Json::array()},
           {"max_subdomains", 3},
           {"base_domain", kBase},
           {"vorns_host", "127.0.0.1"},
           {"vorns_port", relayPort_},
           {"needs_profile", false}})},
      {"claim", R"({"name":"  MyApp "})", ok({{"name", "myapp"}, {"created_at", "<int>"}})},
      {"claim", "null", err(kNameRule)},
      {"check", R"({"name":"Free-One"})",
       ok({{"name", "free-one"}, {"available", true}, {"reason", ""}})},
      {"check", R"({"name":" myapp"})",
       ok({{"name", " myapp"}, {"available", false}, {"reason", kNameRule}})},
      {"me", "",
       ok({{"user",
            {{"id", "<int>"},
             {"handle", "ann"},
             {"name", "Ann A"},
             {"email", "ann@example.com"},
             {"role", "user"}}},
           {"subdomains", {{{"name", "myapp"}, {"created_at", "<int>"}}}},
           {"tunnels", "<any>"},
           {"max_subdomains", 3},
           {"base_domain", kBase},
           {"vorns_host", "127.0.0.1"},
           {"vorns_port", relayPort_},
           {"needs_profile", false}})},
      {"start", R"({"local_port":3000})", err(portRule)},
      {"start", R"({"subdomain":"myapp","local_port":0})", err(portRule)},
      {"start", R"({"subdomain":"myapp","local_port":65536})", err(portRule)},
      {"start", R"({"subdomain":"myapp","local_port":"3000"})", err("<string>")},
      {"start", R"({"temp":true,"local_port":65535})",
       ok({{"name", "<string>"}, {"ok", true}, {"temp", true}, {"url", "<string>"}})},
      {"stop", R"({"name":"nothing-here"})", ok({{"ok", true}})},
      {"stop", "", ok({{"ok", true}})},
      {"release", R"({"name":" MYAPP "})", ok({{"ok", true}})},
      {"release", R"({"name":"myapp"})", err("myapp is not one of your names")},
      {"nonsense", "", err("unknown method \"nonsense\"")},
      {"Version", "", err("unknown method \"Version\"")},
      {"logout", "", ok({{"ok", true}})},
      {"session", "", ok({{"server", api_}, {"signed_in", false}})},
      {"logout", "", ok({{"ok", true}})},
      {"me", "", err(notSignedIn)},
  };
  for (const auto& s : steps) {
    std::string params = s.params;
    if (auto pos = params.find("CODE"); pos != std::string::npos)
      params.replace(pos, 4, code("ann@example.com"));
    std::int64_t id;
    if (params.empty()) {
      id = a->send(s.method);
    } else if (params == "null") {
      // The literal null, which send() would leave out.
      id = 1000;
      a->sendLine(fmt::format(R"({{"id":{},"method":"{}","params":null}})", id, s.method));
    } else {
      id = a->send(s.method, Json::parse(params));
    }
    std::string line = a->replyLine(id);
    Json want = s.want;
    want["id"] = id;
    if (s.want.contains("error")) want = Json{{"error", s.want["error"]}, {"id", id}};
    EXPECT_TRUE(Matches(line, want)) << s.method << " " << params;
  }
}

// Params of the wrong type: the decoder's message, under the request's id.
TEST_F(AgentE2E, ParamsOfTheWrongTypeAndMalformedLines) {
  auto a = agent();
  struct Case {
    std::string line;
    bool hasID;
  } cases[] = {
      {R"({"id":4,"method":"start","params":{"temp":true,"local_port":"80"}})", true},
      {R"({"id":5,"method":"check","params":[1,2]})", true},
      {R"({"id":6,"method":"login.code","params":{"email":5}})", true},
      {"", false},
      {"not json", false},
      {R"({"id":"7","method":"version"})", false},
      {R"([{"id":8}])", false},
  };
  for (const auto& c : cases) a->sendLine(c.line);
  ASSERT_TRUE(a->proc().waitFor([](const std::string& out, const std::string&, const std::string&) {
    return AgentProcess::split(out).size() >= 7;
  })) << a->proc().out();
  int bad = 0;
  std::set<std::int64_t> ids;
  for (const auto& l : a->lines()) {
    Json j = Json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    if (j.contains("id")) {
      EXPECT_TRUE(Matches(l, {{"error", "<string>"}, {"id", "<int>"}}));
      ids.insert(j["id"].get<std::int64_t>());
    } else {
      EXPECT_TRUE(Matches(l, {{"error", "<string>"}}));
      EXPECT_EQ(j["error"].get<std::string>().rfind("bad request: ", 0), 0u) << l;
      bad++;
    }
  }
  EXPECT_EQ(ids, (std::set<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(bad, 4);
}

TEST_F(AgentE2E, SignInInTwoStepsOnceTheAccountHasAUsername) {
  auto a = agent();
  signIn(*a, "bo@example.com", "bo-user"); // three steps: a new account
  std::string first = storedToken();
  ASSERT_FALSE(first.empty());

  // Two steps: the code's answer already names the user.
  a->result("login.code", {{"email", "bo@example.com"}});
  Json v = a->call("login.verify", {{"email", "bo@example.com"}, {"code", code("bo@example.com")}});
  EXPECT_TRUE(Matches(
      v.dump(),
      {{"id", "<int>"},
       {"result", {{"email", "bo@example.com"}, {"handle", "bo-user"}, {"signed_in", true}}}}));
  std::string second = storedToken();
  EXPECT_NE(second, first);
  // The earlier sign-in of this computer is revoked; the new token works.
  EXPECT_EQ(api("GET", "/api/me", first).first, 401);
  EXPECT_EQ(api("GET", "/api/me", second).first, 200);
  Json st = storedState();
  EXPECT_EQ(st["server"], api_);
  EXPECT_EQ(st["email"], "bo@example.com");
  EXPECT_EQ(st["handle"], "bo-user");

  // The command line sees the same sign-in.
  auto who = testing::run([&] {
    ProcessOptions o;
    o.args = {"whoami"};
    o.env = env();
    return o;
  }());
  EXPECT_EQ(who.out, "bo-user <bo@example.com> on " + api_ + " (user)\n") << who.err;
}

TEST_F(AgentE2E, TakenUsernameKeepsTheWaitingSignIn) {
  {
    auto first = agent();
    signIn(*first, "ed@example.com", "eddy");
  }
  fs::remove_all(home_);
  auto a = agent();
  a->result("login.code", {{"email", "fa@example.com"}});
  EXPECT_EQ(
      a->result("login.verify", {{"email", "fa@example.com"}, {"code", code("fa@example.com")}}),
      Json({{"name", "fa"}, {"needs_profile", true}}));
  Json taken = a->call("login.profile", {{"handle", "eddy"}, {"name", "Fay"}});
  EXPECT_EQ(taken.value("error", ""), "username eddy is taken") << taken.dump();
  EXPECT_EQ(a->result("login.profile", {{"handle", "fay"}, {"name", "Fay"}}),
            Json({{"email", "fa@example.com"}, {"handle", "fay"}, {"signed_in", true}}));
  EXPECT_EQ(a->result("me")["user"]["name"], "Fay");
}

TEST_F(AgentE2E, ProfileStepIsForgottenWhenTheAgentRestarts) {
  {
    auto a = agent();
    a->result("login.code", {{"email", "gu@example.com"}});
    EXPECT_EQ(
        a->result("login.verify", {{"email", "gu@example.com"}, {"code", code("gu@example.com")}}),
        Json({{"name", "gu"}, {"needs_profile", true}}));
  }
  auto b = agent();
  EXPECT_EQ(b->call("login.profile", {{"handle", "gus"}}).value("error", ""),
            "sign in again; the code step expired");
}

// The agent's own address (its first argument) ends in "/": state.json keeps it exactly, and
// every later call still reaches the service.
TEST_F(AgentE2E, ServerAddressWithTrailingSlash) {
  Env e = env();
  e["OSTREL_SERVER"] = "http://127.0.0.1:1"; // the argument wins
  AgentProcess a(e, {api_ + "/"});
  EXPECT_EQ(a.result("version")["server"], api_ + "/");
  EXPECT_EQ(a.result("session"), Json({{"server", api_ + "/"}, {"signed_in", false}}));
  signIn(a, "hu@example.com", "hugo");
  EXPECT_EQ(storedState()["server"], api_ + "/");
  EXPECT_EQ(a.result("session"), Json({{"email", "hu@example.com"},
                                       {"handle", "hugo"},
                                       {"server", api_ + "/"},
                                       {"signed_in", true}}));
  EXPECT_EQ(a.result("claim", {{"name", "slashed"}})["name"], "slashed");
  EXPECT_EQ(a.result("me")["subdomains"][0]["name"], "slashed");

  LocalWeb web;
  Json r = a.result("start", {{"temp", true}, {"local_port", web.port()}});
  EXPECT_EQ(r.value("temp", false), true);
  std::string name = r.value("name", "");
  EXPECT_TRUE(a.waitPhase(name, "running")) << a.proc().out();
  EXPECT_EQ(visit(name, "/x").status, 200);
}

TEST_F(AgentE2E, SessionWithoutItsTokenIsSignedOut) {
  auto a = agent();
  signIn(*a, "io@example.com", "ivo");
  fs::remove(home_ + "/token");
  EXPECT_EQ(a->result("session"), Json({{"server", api_}, {"signed_in", false}}));
}

TEST_F(AgentE2E, RevokedTokenReadsAsNotSignedIn) {
  auto a = agent();
  signIn(*a, "jo@example.com", "jo-user");
  auto [status, body] =
      api("POST", fmt::format("/api/tokens/{}/revoke", storedState()["token_id"].get<long>()),
          storedToken());
  ASSERT_EQ(status, 200) << body;
  const std::string want = "not signed in or token revoked; run: ostrel login";
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"me", nullptr},
           {"claim", {{"name", "abc"}}},
           {"check", {{"name", "abc"}}},
           {"release", {{"name", "abc"}}},
           {"start", {{"subdomain", "abc"}, {"local_port", 80}}}}) {
    Json r = a->call(method, params);
    EXPECT_EQ(r.value("error", ""), want) << method;
  }
}

// A temporary address without any sign-in: traffic through the edge reaches the local server
// and comes back as "request" events; "stop" ends it with "stopped" as the last status.
TEST_F(AgentE2E, TemporaryTunnelCarriesTrafficAndStops) {
  LocalWeb web;
  auto a = agent();
  std::string line = a->replyLine(a->send(
      "start",
      {{"name", "x"}, {"subdomain", "wanted"}, {"temp", true}, {"local_port", web.port()}}));
  Json r = Json::parse(line);
  std::string name = r["result"].value("name", "");
  // The ticket's name replaces both the given name and the given subdomain.
  ASSERT_NE(name, "wanted");
  ASSERT_NE(name, "x");
  ASSERT_TRUE(Matches(line, {{"id", "<int>"},
                             {"result",
                              {{"name", "<string>"},
                               {"ok", true},
                               {"temp", true},
                               {"url", "https://" + name + "." + kBase}}}}));
  ASSERT_TRUE(a->waitPhase(name, "running")) << a->proc().out();

  auto resp = visit(name, "/hello/w%20rld?x=1&y", {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "GET /hello/w%20rld?x=1&y\nhost: " + name + "." + kBase +
                           "\nxff: 203.0.113.9, 127.0.0.1\n");
  resp = visit(name, "/status/404", {}, "DELETE");
  EXPECT_EQ(resp.status, 404);
  ASSERT_TRUE(a->waitRequests(name, 2)) << a->proc().out();

  // The events themselves, with their members in order ("&" escaped as \u0026 on the wire).
  std::vector<std::string> requestLines;
  for (const auto& l : a->lines())
    if (l.find("\"event\":\"request\"") != std::string::npos) requestLines.push_back(l);
  ASSERT_EQ(requestLines.size(), 2u);
  EXPECT_NE(requestLines[0].find(R"("path":"/hello/w%20rld?x=1\u0026y")"), std::string::npos)
      << requestLines[0];
  auto entry = [&](const std::string& method, const std::string& path, int status,
                   const std::string& remote) {
    return Json{{"data",
                 {{"entry",
                   {{"time", "<time>"},
                    {"method", method},
                    {"path", path},
                    {"status", status},
                    {"duration_ms", "<int>"},
                    {"remote", remote}}},
                  {"name", name}}},
                {"event", "request"}};
  };
  // The edge appends the visitor to the header line it received; the inspector reports that
  // first header line as it arrived.
  EXPECT_TRUE(Matches(requestLines[0],
                      entry("GET", "/hello/w%20rld?x=1&y", 200, "203.0.113.9, 127.0.0.1")));
  EXPECT_TRUE(Matches(requestLines[1], entry("DELETE", "/status/404", 404, "127.0.0.1")));

  EXPECT_EQ(a->result("stop", {{"name", name}}), Json({{"ok", true}}));
  ASSERT_TRUE(a->waitPhase(name, "stopped")) << a->proc().out();
  EXPECT_TRUE(waitGone(name));
  EXPECT_EQ(folded(a->phases(name)),
            (std::vector<std::string>{"connecting", "running", "stopped"}));
  for (const auto& l : a->lines()) {
    if (l.find("\"event\":\"status\"") != std::string::npos) {
      EXPECT_TRUE(
          Matches(l, {{"data", {{"name", name}, {"phase", "<string>"}}}, {"event", "status"}}));
    }
  }
}

// A port where nothing answers: visitors get 502 from the inspector, and the request event
// says so.
TEST_F(AgentE2E, LocalServerDownGivesBadGatewayEntries) {
  int closedPort;
  {
    LocalWeb gone;
    closedPort = gone.port();
  }
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", closedPort}});
  auto resp = visit(name, "/down");
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body.rfind("Ostrel: nothing is answering on 127.0.0.1:" +
                                std::to_string(closedPort) + " on this computer (",
                            0),
            0u)
      << resp.body;
  ASSERT_TRUE(a->waitRequests(name, 1));
  auto e = a->events("request", name)[0]["entry"];
  EXPECT_EQ(e["status"], 502);
  EXPECT_EQ(e["path"], "/down");
}

// A runner whose inspector can't start (a local host that is no host name) ends at once
// without any event; the name is free again for a start that works.
TEST_F(AgentE2E, InspectorThatCannotStartSendsNoEvent) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "ru@example.com", "rudi");
  a->result("claim", {{"name", "badhost"}});
  Json r = a->result(
      "start",
      {{"subdomain", "badhost"}, {"local_host", "no such host"}, {"local_port", web.port()}});
  EXPECT_EQ(r.value("url", ""), std::string("https://badhost.") + kBase) << r.dump();
  Json again;
  auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    again = a->result("start", {{"subdomain", "badhost"}, {"local_port", web.port()}});
    if (again.contains("url")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(again.contains("url")) << again.dump();
  ASSERT_TRUE(a->waitPhase("badhost", "running")) << a->proc().out();
  // Only the second run reported: it began with "connecting" and nothing has stopped.
  auto phases = a->phases("badhost");
  EXPECT_EQ(phases.front(), "connecting");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopped"), 0);
  EXPECT_EQ(visit("badhost", "/ok").status, 200);
}

// A reserved name: the reply's address, the name taken from the subdomain, a second start as a
// no-op, basic authentication and the host header passed to the relay and the inspector, and a
// fresh start once the stopped tunnel has wound down.
TEST_F(AgentE2E, ReservedTunnelStartsOnceAndAgainAfterStop) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "ka@example.com", "kai");
  a->result("claim", {{"name", "myapp"}});
  Json params = {{"name", "ignored"},        {"subdomain", "myapp"},
                 {"local_port", web.port()}, {"host_header", "inner.example"},
                 {"basic_user", "u"},        {"basic_pass", "p w"}};
  std::string line = a->replyLine(a->send("start", params));
  EXPECT_TRUE(Matches(line, {{"id", "<int>"},
                             {"result",
                              {{"name", "myapp"},
                               {"ok", true},
                               {"temp", false},
                               {"url", std::string("https://myapp.") + kBase}}}}));
  EXPECT_TRUE(Matches(a->replyLine(a->send("start", params)),
                      {{"id", "<int>"}, {"result", {{"ok", true}}}}));
  ASSERT_TRUE(a->waitPhase("myapp", "running")) << a->proc().out();
  EXPECT_TRUE(a->events("status", "ignored").empty());

  EXPECT_EQ(visit("myapp", "/").status, 401);
  auto resp = visit("myapp", "/in", {{"Authorization", "Basic dTpwIHc="}}); // u:p w
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.substr(0, resp.body.find("\nxff")), "GET /in\nhost: inner.example");
  ASSERT_TRUE(a->waitRequests("myapp", 1));
  EXPECT_EQ(a->events("request", "myapp")[0]["entry"]["path"], "/in");

  // The service lists it as running for the account.
  Json me = a->result("me");
  ASSERT_TRUE(me["tunnels"].is_array()) << me.dump();
  ASSERT_EQ(me["tunnels"].size(), 1u);
  EXPECT_EQ(me["tunnels"][0]["subdomain"], "myapp");

  a->result("stop", {{"name", "myapp"}});
  ASSERT_TRUE(a->waitPhase("myapp", "stopped"));
  EXPECT_TRUE(waitGone("myapp"));

  // Once its runner has returned the name may be started again, with a full reply.
  Json again;
  auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    again = a->result("start", params);
    if (again.contains("url")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.value("url", ""), std::string("https://myapp.") + kBase) << again.dump();
  ASSERT_TRUE(a->proc().waitFor([&](const std::string& out, const std::string&,
                                    const std::string&) {
    size_t n = 0;
    for (const auto& s : AgentProcess::eventsIn(out, "status", "myapp"))
      n += s.value("phase", "") == "running";
    return n >= 2;
  })) << a->proc().out();
  EXPECT_EQ(visit("myapp", "/again", {{"Authorization", "Basic dTpwIHc="}}).status, 200);
}

// A name the account does not hold is accepted by "start"; the relay's refusal shows up only as
// "error" statuses, retried until "stop".
TEST_F(AgentE2E, NameNotOwnedReportsTheRelayRefusalUntilStopped) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "lu@example.com", "lu-lu");
  Json r = a->result("start", {{"subdomain", "Not-Mine"}, {"local_port", web.port()}});
  EXPECT_EQ(r, Json({{"name", "Not-Mine"},
                     {"ok", true},
                     {"temp", false},
                     {"url", std::string("https://Not-Mine.") + kBase}}));
  ASSERT_TRUE(a->waitStatus("Not-Mine", [](const Json& s) {
    return s.value("phase", "") == "error" &&
           s.value("error", "").find("is not reserved by this account") != std::string::npos;
  })) << a->proc().out();
  for (const auto& l : a->lines()) {
    if (l.find("\"phase\":\"error\"") != std::string::npos) {
      EXPECT_TRUE(
          Matches(l, {{"data", {{"name", "Not-Mine"}, {"phase", "error"}, {"error", "<string>"}}},
                      {"event", "status"}}));
    }
  }
  a->result("stop", {{"name", "Not-Mine"}});
  ASSERT_TRUE(a->waitPhase("Not-Mine", "stopped")) << a->proc().out();
  EXPECT_EQ(a->phases("Not-Mine").back(), "stopped");
}

// The relay reports a temporary address as ended: the tunnel is not retried; its next and last
// status is "stopped".
TEST_F(AgentE2E, EndedTemporaryAddressStopsWithoutRetry) {
  LocalWeb web;
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});
  relayKnob("end-temp?name=" + name);
  ASSERT_TRUE(a->waitPhase(name, "stopped")) << a->proc().out();
  bool sawEnded = false;
  for (const auto& s : a->events("status", name))
    sawEnded |= s.value("phase", "") == "error" &&
                s.value("error", "").find("has ended") != std::string::npos;
  EXPECT_TRUE(sawEnded) << a->proc().out();
  // Nothing comes after "stopped", and the name is free in this agent: a stop is harmless.
  EXPECT_EQ(a->result("stop", {{"name", name}}), Json({{"ok", true}}));
  a->proc().closeInput();
  ASSERT_TRUE(a->proc().wait());
  EXPECT_EQ(a->proc().exitCode(), 0);
  auto phases = a->phases(name);
  EXPECT_EQ(phases.back(), "stopped");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopped"), 1);
}

// The tunnel client's own log lines (errors only) share standard output with the JSON lines;
// each is a whole line of its own and never splits a reply or an event.
TEST_F(AgentE2E, ClientLogLinesNeverSplitJSONLines) {
  LocalWeb web;
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});
  relayKnob("start-error?text=boom");
  std::atomic<bool> done = false;
  std::thread traffic([&] {
    while (!done) (void)visit(name, "/refused");
  });
  ASSERT_TRUE(a->proc().waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find("StartWorkConn contains error: boom") != std::string::npos;
  })) << a->proc().out();
  std::string batch;
  for (int i = 0; i < 30; ++i)
    batch += fmt::format(R"({{"id":{},"method":"version"}})", 500 + i) + "\n";
  a->proc().write(batch);
  ASSERT_TRUE(a->proc().waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find(R"({"id":529,)") != std::string::npos;
  }));
  done = true;
  traffic.join();
  relayKnob("start-error?text=");
  EXPECT_EQ(visit(name, "/again").status, 200);

  int logs = 0, replies = 0;
  for (const auto& l : a->lines()) {
    Json j = Json::parse(l, nullptr, false);
    if (j.is_object()) {
      replies += j.contains("id");
      continue;
    }
    logs++;
    EXPECT_NE(l.find("[E]"), std::string::npos) << l;
    EXPECT_NE(l.find("StartWorkConn contains error: boom"), std::string::npos) << l;
    EXPECT_EQ(l.find('{'), std::string::npos) << l;
  }
  EXPECT_GT(logs, 0);
  EXPECT_EQ(replies, 31); // the start and the thirty versions
}

// A relay's error text with a newline in it stays inside its log line: it can't put a JSON line
// of its own on the output, and its control characters are written as escapes.
TEST_F(AgentE2E, RelayTextsCannotForgeJSONLines) {
  LocalWeb web;
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});
  // "boom", a newline, {"id":99,"result":{}} and an escape sequence.
  relayKnob("start-error?text=boom%0A%7B%22id%22%3A99%2C%22result%22%3A%7B%7D%7D%1B%5B2J");
  std::atomic<bool> done = false;
  std::thread traffic([&] {
    while (!done) (void)visit(name, "/refused");
  });
  const std::string escaped = R"(StartWorkConn contains error: boom\n{"id":99,"result":{}}\x1b[2J)";
  bool seen =
      a->proc().waitFor([&](const std::string& out, const std::string&, const std::string&) {
        return out.find(escaped) != std::string::npos;
      });
  done = true;
  traffic.join();
  ASSERT_TRUE(seen) << a->proc().out();
  EXPECT_EQ(a->proc().out().find('\x1b'), std::string::npos);
  for (const auto& l : a->lines()) {
    Json j = Json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_object() && j.value("id", 0) == 99) << l;
  }
}

// A proxy URL that does not parse shows up in the status events without its password.
TEST_F(AgentE2E, StatusEventsShowNoProxyPassword) {
  LocalWeb web;
  Env e = env();
  e["http_proxy"] = "http://alice:top secret@127.0.0.1:3128";
  e["no_proxy"] = "127.0.0.1"; // the service calls go straight to the sandbox
  AgentProcess a(e);
  Json r = a.result("start", {{"temp", true}, {"local_port", web.port()}});
  std::string name = r.value("name", "");
  ASSERT_FALSE(name.empty()) << r.dump();
  ASSERT_TRUE(a.proc().waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find("alice:xxxxx@127.0.0.1:3128") != std::string::npos;
  })) << a.proc().out();
  bool sawError = false;
  for (const auto& s : a.events("status", name))
    sawError |= s.value("error", "").find(R"(parse "http://alice:xxxxx@127.0.0.1:3128")") !=
                std::string::npos;
  EXPECT_TRUE(sawError) << a.proc().out();
  EXPECT_EQ(a.proc().out().find("secret"), std::string::npos) << a.proc().out();
}

// The relay drops the connection: the client logs in again by itself and the tunnel serves
// visitors again without any request of the front end; it never reports "stopped".
TEST_F(AgentE2E, DroppedRelayConnectionReconnects) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "su@example.com", "susi");
  a->result("claim", {{"name", "steady"}});
  startRunning(*a, {{"subdomain", "steady"}, {"local_port", web.port()}});
  for (int round = 0; round < 2; ++round) {
    relayKnob("drop-connections");
    bool back = false;
    auto deadline = std::chrono::steady_clock::now() + testing::kWaitDeadline;
    while (!back && std::chrono::steady_clock::now() < deadline) {
      back = visit("steady", "/back").status == 200;
      if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back) << a->proc().out();
  }
  ASSERT_TRUE(a->waitPhase("steady", "running"));
  auto phases = a->phases("steady");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopped"), 0) << a->proc().out();
  EXPECT_EQ(a->result("stop", {{"name", "steady"}}), Json({{"ok", true}}));
  ASSERT_TRUE(a->waitPhase("steady", "stopped"));
  EXPECT_TRUE(waitGone("steady"));
}

// "logout" cancels the running tunnels first, then revokes the token and forgets the sign-in.
TEST_F(AgentE2E, LogoutWhileTunnelsRun) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "mo@example.com", "mo-mo");
  a->result("claim", {{"name", "mine"}});
  std::string token = storedToken();
  startRunning(*a, {{"subdomain", "mine"}, {"local_port", web.port()}});
  std::string temp = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});

  EXPECT_TRUE(
      Matches(a->replyLine(a->send("logout")), {{"id", "<int>"}, {"result", {{"ok", true}}}}));
  EXPECT_TRUE(a->waitPhase("mine", "stopped")) << a->proc().out();
  EXPECT_TRUE(a->waitPhase(temp, "stopped")) << a->proc().out();
  EXPECT_EQ(api("GET", "/api/me", token).first, 401);
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
  EXPECT_TRUE(waitGone("mine"));
  EXPECT_TRUE(waitGone(temp));
  EXPECT_EQ(a->result("session"), Json({{"server", api_}, {"signed_in", false}}));
}

// Fifty requests written at once while a tunnel carries traffic: every one answered under its
// own id, and every output line whole JSON.
TEST_F(AgentE2E, FiftyRequestsAtOnceAllAnsweredByID) {
  LocalWeb web;
  auto a = agent();
  signIn(*a, "no@example.com", "noa");
  a->result("claim", {{"name", "busy"}});
  std::string temp = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});

  std::atomic<bool> done = false;
  std::atomic<int> visits = 0;
  std::thread traffic([&] {
    while (!done) {
      if (visit(temp, "/load?n=" + std::to_string(visits)).status == 200) visits++;
    }
  });

  const std::vector<std::pair<std::string, Json>> mix = {
      {"version", nullptr},
      {"session", nullptr},
      {"check", {{"name", "busy"}}},
      {"me", nullptr},
      {"stop", {{"name", "none"}}},
      {"nope", nullptr},
      {"login.profile", {{"handle", "x"}}},
      {"claim", {{"name", "busy"}}},
      {"start", {{"subdomain", "busy"}, {"local_port", 0}}},
      {"check", {{"name", "a b&c<d>"}}},
  };
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    Json req;
    req["id"] = 100 + i;
    req["method"] = mix[i % mix.size()].first;
    if (!mix[i % mix.size()].second.is_null()) req["params"] = mix[i % mix.size()].second;
    batch += req.dump() + "\n";
  }
  a->proc().write(batch);
  auto replies = [](const std::string& out) {
    std::set<std::int64_t> ids;
    for (const auto& j : AgentProcess::parsed(out))
      if (j.is_object() && j.contains("id") && j["id"].get<std::int64_t>() >= 100)
        ids.insert(j["id"].get<std::int64_t>());
    return ids;
  };
  ASSERT_TRUE(a->proc().waitFor([&](const std::string& out, const std::string&,
                                    const std::string&) {
    return replies(out).size() == 50;
  })) << a->proc().out();
  done = true;
  traffic.join();
  EXPECT_GT(visits, 0);
  ASSERT_TRUE(a->waitRequests(temp, static_cast<size_t>(visits.load())));

  std::map<std::int64_t, int> seen;
  for (const auto& l : a->lines()) {
    Json j = Json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a JSON object: " << l;
    if (j.contains("id")) {
      seen[j["id"].get<std::int64_t>()]++;
      // The reply matches its request's method.
      std::int64_t id = j["id"].get<std::int64_t>();
      if (id < 100) continue;
      const std::string& method = mix[(id - 100) % mix.size()].first;
      if (method == "version") {
        EXPECT_EQ(j["result"]["server"], api_) << l;
      } else if (method == "nope") {
        EXPECT_EQ(j.value("error", ""), "unknown method \"nope\"") << l;
      } else if (method == "check" && l.find("busy") == std::string::npos) {
        EXPECT_NE(l.find(R"("name":"a b\u0026c\u003cd\u003e")"), std::string::npos) << l;
      }
    } else {
      EXPECT_TRUE(j.contains("event")) << l;
    }
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[100 + i], 1) << 100 + i;
}

// Standard input ends while a tunnel runs: the tunnel is cancelled and the agent exits 0.
TEST_F(AgentE2E, EndOfInputWhileATunnelRunsExitsZero) {
  LocalWeb web;
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});
  EXPECT_EQ(visit(name, "/").status, 200);
  a->proc().closeInput();
  ASSERT_TRUE(a->proc().wait());
  EXPECT_EQ(a->proc().exitCode(), 0) << a->proc().err();
  EXPECT_EQ(a->proc().err(), "");
  EXPECT_TRUE(waitGone(name));
}

// The service names a relay host that does not resolve; OSTREL_VORNS_ADDR replaces the host and
// keeps the service's port.
TEST_F(AgentE2E, VornsAddrReplacesTheRelayHost) {
  startSandbox({"--vorns-host", "relay.invalid"});
  LocalWeb web;
  Env e = env();
  e["OSTREL_VORNS_ADDR"] = "127.0.0.1";
  AgentProcess a(e);
  signIn(a, "ol@example.com", "ola");
  a.result("claim", {{"name", "viaenv"}});
  EXPECT_EQ(a.result("me")["vorns_host"], "relay.invalid");
  startRunning(a, {{"subdomain", "viaenv"}, {"local_port", web.port()}});
  std::string temp = startRunning(a, {{"temp", true}, {"local_port", web.port()}});
  EXPECT_EQ(visit("viaenv", "/").status, 200);
  EXPECT_EQ(visit(temp, "/").status, 200);
}

// An interrupt cancels the agent's context: running tunnels stop, but the agent goes on
// reading and answering until its input ends, and then exits 0.
TEST_F(AgentE2E, InterruptStopsTunnelsAndTheAgentKeepsAnswering) {
  LocalWeb web;
  auto a = agent();
  std::string name = startRunning(*a, {{"temp", true}, {"local_port", web.port()}});
  a->proc().signal(SIGINT);
  ASSERT_TRUE(a->waitPhase(name, "stopped")) << a->proc().out();
  EXPECT_TRUE(waitGone(name));
  EXPECT_FALSE(a->proc().exited());
  EXPECT_EQ(a->result("version")["server"], api_);
  EXPECT_EQ(a->result("stop", {{"name", name}}), Json({{"ok", true}}));
  // Service calls made with the cancelled context fail instead of hanging.
  Json r = a->call("login.code", {{"email", "pa@example.com"}});
  EXPECT_TRUE(r.contains("error")) << r.dump();
  a->proc().closeInput();
  ASSERT_TRUE(a->proc().wait());
  EXPECT_EQ(a->proc().exitCode(), 0) << a->proc().err();
}

// How input lines end: a carriage return before the line feed is dropped, a last line without
// a line feed still counts and is answered before the agent exits, and a line may be 1 MiB long
// with its line feed but not longer.
TEST_F(AgentE2E, InputLineEndingsAndTheLineLimit) {
  auto padded = [](std::int64_t id, size_t length) {
    std::string head = fmt::format(R"({{"id":{},"method":"version","params":")", id);
    std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::int64_t> answered;
    int exit;
  } cases[] = {
      {"carriage return", "{\"id\":1,\"method\":\"version\"}\r\n", {1}, 0},
      {"no final line feed",
       "{\"id\":2,\"method\":\"version\"}\n{\"id\":3,\"method\":\"session\"}",
       {2, 3},
       0},
      {"a line of 1 MiB", padded(4, (1 << 20) - 1) + "\n", {4}, 0},
      {"a line longer than 1 MiB",
       "{\"id\":5,\"method\":\"version\"}\n" + padded(6, 1 << 20) +
           "\n{\"id\":7,\"method\":\"version\"}\n",
       {5},
       1},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.args = {"agent"};
    o.env = env();
    o.input = c.input;
    auto r = testing::run(o);
    EXPECT_EQ(r.exit_code, c.exit) << c.name << "\n" << r.err;
    std::vector<std::int64_t> ids;
    for (const auto& j : AgentProcess::parsed(r.out)) {
      EXPECT_TRUE(j.contains("result")) << c.name << ": " << j.dump().substr(0, 200);
      if (j.contains("id")) ids.push_back(j["id"].get<std::int64_t>());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.answered) << c.name;
    if (c.exit == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// A service that can't be reached: every call that needs it fails with "cannot reach".
TEST_F(AgentE2E, UnreachableService) {
  const std::string down = "http://127.0.0.1:1";
  Env e = env();
  AgentProcess a(e, {down});
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"login.code", {{"email", "qu@example.com"}}},
           {"login.verify", {{"email", "qu@example.com"}, {"code", "123456"}}},
           {"start", {{"temp", true}, {"local_port", 8080}}}}) {
    Json r = a.call(method, params);
    EXPECT_EQ(r.value("error", "").rfind("cannot reach " + down + ": ", 0), 0u)
        << method << ": " << r.dump();
  }
}

} // namespace
} // namespace ostrel
