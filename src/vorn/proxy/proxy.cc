/*
 * Turns one accepted proxy's work connections into traffic to its local service. NewProxy picks a
 * factory from a process-wide registry keyed by proxy type; the stream types get GeneralTCPProxy,
 * and the rest get UnsupportedProxy, which fails Run and closes every work connection.
 * GeneralTCPProxy hands each connection to BaseProxy, which offers it to the optional callback
 * first and then wraps it (rate limit, encryption, compression). The wrapped stream goes either to
 * the in-process LocalHandler or to a fresh TCP dial of the backend, optionally preceded by a
 * PROXY protocol header and then joined both ways until either side ends.
 */
#include "vorn/proxy/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "base/any_stream.h"
#include "vorn/crypto/compression.h"
#include "vorn/crypto/crypto.h"
#include "vorn/io/join.h"
#include "vorn/io/tcp_stream.h"
#include "vorn/proxy/proxy_protocol.h"

namespace vorn::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using ostrel::base::Result;

namespace {

// A proxy type that this client accepts in its configuration but does not serve: its start-up
// fails with a clear error and work connections are closed.
class UnsupportedProxy final : public Proxy {
public:
  // Keeps the configured type name only so that Run can name it in its error.
  explicit UnsupportedProxy(std::string type) : type_(std::move(type)) {}
  void Close() override {}
  // Closes at once, so a relay-side visitor of such a proxy sees its connection end.
  asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn) override {
    conn->close();
    co_return;
  }
  Error Run() override {
    return ostrel::base::errorf("proxy type {} is not supported by this client", type_);
  }
  void SetInWorkConnCallback(WorkConnCallback) override {}

private:
  std::string type_;
};

// Guarded by mu so RegisterProxyFactory can replace or add entries while NewProxy looks them up; a
// later registration for the same type overwrites the built-in one.
struct Registry {
  std::mutex mu;
  std::map<std::string, ProxyFactory> factories;
  Registry() {
    for (auto t : {"tcp", "http", "https", "stcp", "tcpmux"})
      factories[t] = [](ProxyEnv env, config::ProxyConfigurerPtr cfg) -> ProxyPtr {
        return std::make_shared<GeneralTCPProxy>(std::move(env), std::move(cfg));
      };
    for (auto t : {"udp", "sudp", "xtcp"})
      factories[t] = [t](ProxyEnv, config::ProxyConfigurerPtr) -> ProxyPtr {
        return std::make_shared<UnsupportedProxy>(t);
      };
  }
};

Registry& registry() {
  // Built on first use and never destroyed, so it stays usable during static destruction and at
  // any order of static start-up.
  static auto* r = new Registry();
  return *r;
}

// A TCP address "host:port" resolved to an endpoint; names are looked up.
asio::awaitable<Result<tcp::endpoint>> resolveTCP(const std::string& host, int port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // A literal address needs no lookup; only when it fails to parse is the resolver used.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(addr, static_cast<unsigned short>(port));
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(port); // named: see the g++ 12 note in msg/codec.h
  auto [rec, results] =
      co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  // A failed lookup or an empty result both end in an error; of several results only the first
  // endpoint is used.
  if (rec || results.empty())
    co_return Error::New(fmt::format("lookup {}: {}", host, rec ? rec.message() : "no such host"));
  co_return results.begin()->endpoint();
}

// Connects with a time-out; the socket belongs to nobody but the caller.
asio::awaitable<Result<tcp::socket>> dialTCP(std::string host, int port,
                                             std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(port); // named: see the g++ 12 note in msg/codec.h
  auto [rec, results] =
      co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  // Unlike resolveTCP, a literal address also goes through the resolver here.
  if (rec) co_return ostrel::base::ioError(rec);
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  // The connect races the timer; whichever finishes first cancels the other, and the variant's
  // index tells which one won.
  auto r = co_await (asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, so the connect was abandoned; the socket is dropped
  // with it.
  if (r.index() == 1) co_return Error::New("i/o timeout");
  auto [ec, ep] = std::get<0>(r);
  if (ec) co_return ostrel::base::ioError(ec);
  co_return std::move(sock);
}

} // namespace

void RegisterProxyFactory(const std::string& type, ProxyFactory f) {
  std::lock_guard lock(registry().mu);
  registry().factories[type] = std::move(f);
}

ProxyPtr NewProxy(ProxyEnv env, config::ProxyConfigurerPtr cfg) {
  // The factory is copied out under the lock and called after it is released, so a factory may
  // itself call RegisterProxyFactory without deadlocking.
  ProxyFactory f;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().factories.find(cfg->GetBaseConfig().type);
    if (it == registry().factories.end()) return nullptr;
    f = it->second;
  }
  return f(std::move(env), std::move(cfg));
}

BaseProxy::BaseProxy(ProxyEnv env, config::ProxyConfigurerPtr cfg)
    : env_(std::move(env)), cfg_(std::move(cfg)) {
  const auto& t = cfg_->GetBaseConfig().transport;
  // A limiter exists only for a positive limit in "client" mode; any other mode or a zero limit
  // leaves limiter_ null and the stream unthrottled.
  if (t.bandwidthLimit.Bytes() > 0 && t.bandwidthLimitMode == "client")
    limiter_ = std::make_shared<io::Limiter>(static_cast<double>(t.bandwidthLimit.Bytes()),
                                             t.bandwidthLimit.Bytes());
}

asio::awaitable<void> BaseProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  // A callback that returns false has taken the connection, so the proxy neither wraps nor closes
  // it.
  if (cb_ && !cb_(cfg_->GetBaseConfig(), conn, m)) co_return;
  co_await HandleTCPWorkConnection(std::move(conn), std::move(m), env_.encryptionKey);
}

