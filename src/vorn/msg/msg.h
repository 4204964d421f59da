// The typed messages of the relay protocol. Each record is a plain struct; its JSON keys, member
// order and omission rules live in the field tables of msg.cc, and `Message` is the variant that
// the codec reads and the dispatcher routes. A record's type byte is `T::kType`, its kind name
// (used in logs and handler tables) `T::kName`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::msg {

using StringMap = std::map<std::string, std::string>;

// Has no `kType` or `kName`, so it is not a `Message` alternative and is only ever sent inside
// `Login`. The defaulted `==`, here and on every record below, compares members in declaration
// order.
struct ClientSpec {
  std::string Type;
  bool AlwaysAuthPass = false;
  bool operator==(const ClientSpec&) const = default;
};

struct Login {
  // `typeByte` in msg.cc returns this value for a held `Login`, and `kName` is the text `kindName`
  // returns.
  static constexpr char kType = 'o';
  static constexpr std::string_view kName = "Login";
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  // Signed 64-bit and zero by default. Nothing in this header checks its range.
  std::int64_t Timestamp = 0;
  std::string RunID;
  std::string ClientID;
  StringMap Metas;
  msg::ClientSpec ClientSpec; // always written, as {} when empty
  std::int64_t PoolCount = 0;
  bool operator==(const Login&) const = default;
};

struct LoginResp {
  static constexpr char kType = '1';
  static constexpr std::string_view kName = "LoginResp";
  std::string Version;
  std::string RunID;
  std::string Error;
  bool operator==(const LoginResp&) const = default;
};

struct NewProxy {
  static constexpr char kType = 'p';
  static constexpr std::string_view kName = "NewProxy";
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  StringMap Annotations;
  std::int64_t RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
  bool operator==(const NewProxy&) const = default;
};

struct NewProxyResp {
  static constexpr char kType = '2';
  static constexpr std::string_view kName = "NewProxyResp";
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  bool operator==(const NewProxyResp&) const = default;
};

struct CloseProxy {
  static constexpr char kType = 'c';
  static constexpr std::string_view kName = "CloseProxy";
  std::string ProxyName;
  bool operator==(const CloseProxy&) const = default;
};

struct NewWorkConn {
  static constexpr char kType = 'w';
  static constexpr std::string_view kName = "NewWorkConn";
  std::string RunID;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  bool operator==(const NewWorkConn&) const = default;
};

// Has no members and an empty field table, so the record carries nothing but its kind.
struct ReqWorkConn {
  static constexpr char kType = 'r';
  static constexpr std::string_view kName = "ReqWorkConn";
  bool operator==(const ReqWorkConn&) const = default;
};

struct StartWorkConn {
  static constexpr char kType = 's';
  static constexpr std::string_view kName = "StartWorkConn";
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  // The ports are 16-bit, so only values from 0 to 65535 fit.
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  bool operator==(const StartWorkConn&) const = default;
};

struct NewVisitorConn {
  static constexpr char kType = 'v';
  static constexpr std::string_view kName = "NewVisitorConn";
  std::string RunID;
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;
  bool operator==(const NewVisitorConn&) const = default;
};

struct NewVisitorConnResp {
  static constexpr char kType = '3';
  static constexpr std::string_view kName = "NewVisitorConnResp";
  std::string ProxyName;
  std::string Error;
  bool operator==(const NewVisitorConnResp&) const = default;
};

struct Ping {
  static constexpr char kType = 'h';
  static constexpr std::string_view kName = "Ping";
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr char kType = '4';
  static constexpr std::string_view kName = "Pong";
  std::string Error;
  bool operator==(const Pong&) const = default;
};

struct UDPPacket {
  static constexpr char kType = 'u';
  static constexpr std::string_view kName = "UDPPacket";
  std::vector<std::uint8_t> Content; // Base64 on the wire
  std::string LocalAddr;
  std::string RemoteAddr;
  bool operator==(const UDPPacket&) const = default;
};

struct NatHoleVisitor {
  static constexpr char kType = 'i';
  static constexpr std::string_view kName = "NatHoleVisitor";
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  bool operator==(const NatHoleVisitor&) const = default;
};

struct NatHoleClient {
  static constexpr char kType = 'n';
  static constexpr std::string_view kName = "NatHoleClient";
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  bool operator==(const NatHoleClient&) const = default;
};

// Used only as an element of `NatHoleDetectBehavior::CandidatePorts`. Nothing here requires `From`
// to be no greater than `To`.
struct PortsRange {
  std::int64_t From = 0;
  std::int64_t To = 0;
  bool operator==(const PortsRange&) const = default;
};

// Has no `kType`, so it is not a `Message` alternative. `NatHoleResp` carries it, and its table in
// msg.cc marks it as always written.
struct NatHoleDetectBehavior {
  std::string Role;
  std::string Mode;
  std::int64_t TTL = 0;
  std::int64_t SendDelayMs = 0;
  // Its JSON key is "read_timeout", not a name derived from the member.
  std::int64_t ReadTimeoutMs = 0;
  std::vector<PortsRange> CandidatePorts;
  std::int64_t SendRandomPorts = 0;
  std::int64_t ListenRandomPorts = 0;
  bool operator==(const NatHoleDetectBehavior&) const = default;
};

struct NatHoleResp {
  static constexpr char kType = 'm';
  static constexpr std::string_view kName = "NatHoleResp";
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  std::vector<std::string> CandidateAddrs;
  std::vector<std::string> AssistedAddrs;
  NatHoleDetectBehavior DetectBehavior; // always written
  std::string Error;
  bool operator==(const NatHoleResp&) const = default;
};

struct NatHoleSid {
  static constexpr char kType = '5';
  static constexpr std::string_view kName = "NatHoleSid";
  std::string TransactionID;
  std::string Sid;
  bool Response = false;
  std::string Nonce;
  bool operator==(const NatHoleSid&) const = default;
};

struct NatHoleReport {
  static constexpr char kType = '6';
  static constexpr std::string_view kName = "NatHoleReport";
  std::string Sid;
  bool Success = false;
  bool operator==(const NatHoleReport&) const = default;
};

// Every message kind; the index order is fixed and shared with the handler table.
using Message =
    std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                 StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                 NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// Counts the 18 alternatives of `Message`, which handler tables can size their arrays by.
inline constexpr std::size_t kKindCount = std::variant_size_v<Message>;

// The type byte of the message held.
char typeByte(const Message& m);
// The kind name of the message held ("Login", "Pong", ...).
std::string_view kindName(const Message& m);

// The variant index of a kind, for handler tables: kindIndex<Pong>().
template <class T, std::size_t I = 0> constexpr std::size_t kindIndex() {
  // Gives a readable error at compile time when the recursion passes the last alternative without
  // a match, as with `kindIndex<ClientSpec>()`.
  static_assert(I < kKindCount, "not a message kind");
  // Tests alternatives from index 0 upward and returns the first match. `kindIndex<Pong>()` checks
  // Login (0) through Ping (10) and returns 11.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Message>, T>) {
    return I;
  } else {
    // The recursion is resolved entirely at compile time and goes at most `kKindCount` levels
    // deep.
    return kindIndex<T, I + 1>();
  }
}

} // namespace vorn::msg
