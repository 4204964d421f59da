/*
 * Connects to the relay server and wraps those connections for messages. realConnect dials with
 * the configured TLS, proxy, local address, timeout and keep-alive options. With multiplexing on,
 * Open wraps one dialled connection in a client mux session and each Connect opens a stream on it;
 * otherwise each Connect dials anew. The closed_ flag and session_ are shared between Open,
 * Connect and Close, so once Close runs, later Open and Connect calls fail. messageConnector sets
 * the configured wire protocol on each stream the inner connector returns.
 */
#include "vorn/client/connector.h"

#include <boost/asio/this_coro.hpp>

#include "base/strings.h"
#include "vorn/msg/codec.h"
#include "vorn/mux/session.h"
#include "vorn/net/conn.h"
#include "vorn/net/dial.h"
#include "vorn/net/proxy.h"
#include "vorn/net/tls.h"

namespace vorn::client {

namespace asio = boost::asio;
using ostrel::base::Context;

namespace {

// Per-stream window cap of 6 MiB (6,291,456 bytes), passed to the multiplexer.
constexpr std::uint32_t kMaxStreamWindowSize = 6 * 1024 * 1024;

class defaultConnectorImpl final : public Connector {
public:
  defaultConnectorImpl(Context ctx, config::ClientCommonConfig cfg, config::Logger log)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), log_(std::move(log)) {}
  // Closing on destruction also shuts the session down when the owner never called Close.
  ~defaultConnectorImpl() override { (void)Close(); }

  asio::awaitable<Error> Open() override {
    if (closed_) co_return Error::New("connector closed");
    // An unset tcpMux counts as on; when it is off, Open does nothing and each Connect dials its
    // own connection.
    if (!cfg_.transport.tcpMux.value_or(true)) co_return Error();
    auto conn = co_await realConnect();
    if (!conn.ok()) co_return conn.error();
    mux::Config mc;
    mc.accept_backlog = 256;
    mc.enable_keep_alive = true;
    mc.keep_alive_interval = std::chrono::seconds(cfg_.transport.tcpMuxKeepaliveInterval);
    mc.connection_write_timeout = std::chrono::seconds(10);
    mc.max_stream_window_size = kMaxStreamWindowSize;
    mc.stream_open_timeout = std::chrono::seconds(75);
    mc.stream_close_timeout = std::chrono::seconds(300);
    auto log = log_;
    // The lambda holds its own copy of the logger, so the session can still log after this
    // connector is gone.
    mc.log_output = [log](std::string_view line) {
      log.Trace("{}", ostrel::base::trimSpace(line));
    };
    auto session = mux::Session::Client(std::move(*conn), std::move(mc));
    if (!session.ok()) co_return session.error();
    session_ = std::move(*session);
    // Close may have run while realConnect was suspended; closing the new session here keeps a
    // closed connector from holding a live connection.
    if (closed_) session_->close();
    co_return Error();
  }

  asio::awaitable<Result<ostrel::base::StreamPtr>> Connect() override {
    if (closed_) co_return mux::errorOf(mux::Errc::SessionShutdown);
    if (session_) {
      auto s = co_await session_->openStream();
      if (!s.ok()) co_return s.error();
      co_return ostrel::base::StreamPtr(*s);
    }
    auto conn = co_await realConnect();
    if (!conn.ok()) co_return conn.error();
    co_return ostrel::base::StreamPtr(std::make_shared<net::StreamAdapter>(std::move(*conn)));
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    if (session_) session_->close();
    return Error();
  }

private:
  asio::awaitable<Result<net::ConnPtr>> realConnect() {
    const auto& t = cfg_.transport;
    std::optional<net::TLSClientConfig> tls;
    if (t.tls.enable.value_or(true)) {
      net::TLSClientOptions o;
      // Without an explicit server name, certificate checks use the relay address exactly as
      // configured.
      o.server_name = t.tls.tls.serverName.empty() ? cfg_.serverAddr : t.tls.tls.serverName;
      o.cert_file = t.tls.tls.certFile;
      o.key_file = t.tls.tls.keyFile;
      o.trusted_ca_file = t.tls.tls.trustedCaFile;
      o.use_system_ca = t.tls.tls.useSystemCa;
      auto c = net::NewClientTLSConfig(o);
      if (!c.ok()) {
        log_.Warn("fail to build tls configuration, err: {}", c.error());
        co_return c.error();
      }
      tls = std::move(*c);
    }
    net::ProxyURL proxy;
    if (!t.proxyURL.empty()) {
      auto p = net::ParseProxyURL(t.proxyURL);
      if (!p.ok()) {
        log_.Error("fail to parse proxy url");
        co_return p.error();
      }
      proxy = std::move(*p);
    }

    std::vector<net::DialOption> opts;
    // This hook is always added. It is told whether the custom first byte is disabled (unset
    // counts as disabled) and whether TLS is in use.
    opts.push_back(net::WithAfterHook(net::CustomTLSHeadByteHook(
        t.tls.disableCustomTLSFirstByte.value_or(true), tls.has_value())));
    if (tls) opts.push_back(net::WithAfterHook(net::TLSHook(*tls)));
    if (!t.connectServerLocalIP.empty()) opts.push_back(net::WithLocalAddr(t.connectServerLocalIP));
    opts.push_back(net::WithProtocol("tcp"));
    opts.push_back(net::WithTimeout(std::chrono::seconds(t.dialServerTimeout)));
    opts.push_back(net::WithKeepAlive(std::chrono::seconds(t.dialServerKeepalive)));
    // The proxy option is added only when parsing produced a type or an address; the auth option
    // below is added even when it is empty.
    if (!proxy.type.empty() || !proxy.addr.empty())
      opts.push_back(net::WithProxy(proxy.type, proxy.addr));
    opts.push_back(net::WithProxyAuth(proxy.auth));

    std::string addr = net::JoinHostPort(cfg_.serverAddr, cfg_.serverPort);
    co_return co_await net::DialContext(ctx_, addr, std::move(opts));
  }

  Context ctx_;
  config::ClientCommonConfig cfg_;
  config::Logger log_;
  std::shared_ptr<mux::Session> session_;
  bool closed_ = false;
};

class messageConnector final : public MessageConnector {
public:
  messageConnector(std::shared_ptr<Connector> c, std::string wire)
      : c_(std::move(c)), wire_(std::move(wire)) {}

  asio::awaitable<Result<msg::ConnPtr>> Connect() override {
    auto s = co_await c_->Connect();
    if (!s.ok()) co_return s.error();
    auto rw = msg::NewReadWriter(*s, wire_);
    // If the wire protocol can't be set up, the stream is closed so it does not linger on the
    // session.
    if (!rw.ok()) {
      (*s)->close();
      co_return rw.error();
    }
    co_return msg::NewConn(*s, *rw);
  }
  // Closing the wrapper also closes the inner connector it shares.
  Error Close() override { return c_->Close(); }

private:
  std::shared_ptr<Connector> c_;
  std::string wire_;
};

} // namespace

std::shared_ptr<Connector> NewConnector(const Context& ctx, const config::ClientCommonConfig& cfg,
                                        config::Logger log) {
  // Nothing is dialled yet; the first dial happens in Open or Connect.
  return std::make_shared<defaultConnectorImpl>(ctx, cfg, std::move(log));
}

std::shared_ptr<MessageConnector> newMessageConnector(std::shared_ptr<Connector> connector,
                                                      std::string wire_protocol) {
  return std::make_shared<messageConnector>(std::move(connector), std::move(wire_protocol));
}

} // namespace vorn::client
