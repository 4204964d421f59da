/*
 * Implements the relay on one executor without locks. Each accepted TCP connection gets a TLS
 * handshake bounded to 10 seconds and becomes a multiplexed server session. Its first stream is
 * the control stream, which carries Login and then encrypted NewProxy, CloseProxy and Ping
 * messages. Later streams are work connections that must announce the session's run id; each goes
 * to the oldest waiting takeWorkConn caller, or else into the session's pool. routes_ maps a
 * subdomain to its route and a weak session pointer, and endSession tears down everything a
 * session holds; changed() notifies the observer after each such change.
 */
#include "relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "base/any_stream.h"
#include "vorn/client/auth.h"
#include "vorn/crypto/crypto.h"
#include "vorn/msg/codec.h"
#include "vorn/msg/conn.h"
#include "vorn/msg/dispatcher.h"
#include "vorn/mux/session.h"

namespace ostrel::sandbox {

namespace asio = boost::asio;
namespace msg = vorn::msg;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::StreamPtr;

namespace relay_detail {

using ConnChannel = asio::experimental::channel<void(boost::system::error_code, StreamPtr)>;

// Closes the stream when the deadline passes first; the pending read then fails.
struct Deadline {
  explicit Deadline(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
};

// Returns the deadline so the caller can cancel the timer once its read finishes. Cancelling
// completes the wait with an error, and the handler then returns without closing. The handler
// holds both dl and s until the timer completes.
std::shared_ptr<Deadline> closeAfter(asio::any_io_executor ex, StreamPtr s,
                                     std::chrono::steady_clock::duration d) {
  auto dl = std::make_shared<Deadline>(ex);
  dl->timer.expires_after(d);
  dl->timer.async_wait([dl, s](boost::system::error_code ec) {
    if (ec) return;
    dl->fired = true;
    s->close();
  });
  return dl;
}

// Each byte becomes two lowercase hex digits (0x0a gives "0a"), so the run id is 16 characters.
std::string randomRunID() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Used as the co_spawn completion handler; the pointer is null when the coroutine finished
// normally.
void logEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "sandbox relay: task ended by an exception: {}\n", ex.what());
  }
}

} // namespace relay_detail

using namespace relay_detail;

// runID stays empty until a login succeeds, which is how serveStream rejects work streams on an
// unauthenticated connection. pool holds idle work connections; waiters holds one channel per
// takeWorkConn call waiting for a connection. ended is set once by endSession.
struct Relay::Session {
  std::shared_ptr<vorn::mux::Session> mux;
  std::string owner;
  std::string runID;
  StreamPtr ctlStream;
  msg::DispatcherPtr d;
  std::deque<StreamPtr> pool;
  std::deque<std::shared_ptr<ConnChannel>> waiters;
  bool ended = false;
};

// The key is loaded only if the chain loaded, so either failure is reported with the same message.
Result<std::shared_ptr<asio::ssl::context>> serverTLS(const std::string& certFile,
                                                      const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (!ec) ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return base::errorf("load relay certificate: {}", ec.message());
  return ctx;
}

Relay::Relay(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
             std::shared_ptr<RelayAuthority> auth, RelayOptions opts)
    : ex_(std::move(ex)), tls_(std::move(tls)), auth_(std::move(auth)), opts_(std::move(opts)) {}

Relay::~Relay() = default;

// Port 0 lets the OS choose, so the returned port is read back from the bound endpoint. The accept
// loop is spawned only after bind and listen succeed.
Result<unsigned short> Relay::listen(const std::string& host, unsigned short port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::errorf("relay listen address {}: {}", host, ec.message());
  acceptor_ = std::make_unique<tcp::acceptor>(ex_);
  tcp::endpoint ep(addr, port);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("relay listen {}:{}: {}", host, port, ec.message());
  auto p = acceptor_->local_endpoint().port();
  asio::co_spawn(ex_, acceptLoop(), logEscape);
  return p;
}

// Closing the acceptor makes the pending accept fail, and acceptLoop exits because the acceptor is
// no longer open.
void Relay::close() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  dropConnections();
}

asio::awaitable<void> Relay::acceptLoop() {
  // self keeps the Relay alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    // Accept errors are retried as long as the acceptor is open.
    if (ec) {
      if (!acceptor_->is_open()) co_return;
      continue;
    }
    asio::co_spawn(ex_, serveConnection(std::move(sock)), logEscape);
  }
}

