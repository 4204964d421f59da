// Field tables of the configuration records, for the loader and the tests.
#pragma once

#include "vorn/config/types.h"
#include "vorn/msg/json.h"

// Declares, for record T, a TableOf specialisation whose get() is defined in types.cc; this header
// only makes the tables visible to the loader and tests.
#define VORN_CONFIG_TABLE(T)                                                                       \
  template <> struct vorn::json::TableOf<T> { static const vorn::json::Table& get(); };

// Each record listed here needs a matching definition in types.cc, or any use of its get() fails
// to link.
VORN_CONFIG_TABLE(vorn::config::APIMetadata)
VORN_CONFIG_TABLE(vorn::config::FileSource)
VORN_CONFIG_TABLE(vorn::config::EnvVar)
VORN_CONFIG_TABLE(vorn::config::ExecSource)
VORN_CONFIG_TABLE(vorn::config::ValueSource)
VORN_CONFIG_TABLE(vorn::config::AuthOIDCClientConfig)
VORN_CONFIG_TABLE(vorn::config::AuthClientConfig)
VORN_CONFIG_TABLE(vorn::config::LogConfig)
VORN_CONFIG_TABLE(vorn::config::TLSConfig)
VORN_CONFIG_TABLE(vorn::config::TLSClientConfig)
VORN_CONFIG_TABLE(vorn::config::WebServerConfig)
VORN_CONFIG_TABLE(vorn::config::MetricsServerConfig)
VORN_CONFIG_TABLE(vorn::config::QUICOptions)
VORN_CONFIG_TABLE(vorn::config::ClientTransportConfig)
VORN_CONFIG_TABLE(vorn::config::VirtualNetConfig)
VORN_CONFIG_TABLE(vorn::config::StoreConfig)
VORN_CONFIG_TABLE(vorn::config::ClientCommonConfig)
VORN_CONFIG_TABLE(vorn::config::ProxyTransport)
VORN_CONFIG_TABLE(vorn::config::LoadBalancerConfig)
VORN_CONFIG_TABLE(vorn::config::HTTPHeader)
VORN_CONFIG_TABLE(vorn::config::HealthCheckConfig)
VORN_CONFIG_TABLE(vorn::config::ProxyBackend)
VORN_CONFIG_TABLE(vorn::config::ProxyBaseConfig)
VORN_CONFIG_TABLE(vorn::config::DomainConfig)
VORN_CONFIG_TABLE(vorn::config::HeaderOperations)
VORN_CONFIG_TABLE(vorn::config::TCPProxyConfig)
VORN_CONFIG_TABLE(vorn::config::UDPProxyConfig)
VORN_CONFIG_TABLE(vorn::config::HTTPProxyConfig)
VORN_CONFIG_TABLE(vorn::config::HTTPSProxyConfig)
VORN_CONFIG_TABLE(vorn::config::TCPMuxProxyConfig)
VORN_CONFIG_TABLE(vorn::config::STCPProxyConfig)
VORN_CONFIG_TABLE(vorn::config::XTCPProxyConfig)
VORN_CONFIG_TABLE(vorn::config::SUDPProxyConfig)

#undef VORN_CONFIG_TABLE

namespace vorn::json {

// Bandwidth: a string in JSON; null leaves it unset; a bad text is "unit not support".
template <> struct Codec<vorn::config::BandwidthQuantity> {
  static std::string_view goType() { return "types.BandwidthQuantity"; }
  static void encode(const vorn::config::BandwidthQuantity& v, std::string& out) {
    // Writes the text as given, not the byte count, so "1.5MB" is encoded back as "1.5MB".
    encodeString(v.s, out);
  }
  // Never reports empty, so a field of this type is not treated as empty even when unset.
  static bool empty(const vorn::config::BandwidthQuantity&) { return false; }
  static void decode(vorn::config::BandwidthQuantity& v, const Json& j, DecodeCtx& c);
};

// Holds a JSON value as text, without decoding it into any record.
template <> struct Codec<vorn::config::RawValue> {
  static std::string_view goType() { return "json.RawMessage"; }
  static void encode(const vorn::config::RawValue& v, std::string& out) {
    // The stored text is pasted verbatim as JSON; empty text is written as null.
    out += v.text.empty() ? "null" : v.text;
  }
  static bool empty(const vorn::config::RawValue& v) { return v.text.empty(); }
  static void decode(vorn::config::RawValue& v, const Json& j, DecodeCtx&) {
    // Null becomes empty text, which encodes back as null; any other value is re-serialised by
    // dump, so the spacing of the input is not kept.
    v.text = j.is_null() ? std::string() : j.dump();
  }
};

} // namespace vorn::json
