#include "vorn/net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <sstream>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorn::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using IoHandler = ostrel::base::AnyStream::IoHandler;
using DoneHandler = ostrel::base::AnyStream::DoneHandler;

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

enum class SetupErrc { InvalidServerName = 1 };

class SetupCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "tls setup"; }
  std::string message(int) const override { return "tls: invalid server name"; }
};

} // namespace

namespace detail {
class VerifyCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int v) const override {
    return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  }
};

const boost::system::error_category& verifyCategory() {
  static const VerifyCategory c;
  return c;
}

const boost::system::error_category& setupCategory() {
  static const SetupCategory c;
  return c;
}

bool isIP(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

} // namespace detail

namespace {

// Tells OpenSSL which identity the server's certificate must prove. Every call is checked: a
// name OpenSSL refuses (a scoped IPv6 literal, an empty name, one too long for SNI) would
// otherwise leave no identity check at all, and any trusted certificate would be accepted.
error_code setServerIdentity(SSL* ssl, std::string name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const error_code invalid(static_cast<int>(SetupErrc::InvalidServerName), detail::setupCategory());
  if (name.empty()) return invalid;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (detail::isIP(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  }
  ERR_clear_error();
  return ok ? error_code() : invalid;
}

error_code handshakeError(SSL* ssl, error_code ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return error_code(static_cast<int>(v), detail::verifyCategory());
  return ec;
}

template <class Handler, class... Args>
void postHandler(const asio::any_io_executor& ex, Handler h, Args... args) {
  asio::post(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

// ---------------------------------------------------------------------------------------------
// OpenSSL on the socket itself.
//
// OpenSSL reads and writes the non-blocking socket through a small BIO of our own; Asio only
// reports readiness. Compared with a TLS stream over an in-memory BIO pair, every byte is copied
// twice less, a read takes as many records as the kernel holds (the read-ahead buffer is large),
// and the records of one write leave in one send instead of one per record.

// Bytes read from the socket at once: many records, so that a bulk transfer costs one receive
// per this much data rather than one per 16 KiB record.
constexpr std::size_t kReadAhead = 256 * 1024;
// Records of one write gathered before they are sent.
constexpr std::size_t kGatherLimit = 512 * 1024;
// The plaintext of one full record.
constexpr std::size_t kRecordSize = 16 * 1024;
// Pieces of a gathered write smaller than this are copied together into records of their own,
// so that, say, a frame header does not cost a record; larger ones are sealed where they are.
constexpr std::size_t kStageBelow = 4 * 1024;

struct SocketBio {
  int fd = -1;
  bool eof = false;
  int err = 0; // errno of the last failed call
  // While gathering, records are held here and sent together; anything written while output
  // is held joins the queue, so records never overtake each other.
  bool gather = false;
  std::vector<std::uint8_t> out;
  std::size_t out_head = 0;

  bool pending() const { return out_head < out.size(); }

  // Sends held output; false while some remains (the socket is full) or on an error.
  bool flush() {
    while (out_head < out.size()) {
      ssize_t n = ::send(fd, out.data() + out_head, out.size() - out_head, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
        return false;
      }
      out_head += static_cast<std::size_t>(n);
    }
    out.clear();
    out_head = 0;
    return true;
  }

  static int write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (s->gather || s->pending()) {
      if (s->out.size() + len > kGatherLimit && !s->flush()) {
        if (s->err == 0) BIO_set_retry_write(b);
        return 0;
      }
      s->out.insert(s->out.end(), data, data + len);
      *written = len;
      return 1;
    }
    for (;;) {
      ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL);
      if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
      } else {
        s->err = errno;
      }
      return 0;
    }
  }

  static int read(BIO* b, char* data, std::size_t len, std::size_t* got) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
      ssize_t n = ::recv(s->fd, data, len, 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return 1;
      }
      if (n == 0) {
        s->eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
      } else {
        s->err = errno;
      }
      return 0;
    }
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s->eof ? 1 : 0;
    default:
      return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
      BIO_meth_set_write_ex(m, &SocketBio::write);
      BIO_meth_set_read_ex(m, &SocketBio::read);
      BIO_meth_set_ctrl(m, &SocketBio::ctrl);
      BIO_meth_set_create(m, &SocketBio::create);
      return m;
    }();
    return m;
  }
};

