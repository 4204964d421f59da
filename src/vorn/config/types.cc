/*
 * Binds each configuration record's members to its JSON keys, decodes and parses bandwidth
 * quantities, fills defaults and converts proxy configs to and from the NewProxy message. Each
 * table is built once, on first use, from a chain of field and inlined entries. The Complete
 * methods replace zero or empty fields with defaults. Every proxy type marshals its shared base
 * first and then its own fields, and unmarshalling mirrors that order. NewProxyConfigurerByType
 * creates an empty config for a type name and records that name in it.
 */
#include "vorn/config/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "vorn/config/tables.h"

namespace vorn::json {

using namespace vorn::config;

// get() builds the table in a function-local static, so it is made once, on the first call, with
// initialisation that is safe across threads; the table is named "v1." followed by the record
// name. The extra arguments are a chain of .add calls pasted after the builder, e.g.
// VORN_TABLE(StoreConfig, .add(field<&StoreConfig::path>("path"))) expands to
// TableBuilder("v1.StoreConfig").add(field<&StoreConfig::path>("path")).build().
#define VORN_TABLE(T, ...)                                                                         \
  const Table& TableOf<T>::get() {                                                                 \
    static const Table t = TableBuilder("v1." #T) __VA_ARGS__.build();                             \
    return t;                                                                                      \
  }

// field ties a member pointer to its JSON key, and entries are added in the order listed. inlined
// takes no key, so the fields of the named member (tls, api, backend, domain) are added through it
// instead of under a key of their own; VORN_BASE does the same for each proxy type's base member,
// passing the outer type as its second argument.
VORN_TABLE(APIMetadata, .add(field<&APIMetadata::version>("version")))
VORN_TABLE(FileSource, .add(field<&FileSource::path>("path")))
VORN_TABLE(EnvVar, .add(field<&EnvVar::name>("name")).add(field<&EnvVar::value>("value")))
VORN_TABLE(ExecSource, .add(field<&ExecSource::command>("command"))
                           .add(field<&ExecSource::args>("args"))
                           .add(field<&ExecSource::env>("env")))
VORN_TABLE(ValueSource, .add(field<&ValueSource::type>("type"))
                            .add(field<&ValueSource::file>("file"))
                            .add(field<&ValueSource::exec>("exec")))
VORN_TABLE(
    AuthOIDCClientConfig,
    .add(field<&AuthOIDCClientConfig::clientID>("clientID"))
        .add(field<&AuthOIDCClientConfig::clientSecret>("clientSecret"))
        .add(field<&AuthOIDCClientConfig::audience>("audience"))
        .add(field<&AuthOIDCClientConfig::scope>("scope"))
        .add(field<&AuthOIDCClientConfig::tokenEndpointURL>("tokenEndpointURL"))
        .add(field<&AuthOIDCClientConfig::additionalEndpointParams>("additionalEndpointParams"))
        .add(field<&AuthOIDCClientConfig::trustedCaFile>("trustedCaFile"))
        .add(field<&AuthOIDCClientConfig::insecureSkipVerify>("insecureSkipVerify"))
        .add(field<&AuthOIDCClientConfig::proxyURL>("proxyURL"))
        .add(field<&AuthOIDCClientConfig::tokenSource>("tokenSource")))
VORN_TABLE(AuthClientConfig,
           .add(field<&AuthClientConfig::method>("method"))
               .add(field<&AuthClientConfig::additionalScopes>("additionalScopes"))
               .add(field<&AuthClientConfig::token>("token"))
               .add(field<&AuthClientConfig::tokenSource>("tokenSource"))
               .add(field<&AuthClientConfig::oidc>("oidc")))
VORN_TABLE(LogConfig, .add(field<&LogConfig::to>("to"))
                          .add(field<&LogConfig::level>("level"))
                          .add(field<&LogConfig::maxDays>("maxDays"))
                          .add(field<&LogConfig::disablePrintColor>("disablePrintColor")))
VORN_TABLE(TLSConfig, .add(field<&TLSConfig::certFile>("certFile"))
                          .add(field<&TLSConfig::keyFile>("keyFile"))
                          .add(field<&TLSConfig::trustedCaFile>("trustedCaFile"))
                          .add(field<&TLSConfig::useSystemCa>("useSystemCa"))
                          .add(field<&TLSConfig::serverName>("serverName")))
VORN_TABLE(TLSClientConfig,
           .add(field<&TLSClientConfig::enable>("enable"))
               .add(field<&TLSClientConfig::disableCustomTLSFirstByte>("disableCustomTLSFirstByte"))
               .add(inlined<&TLSClientConfig::tls>()))
VORN_TABLE(WebServerConfig, .add(field<&WebServerConfig::addr>("addr"))
                                .add(field<&WebServerConfig::port>("port"))
                                .add(field<&WebServerConfig::user>("user"))
                                .add(field<&WebServerConfig::password>("password"))
                                .add(field<&WebServerConfig::assetsDir>("assetsDir"))
                                .add(field<&WebServerConfig::pprofEnable>("pprofEnable"))
                                .add(field<&WebServerConfig::tls>("tls")))
VORN_TABLE(MetricsServerConfig, .add(field<&MetricsServerConfig::addr>("addr"))
                                    .add(field<&MetricsServerConfig::port>("port"))
                                    .add(field<&MetricsServerConfig::user>("user"))
                                    .add(field<&MetricsServerConfig::password>("password"))
                                    .add(field<&MetricsServerConfig::pprofEnable>("pprofEnable"))
                                    .add(field<&MetricsServerConfig::tls>("tls")))
VORN_TABLE(QUICOptions, .add(field<&QUICOptions::keepalivePeriod>("keepalivePeriod"))
                            .add(field<&QUICOptions::maxIdleTimeout>("maxIdleTimeout"))
                            .add(field<&QUICOptions::maxIncomingStreams>("maxIncomingStreams")))
VORN_TABLE(
    ClientTransportConfig,
    .add(field<&ClientTransportConfig::protocol>("protocol"))
        .add(field<&ClientTransportConfig::wireProtocol>("wireProtocol"))
        .add(field<&ClientTransportConfig::dialServerTimeout>("dialServerTimeout"))
        .add(field<&ClientTransportConfig::dialServerKeepalive>("dialServerKeepalive"))
        .add(field<&ClientTransportConfig::connectServerLocalIP>("connectServerLocalIP"))
        .add(field<&ClientTransportConfig::proxyURL>("proxyURL"))
        .add(field<&ClientTransportConfig::poolCount>("poolCount"))
        .add(field<&ClientTransportConfig::tcpMux>("tcpMux"))
        .add(field<&ClientTransportConfig::tcpMuxKeepaliveInterval>("tcpMuxKeepaliveInterval"))
        .add(field<&ClientTransportConfig::quic>("quic"))
        .add(field<&ClientTransportConfig::heartbeatInterval>("heartbeatInterval"))
        .add(field<&ClientTransportConfig::heartbeatTimeout>("heartbeatTimeout"))
        .add(field<&ClientTransportConfig::tls>("tls")))
VORN_TABLE(VirtualNetConfig, .add(field<&VirtualNetConfig::address>("address")))
VORN_TABLE(StoreConfig, .add(field<&StoreConfig::path>("path")))
VORN_TABLE(ClientCommonConfig,
           .add(inlined<&ClientCommonConfig::api>())
               .add(field<&ClientCommonConfig::auth>("auth"))
               .add(field<&ClientCommonConfig::user>("user"))
               .add(field<&ClientCommonConfig::clientID>("clientID"))
               .add(field<&ClientCommonConfig::serverAddr>("serverAddr"))
               .add(field<&ClientCommonConfig::serverPort>("serverPort"))
               .add(field<&ClientCommonConfig::natHoleStunServer>("natHoleStunServer"))
               .add(field<&ClientCommonConfig::dnsServer>("dnsServer"))
               .add(field<&ClientCommonConfig::loginFailExit>("loginFailExit"))
               .add(field<&ClientCommonConfig::start>("start"))
               .add(field<&ClientCommonConfig::log>("log"))
               .add(field<&ClientCommonConfig::webServer>("webServer"))
               .add(field<&ClientCommonConfig::metricsServer>("metricsServer"))
               .add(field<&ClientCommonConfig::transport>("transport"))
               .add(field<&ClientCommonConfig::virtualNet>("virtualNet"))
               .add(field<&ClientCommonConfig::featureGates>("featureGates"))
               .add(field<&ClientCommonConfig::udpPacketSize>("udpPacketSize"))
               .add(field<&ClientCommonConfig::metadatas>("metadatas"))
               .add(field<&ClientCommonConfig::includes>("includes"))
               .add(field<&ClientCommonConfig::store>("store")))
VORN_TABLE(ProxyTransport,
           .add(field<&ProxyTransport::useEncryption>("useEncryption"))
               .add(field<&ProxyTransport::useCompression>("useCompression"))
               .add(field<&ProxyTransport::bandwidthLimit>("bandwidthLimit"))
               .add(field<&ProxyTransport::bandwidthLimitMode>("bandwidthLimitMode"))
               .add(field<&ProxyTransport::proxyProtocolVersion>("proxyProtocolVersion")))
VORN_TABLE(LoadBalancerConfig, .add(field<&LoadBalancerConfig::group>("group"))
                                   .add(field<&LoadBalancerConfig::groupKey>("groupKey")))
VORN_TABLE(HTTPHeader,
           .add(field<&HTTPHeader::name>("name")).add(field<&HTTPHeader::value>("value")))
VORN_TABLE(HealthCheckConfig,
           .add(field<&HealthCheckConfig::type>("type"))
               .add(field<&HealthCheckConfig::timeoutSeconds>("timeoutSeconds"))
               .add(field<&HealthCheckConfig::maxFailed>("maxFailed"))
               .add(field<&HealthCheckConfig::intervalSeconds>("intervalSeconds"))
               .add(field<&HealthCheckConfig::path>("path"))
               .add(field<&HealthCheckConfig::httpHeaders>("httpHeaders")))
VORN_TABLE(ProxyBackend, .add(field<&ProxyBackend::localIP>("localIP"))
                             .add(field<&ProxyBackend::localPort>("localPort"))
                             .add(field<&ProxyBackend::plugin>("plugin")))
VORN_TABLE(ProxyBaseConfig, .add(field<&ProxyBaseConfig::name>("name"))
                                .add(field<&ProxyBaseConfig::type>("type"))
                                .add(field<&ProxyBaseConfig::enabled>("enabled"))
                                .add(field<&ProxyBaseConfig::annotations>("annotations"))
                                .add(field<&ProxyBaseConfig::transport>("transport"))
                                .add(field<&ProxyBaseConfig::metadatas>("metadatas"))
                                .add(field<&ProxyBaseConfig::loadBalancer>("loadBalancer"))
                                .add(field<&ProxyBaseConfig::healthCheck>("healthCheck"))
                                .add(inlined<&ProxyBaseConfig::backend>()))
VORN_TABLE(DomainConfig, .add(field<&DomainConfig::customDomains>("customDomains"))
                             .add(field<&DomainConfig::subdomain>("subdomain")))
VORN_TABLE(HeaderOperations, .add(field<&HeaderOperations::set>("set")))

#define VORN_BASE(T) .add(inlined<&T::base, T>())

VORN_TABLE(TCPProxyConfig,
           VORN_BASE(TCPProxyConfig).add(field<&TCPProxyConfig::remotePort>("remotePort")))
VORN_TABLE(UDPProxyConfig,
           VORN_BASE(UDPProxyConfig).add(field<&UDPProxyConfig::remotePort>("remotePort")))
VORN_TABLE(HTTPProxyConfig,
           VORN_BASE(HTTPProxyConfig)
               .add(inlined<&HTTPProxyConfig::domain>())
               .add(field<&HTTPProxyConfig::locations>("locations"))
               .add(field<&HTTPProxyConfig::httpUser>("httpUser"))
               .add(field<&HTTPProxyConfig::httpPassword>("httpPassword"))
               .add(field<&HTTPProxyConfig::hostHeaderRewrite>("hostHeaderRewrite"))
               .add(field<&HTTPProxyConfig::requestHeaders>("requestHeaders"))
               .add(field<&HTTPProxyConfig::responseHeaders>("responseHeaders"))
               .add(field<&HTTPProxyConfig::routeByHTTPUser>("routeByHTTPUser")))
VORN_TABLE(HTTPSProxyConfig, VORN_BASE(HTTPSProxyConfig).add(inlined<&HTTPSProxyConfig::domain>()))
VORN_TABLE(TCPMuxProxyConfig,
           VORN_BASE(TCPMuxProxyConfig)
               .add(inlined<&TCPMuxProxyConfig::domain>())
               .add(field<&TCPMuxProxyConfig::httpUser>("httpUser"))
               .add(field<&TCPMuxProxyConfig::httpPassword>("httpPassword"))
               .add(field<&TCPMuxProxyConfig::routeByHTTPUser>("routeByHTTPUser"))
               .add(field<&TCPMuxProxyConfig::multiplexer>("multiplexer")))
VORN_TABLE(STCPProxyConfig, VORN_BASE(STCPProxyConfig)
                                .add(field<&STCPProxyConfig::secretKey>("secretKey"))
                                .add(field<&STCPProxyConfig::allowUsers>("allowUsers")))
VORN_TABLE(XTCPProxyConfig, VORN_BASE(XTCPProxyConfig)
                                .add(field<&XTCPProxyConfig::secretKey>("secretKey"))
                                .add(field<&XTCPProxyConfig::allowUsers>("allowUsers"))
                                .add(field<&XTCPProxyConfig::natTraversal>("natTraversal")))
VORN_TABLE(SUDPProxyConfig, VORN_BASE(SUDPProxyConfig)
                                .add(field<&SUDPProxyConfig::secretKey>("secretKey"))
                                .add(field<&SUDPProxyConfig::allowUsers>("allowUsers")))

#undef VORN_BASE
#undef VORN_TABLE

void Codec<BandwidthQuantity>::decode(BandwidthQuantity& v, const Json& j, DecodeCtx& c) {
  // Null leaves v as it was, so a null bandwidthLimit keeps any earlier value.
  if (j.is_null()) return;
  if (!j.is_string()) {
    // A number such as 1024 is a type error; v is left unchanged.
    c.typeError(kindOf(j), "string");
    return;
  }
  // The unit and range checks live in Parse, which UnmarshalFromMsg also uses.
  auto q = BandwidthQuantity::Parse(j.get_ref<const std::string&>());
  if (!q) {
    // The error is passed on as it is, e.g. "unit not support" for "10GB".
    c.fail(q.error());
    return;
  }
  // v changes only on full success.
  v = *q;
}

} // namespace vorn::json

namespace vorn::config {

Result<BandwidthQuantity> BandwidthQuantity::Parse(std::string_view text) {
  // Surrounding whitespace is dropped before any check, so " 10KB " is read as "10KB" and kept in
  // s without the spaces.
  auto s = ostrel::base::trimSpace(text);
  BandwidthQuantity q;
  q.s = std::string(s);
  // Blank text is accepted before any unit check; the quantity keeps empty text and the i of a
  // fresh BandwidthQuantity.
  if (s.empty()) return q;
  double unit = 0;
  // Only these two upper-case suffixes are known, matched case-sensitively, so "10kb", "10GB" and
  // a bare "10" all fail here.
  if (ostrel::base::hasSuffix(s, "MB")) {
    unit = 1048576;
  } else if (ostrel::base::hasSuffix(s, "KB")) {
    unit = 1024;
  } else {
    return Error::New("unit not support");
  }
  // Both suffixes are two characters long, so "1.5MB" leaves "1.5" to parse.
  auto num = s.substr(0, s.size() - 2);
  double f = 0;
  // from_chars neither skips whitespace nor accepts a leading plus, so "10 KB" (number part "10 ")
  // and "+1KB" fail below.
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), f);
  // Rejects an empty number ("KB"), unparsed trailing characters, and infinity or NaN, which
  // from_chars would accept as "inf" or "nan".
  if (num.empty() || ec != std::errc() || p != num.data() + num.size() || !std::isfinite(f))
    return ostrel::base::errorf("strconv.ParseFloat: parsing {}: invalid syntax",
                                ostrel::base::quote(num));
  // E.g. "1.5MB" gives 1.5 × 1048576 = 1572864 bytes.
  double bytes = f * unit;
  // Negative input such as "-1KB" fails; the upper bound stays below 2^63, about 9.22e18, so the
  // cast below fits in int64.
  if (bytes < 0 || bytes >= 9.2e18) return Error::New("bandwidth out of range");
  // Fractions of a byte are truncated: "0.1KB" is 102.4 bytes and stores 102.
  q.i = static_cast<std::int64_t>(bytes);
  return q;
}