asio::awaitable<void> Relay::serveConnection(tcp::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  sock.set_option(tcp::no_delay(true));
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *tls_);
  // operator|| cancels whichever operation loses. Index 0 means the handshake finished first, and
  // its tuple's first element is its error code.
  asio::steady_timer timer(ex_, std::chrono::seconds(10));
  auto r = co_await (
      tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return; // a bad or slow handshake

  // The same large stream window as the client grants: with the reference default of 256 KiB a
  // single download through the tunnel is bounded by window updates, not by the connection.
  vorn::mux::Config mc;
  mc.max_stream_window_size = 6 * 1024 * 1024;
  auto mux = vorn::mux::Session::Server(std::make_unique<TlsServerStream>(std::move(tls)), mc);
  if (!mux) co_return;
  auto s = std::make_shared<Session>();
  s->mux = *mux;
  // sessions_ holds the strong reference; routes_ only holds weak ones.
  sessions_.insert(s);
  // The first stream accepted on a session is its control stream; every later one is treated as a
  // work connection.
  bool first = true;
  for (;;) {
    auto st = co_await s->mux->acceptStream();
    if (!st) break;
    StreamPtr stream = *st;
    if (first) {
      first = false;
      asio::co_spawn(ex_, serveControl(s, stream), logEscape);
    } else {
      asio::co_spawn(ex_, serveStream(s, stream), logEscape);
    }
  }
  // acceptStream fails once the mux closes, and the session is then torn down.
  endSession(s);
}

asio::awaitable<void> Relay::serveControl(std::shared_ptr<Session> s, StreamPtr stream) {
  auto self = shared_from_this();
  s->ctlStream = stream;
  auto rw = std::make_shared<msg::V1ReadWriter>(stream);
  msg::Login login;
  // Login must arrive within 10 seconds, or the stream is closed and the read fails.
  auto dl = closeAfter(ex_, stream, std::chrono::seconds(10));
  Error err = co_await msg::ReadMsgInto(*rw, login);
  dl->timer.cancel();
  if (err) {
    endSession(s);
    co_return;
  }
  // Every Login is recorded, including ones refused below, so tests can inspect what was sent.
  logins_.push_back(login);
  changed();
  // With silent login, no answer is sent and the coroutine waits until the connection closes.
  if (silent_login_) {
    co_await s->mux->waitClosed();
    co_return;
  }

  msg::LoginResp resp;
  resp.Version = "0.72.0";
  std::string owner;
  // Checks run in order: the admin refusal, then the privilege key derived from authToken and the
  // login's timestamp, then the authority on the "token" meta. A missing meta is passed as an
  // empty token.
  if (!refuse_login_.empty()) {
    resp.Error = refuse_login_;
  } else if (login.PrivilegeKey != vorn::client::GetAuthKey(opts_.authToken, login.Timestamp)) {
    resp.Error = "authorization failed";
  } else {
    auto tok = login.Metas.find("token");
    auto who = auth_->login(tok == login.Metas.end() ? std::string() : tok->second);
    if (!who)
      resp.Error = who.error().message();
    else
      owner = *who;
  }
  if (resp.Error.empty()) {
    // A client logging in again keeps its run id; a new one gets 8 random bytes in hex.
    resp.RunID = login.RunID.empty() ? randomRunID() : login.RunID;
  }
  err = co_await rw->WriteMsg(resp);
  if (err || !resp.Error.empty()) {
    // Let the refusal reach the client before the connection goes.
    asio::steady_timer linger(ex_, std::chrono::milliseconds(200));
    co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
    endSession(s);
    co_return;
  }
  // owner and runID are set only after a successful login; a non-empty runID is what lets
  // serveStream accept work connections.
  s->owner = owner;
  s->runID = resp.RunID;

  // Only LoginResp travels in plain text; every message after it is encrypted with authToken.
  auto crypt = vorn::crypto::NewCryptoReadWriter(stream, opts_.authToken);
  if (!crypt) {
    endSession(s);
    co_return;
  }
  auto conn = msg::NewConn(stream, std::make_shared<msg::V1ReadWriter>(*crypt));
  s->d = msg::NewDispatcher(ex_, conn);
  // Handlers capture a weak pointer because the dispatcher they are registered on is owned by the
  // session; a strong capture would keep the session alive through its own dispatcher.
  std::weak_ptr<Session> ws = s;
  s->d->RegisterHandler<msg::NewProxy>([this, ws](msg::NewProxy m) -> asio::awaitable<void> {
    if (auto s = ws.lock()) handleNewProxy(s, std::move(m));
    co_return;
  });
  s->d->RegisterHandler<msg::CloseProxy>([this, ws](msg::CloseProxy m) -> asio::awaitable<void> {
    auto s = ws.lock();
    // Only routes of this session with the named proxy are removed; if the session is gone, the
    // loop does not run.
    for (auto it = routes_.begin(); s && it != routes_.end();) {
      if (it->second.first.proxyName == m.ProxyName && it->second.second.lock() == s) {
        auth_->proxyStopped(s->owner, s->runID, it->first);
        it = routes_.erase(it);
      } else
        ++it;
    }
    changed();
    co_return;
  });
  s->d->RegisterHandler<msg::Ping>([this, ws](msg::Ping) -> asio::awaitable<void> {
    auto s = ws.lock();
    // With pings switched off, Ping goes unanswered; otherwise Pong carries pong_error_, which may
    // be empty.
    if (!s || !answer_pings_) co_return;
    // Built as a named value: a braced temporary inside a co_await operand is destroyed twice
    // by this compiler.
    msg::Message pong = msg::Pong{pong_error_};
    (void)co_await s->d->Send(std::move(pong));
  });
  changed();
  s->d->Run();
  // Done completes when the dispatcher stops, for example when the control stream closes, and the
  // session then ends.
  co_await s->d->Done();
  endSession(s);
}

