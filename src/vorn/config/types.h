// The tunnel client's configuration model: the common settings, the proxy records behind
// `ProxyConfigurer`, and the visitors that are carried but never used. Members are named after
// their JSON keys; the keys themselves live in the field tables of types.cc. Durations are whole
// seconds; an unset std::optional is an optional setting that Complete() fills in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vorn/msg/msg.h"

namespace vorn::config {

using ostrel::base::Error;
using ostrel::base::Result;
using StringMap = std::map<std::string, std::string>;

// A JSON value kept as text: parts of the model that are accepted and carried, not interpreted.
struct RawValue {
  std::string text; // empty when absent
  bool operator==(const RawValue&) const = default;
};

// A bandwidth such as "1.5MB" or "10KB": the text as written and bytes per second.
struct BandwidthQuantity {
  std::string s;
  std::int64_t i = 0;
  bool operator==(const BandwidthQuantity&) const = default;

  // Trims white space; "" is no limit; "<decimal>MB" and "<decimal>KB" scale by 1048576 and
  // 1024 (cut to whole bytes); anything else fails with "unit not support".
  static Result<BandwidthQuantity> Parse(std::string_view text);
  std::int64_t Bytes() const { return i; }
  const std::string& String() const { return s; }
};

struct APIMetadata {
  std::string version;
  bool operator==(const APIMetadata&) const = default;
};

struct FileSource {
  std::string path;
  bool operator==(const FileSource&) const = default;
};

struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};

struct ExecSource {
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
  bool operator==(const ExecSource&) const = default;
};

struct ValueSource {
  std::string type;
  std::optional<FileSource> file;
  std::optional<ExecSource> exec;
  bool operator==(const ValueSource&) const = default;
};

struct AuthOIDCClientConfig {
  std::string clientID;
  std::string clientSecret;
  std::string audience;
  std::string scope;
  std::string tokenEndpointURL;
  StringMap additionalEndpointParams;
  std::string trustedCaFile;
  bool insecureSkipVerify = false;
  std::string proxyURL;
  std::optional<ValueSource> tokenSource;
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

struct AuthClientConfig {
  std::string method;
  std::vector<std::string> additionalScopes;
  std::string token;
  std::optional<ValueSource> tokenSource;
  AuthOIDCClientConfig oidc;
  bool operator==(const AuthClientConfig&) const = default;
};

struct LogConfig {
  std::string to;
  std::string level;
  std::int64_t maxDays = 0;
  bool disablePrintColor = false;
  bool operator==(const LogConfig&) const = default;
};

struct TLSConfig {
  std::string certFile;
  std::string keyFile;
  std::string trustedCaFile;
  bool useSystemCa = false;
  std::string serverName;
  bool operator==(const TLSConfig&) const = default;
};

struct TLSClientConfig {
  std::optional<bool> enable;
  std::optional<bool> disableCustomTLSFirstByte;
  TLSConfig tls; // inline
  bool operator==(const TLSClientConfig&) const = default;
};

struct WebServerConfig {
  std::string addr;
  int port = 0;
  std::string user;
  std::string password;
  std::string assetsDir;
  bool pprofEnable = false;
  std::optional<TLSConfig> tls;
  bool operator==(const WebServerConfig&) const = default;
};

struct MetricsServerConfig {
  std::string addr;
  int port = 0;
  std::string user;
  std::string password;
  bool pprofEnable = false;
  std::optional<TLSConfig> tls;
  bool operator==(const MetricsServerConfig&) const = default;
};

struct QUICOptions {
  int keepalivePeriod = 0;
  int maxIdleTimeout = 0;
  int maxIncomingStreams = 0;
  bool operator==(const QUICOptions&) const = default;
};

struct ClientTransportConfig {
  std::string protocol;
  std::string wireProtocol;
  std::int64_t dialServerTimeout = 0;
  std::int64_t dialServerKeepalive = 0;
  std::string connectServerLocalIP;
  std::string proxyURL;
  int poolCount = 0;
  std::optional<bool> tcpMux;
  std::int64_t tcpMuxKeepaliveInterval = 0;
  QUICOptions quic;
  std::int64_t heartbeatInterval = 0;
  std::int64_t heartbeatTimeout = 0;
  TLSClientConfig tls;
  bool operator==(const ClientTransportConfig&) const = default;
};

struct VirtualNetConfig {
  std::string address;
  bool operator==(const VirtualNetConfig&) const = default;
};

struct StoreConfig {
  std::string path;
  bool operator==(const StoreConfig&) const = default;
};

// Default STUN server for peer-to-peer proxies (not used by this client).
inline constexpr std::string_view kDefaultNatHoleStunServer = "stun.easyvoip.com:3478";

struct ClientCommonConfig {
  APIMetadata api; // inline: "version"
  AuthClientConfig auth;
  std::string user;
  std::string clientID;
  std::string serverAddr;
  int serverPort = 0;
  std::string natHoleStunServer;
  std::string dnsServer;
  std::optional<bool> loginFailExit;
  std::vector<std::string> start;
  LogConfig log;
  WebServerConfig webServer;
  MetricsServerConfig metricsServer;
  ClientTransportConfig transport;
  VirtualNetConfig virtualNet;
  std::map<std::string, bool> featureGates;
  std::int64_t udpPacketSize = 0;
  StringMap metadatas;
  std::vector<std::string> includes;
  StoreConfig store;