// Defaults apply only to zero or empty fields, so an explicit 0 (for example serverPort 0) cannot
// be kept and becomes the default.
Error ClientCommonConfig::Complete() {
  if (auth.method.empty()) auth.method = "token";
  if (serverAddr.empty()) serverAddr = "0.0.0.0";
  if (serverPort == 0) serverPort = 7000;
  if (natHoleStunServer.empty()) natHoleStunServer = std::string(kDefaultNatHoleStunServer);
  if (!loginFailExit) loginFailExit = true;
  if (log.to.empty()) log.to = "console";
  if (log.level.empty()) log.level = "info";
  // Only zero is replaced; a negative maxDays is kept as written.
  if (log.maxDays == 0) log.maxDays = 3;
  if (webServer.addr.empty()) webServer.addr = "127.0.0.1";
  if (metricsServer.addr.empty()) metricsServer.addr = "127.0.0.1";

  auto& t = transport;
  if (t.protocol.empty()) t.protocol = "tcp";
  if (t.wireProtocol.empty()) t.wireProtocol = "v1";
  if (t.dialServerTimeout == 0) t.dialServerTimeout = 10;
  if (t.dialServerKeepalive == 0) t.dialServerKeepalive = 7200;
  // The http_proxy environment variable (lower-case name only) is read only when no proxyURL is
  // configured; an unset variable leaves it empty.
  if (t.proxyURL.empty()) {
    if (const char* env = std::getenv("http_proxy")) t.proxyURL = env;
  }
  if (t.poolCount == 0) t.poolCount = 1;
  // tcpMux is dereferenced below, so it can be unset: only an unset value becomes true, and an
  // explicit false survives.
  if (!t.tcpMux) t.tcpMux = true;
  if (t.tcpMuxKeepaliveInterval == 0) t.tcpMuxKeepaliveInterval = 30;
  // QUIC defaults are a keepalive of 10, an idle timeout of 30 and 100000 incoming streams, each
  // applied only when the field is zero.
  if (t.quic.keepalivePeriod == 0) t.quic.keepalivePeriod = 10;
  if (t.quic.maxIdleTimeout == 0) t.quic.maxIdleTimeout = 30;
  if (t.quic.maxIncomingStreams == 0) t.quic.maxIncomingStreams = 100000;
  // Must follow the tcpMux default: with tcpMux on, including the default, interval and timeout
  // both become -1; with an explicit false they become 30 and 90. Only zero is replaced, so a
  // configured value wins either way.
  if (t.heartbeatInterval == 0) t.heartbeatInterval = *t.tcpMux ? -1 : 30;
  if (t.heartbeatTimeout == 0) t.heartbeatTimeout = *t.tcpMux ? -1 : 90;
  if (!t.tls.enable) t.tls.enable = true;
  if (!t.tls.disableCustomTLSFirstByte) t.tls.disableCustomTLSFirstByte = true;

  if (udpPacketSize == 0) udpPacketSize = 1500;
  // No path here fails; the returned Error is always empty.
  return Error();
}

