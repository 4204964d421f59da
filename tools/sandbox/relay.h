// The sandbox relay: the server side of the tunnel protocol for demos and tests. It accepts TLS
// connections carrying a multiplexed session, checks each Login against the sandbox's accounts
// and temporary tickets, answers heartbeats, accepts NewProxy for names the login owns, asks
// for work connections ahead of demand and keeps them in a pool per session, from which the
// public edge takes one per visitor connection.
//
// Everything runs on one executor (the sandbox's I/O thread). The admin knobs let tests provoke
// every failure the client must survive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/any_stream.h"
#include "base/error.h"
#include "base/stream.h"
#include "vorn/msg/msg.h"

namespace ostrel::sandbox {

// Who may log in and which names a login may use.
class RelayAuthority {
public:
  virtual ~RelayAuthority() = default;
  // The owner of a login token (its metas "token"), or an error whose text goes back in
  // LoginResp.
  virtual base::Result<std::string> login(const std::string& token) = 0;
  // "" when owner may serve subdomain, else the refusal text.
  virtual std::string canUse(const std::string& owner, const std::string& subdomain) = 0;
  // A proxy of owner started or stopped serving (for the list of running tunnels).
  virtual void proxyStarted(const std::string& owner, const std::string& runID,
                            const vorn::msg::NewProxy& m) {}
  virtual void proxyStopped(const std::string& owner, const std::string& runID,
                            const std::string& subdomain) {}
};

struct RelayOptions {
  std::string baseDomain = "localhost";
  // The shared token of the client configuration (auth.token); empty in this system.
  std::string authToken;
  // Public address text reported in NewProxyResp: "<scheme>://<name>.<baseDomain><suffix>".
  std::string publicScheme = "http";
  std::string publicPortSuffix;
  // Work connections asked for per proxy ahead of demand.
  int workConnsAhead = 2;
  std::chrono::steady_clock::duration workConnWait = std::chrono::seconds(10);
};

// One accepted proxy, as the edge needs it.
struct RelayRoute {
  std::string proxyName; // as the client sent it
  std::string subdomain;
  std::string httpUser;
  std::string httpPwd;
  std::string runID;
};

class Relay : public std::enable_shared_from_this<Relay> {
public:
  Relay(boost::asio::any_io_executor ex, std::shared_ptr<boost::asio::ssl::context> tls,
        std::shared_ptr<RelayAuthority> auth, RelayOptions opts = {});
  ~Relay();

  // Listens on host:port (port 0 picks one) and returns the port.
  base::Result<unsigned short> listen(const std::string& host, unsigned short port = 0);
  // Stops listening and drops every session.
  void close();

  void setPublicPortSuffix(std::string s) { opts_.publicPortSuffix = std::move(s); }

  // --- admin knobs ---
  void setAnswerPings(bool on) { answer_pings_ = on; }
  void setPongError(std::string text) { pong_error_ = std::move(text); }
  void refuseLogins(std::string text) { refuse_login_ = std::move(text); }
  void refuseProxies(std::string text) { refuse_proxy_ = std::move(text); }
  // Never answer Login (the connection stays open).
  void setSilentLogin(bool on) { silent_login_ = on; }
  // Answers every StartWorkConn with this error text.
  void setStartWorkConnError(std::string text) { start_error_ = std::move(text); }
  // Names this proxy in every StartWorkConn instead of the route's own (empty to stop).
  void setStartWorkConnProxy(std::string name) { start_proxy_ = std::move(name); }
  // Records NewProxy without answering it.
  void setSilentProxies(bool on) { silent_proxies_ = on; }
  // Closes the control streams (the connections stay) / drops whole connections.
  void closeControls();
  void dropConnections();
  // Ends every session of an owner (a temporary address that has ended).
  void dropOwner(const std::string& owner);

  // --- observation for tests ---
  const std::vector<vorn::msg::Login>& logins() const { return logins_; }
  const std::vector<vorn::msg::NewProxy>& newProxies() const { return new_proxies_; }
  std::size_t sessionCount() const { return sessions_.size(); }
  std::size_t pooledWorkConns() const;
  // Runs fn whenever a session, route or message changes (tests wait on it).
  void setOnChange(std::function<void()> fn) { on_change_ = std::move(fn); }

  // --- for the edge ---
  std::optional<RelayRoute> route(const std::string& subdomain) const;
  // A work connection of the route's session, announced with StartWorkConn carrying the
  // visitor's and the public end's addresses.
  boost::asio::awaitable<base::Result<base::StreamPtr>>
  takeWorkConn(const std::string& subdomain, const boost::asio::ip::tcp::endpoint& visitor,
               const boost::asio::ip::tcp::endpoint& publicEnd);

  struct Session;

private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket sock);
  boost::asio::awaitable<void> serveControl(std::shared_ptr<Session> s, base::StreamPtr stream);
  boost::asio::awaitable<void> serveStream(std::shared_ptr<Session> s, base::StreamPtr stream);
  void handleNewProxy(const std::shared_ptr<Session>& s, vorn::msg::NewProxy m);
  void requestWorkConn(const std::shared_ptr<Session>& s);
  void endSession(const std::shared_ptr<Session>& s);
  void changed();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<RelayAuthority> auth_;
  RelayOptions opts_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::pair<RelayRoute, std::weak_ptr<Session>>> routes_;

  bool answer_pings_ = true;
  bool silent_login_ = false;
  bool silent_proxies_ = false;
  std::string pong_error_, refuse_login_, refuse_proxy_, start_error_, start_proxy_;
  std::vector<vorn::msg::Login> logins_;
  std::vector<vorn::msg::NewProxy> new_proxies_;
  std::function<void()> on_change_;
};

// A server's TLS connection as the byte stream under a multiplexed session. Made from a socket
// and a shared context (kept alive with the stream), or from a TLS stream as it is.
class TlsServerStream final : public base::AnyStream {
public:
  TlsServerStream(boost::asio::ip::tcp::socket s, std::shared_ptr<boost::asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}
  explicit TlsServerStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s)
      : s_(std::move(s)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    s_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    s_.next_layer().close(ec);
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return s_; }

protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void writeSome(boost::asio::const_buffer b, IoHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void shutdownWrite(DoneHandler h) override { s_.async_shutdown(std::move(h)); }

private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s_;
};

// Server-side TLS context with the certificate and key files.
base::Result<std::shared_ptr<boost::asio::ssl::context>> serverTLS(const std::string& certFile,
                                                                   const std::string& keyFile);

} // namespace ostrel::sandbox
