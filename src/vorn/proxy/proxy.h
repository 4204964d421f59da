// A proxy as the client runs it once the relay server has accepted it: it serves the work
// connections that carry the public traffic of its name. Every proxy type the configuration
// loader accepts has a factory entry; the stream-carrying types all share GeneralTCPProxy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/stream.h"
#include "vorn/config/log.h"
#include "vorn/config/types.h"
#include "vorn/io/rate_limiter.h"
#include "vorn/msg/msg.h"

namespace vorn::proxy {

using ostrel::base::Error;
using ostrel::base::StreamPtr;

// Sends one control message; the control session only queues it.
class MessageSender {
public:
  virtual ~MessageSender() = default;
  virtual boost::asio::awaitable<Error> Send(msg::Message m) = 0;
};
using MessageSenderPtr = std::shared_ptr<MessageSender>;

// Takes a work connection before the proxy does; returning false means it was taken.
using WorkConnCallback = std::function<bool(const config::ProxyBaseConfig&, const StreamPtr&,
                                            const msg::StartWorkConn&)>;

// Serves a work connection in process instead of dialling the local service: it gets the stream
// after the rate limit, encryption and compression layers and returns once the connection is
// done. Runs on the work connection's task.
using LocalHandler = std::function<boost::asio::awaitable<void>(
    const config::ProxyBaseConfig&, StreamPtr, msg::StartWorkConn)>;

// Everything a proxy gets from its control session.
struct ProxyEnv {
  boost::asio::any_io_executor ex;
  ostrel::base::Context ctx;
  config::Logger log; // carries the run id and the proxy's name
  config::ClientCommonConfig common;
  std::string encryptionKey;
  MessageSenderPtr sender;
  // Connect time-out towards the local service.
  std::chrono::steady_clock::duration localDialTimeout = std::chrono::seconds(10);
};

class Proxy {
public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  // Serves one work connection to its end.
  virtual boost::asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m) = 0;
  // Local start-up once the relay server has accepted the proxy.
  virtual Error Run() = 0;
  virtual void SetInWorkConnCallback(WorkConnCallback cb) = 0;
  // Installs the in-process handler that replaces the dial to the local service.
  virtual void SetLocalHandler(LocalHandler h) { (void)h; }
};
using ProxyPtr = std::shared_ptr<Proxy>;

using ProxyFactory = std::function<ProxyPtr(ProxyEnv, config::ProxyConfigurerPtr)>;
void RegisterProxyFactory(const std::string& type, ProxyFactory f);
// A proxy for the configuration's type, or nullptr for a type without a factory.
ProxyPtr NewProxy(ProxyEnv env, config::ProxyConfigurerPtr cfg);

class BaseProxy {
public:
  BaseProxy(ProxyEnv env, config::ProxyConfigurerPtr cfg);

  boost::asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m);
  boost::asio::awaitable<void> HandleTCPWorkConnection(StreamPtr workConn, msg::StartWorkConn m,
                                                       std::string encKey);

  struct Wrapped {
    StreamPtr stream;
    std::function<void()> recycle; // may be empty
  };
  // Rate limiter, encryption and compression around the work connection, inside out.
  ostrel::base::Result<Wrapped> wrapWorkConn(StreamPtr workConn, const std::string& encKey);

  void SetInWorkConnCallback(WorkConnCallback cb) { cb_ = std::move(cb); }
  void SetLocalHandler(LocalHandler h) { local_ = std::move(h); }
  const config::ProxyBaseConfig& baseConfig() const { return cfg_->GetBaseConfig(); }
  const std::shared_ptr<io::Limiter>& limiter() const { return limiter_; }

private:
  ProxyEnv env_;
  config::ProxyConfigurerPtr cfg_;
  std::shared_ptr<io::Limiter> limiter_;
  WorkConnCallback cb_;
  LocalHandler local_;
};

// The proxy of "tcp", "http", "https", "stcp" and "tcpmux": work connections are opaque byte
// streams joined to the local service.
class GeneralTCPProxy final : public Proxy {
public:
  GeneralTCPProxy(ProxyEnv env, config::ProxyConfigurerPtr cfg) : base_(std::move(env), cfg) {}
  void Close() override {}
  boost::asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m) override;
  Error Run() override;
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_.SetInWorkConnCallback(std::move(cb));
  }
  void SetLocalHandler(LocalHandler h) override { base_.SetLocalHandler(std::move(h)); }
  BaseProxy& base() { return base_; }

private:
  BaseProxy base_;
};

} // namespace vorn::proxy
