#include "vorn/net/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "vorn/net/tls.h"

namespace vorn::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string base64(const Bytes& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Result<Bytes> unbase64(std::string_view in) {
  while (!in.empty() && (in.back() == ' ' || in.back() == '\r')) in.remove_suffix(1);
  if (in.size() % 4 != 0) return Error::New("illegal base64 data");
  Bytes out(3 * in.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Error::New("illegal base64 data");
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(n - pad);
  return out;
}

Bytes toBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

asio::awaitable<Error> writeAll(ConnPtr& conn, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ostrel::base::ioError(ec);
}

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
};

// Reads one response head byte by byte, so that nothing after it is taken from the tunnel.
// A body announced by Content-Length (a 407 page) is read and dropped so that the same
// connection can carry the next request.
asio::awaitable<Result<HttpResponse>> readResponse(ConnPtr& conn) {
  constexpr std::size_t kMaxHead = 64 * 1024;
  std::string head;
  char c;
  while (head.size() < kMaxHead) {
    auto [ec, n] =
        co_await asio::async_read(*conn, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof) co_return Error::New(head.empty() ? "EOF" : "unexpected EOF");
      co_return ostrel::base::ioError(ec);
    }
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (head.size() >= kMaxHead) co_return Error::New("proxy response header too long");
  HttpResponse r;
  std::size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  if (status_line.rfind("HTTP/", 0) != 0 || status_line.size() < 12)
    co_return ostrel::base::errorf("malformed HTTP response {}", ostrel::base::quote(status_line));
  auto sp = status_line.find(' ');
  r.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  auto cl = r.header("Content-Length");
  if (r.status != 200 && !cl.empty()) {
    std::size_t len = std::strtoul(cl.c_str(), nullptr, 10);
    if (len <= kMaxHead) {
      std::string body(len, '\0');
      co_await asio::async_read(*conn, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return r;
}

std::string connectRequest(const std::string& addr, bool user_agent, const std::string& auth) {
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", addr, addr);
  if (user_agent) req += "User-Agent: Mozilla/5.0\r\n";
  if (!auth.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", auth);
  req += "\r\n";
  return req;
}

asio::awaitable<Result<ConnPtr>> httpHandshake(HookContext& hc, ConnPtr conn,
                                               const std::string& addr) {
  std::string auth;
  if (const auto* a = hc.proxyAuth())
    auth = "Basic " + base64(toBytes(a->username + ":" + a->passwd));
  if (auto err = co_await writeAll(conn, connectRequest(addr, true, auth))) co_return err;
  auto resp = co_await readResponse(conn);
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200)
    co_return ostrel::base::errorf("DialTcpByHttpProxy error, StatusCode [{}]", resp->status);
  co_return std::move(conn);
}

asio::awaitable<Result<ConnPtr>> httpsHandshake(HookContext& hc, ConnPtr conn,
                                                const std::string& addr) {
  // The proxy's own name: the host part of its address, or the whole address without a port.
  std::string proxy_addr;
  if (auto it = hc.values.find("proxyAddr"); it != hc.values.end())
    proxy_addr = std::any_cast<std::string>(it->second);
  std::string name = proxy_addr;
  if (auto hp = SplitHostPort(proxy_addr); hp.ok()) name = hp->first;
  TLSClientOptions opts;
  opts.server_name = name;
  auto cfg = NewClientTLSConfig(opts);
  if (!cfg.ok()) co_return ostrel::base::wrap(cfg.error(), "TLS handshake with HTTPS proxy");
  auto tls = WrapTLSClient(std::move(conn), *cfg);
  if (auto err = co_await TLSHandshake(*tls))
    co_return ostrel::base::wrap(err, "TLS handshake with HTTPS proxy");
  co_return co_await httpHandshake(hc, ConnPtr(std::move(tls)), addr);
}

const char* socksReplyText(std::uint8_t code) {
  switch (code) {
  case 1:
    return "general SOCKS server failure";
  case 2:
    return "connection not allowed by ruleset";
  case 3:
    return "network unreachable";
  case 4:
    return "host unreachable";
  case 5:
    return "connection refused";
  case 6:
    return "TTL expired";
  case 7:
    return "command not supported";
  case 8:
    return "address type not supported";
  default:
    return "unknown code";
  }
}

asio::awaitable<Result<ConnPtr>> socks5Handshake(HookContext& hc, ConnPtr conn,
                                                 const std::string& addr) {
  std::string proxy_addr;
  if (auto it = hc.values.find("proxyAddr"); it != hc.values.end())
    proxy_addr = std::any_cast<std::string>(it->second);
  auto fail = [&](std::string_view why) {
    return ostrel::base::errorf("socks connect tcp {}->{}: {}", proxy_addr, addr, why);
  };
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) co_return hp.error();
  int port = std::atoi(hp->second.c_str());
  if (port <= 0 || port > 65535) co_return fail("invalid port");

  const ProxyAuth* auth = hc.proxyAuth();
  Bytes greet = auth ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
  auto io = [&](const Bytes& out, std::size_t in_len) -> asio::awaitable<Result<Bytes>> {
    if (!out.empty()) {
      auto [ec, n] =
          co_await asio::async_write(*conn, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ostrel::base::ioError(ec);
    }
    Bytes in(in_len);
    auto [ec, n] =
        co_await asio::async_read(*conn, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ostrel::base::ioError(ec);
    co_return in;
  };
  auto reply = co_await io(greet, 2);
  if (!reply.ok()) co_return fail(reply.error().message());
  if ((*reply)[0] != 5)
    co_return fail("unexpected protocol version " + std::to_string((*reply)[0]));
  std::uint8_t method = (*reply)[1];
  if (method == 0xFF) co_return fail("no acceptable authentication methods");
  if (method == 2) {
    if (!auth) co_return fail("unsupported authentication method 2");
    if (auth->username.empty() || auth->username.size() > 255 || auth->passwd.size() > 255)
      co_return fail("invalid username/password");
    Bytes req{1, static_cast<std::uint8_t>(auth->username.size())};
    req.insert(req.end(), auth->username.begin(), auth->username.end());
    req.push_back(static_cast<std::uint8_t>(auth->passwd.size()));
    req.insert(req.end(), auth->passwd.begin(), auth->passwd.end());
    auto ar = co_await io(req, 2);
    if (!ar.ok()) co_return fail(ar.error().message());
    if ((*ar)[1] != 0) co_return fail("username/password authentication failed");
  } else if (method != 0) {
    co_return fail("unsupported authentication method " + std::to_string(method));
  }

  Bytes req{5, 1, 0};
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(hp->first, aec);
  if (!aec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!aec && ip.is_v6()) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (hp->first.size() > 255) co_return fail("FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(hp->first.size()));
    req.insert(req.end(), hp->first.begin(), hp->first.end());
  }
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port));
  auto cr = co_await io(req, 4);
  if (!cr.ok()) co_return fail(cr.error().message());
  if ((*cr)[0] != 5) co_return fail("unexpected protocol version " + std::to_string((*cr)[0]));
  if ((*cr)[1] != 0) co_return fail(socksReplyText((*cr)[1]));
  std::size_t rest = 0;
  switch ((*cr)[3]) {
  case 1:
    rest = 4 + 2;
    break;
  case 4:
    rest = 16 + 2;
    break;
  case 3: {
    auto l = co_await io({}, 1);
    if (!l.ok()) co_return fail(l.error().message());
    rest = (*l)[0] + 2;
    break;
  }
  default:
    co_return fail("unknown address type " + std::to_string((*cr)[3]));
  }
  auto bound = co_await io({}, rest);
  if (!bound.ok()) co_return fail(bound.error().message());
  co_return std::move(conn);
}

asio::awaitable<Result<ConnPtr>> ntlmHandshake(HookContext& hc, ConnPtr conn,
                                               const std::string& addr) {
  const ProxyAuth* auth = hc.proxyAuth();
  std::string header;
  if (auth) header = "Negotiate " + base64(ntlm::NegotiateMessage());
  if (auto err = co_await writeAll(conn, connectRequest(addr, false, header))) co_return err;
  auto resp = co_await readResponse(conn);
  if (!resp.ok()) co_return resp.error();
  if (resp->status == 407 && auth) {
    std::string challenge = resp->header("Proxy-Authenticate");
    if (challenge.rfind("Negotiate ", 0) == 0) {
      auto raw = unbase64(std::string_view(challenge).substr(10));
      if (!raw.ok()) co_return ostrel::base::wrap(raw.error(), "ntlm challenge");
      std::array<std::uint8_t, 8> nonce;
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
      // Windows time: 100 ns ticks since 1601.
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::uint64_t ft = (std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10) +
                         116444736000000000ull;
      auto msg = ntlm::AuthenticateMessage(*raw, auth->username, auth->passwd, nonce, ft);
      if (!msg.ok()) co_return ostrel::base::wrap(msg.error(), "ntlm authenticate");
      if (auto err =
              co_await writeAll(conn, connectRequest(addr, false, "Negotiate " + base64(*msg))))
        co_return err;
      resp = co_await readResponse(conn);
      if (!resp.ok()) co_return resp.error();
    }
  }
  if (resp->status != 200)
    co_return ostrel::base::errorf("DialTcpByNTLMHttpProxy error, StatusCode [{}]", resp->status);
  co_return std::move(conn);
}

} // namespace

HandshakeFn proxyHandshakeHook(const std::string& type) {
  HandshakeFn fn;
  if (type == "http") fn = httpHandshake;
  if (type == "https") fn = httpsHandshake;
  if (type == "socks5") fn = socks5Handshake;
  if (type == "ntlm") fn = ntlmHandshake;
  return fn;
}

Result<ProxyURL> ParseProxyURL(const std::string& url) {
  auto r = boost::urls::parse_uri_reference(url);
  // The URL may carry the proxy's password, and this message reaches the terminal and agent
  // events: it is shown redacted.
  if (!r)
    return ostrel::base::errorf("parse {}: {}", ostrel::base::quote(ostrel::base::redactURL(url)),
                                r.error().message());
  ProxyURL p;
  p.type = r->scheme();
  std::string host(r->encoded_host());
  p.addr = r->has_port() ? host + ":" + std::string(r->port()) : host;
  if (r->has_userinfo()) p.auth = ProxyAuth{r->user(), r->password()};
  return p;
}

// ---------------------------------------------------------------------------------------------
// NTLM

namespace ntlm {

namespace {

constexpr std::uint32_t kFlags =
    0x00000001 /*UNICODE*/ | 0x00000004 /*REQUEST_TARGET*/ | 0x00000200 /*NTLM*/ |
    0x00008000 /*ALWAYS_SIGN*/ | 0x00080000 /*EXTENDED_SESSIONSECURITY*/ |
    0x00800000 /*TARGET_INFO*/ | 0x20000000 /*128*/ | 0x80000000 /*56*/;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

Bytes utf16le(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > s.size()) len = 1;
    cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      char16_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
      out.push_back(hi & 0xFF), out.push_back(hi >> 8), out.push_back(lo & 0xFF),
          out.push_back(lo >> 8);
    } else {
      out.push_back(cp & 0xFF), out.push_back((cp >> 8) & 0xFF);
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// MD4 lives in OpenSSL's legacy provider; it is loaded into a private library context so that
// the rest of the process keeps the default provider set.
Bytes md4(const Bytes& data) {
  static OSSL_LIB_CTX* libctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  Bytes out(16);
  EVP_MD* md = EVP_MD_fetch(libctx, "MD4", nullptr);
  if (!md) return out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  return out;
}

} // namespace

Bytes HmacMD5(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Bytes NTOWFv2(const std::string& user, const std::string& password, const std::string& domain) {
  return HmacMD5(md4(utf16le(password)), utf16le(upper(user) + domain));
}

Bytes NegotiateMessage() {
  Bytes b(32, 0);
  std::memcpy(b.data(), "NTLMSSP\0", 8);
  put32(b, 8, 1);
  put32(b, 12, kFlags);
  // Empty domain and workstation fields point at the end of the message.
  put32(b, 20, 32);
  put32(b, 28, 32);
  return b;
}

Result<Bytes> AuthenticateMessage(const Bytes& challenge, const std::string& user_in,
                                  const std::string& password,
                                  const std::array<std::uint8_t, 8>& client_nonce,
                                  std::uint64_t filetime) {
  if (challenge.size() < 48 || std::memcmp(challenge.data(), "NTLMSSP\0", 8) != 0 ||
      get32(challenge, 8) != 2)
    return Error::New("invalid NTLM challenge message");
  Bytes server_challenge(challenge.begin() + 24, challenge.begin() + 32);
  std::uint16_t ti_len = get16(challenge, 40);
  std::uint32_t ti_off = get32(challenge, 44);
  if (std::uint64_t(ti_off) + ti_len > challenge.size())
    return Error::New("invalid NTLM challenge message: target information out of range");
  Bytes target_info(challenge.begin() + ti_off, challenge.begin() + ti_off + ti_len);

  std::string domain, user = user_in;
  if (auto slash = user_in.find('\\'); slash != std::string::npos) {
    domain = user_in.substr(0, slash);
    user = user_in.substr(slash + 1);
  }
  Bytes key = NTOWFv2(user, password, domain);

  Bytes temp{1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) temp.push_back((filetime >> (8 * i)) & 0xFF);
  temp.insert(temp.end(), client_nonce.begin(), client_nonce.end());
  temp.insert(temp.end(), {0, 0, 0, 0});
  temp.insert(temp.end(), target_info.begin(), target_info.end());
  temp.insert(temp.end(), {0, 0, 0, 0});

  Bytes sc_temp = server_challenge;
  sc_temp.insert(sc_temp.end(), temp.begin(), temp.end());
  Bytes nt_proof = HmacMD5(key, sc_temp);
  Bytes nt_response = nt_proof;
  nt_response.insert(nt_response.end(), temp.begin(), temp.end());

  Bytes sc_cc = server_challenge;
  sc_cc.insert(sc_cc.end(), client_nonce.begin(), client_nonce.end());
  Bytes lm_response = HmacMD5(key, sc_cc);
  lm_response.insert(lm_response.end(), client_nonce.begin(), client_nonce.end());

  Bytes domain16 = utf16le(domain), user16 = utf16le(user), ws16;
  constexpr std::size_t kHead = 64;
  Bytes m(kHead, 0);
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  put32(m, 8, 3);
  auto field = [&](std::size_t at, const Bytes& payload) {
    put16(m, at, static_cast<std::uint16_t>(payload.size()));
    put16(m, at + 2, static_cast<std::uint16_t>(payload.size()));
    put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), payload.begin(), payload.end());
  };
  field(12, lm_response);
  field(20, nt_response);
  field(28, domain16);
  field(36, user16);
  field(44, ws16);
  field(52, Bytes{});
  put32(m, 60, kFlags & get32(challenge, 20));
  return m;
}

} // namespace ntlm

} // namespace vorn::net