// The state of one connection, shared by the stream and its pending operations, so that the
// stream may go while an operation is pending: close() completes them and they find the state
// still there.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
public:
  enum class Wait : std::uint8_t { None, Readable, Writable };

  SocketCore(tcp::socket sock, std::shared_ptr<ssl::context> ctx, bool client)
      : ex_(sock.get_executor()), sock_(std::move(sock)), ctx_(std::move(ctx)),
        ssl_(SSL_new(ctx_->native_handle())) {
    error_code ec;
    sock_.non_blocking(true, ec);
    bio_.fd = sock_.native_handle();
    BIO* b = BIO_new(SocketBio::method());
    BIO_set_data(b, &bio_);
    SSL_set_bio(ssl_, b, b);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    SSL_set_read_ahead(ssl_, 1);
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~SocketCore() { SSL_free(ssl_); }
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  SSL* ssl() { return ssl_; }
  const asio::any_io_executor& executor() const { return ex_; }
  void setSetupError(error_code ec) { setup_err_ = ec; }

  void startHandshake(DoneHandler h) {
    if (hs_ == Hs::Done) return postHandler(ex_, std::move(h), hs_err_);
    if (closed_) return postHandler(ex_, std::move(h), error_code(asio::error::operation_aborted));
    std::uint64_t id = ++hs_waiter_id_;
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      std::weak_ptr<SocketCore> weak = weak_from_this();
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto core = weak.lock()) core->cancelHandshakeWaiter(id);
      });
    }
    hs_waiters_.emplace_back(id, std::move(h));
    drive();
  }

  void startRead(asio::mutable_buffer b, IoHandler h) {
    if (rd_.active)
      return postHandler(ex_, std::move(h), error_code(asio::error::in_progress), std::size_t(0));
    if (closed_)
      return postHandler(ex_, std::move(h), error_code(asio::error::operation_aborted),
                         std::size_t(0));
    if (b.size() == 0) return postHandler(ex_, std::move(h), error_code(), std::size_t(0));
    begin(rd_, static_cast<std::uint8_t*>(b.data()), b.size(), std::move(h));
    drive();
  }

  void startWrite(const ostrel::base::GatherBuffers& g, IoHandler h) {
    if (wr_.active)
      return postHandler(ex_, std::move(h), error_code(asio::error::in_progress), std::size_t(0));
    if (closed_)
      return postHandler(ex_, std::move(h), error_code(asio::error::operation_aborted),
                         std::size_t(0));
    if (wr_err_) return postHandler(ex_, std::move(h), wr_err_, std::size_t(0));
    std::size_t size = g.bytes();
    if (size == 0) return postHandler(ex_, std::move(h), error_code(), std::size_t(0));
    begin(wr_, nullptr, size, std::move(h));
    wr_.bufs = g;
    drive();
  }

  // Decrypted bytes at hand (and what one receive from the socket brings), without waiting.
  std::size_t readNow(asio::mutable_buffer b) {
    if (closed_ || rd_.active || hs_ != Hs::Done || hs_err_ || rd_err_) return 0;
    ERR_clear_error();
    auto* p = static_cast<std::uint8_t*>(b.data());
    std::size_t got = 0;
    while (got < b.size()) {
      std::size_t n = 0;
      bio_.err = 0;
      if (SSL_read_ex(ssl_, p + got, b.size() - got, &n) == 1) {
        got += n;
        if (!SSL_has_pending(ssl_)) break;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) rd_err_ = errorFrom(e);
      break;
    }
    // A write that waits for incoming bytes (a renegotiation) hears of them here, not from the
    // socket, which has been drained.
    if (got > 0 && wr_.active && wr_.wait == Wait::Readable) {
      wr_.wait = Wait::None;
      drive();
    }
    return got;
  }

  // Sends close_notify after everything written before; reading goes on.
  void startShutdown(DoneHandler h) {
    IoHandler io([h = std::move(h)](error_code ec, std::size_t) mutable { std::move(h)(ec); });
    if (wr_.active)
      return postHandler(ex_, std::move(io), error_code(asio::error::in_progress), std::size_t(0));
    if (closed_)
      return postHandler(ex_, std::move(io), error_code(asio::error::operation_aborted),
                         std::size_t(0));
    begin(wr_, nullptr, 0, std::move(io));
    wr_shutdown_ = true;
    drive();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    const error_code aborted = asio::error::operation_aborted;
    finishHandshake(hs_ == Hs::Done ? hs_err_ : aborted);
    if (rd_.active) complete(rd_, aborted, 0);
    if (wr_.active) complete(wr_, aborted, wr_.done);
  }