Result<BaseProxy::Wrapped> BaseProxy::wrapWorkConn(StreamPtr workConn, const std::string& encKey) {
  const auto& t = cfg_->GetBaseConfig().transport;
  // Layers go on inside out: the limiter sits on the raw connection, encryption above it and
  // compression outermost, so the limiter counts bytes as they cross the wire.
  StreamPtr rwc = workConn;
  if (limiter_) rwc = std::make_shared<io::LimitedStream>(rwc, limiter_);
  if (t.useEncryption) {
    auto enc = crypto::WithEncryption(rwc, encKey);
    if (!enc) {
      // On an encryption failure the raw connection is closed here, since the caller gets no
      // stream to close.
      workConn->close();
      return ostrel::base::wrap(enc.error(), "create encryption stream error");
    }
    rwc = *enc;
  }
  std::function<void()> recycle;
  if (t.useCompression) {
    auto c = crypto::WithCompressionFromPool(rwc);
    rwc = c.stream;
    // The release function hands the compressor back to its pool; it stays empty when compression
    // is off.
    recycle = c.release;
  }
  return Wrapped{rwc, recycle};
}

asio::awaitable<void> BaseProxy::HandleTCPWorkConnection(StreamPtr workConn, msg::StartWorkConn m,
                                                         std::string encKey) {
  const auto& base = cfg_->GetBaseConfig();
  const auto& log = env_.log;
  log.Trace("handle tcp work connection, useEncryption: {}, useCompression: {}",
            base.transport.useEncryption, base.transport.useCompression);

  std::optional<tcp::endpoint> src, dst;
  // Visitor addresses are used only when both source address and port are present; a missing
  // destination address then defaults to 127.0.0.1. A failed lookup of either side closes the work
  // connection.
  if (!m.SrcAddr.empty() && m.SrcPort != 0) {
    if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
    auto srcAddr = io::JoinHostPort(m.SrcAddr, m.SrcPort);
    auto s = co_await resolveTCP(m.SrcAddr, m.SrcPort);
    if (!s) {
      log.Warn("resolve source address [{}] error: {}", srcAddr, s.error());
      workConn->close();
      co_return;
    }
    auto dstAddr = io::JoinHostPort(m.DstAddr, m.DstPort);
    auto d = co_await resolveTCP(m.DstAddr, m.DstPort);
    if (!d) {
      log.Warn("resolve destination address [{}] error: {}", dstAddr, d.error());
      workConn->close();
      co_return;
    }
    src = *s;
    dst = *d;
  }

  auto wrapped = wrapWorkConn(workConn, encKey);
  if (!wrapped) {
    log.Error("wrap work connection: {}", wrapped.error());
    co_return;
  }
  // exchange clears recycle before calling it, so the pool release runs at most once however many
  // exit paths reach it.
  auto recycle = [&] {
    if (wrapped->recycle) std::exchange(wrapped->recycle, nullptr)();
  };

  std::string header;
  // The header needs the resolved endpoints, so it is empty when the message carried no source
  // address even with a version configured.
  if (!base.transport.proxyProtocolVersion.empty() && src)
    header = BuildProxyProtocolHeader(base.transport.proxyProtocolVersion, *src, *dst);

  if (local_) {
    // The local side lives in this process: no socket, no second copy of every byte.
    log.Debug("serve work connection in process, workConn(l[{}] r[{}])",
              io::LocalAddrOf(*workConn), io::RemoteAddrOf(*workConn));
    co_await local_(base, wrapped->stream, std::move(m));
    log.Debug("join connections closed");
    recycle();
    co_return;
  }

  // The work connection is closed only after the dial fails, and recycle still runs so a pooled
  // compressor is not lost.
  auto sock = co_await dialTCP(base.backend.localIP, base.backend.localPort, env_.localDialTimeout);
  if (!sock) {
    workConn->close();
    log.Error("connect to local service [{}:{}] error: {}", base.backend.localIP,
              base.backend.localPort, sock.error());
    recycle();
    co_return;
  }
  auto local = std::make_shared<io::TcpStream>(std::move(*sock));
  log.Debug("join connections, localConn(l[{}] r[{}]) workConn(l[{}] r[{}])", local->LocalAddr(),
            local->RemoteAddr(), io::LocalAddrOf(*workConn), io::RemoteAddrOf(*workConn));

  if (!header.empty()) {
    // The header must reach the local service before any visitor byte, so it is written before the
    // join starts.
    auto w = co_await local->write(std::as_bytes(std::span(header.data(), header.size())));
    if (w.err) {
      local->close();
      workConn->close();
      log.Error("write proxy protocol header to local conn error: {}", w.err);
      recycle();
      co_return;
    }
  }

  auto res = co_await io::Join(local, wrapped->stream);
  log.Debug("join connections closed");
  if (!res.errors.empty()) {
    std::string text = "[";
    // Errors are joined with spaces inside brackets, for example two errors "eof" and "reset"
    // become "[eof reset]".
    for (size_t i = 0; i < res.errors.size(); ++i) text += (i ? " " : "") + res.errors[i].message();
    text += "]";
    log.Trace("join connections errors: {}", text);
  }
  recycle();
}

asio::awaitable<void> GeneralTCPProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  co_await base_.InWorkConn(std::move(conn), std::move(m));
}

Error GeneralTCPProxy::Run() {
  // Plugins are not part of this client: nothing to start locally.
  return Error();
}

} // namespace vorn::proxy
