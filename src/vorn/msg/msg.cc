/*
 * Builds the JSON field table of each message record and adds two lookups over the `Message`
 * variant. Each `VORN_TABLE` expansion defines `TableOf<T>::get` for one record, and the `.add`
 * chain in its second argument lists that record's members with their JSON keys. Keys are chosen
 * here and need not follow member names: `UDPPacket` uses "c", "l" and "r", and
 * `NatHoleDetectBehavior::ReadTimeoutMs` is keyed "read_timeout". `ClientSpec`, `PortsRange` and
 * `NatHoleDetectBehavior` get tables but have no `kType`, because they appear only nested inside
 * other records. `typeByte` and `kindName` read the static constants of whichever alternative the
 * variant holds.
 */
#include "vorn/msg/msg.h"

#include "vorn/msg/json.h"
#include "vorn/msg/msg_tables.h"

namespace vorn::json {

using namespace vorn::msg;

// The table is a function-local static, so it is built on the first call to `get` and every later
// call returns that same object; C++ makes this first initialization safe when several threads
// call at once. `#T` turns the type name into the builder's label, for example "msg.Login".
// `__VA_ARGS__` places the `.add` chain between the builder and `.build()`, so an empty argument,
// as for `ReqWorkConn`, builds a table with no fields.
#define VORN_TABLE(T, ...)                                                                         \
  const Table& TableOf<T>::get() {                                                                 \
    static const Table t = TableBuilder("msg." #T) __VA_ARGS__.build();                            \
    return t;                                                                                      \
  }

// The second argument `true` is given only to `Login::ClientSpec` and
// `NatHoleResp::DetectBehavior`, the two members that msg.h marks as always written. Every other
// field uses the one-argument form.
VORN_TABLE(ClientSpec, .add(field<&ClientSpec::Type>("type"))
                           .add(field<&ClientSpec::AlwaysAuthPass>("always_auth_pass")))

VORN_TABLE(Login, .add(field<&Login::Version>("version"))
                      .add(field<&Login::Hostname>("hostname"))
                      .add(field<&Login::Os>("os"))
                      .add(field<&Login::Arch>("arch"))
                      .add(field<&Login::User>("user"))
                      .add(field<&Login::PrivilegeKey>("privilege_key"))
                      .add(field<&Login::Timestamp>("timestamp"))
                      .add(field<&Login::RunID>("run_id"))
                      .add(field<&Login::ClientID>("client_id"))
                      .add(field<&Login::Metas>("metas"))
                      .add(field<&Login::ClientSpec>("client_spec", true))
                      .add(field<&Login::PoolCount>("pool_count")))

VORN_TABLE(LoginResp, .add(field<&LoginResp::Version>("version"))
                          .add(field<&LoginResp::RunID>("run_id"))
                          .add(field<&LoginResp::Error>("error")))

VORN_TABLE(NewProxy, .add(field<&NewProxy::ProxyName>("proxy_name"))
                         .add(field<&NewProxy::ProxyType>("proxy_type"))
                         .add(field<&NewProxy::UseEncryption>("use_encryption"))
                         .add(field<&NewProxy::UseCompression>("use_compression"))
                         .add(field<&NewProxy::BandwidthLimit>("bandwidth_limit"))
                         .add(field<&NewProxy::BandwidthLimitMode>("bandwidth_limit_mode"))
                         .add(field<&NewProxy::Group>("group"))
                         .add(field<&NewProxy::GroupKey>("group_key"))
                         .add(field<&NewProxy::Metas>("metas"))
                         .add(field<&NewProxy::Annotations>("annotations"))
                         .add(field<&NewProxy::RemotePort>("remote_port"))
                         .add(field<&NewProxy::CustomDomains>("custom_domains"))
                         .add(field<&NewProxy::SubDomain>("subdomain"))
                         .add(field<&NewProxy::Locations>("locations"))
                         .add(field<&NewProxy::HTTPUser>("http_user"))
                         .add(field<&NewProxy::HTTPPwd>("http_pwd"))
                         .add(field<&NewProxy::HostHeaderRewrite>("host_header_rewrite"))
                         .add(field<&NewProxy::Headers>("headers"))
                         .add(field<&NewProxy::ResponseHeaders>("response_headers"))
                         .add(field<&NewProxy::RouteByHTTPUser>("route_by_http_user"))
                         .add(field<&NewProxy::Sk>("sk"))
                         .add(field<&NewProxy::AllowUsers>("allow_users"))
                         .add(field<&NewProxy::Multiplexer>("multiplexer")))

VORN_TABLE(NewProxyResp, .add(field<&NewProxyResp::ProxyName>("proxy_name"))
                             .add(field<&NewProxyResp::RemoteAddr>("remote_addr"))
                             .add(field<&NewProxyResp::Error>("error")))

VORN_TABLE(CloseProxy, .add(field<&CloseProxy::ProxyName>("proxy_name")))

VORN_TABLE(NewWorkConn, .add(field<&NewWorkConn::RunID>("run_id"))
                            .add(field<&NewWorkConn::PrivilegeKey>("privilege_key"))
                            .add(field<&NewWorkConn::Timestamp>("timestamp")))

VORN_TABLE(ReqWorkConn, )

VORN_TABLE(StartWorkConn, .add(field<&StartWorkConn::ProxyName>("proxy_name"))
                              .add(field<&StartWorkConn::SrcAddr>("src_addr"))
                              .add(field<&StartWorkConn::DstAddr>("dst_addr"))
                              .add(field<&StartWorkConn::SrcPort>("src_port"))
                              .add(field<&StartWorkConn::DstPort>("dst_port"))
                              .add(field<&StartWorkConn::Error>("error")))

VORN_TABLE(NewVisitorConn, .add(field<&NewVisitorConn::RunID>("run_id"))
                               .add(field<&NewVisitorConn::ProxyName>("proxy_name"))
                               .add(field<&NewVisitorConn::SignKey>("sign_key"))
                               .add(field<&NewVisitorConn::Timestamp>("timestamp"))
                               .add(field<&NewVisitorConn::UseEncryption>("use_encryption"))
                               .add(field<&NewVisitorConn::UseCompression>("use_compression")))

VORN_TABLE(NewVisitorConnResp, .add(field<&NewVisitorConnResp::ProxyName>("proxy_name"))
                                   .add(field<&NewVisitorConnResp::Error>("error")))

VORN_TABLE(Ping, .add(field<&Ping::PrivilegeKey>("privilege_key"))
                     .add(field<&Ping::Timestamp>("timestamp")))

VORN_TABLE(Pong, .add(field<&Pong::Error>("error")))

VORN_TABLE(UDPPacket, .add(field<&UDPPacket::Content>("c"))
                          .add(field<&UDPPacket::LocalAddr>("l"))
                          .add(field<&UDPPacket::RemoteAddr>("r")))

VORN_TABLE(NatHoleVisitor, .add(field<&NatHoleVisitor::TransactionID>("transaction_id"))
                               .add(field<&NatHoleVisitor::ProxyName>("proxy_name"))
                               .add(field<&NatHoleVisitor::PreCheck>("pre_check"))
                               .add(field<&NatHoleVisitor::Protocol>("protocol"))
                               .add(field<&NatHoleVisitor::SignKey>("sign_key"))
                               .add(field<&NatHoleVisitor::Timestamp>("timestamp"))
                               .add(field<&NatHoleVisitor::MappedAddrs>("mapped_addrs"))
                               .add(field<&NatHoleVisitor::AssistedAddrs>("assisted_addrs")))

VORN_TABLE(NatHoleClient, .add(field<&NatHoleClient::TransactionID>("transaction_id"))
                              .add(field<&NatHoleClient::ProxyName>("proxy_name"))
                              .add(field<&NatHoleClient::Sid>("sid"))
                              .add(field<&NatHoleClient::MappedAddrs>("mapped_addrs"))
                              .add(field<&NatHoleClient::AssistedAddrs>("assisted_addrs")))

VORN_TABLE(PortsRange, .add(field<&PortsRange::From>("from")).add(field<&PortsRange::To>("to")))

VORN_TABLE(NatHoleDetectBehavior,
           .add(field<&NatHoleDetectBehavior::Role>("role"))
               .add(field<&NatHoleDetectBehavior::Mode>("mode"))
               .add(field<&NatHoleDetectBehavior::TTL>("ttl"))
               .add(field<&NatHoleDetectBehavior::SendDelayMs>("send_delay_ms"))
               .add(field<&NatHoleDetectBehavior::ReadTimeoutMs>("read_timeout"))
               .add(field<&NatHoleDetectBehavior::CandidatePorts>("candidate_ports"))
               .add(field<&NatHoleDetectBehavior::SendRandomPorts>("send_random_ports"))
               .add(field<&NatHoleDetectBehavior::ListenRandomPorts>("listen_random_ports")))

VORN_TABLE(NatHoleResp, .add(field<&NatHoleResp::TransactionID>("transaction_id"))
                            .add(field<&NatHoleResp::Sid>("sid"))
                            .add(field<&NatHoleResp::Protocol>("protocol"))
                            .add(field<&NatHoleResp::CandidateAddrs>("candidate_addrs"))
                            .add(field<&NatHoleResp::AssistedAddrs>("assisted_addrs"))
                            .add(field<&NatHoleResp::DetectBehavior>("detect_behavior", true))
                            .add(field<&NatHoleResp::Error>("error")))

VORN_TABLE(NatHoleSid, .add(field<&NatHoleSid::TransactionID>("transaction_id"))
                           .add(field<&NatHoleSid::Sid>("sid"))
                           .add(field<&NatHoleSid::Response>("response"))
                           .add(field<&NatHoleSid::Nonce>("nonce")))

VORN_TABLE(NatHoleReport,
           .add(field<&NatHoleReport::Sid>("sid")).add(field<&NatHoleReport::Success>("success")))

#undef VORN_TABLE

} // namespace vorn::json

namespace vorn::msg {

// `std::visit` passes the held alternative as `const T&`, and `std::decay_t` strips that back to
// `T` so that its static `kType` can be read. Any alternative without `kType` would stop this from
// compiling, so every kind in `Message` must define one. Example: a `Message` holding a `Pong`
// returns '4'.
char typeByte(const Message& m) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kType; }, m);
}

// Works like `typeByte`, but reads `kName`. The view refers to a string literal with static
// storage, so it stays valid after `m` is destroyed. Example: a `Message` holding a `NewProxy`
// yields "NewProxy".
std::string_view kindName(const Message& m) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, m);
}

} // namespace vorn::msg