asio::awaitable<void> Relay::serveStream(std::shared_ptr<Session> s, StreamPtr stream) {
  auto self = shared_from_this();
  msg::V1ReadWriter rw(stream);
  msg::NewWorkConn m;
  auto dl = closeAfter(ex_, stream, std::chrono::seconds(10));
  Error err = co_await msg::ReadMsgInto(rw, m);
  dl->timer.cancel();
  // The work stream is rejected on a failed read, an ended session, a session not yet logged in,
  // or a run id that differs from the session's.
  if (err || s->ended || s->runID.empty() || m.RunID != s->runID) {
    stream->close();
    co_return;
  }
  // Waiters whose channel was closed after timing out refuse try_send and are dropped; the first
  // open one receives the stream.
  while (!s->waiters.empty()) {
    auto w = s->waiters.front();
    s->waiters.pop_front();
    if (w->try_send(boost::system::error_code(), stream)) co_return;
  }
  s->pool.push_back(stream);
  changed();
}

// Does nothing before the dispatcher exists or after the session ends. The send runs as a detached
// coroutine holding its own copy of the dispatcher pointer.
void Relay::requestWorkConn(const std::shared_ptr<Session>& s) {
  if (!s->d || s->ended) return;
  asio::co_spawn(
      ex_,
      [d = s->d]() -> asio::awaitable<void> {
        msg::Message m = msg::ReqWorkConn{};
        (void)co_await d->Send(std::move(m));
      },
      logEscape);
}

// Every NewProxy is recorded, even when it is not answered. A name is refused only while another
// live session holds it: if session A holds "demo", B is refused, but A asking again, or anyone
// asking after A's session is gone, overwrites the entry.
void Relay::handleNewProxy(const std::shared_ptr<Session>& s, msg::NewProxy m) {
  new_proxies_.push_back(m);
  if (silent_proxies_) {
    changed();
    return;
  }
  msg::NewProxyResp resp;
  resp.ProxyName = m.ProxyName;
  const std::string& sub = m.SubDomain;
  if (!refuse_proxy_.empty()) {
    resp.Error = refuse_proxy_;
  } else if (m.ProxyType != "http") {
    resp.Error = fmt::format("proxy type {} is not served by this relay", m.ProxyType);
  } else if (sub.empty()) {
    resp.Error = "subdomain is required";
  } else if (auto why = auth_->canUse(s->owner, sub); !why.empty()) {
    resp.Error = why;
  } else if (auto it = routes_.find(sub);
             it != routes_.end() && it->second.second.lock() && it->second.second.lock() != s) {
    resp.Error = fmt::format("name {} is already in use", sub);
  }
  if (resp.Error.empty()) {
    RelayRoute r{m.ProxyName, sub, m.HTTPUser, m.HTTPPwd, s->runID};
    routes_[sub] = {r, s};
    auth_->proxyStarted(s->owner, s->runID, m);
    resp.RemoteAddr = fmt::format("{}://{}.{}{}", opts_.publicScheme, sub, opts_.baseDomain,
                                  opts_.publicPortSuffix);
  }
  // The response is sent asynchronously whether it carries an error or not.
  asio::co_spawn(
      ex_, [d = s->d, resp]() -> asio::awaitable<void> { (void)co_await d->Send(resp); },
      logEscape);
  // With the default of 2, two work connections are requested so the first visitors find them
  // already pooled.
  if (resp.Error.empty())
    for (int i = 0; i < opts_.workConnsAhead; ++i) requestWorkConn(s);
  changed();
}