private:
  enum class Hs : std::uint8_t { NotStarted, Running, Done };
  struct Op {
    bool active = false;
    Wait wait = Wait::None;
    std::uint8_t* data = nullptr; // a read's buffer
    std::size_t size = 0;
    std::size_t done = 0;
    ostrel::base::GatherBuffers bufs; // a write's buffers
    std::size_t at = 0;               // the buffer being written
    std::size_t offset = 0;           // bytes of it already written
    IoHandler handler;
  };

  void begin(Op& op, std::uint8_t* data, std::size_t size, IoHandler h) {
    op.active = true;
    op.wait = Wait::None;
    op.data = data;
    op.size = size;
    op.done = 0;
    op.bufs.count = 0;
    op.at = 0;
    op.offset = 0;
    op.handler.swap(h); // not operator=: it recurses in Boost 1.81
    auto slot = asio::get_associated_cancellation_slot(op.handler);
    if (slot.is_connected()) {
      std::weak_ptr<SocketCore> weak = weak_from_this();
      bool reading = &op == &rd_;
      slot.assign([weak, reading](asio::cancellation_type) {
        auto core = weak.lock();
        if (!core) return;
        Op& o = reading ? core->rd_ : core->wr_;
        if (o.active) core->complete(o, asio::error::operation_aborted, o.done);
      });
    }
  }

  void complete(Op& op, error_code ec, std::size_t n) {
    op.active = false;
    op.wait = Wait::None;
    if (&op == &wr_) wr_shutdown_ = false;
    IoHandler h(std::move(op.handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    postHandler(ex_, std::move(h), ec, n);
  }

  void finishHandshake(error_code ec) {
    hs_ = Hs::Done;
    hs_err_ = ec;
    auto waiters = std::move(hs_waiters_);
    hs_waiters_.clear();
    for (auto& [id, h] : waiters) completeWaiter(std::move(h), ec);
  }

  // A cancelled wait for the handshake ends; the handshake itself goes on for the others.
  void cancelHandshakeWaiter(std::uint64_t id) {
    for (auto it = hs_waiters_.begin(); it != hs_waiters_.end(); ++it) {
      if (it->first != id) continue;
      DoneHandler h(std::move(it->second));
      hs_waiters_.erase(it);
      return completeWaiter(std::move(h), asio::error::operation_aborted);
    }
  }

  void completeWaiter(DoneHandler h, error_code ec) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    postHandler(ex_, std::move(h), ec);
  }

  // Runs whatever can run now: pending output, the handshake, the read, the write. Each stops
  // at the first would-block and waits for the readiness it needs.
  void drive() {
    if (closed_) return;
    // Failures clear the queue as they are read, so once per turn is enough to keep errors of
    // other code on this thread from being taken for ours.
    ERR_clear_error();
    if (bio_.pending() && !bio_.flush()) {
      if (bio_.err)
        failWrites(error_code(bio_.err, boost::system::system_category()));
      else
        armWrite();
    }
    if (hs_ != Hs::Done) {
      if (!rd_.active && !wr_.active && hs_waiters_.empty()) return;
      if (hs_wait_ != Wait::None) return;
      hs_ = Hs::Running;
      if (!stepHandshake()) return;
    } else if (hs_err_) {
      if (rd_.active) complete(rd_, hs_err_, 0);
      if (wr_.active) complete(wr_, hs_err_, 0);
      return;
    }
    if (rd_.active && rd_.wait == Wait::None) stepRead();
    if (wr_.active && wr_.wait == Wait::None) stepWrite();
  }

  // True once the handshake has ended, either way.
  bool stepHandshake() {
    if (setup_err_) {
      finishHandshake(setup_err_);
    } else {
      bio_.err = 0;
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        finishHandshake({});
      } else {
        int e = SSL_get_error(ssl_, r);
        if (blockOn(e, hs_wait_)) return false;
        finishHandshake(handshakeError(ssl_, errorFrom(e)));
      }
    }
    if (hs_err_) {
      if (rd_.active) complete(rd_, hs_err_, 0);
      if (wr_.active) complete(wr_, hs_err_, 0);
      return false;
    }
    return true;
  }

  void stepRead() {
    if (rd_err_) return complete(rd_, rd_err_, 0);
    std::size_t got = 0;
    for (;;) {
      std::size_t n = 0;
      bio_.err = 0;
      if (SSL_read_ex(ssl_, rd_.data + got, rd_.size - got, &n) == 1) {
        got += n;
        // More records already received are taken along; the socket is not asked again.
        if (got == rd_.size || !SSL_has_pending(ssl_)) break;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      if (got > 0) {
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) rd_err_ = errorFrom(e);
        break;
      }
      if (blockOn(e, rd_.wait)) return;
      // The error is sticky: later reads report the same one.
      rd_err_ = errorFrom(e);
      return complete(rd_, rd_err_, 0);
    }
    complete(rd_, {}, got);
  }

  void advanceWrite(std::size_t n) {
    wr_.done += n;
    wr_.offset += n;
    while (wr_.at < wr_.bufs.count && wr_.offset == wr_.bufs.items[wr_.at].size()) {
      ++wr_.at;
      wr_.offset = 0;
    }
  }

  // Seals the pieces of the write in order: large ones where they are, runs of small ones
  // copied together first. A call that would block is repeated later with the same bytes, as
  // OpenSSL requires.
  void stepWrite() {
    bio_.gather = true;
    for (;;) {
      bio_.err = 0;
      int r;
      std::size_t n = 0;
      if (stage_sending_) {
        r = SSL_write_ex(ssl_, stage_.data() + stage_done_, stage_.size() - stage_done_, &n);
        if (r == 1) {
          stage_done_ += n;
          if (stage_done_ == stage_.size()) {
            stage_.clear();
            stage_done_ = 0;
            stage_sending_ = false;
          }
          continue;
        }
      } else if (wr_.at < wr_.bufs.count) {
        const auto& b = wr_.bufs.items[wr_.at];
        const auto* p = static_cast<const std::uint8_t*>(b.data()) + wr_.offset;
        std::size_t len = b.size() - wr_.offset;
        if (wr_.bufs.count > 1 && len < kStageBelow && stage_.size() + len <= kRecordSize) {
          stage_.insert(stage_.end(), p, p + len);
          advanceWrite(len);
          continue;
        }
        if (!stage_.empty()) {
          stage_sending_ = true;
          continue;
        }
        r = SSL_write_ex(ssl_, p, len, &n);
        if (r == 1) {
          advanceWrite(n);
          continue;
        }
      } else if (!stage_.empty()) {
        stage_sending_ = true;
        continue;
      } else if (wr_shutdown_) {
        r = SSL_shutdown(ssl_);
        if (r >= 0) {
          wr_shutdown_ = false;
          continue;
        }
      } else {
        break;
      }
      int e = SSL_get_error(ssl_, r);
      bio_.gather = false;
      if (blockOn(e, wr_.wait)) return;
      wr_err_ = errorFrom(e);
      return complete(wr_, wr_err_, wr_.done);
    }
    bio_.gather = false;
    if (!bio_.flush()) {
      if (bio_.err) {
        wr_err_ = error_code(bio_.err, boost::system::system_category());
        return complete(wr_, wr_err_, wr_.done);
      }
      wr_.wait = Wait::Writable;
      return armWrite();
    }
    complete(wr_, {}, wr_.done);
  }

  void failWrites(error_code ec) {
    wr_err_ = ec;
    if (wr_.active) complete(wr_, ec, wr_.done);
  }

  // For WANT_READ and WANT_WRITE: records what the activity waits for and arms the wait.
  bool blockOn(int ssl_error, Wait& wait) {
    if (ssl_error == SSL_ERROR_WANT_READ) {
      wait = Wait::Readable;
      armRead();
      return true;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
      wait = Wait::Writable;
      armWrite();
      return true;
    }
    return false;
  }

  // The texts Asio's TLS stream gives for the same failures.
  error_code errorFrom(int ssl_error) {
    unsigned long queued = ERR_get_error();
    ERR_clear_error();
    switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (bio_.err) return error_code(bio_.err, boost::system::system_category());
      if (bio_.eof) return ssl::error::stream_truncated;
      if (queued) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      return ssl::error::unspecified_system_error;
    case SSL_ERROR_SSL:
      // The peer closed the connection without close_notify.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return ssl::error::stream_truncated;
      if (bio_.err) return error_code(bio_.err, boost::system::system_category());
      return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    default:
      return ssl::error::unexpected_result;
    }
  }

  void armRead() {
    if (read_armed_) return;
    read_armed_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->read_armed_ = false;
      self->ready(Wait::Readable, ec);
    });
  }

  void armWrite() {
    if (write_armed_) return;
    write_armed_ = true;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->write_armed_ = false;
      self->ready(Wait::Writable, ec);
    });
  }

  void ready(Wait w, error_code ec) {
    if (closed_) return;
    for (Wait* wait : {&hs_wait_, &rd_.wait, &wr_.wait})
      if (*wait == w) *wait = Wait::None;
    if (ec) {
      // Only a cancelled wait ends here; the next call into OpenSSL reports real errors.
      return;
    }
    drive();
  }

  asio::any_io_executor ex_;
  tcp::socket sock_;
  std::shared_ptr<ssl::context> ctx_;
  SSL* ssl_;
  SocketBio bio_;
  error_code setup_err_;
  Hs hs_ = Hs::NotStarted;
  Wait hs_wait_ = Wait::None;
  error_code hs_err_;
  std::list<std::pair<std::uint64_t, DoneHandler>> hs_waiters_; // list: erasing never assigns
  std::uint64_t hs_waiter_id_ = 0;
  Op rd_, wr_;
  // Small pieces of a gathered write waiting to be sealed as one record; stage_done_ bytes of
  // it are sealed already.
  std::vector<std::uint8_t> stage_;
  std::size_t stage_done_ = 0;
  bool stage_sending_ = false;
  bool wr_shutdown_ = false;
  error_code rd_err_, wr_err_;
  bool read_armed_ = false, write_armed_ = false;
  bool closed_ = false;
};

