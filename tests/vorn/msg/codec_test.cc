/*
 * Checks the message codec and the framing built on it. Pack turns a Message into a frame: a type
 * byte, an 8-byte big-endian body length, then a JSON body. UnPack maps a type byte and body back
 * to a Message, with error texts in the wording of Go's encoding/json. V1ReadWriter reads and
 * writes such frames over in-memory streams from mem_stream.h, and ReadMsgInto, NewReadWriter and
 * Conn are tested on top of it. The frame helper builds frames by hand, so the expected bytes do
 * not depend on Pack itself.
 */
#include "vorn/msg/codec.h"

#include <gtest/gtest.h>

#include "vorn/msg/conn.h"
#include "vorn/msg/mem_stream.h"
#include "vorn/msg/msg_tables.h"

namespace vorn::msg {
namespace {

using testing::bytesOf;
using testing::readerOf;
using testing::runCo;
namespace asio = boost::asio;

// The length is written most significant byte first; for example, a "{}" body gives the type byte,
// seven zero bytes, 0x02, then "{}".
std::string frame(char type, std::string_view body) {
  std::string f(1, type);
  auto n = static_cast<std::uint64_t>(body.size());
  for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  f += body;
  return f;
}

// Strips the type-and-length header so cases compare the JSON body alone.
std::string bodyOf(const Message& m) {
  auto packed = Pack(m);
  EXPECT_TRUE(packed.ok()) << packed.error();
  return packed->substr(kHeaderLength);
}

TEST(Pack, PingWithoutAuthenticationIsElevenBytes) {
  auto packed = Pack(Ping{});
  ASSERT_TRUE(packed.ok());
  // An empty Ping omits all its members: 'h', length 2 in eight bytes, then "{}", 11 bytes in all.
  EXPECT_EQ(*packed, std::string("h\0\0\0\0\0\0\0\x02{}", 11));
}

TEST(Pack, EncodesMembersInOrderAndOmitsEmptyOnes) {
  Login full;
  full.Version = "0.72.0";
  full.Hostname = "box";
  full.Os = "linux";
  full.Arch = "amd64";
  full.PrivilegeKey = "abc";
  full.Timestamp = 1700000000;
  // The keys are deliberately unsorted; the output sorts them bytewise, so "B" comes before "a"
  // and "z".
  full.Metas = {{"z", "1"}, {"a", "2"}, {"B", "3"}};
  full.PoolCount = 1;

  NewProxy proxy;
  proxy.ProxyName = "web";
  proxy.ProxyType = "http";
  proxy.UseCompression = true;
  proxy.SubDomain = "demo";
  proxy.CustomDomains = {"a.example", "b.example"};
  proxy.Headers = {{"x-b", "2"}, {"x-a", "1"}};

  NatHoleResp nat;
  nat.DetectBehavior.CandidatePorts = {{1, 2}};

  UDPPacket udp;
  // The four bytes "hi!?" encode to the base64 text "aGkhPw==".
  udp.Content = {'h', 'i', '!', '?'};

  struct Case {
    const char* name;
    Message msg;
    std::string body;
  };
  const Case cases[] = {
      {"empty login keeps client_spec", Login{}, R"({"client_spec":{}})"},
      {"full login", full,
       R"({"version":"0.72.0","hostname":"box","os":"linux","arch":"amd64","privilege_key":"abc",)"
       R"("timestamp":1700000000,"metas":{"B":"3","a":"2","z":"1"},"client_spec":{},)"
       R"("pool_count":1})"},
      {"client spec members", Login{.ClientSpec = {"ssh", true}},
       R"({"client_spec":{"type":"ssh","always_auth_pass":true}})"},
      {"new proxy", proxy,
       R"({"proxy_name":"web","proxy_type":"http","use_compression":true,)"
       R"("custom_domains":["a.example","b.example"],"subdomain":"demo",)"
       R"("headers":{"x-a":"1","x-b":"2"}})"},
      {"req work conn", ReqWorkConn{}, "{}"},
      {"new work conn", NewWorkConn{.RunID = "r1"}, R"({"run_id":"r1"})"},
      {"start work conn ports", StartWorkConn{.SrcPort = 65535, .DstPort = 80},
       R"({"src_port":65535,"dst_port":80})"},
      {"nat hole resp always has detect_behavior", NatHoleResp{}, R"({"detect_behavior":{}})"},
      {"nested list of records", nat,
       R"({"detect_behavior":{"candidate_ports":[{"from":1,"to":2}]}})"},
      {"bytes as base64", udp, R"({"c":"aGkhPw=="})"},
      {"escapes html characters, controls and line separators",
       Pong{.Error = "<a&b>\"\\\n\r\t\x01\xe2\x80\xa8"},
       R"({"error":"\u003ca\u0026b\u003e\"\\\n\r\t\u0001\u2028"})"},
      {"invalid utf-8 becomes the replacement character",
       Pong{.Error = "a\xff"
                     "b"},
       R"({"error":"a\ufffdb"})"},
      {"negative numbers", Ping{.Timestamp = -5}, R"({"timestamp":-5})"},
  };
  // Each case is compared by body only; the header is checked in the next test.
  for (const auto& c : cases) EXPECT_EQ(bodyOf(c.msg), c.body) << c.name;
}

TEST(Pack, HeaderCarriesTypeByteAndBigEndianLength) {
  // At 300 characters the body is longer than 255 bytes, so the length spans two bytes and a wrong
  // byte order would show.
  std::string error(300, 'e');
  auto packed = Pack(Pong{.Error = error});
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ((*packed)[0], '4');
  std::uint64_t n = 0;
  // Rebuilds the length from bytes 1 to 8, most significant first.
  for (int i = 1; i <= 8; ++i) n = (n << 8) | static_cast<std::uint8_t>((*packed)[i]);
  EXPECT_EQ(n, packed->size() - kHeaderLength);
}

TEST(MsgCtl, UnregisteredKindsFailWithTypeError) {
  // A controller from NewMsgCtl knows no kinds at first, so packing fails with ErrMsgType until a
  // kind is registered.
  MsgCtl ctl = NewMsgCtl();
  auto packed = ctl.Pack(Ping{});
  EXPECT_TRUE(is(packed.error(), ErrMsgType()));
  EXPECT_EQ(packed.error().message(), "message type error");
  ctl.RegisterMsg(Ping::kType, kindIndex<Ping>());
  EXPECT_TRUE(ctl.Pack(Ping{}).ok());
  // Registering Ping does not make Pong ('4') known.
  EXPECT_TRUE(is(ctl.UnPack('4', "{}").error(), ErrMsgType()));
}

TEST(UnPack, EveryKindRoundTrips) {
  // Positional initialisers fill every member, including nested records, maps, lists and bytes, so
  // a member dropped in either direction breaks equality.
  const Message all[] = {
      Login{.Version = "v", .Metas = {{"k", "v"}}, .ClientSpec = {"t", true}, .PoolCount = 3},
      LoginResp{"1", "run", "bad"},
      NewProxy{.ProxyName = "p", .RemotePort = 8080, .Locations = {"/"}, .Multiplexer = "m"},
      NewProxyResp{"p", ":80", "e"},
      CloseProxy{"p"},
      NewWorkConn{"r", "k", 7},
      ReqWorkConn{},
      StartWorkConn{"p", "1.2.3.4", "5.6.7.8", 1, 2, "e"},
      NewVisitorConn{"r", "p", "s", 9, true, true},
      NewVisitorConnResp{"p", "e"},
      Ping{"k", 1},
      Pong{"e"},
      UDPPacket{{0, 1, 2, 255}, "l", "r"},
      NatHoleVisitor{"t", "p", true, "udp", "s", 5, {"a"}, {"b"}},
      NatHoleClient{"t", "p", "s", {"a"}, {"b"}},
      NatHoleResp{"t", "s", "udp", {"c"}, {"a"}, {"r", "m", 1, 2, 3, {{4, 5}}, 6, 7}, "e"},
      NatHoleSid{"t", "s", true, "n"},
      NatHoleReport{"s", true},
  };
  for (const auto& m : all) {
    auto packed = Pack(m);
    ASSERT_TRUE(packed.ok()) << kindName(m);
    // The type byte comes from the packed header, and the body is the text after it.
    auto back = UnPack((*packed)[0], std::string_view(*packed).substr(kHeaderLength));
    ASSERT_TRUE(back.ok()) << kindName(m) << ": " << back.error();
    EXPECT_EQ(*back, m) << kindName(m);
  }
}

TEST(UnPack, DecodingRules) {
  struct Case {
    const char* name;
    char type;
    std::string body;
    Message want; // ignored when err is set
    std::string err;
  };
  // Case "an exact key wins over a folded one" expects "b", the value of the later key, "Error".
  const Case cases[] = {
      {"unknown members are ignored", '4', R"({"error":"boom","extra":{"x":[1,2]}})", Pong{"boom"},
       ""},
      {"keys match without regard to case", '4', R"({"ERROR":"x"})", Pong{"x"}, ""},
      {"an exact key wins over a folded one", '4', R"({"error":"a","Error":"b"})", Pong{"b"}, ""},
      {"null leaves a member empty", '4', R"({"error":null})", Pong{}, ""},
      {"null body is an empty record", '4', "null", Pong{}, ""},
      {"port at its limit", 's', R"({"src_port":65535})", StartWorkConn{.SrcPort = 65535}, ""},
      {"escaped text", '4', R"({"error":"\u003c\u00e9\ud83d\ude00"})",
       Pong{"<\xc3\xa9\xf0\x9f\x98\x80"}, ""},
      {"empty body", '4', "", Pong{}, "unexpected end of JSON input"},
      {"truncated body", '4', R"({"error":"x)", Pong{}, "unexpected end of JSON input"},
      {"wrong kind of value", '4', R"({"error":5})", Pong{},
       "json: cannot unmarshal number into Go struct field Pong.error of type string"},
      {"port out of range", 's', R"({"src_port":65536})", StartWorkConn{},
       "json: cannot unmarshal number 65536 into Go struct field StartWorkConn.src_port of type "
       "uint16"},
      {"fraction into integer", 'h', R"({"timestamp":1.5})", Ping{},
       "json: cannot unmarshal number 1.5 into Go struct field Ping.timestamp of type int64"},
      {"not an object", '4', "[1]", Pong{},
       "json: cannot unmarshal array into Go value of type msg.Pong"},
      {"nested path in errors", 'm', R"({"detect_behavior":{"ttl":"x"}})", NatHoleResp{},
       "json: cannot unmarshal string into Go struct field NatHoleDetectBehavior.detect_behavior."
       "ttl of type int64"},
  };
  for (const auto& c : cases) {
    auto got = UnPack(c.type, c.body);
    // A non-empty err picks the failure branch; otherwise the decoded message must equal want.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Malformed JSON of several shapes must come back as an error result rather than as an exception.
TEST(UnPack, SyntaxErrorsAreReportedNotThrown) {
  for (std::string_view body : {"{", "{]", "x", "[[[[", "{\"a\" 1}"}) {
    auto got = UnPack('4', body);
    EXPECT_FALSE(got.ok()) << body;
  }
}

class FrameReadTest : public ::testing::Test {
protected:
  asio::io_context io;

  // Reads one frame from the bytes; returns the message or the error, and what stayed unread.
  std::pair<Result<Message>, std::string> read(const std::string& bytes) {
    // The same stream is read by ReadMsg and then drained, so `rest` shows exactly how far the
    // frame reader consumed.
    auto s = readerOf(io.get_executor(), bytes);
    V1ReadWriter rw(s);
    auto got = runCo(io, rw.ReadMsg());
    std::string rest;
    for (;;) {
      std::array<std::byte, 64> buf{};
      auto r = runCo(io, s->read(buf));
      // Bytes delivered with an error are appended before the loop stops.
      rest.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    return {std::move(got), rest};
  }
};

TEST_F(FrameReadTest, Errors) {
  // `{"error":"` is 10 bytes and `"}` is 2, so 10240 - 12 filler bytes make a body of exactly
  // 10240; `over` adds one byte more.
  std::string limit_body = R"({"error":")" + std::string(10240 - 12, 'x') + R"("})";
  ASSERT_EQ(limit_body.size(), 10240u);
  std::string over = frame('4', limit_body + " ");
  struct Case {
    const char* name;
    std::string bytes;
    const Error* sentinel;
    std::string text;
    std::string rest; // bytes left unread
  };
  // An unknown type byte and an over-long or negative length are rejected right after the header,
  // so the rest stays unread. Eight 0xff bytes read as a signed 64-bit value give -1. EOF means
  // the stream ended at a part boundary (no bytes, after the type byte, after the 9-byte header).
  // Unexpected EOF means it ended inside the length or the body, as after 4 or 12 bytes.
  const Case cases[] = {
      {"unknown type byte, length never read", "x" + std::string(8, '\0') + "{}", &ErrMsgType(),
       "message type error", std::string(8, '\0') + "{}"},
      {"length over the limit, body never read", over, &ErrMaxMsgLength(),
       "message length exceed the limit", limit_body + " "},
      {"negative length", "4" + std::string(8, '\xff') + "{}", &ErrMsgLength(),
       "message length error", "{}"},
      {"empty stream", "", &ostrel::base::ErrEOF(), "EOF", ""},
      {"ends after the type byte", "4", &ostrel::base::ErrEOF(), "EOF", ""},
      {"ends inside the length", std::string("4\0\0\0", 4), &ostrel::base::ErrUnexpectedEOF(),
       "unexpected EOF", ""},
      {"ends before the body", frame('4', "{}").substr(0, 9), &ostrel::base::ErrEOF(), "EOF", ""},
      {"ends inside the body", frame('4', R"({"error":"x"})").substr(0, 12),
       &ostrel::base::ErrUnexpectedEOF(), "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    auto [got, rest] = read(c.bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(is(got.error(), *c.sentinel)) << c.name << ": " << got.error();
    EXPECT_EQ(got.error().message(), c.text) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

// A body of exactly 10240 bytes is accepted, so the limit is inclusive.
TEST_F(FrameReadTest, BodyOfExactlyTheLimitIsRead) {
  std::string body = R"({"error":")" + std::string(10240 - 12, 'x') + R"("})";
  auto [got, rest] = read(frame('4', body));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::get<Pong>(*got).Error, std::string(10240 - 12, 'x'));
}

TEST_F(FrameReadTest, FramesFollowEachOtherAndLeaveRawBytesUntouched) {
  auto bytes = *Pack(NewWorkConn{.RunID = "r"}) + *Pack(Pong{"e"}) + "raw bytes";
  auto s = readerOf(io.get_executor(), bytes);
  // With at most three bytes per read, the header and body each need several reads.
  s->faults.max_read = 3; // frames arrive in pieces
  V1ReadWriter rw(s);
  auto a = runCo(io, rw.ReadMsg());
  auto b = runCo(io, rw.ReadMsg());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(std::get<NewWorkConn>(*a).RunID, "r");
  EXPECT_EQ(std::get<Pong>(*b).Error, "e");
  std::array<std::byte, 3> raw{};
  // The bytes after the second frame are still in the stream, so ReadMsg takes nothing beyond a
  // frame.
  auto r = runCo(io, ostrel::base::readFull(*s, raw));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()), 3), "raw");
}

TEST_F(FrameReadTest, ReadMsgIntoDecodesAnyRegisteredTypeAsTheGivenRecord) {
  const std::string body = R"({"proxy_name":"web","src_addr":"1.2.3.4","src_port":4000})";
  // Any registered type byte is accepted and its body decoded into the given record, whatever kind
  // the byte names; an unknown byte still fails.
  for (char type : {'s', 'p'}) {
    auto s = readerOf(io.get_executor(), frame(type, body));
    V1ReadWriter rw(s);
    StartWorkConn got;
    auto err = runCo(io, ReadMsgInto(rw, got));
    ASSERT_FALSE(err) << type << ": " << err;
    EXPECT_EQ(got.ProxyName, "web");
    EXPECT_EQ(got.SrcAddr, "1.2.3.4");
    EXPECT_EQ(got.SrcPort, 4000);
  }
  auto s = readerOf(io.get_executor(), frame('x', body));
  V1ReadWriter rw(s);
  StartWorkConn got;
  EXPECT_TRUE(is(runCo(io, ReadMsgInto(rw, got)), ErrMsgType()));
}

TEST_F(FrameReadTest, WriteMsgIsOneWriteAndPassesWriteErrorsThrough) {
  auto [a, b] = testing::memPair(io.get_executor());
  V1ReadWriter rw(a);
  // The whole frame goes out in a single write call, the same bytes Pack produces.
  ASSERT_FALSE(runCo(io, rw.WriteMsg(Login{.Version = "0.72.0"})));
  ASSERT_EQ(a->written.size(), 1u);
  EXPECT_EQ(a->written[0], *Pack(Login{.Version = "0.72.0"}));

  // The first write is done, so the next one, the Ping, fails, and its error is passed through
  // unchanged.
  a->faults.fail_write_at = 2;
  auto err = runCo(io, rw.WriteMsg(Ping{}));
  EXPECT_TRUE(is(err, a->faults.write_error));

  // The peer still receives the Login written before the failure.
  V1ReadWriter reader(b);
  auto got = runCo(io, reader.ReadMsg());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<Login>(*got).Version, "0.72.0");
}

TEST(NewReadWriter, OnlyTheFirstWireProtocolIsSpoken) {
  asio::io_context io;
  auto s = readerOf(io.get_executor(), "");
  // "v1" builds a reader-writer; any other name fails with "unsupported wire protocol".
  EXPECT_TRUE(NewReadWriter(s, "v1").ok());
  auto v2 = NewReadWriter(s, "v2");
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().message(), "unsupported wire protocol: v2");
}

TEST(ConnTest, MessagesThenRawBytesOverOneObject) {
  asio::io_context io;
  auto [a, b] = testing::memPair(io.get_executor());
  auto conn = NewConn(a, std::make_shared<V1ReadWriter>(a));
  // A frame followed by raw HTTP bytes arrives on one stream, as on a work connection.
  a->inject(*Pack(StartWorkConn{.ProxyName = "web"}) + "GET / HTTP/1.1\r\n");
  StartWorkConn start;
  ASSERT_FALSE(runCo(io, ReadMsgInto(*conn, start)));
  EXPECT_EQ(start.ProxyName, "web");
  std::array<std::byte, 16> raw{};
  // The request line is exactly 16 bytes, matching `raw`, and is read through the same Conn after
  // the message.
  auto r = runCo(io, ostrel::base::readFull(*conn, raw));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()),
            "GET / HTTP/1.1\r\n");
  // The connection's context is not done while it is open; after close, writes fail.
  EXPECT_FALSE(conn->Context().done());
  conn->close();
  auto after = runCo(io, conn->write(bytesOf("x")));
  EXPECT_TRUE(after.err);
}

} // namespace
} // namespace vorn::msg