  // Fills in every default where the field is zero or unset; reads "http_proxy" from the
  // environment for an empty transport.proxyURL. Idempotent; never fails.
  Error Complete();
  bool operator==(const ClientCommonConfig&) const = default;
};

// ---- Proxies --------------------------------------------------------------------------------

struct ProxyTransport {
  bool useEncryption = false;
  bool useCompression = false;
  BandwidthQuantity bandwidthLimit;
  std::string bandwidthLimitMode;
  std::string proxyProtocolVersion;
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string group;
  std::string groupKey;
  bool operator==(const LoadBalancerConfig&) const = default;
};

struct HTTPHeader {
  std::string name;
  std::string value;
  bool operator==(const HTTPHeader&) const = default;
};

struct HealthCheckConfig {
  std::string type;
  int timeoutSeconds = 0;
  int maxFailed = 0;
  int intervalSeconds = 0;
  std::string path;
  std::vector<HTTPHeader> httpHeaders;
  bool operator==(const HealthCheckConfig&) const = default;
};

struct ProxyBackend {
  std::string localIP;
  int localPort = 0;
  RawValue plugin; // typed plugin options, carried as written
  bool operator==(const ProxyBackend&) const = default;
};

struct ProxyBaseConfig {
  std::string name;
  std::string type;
  std::optional<bool> enabled;
  StringMap annotations;
  ProxyTransport transport;
  StringMap metadatas;
  LoadBalancerConfig loadBalancer;
  HealthCheckConfig healthCheck;
  ProxyBackend backend; // inline: localIP, localPort, plugin

  // Sets localIP ("127.0.0.1") and bandwidthLimitMode ("client") where empty.
  void Complete();
  // The members of NewProxy shared by every proxy type.
  void MarshalToMsg(msg::NewProxy& m) const;
  void UnmarshalFromMsg(const msg::NewProxy& m);
  bool operator==(const ProxyBaseConfig&) const = default;
};

struct DomainConfig {
  std::vector<std::string> customDomains;
  std::string subdomain;
  bool operator==(const DomainConfig&) const = default;
};

struct HeaderOperations {
  StringMap set;
  bool operator==(const HeaderOperations&) const = default;
};

// One proxy's configuration. Records are owned through shared_ptr and handed out as deep
// copies (Clone), so no two owners share one.
class ProxyConfigurer {
public:
  virtual ~ProxyConfigurer() = default;
  virtual std::shared_ptr<ProxyConfigurer> Clone() const = 0;
  virtual void Complete() = 0;
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  // Decodes one proxy object into this record (strict: unknown keys are errors).
  virtual Error decodeJSON(std::string_view text, bool strict) = 0;
};

using ProxyConfigurerPtr = std::shared_ptr<ProxyConfigurer>;

template <class Self> class ProxyConfigBase : public ProxyConfigurer {
public:
  ProxyBaseConfig base; // inline
  std::shared_ptr<ProxyConfigurer> Clone() const override {
    return std::make_shared<Self>(static_cast<const Self&>(*this));
  }
  void Complete() override { base.Complete(); }
  ProxyBaseConfig& GetBaseConfig() override { return base; }
  const ProxyBaseConfig& GetBaseConfig() const override { return base; }
  void MarshalToMsg(msg::NewProxy& m) const override { base.MarshalToMsg(m); }
  void UnmarshalFromMsg(const msg::NewProxy& m) override { base.UnmarshalFromMsg(m); }
  Error decodeJSON(std::string_view text, bool strict) override;
};

struct TCPProxyConfig : ProxyConfigBase<TCPProxyConfig> {
  int remotePort = 0;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct UDPProxyConfig : ProxyConfigBase<UDPProxyConfig> {
  int remotePort = 0;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct HTTPProxyConfig : ProxyConfigBase<HTTPProxyConfig> {
  DomainConfig domain; // inline
  std::vector<std::string> locations;
  std::string httpUser;
  std::string httpPassword;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  HeaderOperations responseHeaders;
  std::string routeByHTTPUser;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct HTTPSProxyConfig : ProxyConfigBase<HTTPSProxyConfig> {
  DomainConfig domain; // inline
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct TCPMuxProxyConfig : ProxyConfigBase<TCPMuxProxyConfig> {
  DomainConfig domain; // inline
  std::string httpUser;
  std::string httpPassword;
  std::string routeByHTTPUser;
  std::string multiplexer;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct STCPProxyConfig : ProxyConfigBase<STCPProxyConfig> {
  std::string secretKey;
  std::vector<std::string> allowUsers;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct XTCPProxyConfig : ProxyConfigBase<XTCPProxyConfig> {
  std::string secretKey;
  std::vector<std::string> allowUsers;
  RawValue natTraversal;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

struct SUDPProxyConfig : ProxyConfigBase<SUDPProxyConfig> {
  std::string secretKey;
  std::vector<std::string> allowUsers;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
};

// A fresh record of the given type with its type set, or nullptr for an unknown type.
ProxyConfigurerPtr NewProxyConfigurerByType(std::string_view type);

struct TypedProxyConfig {
  std::string type;
  ProxyConfigurerPtr configurer;
};

// ---- Visitors (accepted and carried; never used) ---------------------------------------------

class VisitorConfigurer {
public:
  std::string name;
  std::string type;
  std::optional<bool> enabled;
  RawValue raw; // the whole visitor object as written
  std::shared_ptr<VisitorConfigurer> Clone() const {
    return std::make_shared<VisitorConfigurer>(*this);
  }
  void Complete() {}
};

using VisitorConfigurerPtr = std::shared_ptr<VisitorConfigurer>;

struct TypedVisitorConfig {
  std::string type;
  VisitorConfigurerPtr configurer;
};

struct ClientConfig {
  ClientCommonConfig common; // inline: the top level of the document
  std::vector<TypedProxyConfig> proxies;
  std::vector<TypedVisitorConfig> visitors;
};

} // namespace vorn::config