template <class Token> auto asyncHandshake(std::shared_ptr<SocketCore> core, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [core](auto handler) { core->startHandshake(DoneHandler(std::move(handler))); }, token);
}

class SocketTls final : public TlsConn {
public:
  SocketTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx, bool client)
      : core_(std::make_shared<SocketCore>(std::move(sock), std::move(ctx), client)) {}
  ~SocketTls() override { core_->close(); }

  SocketCore& core() { return *core_; }
  executor_type get_executor() override { return core_->executor(); }
  void close() override { core_->close(); }
  bool readsNow() const override { return true; }
  std::size_t readNow(asio::mutable_buffer b) override { return core_->readNow(b); }

  asio::awaitable<error_code> handshake() override {
    auto [ec] = co_await asyncHandshake(core_, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override { core_->startRead(b, std::move(h)); }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    ostrel::base::GatherBuffers one;
    one.items[0] = b;
    one.count = b.size() ? 1 : 0;
    core_->startWrite(one, std::move(h));
  }
  void writeSomeGather(const ostrel::base::GatherBuffers& g, IoHandler h) override {
    core_->startWrite(g, std::move(h));
  }
  void shutdownWrite(DoneHandler h) override { core_->startShutdown(std::move(h)); }

private:
  std::shared_ptr<SocketCore> core_;
};