// Fills the two defaults that every proxy type shares; a localIP or mode set in the config is
// kept.
void ProxyBaseConfig::Complete() {
  if (backend.localIP.empty()) backend.localIP = "127.0.0.1";
  if (transport.bandwidthLimitMode.empty()) transport.bandwidthLimitMode = "client";
}

// Copies only the base fields the message has; enabled, healthCheck and backend are not sent.
void ProxyBaseConfig::MarshalToMsg(msg::NewProxy& m) const {
  m.ProxyName = name;
  m.ProxyType = type;
  m.UseEncryption = transport.useEncryption;
  m.UseCompression = transport.useCompression;
  // Sends the bandwidth's String form rather than the parsed byte count.
  m.BandwidthLimit = transport.bandwidthLimit.String();
  // Mode "client" is left out of the message, leaving m's field as it was; UnmarshalFromMsg maps
  // an empty mode back to "client", so the round trip keeps it.
  if (transport.bandwidthLimitMode != "client") m.BandwidthLimitMode = transport.bandwidthLimitMode;
  m.Group = loadBalancer.group;
  m.GroupKey = loadBalancer.groupKey;
  m.Metas = metadatas;
  m.Annotations = annotations;
}

// Overwrites every base field the message carries; enabled, healthCheck and backend keep their
// current values.
void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  name = m.ProxyName;
  type = m.ProxyType;
  transport.useEncryption = m.UseEncryption;
  transport.useCompression = m.UseCompression;
  // Text that Parse rejects, e.g. "10GB", is dropped without an error and the previous
  // bandwidthLimit stays; empty text parses and sets an empty quantity.
  if (auto q = BandwidthQuantity::Parse(m.BandwidthLimit)) transport.bandwidthLimit = *q;
  transport.bandwidthLimitMode = m.BandwidthLimitMode.empty() ? "client" : m.BandwidthLimitMode;
  loadBalancer.group = m.Group;
  loadBalancer.groupKey = m.GroupKey;
  metadatas = m.Metas;
  annotations = m.Annotations;
}