std::optional<RelayRoute> Relay::route(const std::string& subdomain) const {
  auto it = routes_.find(subdomain);
  // A route whose session no longer exists counts as absent even though its entry remains.
  if (it == routes_.end() || !it->second.second.lock()) return std::nullopt;
  return it->second.first;
}

asio::awaitable<Result<StreamPtr>> Relay::takeWorkConn(const std::string& subdomain,
                                                       const tcp::endpoint& visitor,
                                                       const tcp::endpoint& publicEnd) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // The route is looked up again on each attempt, because the session may end or be replaced while
  // waiting.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto it = routes_.find(subdomain);
    if (it == routes_.end()) co_return Error::New("no such tunnel");
    auto s = it->second.second.lock();
    RelayRoute route = it->second.first;
    if (!s || s->ended) co_return Error::New("tunnel is offline");
    StreamPtr wc;
    if (!s->pool.empty()) {
      wc = s->pool.front();
      s->pool.pop_front();
    } else {
      // The waiter is queued before the request goes out, so serveStream can hand the new stream
      // straight to it; capacity 1 holds that single hand-off.
      auto ch = std::make_shared<ConnChannel>(ex_, 1);
      s->waiters.push_back(ch);
      requestWorkConn(s);
      asio::steady_timer timer(ex_, opts_.workConnWait);
      auto r = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Closing the channel on timeout makes a later try_send fail, so serveStream passes that
      // connection to the next waiter or the pool.
      if (r.index() == 1) {
        ch->close();
        co_return Error::New("no work connection available");
      }
      auto [ec, got] = std::get<0>(r);
      // An error here comes from endSession closing the channel.
      if (ec || !got) co_return Error::New("tunnel is offline");
      wc = got;
    }
    requestWorkConn(s); // one more for the next visitor
    msg::StartWorkConn start;
    start.ProxyName = start_proxy_.empty() ? route.proxyName : start_proxy_;
    start.SrcAddr = visitor.address().to_string();
    start.SrcPort = visitor.port();
    start.DstAddr = publicEnd.address().to_string();
    start.DstPort = publicEnd.port();
    start.Error = start_error_;
    msg::V1ReadWriter rw(wc);
    // A failed write means a stale connection; after three such failures the caller gets "no
    // usable work connection".
    if (Error err = co_await rw.WriteMsg(start)) {
      wc->close();
      continue; // a stale work connection: try another
    }
    // The error is sent to the client first, then the connection is closed and the same text goes
    // back to the edge.
    if (!start_error_.empty()) {
      wc->close();
      co_return Error::New(start_error_);
    }
    co_return wc;
  }
  co_return Error::New("no usable work connection");
}

void Relay::endSession(const std::shared_ptr<Session>& s) {
  // Marking ended first makes the later calls return at once, such as the one from serveConnection
  // after the mux closes below.
  if (s->ended) return;
  s->ended = true;
  // Removes this session's routes and any whose session no longer exists.
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.second.lock() == s || it->second.second.expired()) {
      auth_->proxyStopped(s->owner, s->runID, it->first);
      it = routes_.erase(it);
    } else
      ++it;
  }
  if (s->d) s->d->Stop();
  for (auto& w : s->waiters) w->close();
  s->waiters.clear();
  for (auto& p : s->pool) p->close();
  s->pool.clear();
  s->mux->close();
  // Coroutines still holding s keep it alive after it leaves the set.
  sessions_.erase(s);
  changed();
}

void Relay::closeControls() {
  for (auto& s : std::vector<std::shared_ptr<Session>>(sessions_.begin(), sessions_.end()))
    if (s->ctlStream) s->ctlStream->close();
}

void Relay::dropConnections() {
  // Iterates a copy because endSession erases from sessions_, which would invalidate an iterator
  // into the set.
  for (auto& s : std::vector<std::shared_ptr<Session>>(sessions_.begin(), sessions_.end()))
    endSession(s);
}

void Relay::dropOwner(const std::string& owner) {
  for (auto& s : std::vector<std::shared_ptr<Session>>(sessions_.begin(), sessions_.end()))
    if (s->owner == owner) endSession(s);
}

std::size_t Relay::pooledWorkConns() const {
  std::size_t n = 0;
  for (const auto& s : sessions_) n += s->pool.size();
  return n;
}

void Relay::changed() {
  if (on_change_) on_change_();
}

} // namespace ostrel::sandbox