// ---------------------------------------------------------------------------------------------
// TLS over any stream (inside an https proxy's TLS): Asio's TLS stream, records through memory.

class StreamTls final : public TlsConn {
  struct Core;

  // The operation keeps the TLS state alive until it completes, and stays cancellable.
  static auto keepAlive(std::shared_ptr<Core> core, IoHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    return asio::bind_cancellation_slot(
        slot, [core = std::move(core), h = std::move(h)](error_code ec, std::size_t n) mutable {
          std::move(h)(ec, n);
        });
  }

public:
  StreamTls(ConnPtr inner, const TLSClientConfig& cfg)
      : core_(std::make_shared<Core>(std::move(inner), cfg.ctx)) {
    core_->setup_err = setServerIdentity(core_->s.native_handle(), cfg.server_name);
  }
  ~StreamTls() override { close(); }

  executor_type get_executor() override { return core_->s.get_executor(); }
  void close() override { core_->s.next_layer().close(); }

  asio::awaitable<error_code> handshake() override { return Core::handshake(core_); }

protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    if (core_->state == State::Done && !core_->err)
      return core_->s.async_read_some(b, keepAlive(core_, std::move(h)));
    start(b, std::move(h), [](std::shared_ptr<Core> c, asio::mutable_buffer b) {
      return c->s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    });
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    if (core_->state == State::Done && !core_->err)
      return core_->s.async_write_some(b, keepAlive(core_, std::move(h)));
    start(b, std::move(h), [](std::shared_ptr<Core> c, asio::const_buffer b) {
      return c->s.async_write_some(b, asio::as_tuple(asio::use_awaitable));
    });
  }
  void shutdownWrite(DoneHandler h) override {
    core_->s.async_shutdown(
        [core = core_, h = std::move(h)](error_code ec) mutable { std::move(h)(ec); });
  }

