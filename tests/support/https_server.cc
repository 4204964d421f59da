#include "support/https_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <list>

namespace ostrel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Reply> routes;
  std::vector<std::string> requests;
  std::list<std::shared_ptr<tcp::socket>> sockets; // open connections, for shutdown
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  void acceptLoop() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // The destructor sets stopping before it connects, so its wake-up connection ends the loop
      // here instead of being served.
      if (ec || stopping) return;
      std::lock_guard lk(mu);
      sockets.push_back(sock);
      threads.emplace_back([this, sock] { serve(sock); });
    }
  }

  void serve(const std::shared_ptr<tcp::socket>& sock) {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket&> s(*sock, ssl);
    s.handshake(asio::ssl::stream_base::server, ec);
    while (!ec && !stopping) {
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) break;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      // buf may already hold bytes past the blank line, so the head is cut to end at its last
      // CRLF. From "GET /a HTTP/1.1" the next two steps keep the text between the first two
      // spaces, "/a".
      head = head.substr(0, head.find("\r\n\r\n") + 2);
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      Reply reply;
      {
        std::lock_guard lk(mu);
        requests.push_back(head);
        auto it = routes.find(path);
        reply = it != routes.end() ? it->second : Reply{"404 Not Found", "not found\n"};
        cv.notify_all();
      }
      // A hanging reply reads one byte from the raw socket, outside TLS, only to block until the
      // peer closes or the destructor shuts the socket down.
      if (reply.hang) {
        char c;
        sock->read_some(asio::buffer(&c, 1), ec); // until the client closes or we stop
        break;
      }
      std::string out = "HTTP/1.1 " + reply.status +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      // With body "hello" and cut_after 2, Content-Length still says 5 but only "he" is sent
      // before the connection closes; the default npos never cuts.
      bool cut = reply.cut_after < reply.body.size();
      if (cut) out += "Connection: close\r\n";
      out += "\r\n" + (cut ? reply.body.substr(0, reply.cut_after) : reply.body);
      asio::write(s, asio::buffer(out), ec);
      if (cut) break;
    }
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpsServer::HttpsServer()
    : ca_(makeTestCA()), cert_(makeTestCert(ca_, "server", {"DNS:localhost", "IP:127.0.0.1"})),
      impl_(std::make_unique<Impl>()) {
  // Programs under test may run as another user; the CA certificate is public anyway.
  chmod(ca_.dir.c_str(), 0755);
  chmod(ca_.ca_cert.c_str(), 0644);
  impl_->ssl.use_certificate_chain_file(cert_.cert);
  impl_->ssl.use_private_key_file(cert_.key, asio::ssl::context::pem);
  // Port 0 lets the kernel choose a free port, which base() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptor_thread = std::thread([this] { impl_->acceptLoop(); });
}

HttpsServer::~HttpsServer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  {
    // Wakes the acceptor with a connection of our own.
    tcp::socket poke(impl_->io);
    // The acceptor thread is blocked in accept, so this connection makes it return; because
    // stopping is already set, acceptLoop exits and can be joined.
    poke.connect(impl_->acceptor.local_endpoint(), ec);
    impl_->acceptor_thread.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    // Shutting down the native handles makes blocked reads in serve fail, so their threads finish.
    // The threads are moved out under mu and joined outside it, because serve takes mu to record a
    // request.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::string rm = "rm -rf '" + ca_.dir + "'";
  if (std::system(rm.c_str()) != 0) {
  }
}

std::string HttpsServer::base() const {
  return "https://localhost:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void HttpsServer::route(const std::string& path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

void HttpsServer::remove(const std::string& path) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.erase(path);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool HttpsServer::waitForRequest(const std::string& path, std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] {
    // Matching the path between spaces, as it appears in the request line, keeps a wait for "/a"
    // from succeeding on "/ab".
    for (const auto& r : impl_->requests)
      if (r.find(" " + path + " ") != std::string::npos) return true;
    return false;
  });
}

} // namespace ostrel::testing
