// A small blocking HTTP/1.1 server standing in for the user's local web server, and a blocking
// visitor, for the inspector's tests. One thread per connection; every handler decides how to
// answer, so tests can stream, hold a request open, or switch protocols.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/inspect/entry.h"

namespace ostrel::inspect::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Generous: a wait only ends this way when something is broken.
constexpr auto kWait = std::chrono::seconds(20);

inline void setReceiveTimeout(tcp::socket& s) {
  timeval tv{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One request as the local server received it.
struct Received {
  http::request<http::string_body> req;
  std::string rawHeader; // the header block exactly as it arrived
};

class LocalServer {
public:
  // Answers one request on sock; returns whether to read another request from it.
  using Handler = std::function<bool(tcp::socket& sock, beast::flat_buffer& buf,
                                     http::request<http::string_body>& req)>;

  explicit LocalServer(Handler h, const char* address = "127.0.0.1")
      : handler_(std::move(h)), acceptor_(io_) {
    tcp::endpoint ep(net::ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }

  ~LocalServer() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard l(mu_);
      for (auto* s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    thread_.join();
    std::list<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Requests received so far, waiting until there are at least n.
  std::vector<Received> waitRequests(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kWait, [&] { return received_.size() >= n; });
    return received_;
  }

  // Waits until a connection of this server has been closed by the other side.
  bool waitPeerClosed() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return peerClosed_ > 0; });
  }

private:
  void acceptLoop() {
    while (!stopped_) {
      tcp::socket s(io_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      ++accepted_;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      open_.push_back(&s);
    }
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);
    while (true) {
      http::request_parser<http::string_body> p;
      p.body_limit(boost::none);
      beast::error_code ec;
      std::size_t n = 0;
      while (true) {
        std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
        if (auto end = have.find("\r\n\r\n"); end != have.npos) {
          n = end + 4;
          break;
        }
        buf.commit(s.read_some(buf.prepare(4096), ec));
        if (ec) break;
      }
      if (ec) break;
      std::string raw(static_cast<const char*>(buf.data().data()), n);
      http::read(s, buf, p, ec);
      if (ec) break;
      auto req = p.release();
      {
        std::lock_guard l(mu_);
        received_.push_back({req, raw});
      }
      cv_.notify_all();
      if (!handler_(s, buf, req)) break;
    }
    {
      std::lock_guard l(mu_);
      ++peerClosed_;
      open_.remove(&s);
    }
    cv_.notify_all();
  }

  Handler handler_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> conns_;
  std::list<tcp::socket*> open_;
  std::vector<Received> received_;
  int peerClosed_ = 0;
};

// Writes a complete response with a fixed body.
inline bool respond(tcp::socket& s, unsigned status, std::string body,
                    std::vector<std::pair<std::string, std::string>> fields = {}) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (auto& [k, v] : fields) res.set(k, v);
  res.body() = std::move(body);
  res.prepare_payload();
  beast::error_code ec;
  http::write(s, res, ec);
  return !ec;
}

// Collects the inspector's reports from its thread.
class Entries {
public:
  void add(const Entry& e) {
    {
      std::lock_guard l(mu_);
      entries_.push_back(e);
    }
    cv_.notify_all();
  }
  std::function<void(const Entry&)> callback() {
    return [this](const Entry& e) { add(e); };
  }
  std::vector<Entry> wait(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kWait, [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<Entry> now() {
    std::lock_guard l(mu_);
    return entries_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// A visitor's connection to the inspector, with a receive deadline so a broken test fails.
class Visitor {
public:
  explicit Visitor(int port) : sock_(io_) {
    sock_.connect(
        tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    sock_.set_option(tcp::no_delay(true));
    setReceiveTimeout(sock_);
    buf_.reserve(64 * 1024);
  }

  void send(std::string_view raw) { net::write(sock_, net::buffer(raw)); }

  http::response<http::string_body>
  get(std::string target, std::string host = "app.example",
      std::vector<std::pair<std::string, std::string>> fields = {}) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    for (auto& [k, v] : fields) req.insert(k, v);
    http::write(sock_, req);
    return read();
  }

  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    http::read(sock_, buf_, p);
    return p.release();
  }

  // Reads the response header only, leaving the body to readSome.
  http::response_parser<http::buffer_body>& readHeader() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    http::read_header(sock_, buf_, *parser_);
    return *parser_;
  }
  // The next body bytes as they arrive; empty at the end of the body.
  std::string readSome() {
    char chunk[4096];
    while (!parser_->is_done()) {
      parser_->get().body().data = chunk;
      parser_->get().body().size = sizeof chunk;
      beast::error_code ec;
      http::read_some(sock_, buf_, *parser_, ec);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
      std::size_t n = sizeof chunk - parser_->get().body().size;
      if (n > 0) return std::string(chunk, n);
    }
    return {};
  }

  // True once the inspector has closed the connection (nothing more arrives).
  bool closedByPeer() {
    char b[256];
    beast::error_code ec;
    while (true) {
      std::size_t n = sock_.read_some(net::buffer(b), ec);
      if (ec) return ec == net::error::eof || ec == net::error::connection_reset;
      if (n == 0) return true;
    }
  }

  tcp::socket& socket() { return sock_; }
  beast::flat_buffer& buffer() { return buf_; }
  void close() { sock_.close(); }

private:
  net::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// A port on which nothing listens (bound, then released).
inline int unusedPort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

} // namespace ostrel::inspect::testing