// Decodes into the derived type, so its own table, with the base fields inlined, drives the
// decode; strict is passed through unchanged.
template <class Self> Error ProxyConfigBase<Self>::decodeJSON(std::string_view text, bool strict) {
  return json::decode(text, static_cast<Self&>(*this), strict);
}

// decodeJSON is defined only in this file, so each proxy type is instantiated here; a new proxy
// type needs its own line here, or its decodeJSON will not link.
template class ProxyConfigBase<TCPProxyConfig>;
template class ProxyConfigBase<UDPProxyConfig>;
template class ProxyConfigBase<HTTPProxyConfig>;
template class ProxyConfigBase<HTTPSProxyConfig>;
template class ProxyConfigBase<TCPMuxProxyConfig>;
template class ProxyConfigBase<STCPProxyConfig>;
template class ProxyConfigBase<XTCPProxyConfig>;
template class ProxyConfigBase<SUDPProxyConfig>;

void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  // Base fields go first, then the type's own; each UnmarshalFromMsg below mirrors this order.
  base.MarshalToMsg(m);
  m.RemotePort = remotePort;
}
void TCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  // The message's RemotePort is converted to int with static_cast.
  remotePort = static_cast<int>(m.RemotePort);
}

void UDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  base.MarshalToMsg(m);
  m.RemotePort = remotePort;
}
void UDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  remotePort = static_cast<int>(m.RemotePort);
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  base.MarshalToMsg(m);
  // Domain fields are flattened: customDomains and subdomain go to top-level message fields.
  m.CustomDomains = domain.customDomains;
  m.SubDomain = domain.subdomain;
  m.Locations = locations;
  m.HostHeaderRewrite = hostHeaderRewrite;
  m.HTTPUser = httpUser;
  m.HTTPPwd = httpPassword;
  // Only the set operations of the header configs travel; requestHeaders maps to Headers and
  // responseHeaders to ResponseHeaders.
  m.Headers = requestHeaders.set;
  m.ResponseHeaders = responseHeaders.set;
  m.RouteByHTTPUser = routeByHTTPUser;
}
void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  domain.customDomains = m.CustomDomains;
  domain.subdomain = m.SubDomain;
  locations = m.Locations;
  hostHeaderRewrite = m.HostHeaderRewrite;
  httpUser = m.HTTPUser;
  httpPassword = m.HTTPPwd;
  requestHeaders.set = m.Headers;
  responseHeaders.set = m.ResponseHeaders;
  routeByHTTPUser = m.RouteByHTTPUser;
}