private:
  enum class State { NotStarted, Running, Done };
  struct Core {
    Core(ConnPtr inner, std::shared_ptr<ssl::context> c)
        : ctx(std::move(c)), s(OwnedConn(std::move(inner)), *ctx), wait(s.get_executor()) {
      wait.expires_at(std::chrono::steady_clock::time_point::max());
    }
    std::shared_ptr<ssl::context> ctx;
    ssl::stream<OwnedConn> s;
    asio::steady_timer wait;
    State state = State::NotStarted;
    error_code err, setup_err;

    static asio::awaitable<error_code> handshake(std::shared_ptr<Core> c) {
      if (c->state == State::Done) co_return c->err;
      if (c->state == State::Running) {
        while (c->state != State::Done)
          co_await c->wait.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return c->err;
      }
      c->state = State::Running;
      error_code ec = c->setup_err;
      if (!ec) {
        std::tie(ec) = co_await c->s.async_handshake(ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) ec = handshakeError(c->s.native_handle(), ec);
      }
      c->err = ec;
      c->state = State::Done;
      c->wait.cancel();
      co_return ec;
    }
  };

  template <class Buffer, class Op> void start(Buffer b, IoHandler h, Op op) {
    auto core = core_;
    asio::co_spawn(
        get_executor(),
        [core, b, op]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
          if (auto ec = co_await Core::handshake(core)) co_return std::pair{ec, std::size_t(0)};
          auto [ec, n] = co_await op(core, b);
          co_return std::pair{ec, n};
        },
        [h = std::move(h)](std::exception_ptr, std::pair<error_code, std::size_t> r) mutable {
          std::move(h)(r.first, r.second);
        });
  }

  std::shared_ptr<Core> core_;
};

} // namespace