// HTTPS carries only the domain fields beyond the base.
void HTTPSProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  base.MarshalToMsg(m);
  m.CustomDomains = domain.customDomains;
  m.SubDomain = domain.subdomain;
}
void HTTPSProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  domain.customDomains = m.CustomDomains;
  domain.subdomain = m.SubDomain;
}

void TCPMuxProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  base.MarshalToMsg(m);
  m.CustomDomains = domain.customDomains;
  m.SubDomain = domain.subdomain;
  // TCPMux shares the domain and HTTP user fields with HTTP and adds its multiplexer; it sends no
  // locations or header rewrites.
  m.Multiplexer = multiplexer;
  m.HTTPUser = httpUser;
  m.HTTPPwd = httpPassword;
  m.RouteByHTTPUser = routeByHTTPUser;
}
void TCPMuxProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  domain.customDomains = m.CustomDomains;
  domain.subdomain = m.SubDomain;
  multiplexer = m.Multiplexer;
  httpUser = m.HTTPUser;
  httpPassword = m.HTTPPwd;
  routeByHTTPUser = m.RouteByHTTPUser;
}

void STCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  base.MarshalToMsg(m);
  // The secret key travels in Sk, alongside allowUsers.
  m.Sk = secretKey;
  m.AllowUsers = allowUsers;
}
void STCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  secretKey = m.Sk;
  allowUsers = m.AllowUsers;
}

void XTCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  // Sends the same fields as STCP; natTraversal is not written to the message.
  base.MarshalToMsg(m);
  m.Sk = secretKey;
  m.AllowUsers = allowUsers;
}
void XTCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  // natTraversal is not read from the message, so it keeps its current value.
  base.UnmarshalFromMsg(m);
  secretKey = m.Sk;
  allowUsers = m.AllowUsers;
}

void SUDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  // SUDP uses the same secret-key fields as STCP.
  base.MarshalToMsg(m);
  m.Sk = secretKey;
  m.AllowUsers = allowUsers;
}
void SUDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  base.UnmarshalFromMsg(m);
  secretKey = m.Sk;
  allowUsers = m.AllowUsers;
}

// Type names are matched exactly and case-sensitively, so "TCP" or an unknown name returns nullptr
// and nothing is allocated.
ProxyConfigurerPtr NewProxyConfigurerByType(std::string_view type) {
  ProxyConfigurerPtr p;
  if (type == "tcp") {
    p = std::make_shared<TCPProxyConfig>();
  } else if (type == "udp") {
    p = std::make_shared<UDPProxyConfig>();
  } else if (type == "http") {
    p = std::make_shared<HTTPProxyConfig>();
  } else if (type == "https") {
    p = std::make_shared<HTTPSProxyConfig>();
  } else if (type == "tcpmux") {
    p = std::make_shared<TCPMuxProxyConfig>();
  } else if (type == "stcp") {
    p = std::make_shared<STCPProxyConfig>();
  } else if (type == "xtcp") {
    p = std::make_shared<XTCPProxyConfig>();
  } else if (type == "sudp") {
    p = std::make_shared<SUDPProxyConfig>();
  } else {
    return nullptr;
  }
  // Records the type in the new config's base, so GetBaseConfig().type matches the name it was
  // created for before any decode.
  p->GetBaseConfig().type = std::string(type);
  return p;
}

} // namespace vorn::config