Result<TLSClientConfig> NewClientTLSConfig(const TLSClientOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (!opts.cert_file.empty() && !opts.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(native, opts.cert_file.c_str()) != 1)
      return ostrel::base::errorf("tls: failed to load client certificate {}: {}",
                                  ostrel::base::quote(opts.cert_file), opensslError());
    if (SSL_CTX_use_PrivateKey_file(native, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return ostrel::base::errorf("tls: failed to load client key {}: {}",
                                  ostrel::base::quote(opts.key_file), opensslError());
    if (SSL_CTX_check_private_key(native) != 1)
      return ostrel::base::errorf("tls: private key does not match public key");
  }
  if (opts.trusted_ca_file.empty() || opts.use_system_ca) {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return ostrel::base::errorf("failed to load system CA pool: {}", opensslError());
  }
  if (!opts.trusted_ca_file.empty()) {
    std::ifstream in(opts.trusted_ca_file, std::ios::binary);
    if (!in) {
      std::string why = std::strerror(errno);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(why[0]));
      return ostrel::base::errorf("open {}: {}", opts.trusted_ca_file, why);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0)
      return ostrel::base::errorf(
          "failed to parse CA certificate from file {}: no valid PEM certificates found",
          ostrel::base::quote(opts.trusted_ca_file));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return TLSClientConfig{std::move(ctx), opts.server_name};
}

std::unique_ptr<TlsConn> WrapTLSClient(ConnPtr conn, const TLSClientConfig& cfg) {
  if (auto* tcp_conn = dynamic_cast<TcpConn*>(conn.get())) {
    auto tls = std::make_unique<SocketTls>(std::move(tcp_conn->socket()), cfg.ctx, true);
    tls->core().setSetupError(setServerIdentity(tls->core().ssl(), cfg.server_name));
    return tls;
  }
  return std::make_unique<StreamTls>(std::move(conn), cfg);
}

std::unique_ptr<TlsConn> WrapTLSServer(tcp::socket sock, std::shared_ptr<ssl::context> ctx) {
  return std::make_unique<SocketTls>(std::move(sock), std::move(ctx), false);
}

asio::awaitable<Error> TLSHandshake(TlsConn& conn) {
  auto ec = co_await conn.handshake();
  if (!ec) co_return Error();
  if (ec.category() == detail::verifyCategory() || ec.category() == detail::setupCategory())
    co_return Error::New(ec.message());
  co_return ostrel::base::errorf("tls: {}", ec.message());
}

AfterHook TLSHook(TLSClientConfig cfg) {
  return AfterHook{
      std::numeric_limits<std::uint64_t>::max(),
      [cfg](HookContext&, ConnPtr conn, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
        co_return ConnPtr(WrapTLSClient(std::move(conn), cfg));
      }};
}

AfterHook CustomTLSHeadByteHook(bool disable_custom_tls_first_byte, bool tls_enabled) {
  return AfterHook{10,
                   [disable_custom_tls_first_byte,
                    tls_enabled](HookContext&, ConnPtr conn,
                                 const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                     if (!tls_enabled || disable_custom_tls_first_byte) co_return std::move(conn);
                     static const unsigned char b = kCustomTLSHeadByte;
                     auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(&b, 1),
                                                               asio::as_tuple(asio::use_awaitable));
                     if (ec) co_return ostrel::base::ioError(ec);
                     co_return std::move(conn);
                   }};
}

} // namespace vorn::net
