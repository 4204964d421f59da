/*
 * Encrypts a stream with AES-128 in CFB mode, using a key derived from shared key material by
 * PBKDF2-HMAC-SHA1. Each Writer picks a random IV and sends it before its first bytes. Each Reader
 * reads the peer's IV on its first read and only then sets up its cipher. Both keep their first
 * error and return it on every later call. NewCryptoReadWriter and WithEncryption join a Reader
 * and a Writer over one stream.
 */
#include "vorn/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vorn::crypto {

namespace asio = boost::asio;

namespace {

// Both ends must use the same salt and iteration count to derive the same key from the same
// material.
constexpr std::string_view kSalt = "qzv";
constexpr int kIterations = 64;

Error openSSLError(std::string_view what) {
  return ostrel::base::errorf("{} failed", what);
}

} // namespace

// Owns one OpenSSL cipher context, which holds the CFB position across update calls.
struct CipherState {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherState() { EVP_CIPHER_CTX_free(ctx); }

  Error init(const Key& key, const unsigned char* iv, bool encrypt) {
    if (ctx == nullptr) return openSSLError("cipher context allocation");
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
      return openSSLError("cipher set-up");
    return Error();
  }

  // CFB needs no padding and keeps its position between calls, so any length works in place.
  bool update(unsigned char* out, const unsigned char* in, std::size_t n) {
    while (n > 0) {
      // EVP_CipherUpdate takes an int length, so input goes in pieces of at most 2^30 bytes;
      // 3·2^30 + 5 bytes take four calls.
      int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      int outl = 0;
      // CFB gives exactly one output byte per input byte, so any other count is treated as
      // failure.
      if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk) return false;
      out += chunk;
      in += chunk;
      n -= static_cast<std::size_t>(chunk);
    }
    return true;
  }
};

Key DeriveKey(std::string_view key_material) {
  Key key{};
  PKCS5_PBKDF2_HMAC_SHA1(key_material.data(), static_cast<int>(key_material.size()),
                         reinterpret_cast<const unsigned char*>(kSalt.data()),
                         static_cast<int>(kSalt.size()), kIterations, static_cast<int>(key.size()),
                         key.data());
  return key;
}

Writer::~Writer() = default;
Reader::~Reader() = default;

// Each writer gets its own random IV; only the key is shared with the reader.
Result<std::unique_ptr<Writer>> NewWriter(StreamPtr w, std::string_view key_material) {
  std::unique_ptr<Writer> wr(new Writer());
  wr->w_ = std::move(w);
  if (RAND_bytes(wr->iv_.data(), static_cast<int>(wr->iv_.size())) != 1)
    return Error::New("read random vector failed");
  wr->state_ = std::make_unique<CipherState>();
  if (auto err = wr->state_->init(DeriveKey(key_material), wr->iv_.data(), true)) return err;
  return wr;
}

asio::awaitable<IoResult> Writer::Write(std::span<const std::byte> buf) {
  if (err_) co_return IoResult{0, err_};
  // The IV is sent once, before any data, even when the first buf is empty.
  if (!iv_sent_) {
    iv_sent_ = true;
    IoResult r = co_await w_->write(std::as_bytes(std::span(iv_)));
    if (r.err) {
      err_ = r.err;
      co_return IoResult{0, err_};
    }
  }
  if (buf.empty()) co_return IoResult{};
  out_.resize(buf.size());
  if (!state_->update(reinterpret_cast<unsigned char*>(out_.data()),
                      reinterpret_cast<const unsigned char*>(buf.data()), buf.size())) {
    err_ = Error::New("encrypt failed");
    co_return IoResult{0, err_};
  }
  IoResult r = co_await w_->write(std::span<const std::byte>(out_.data(), out_.size()));
  // A short write becomes ErrShortWrite and, like any error, is kept for later calls.
  if (!r.err && r.n != buf.size()) r.err = ostrel::base::ErrShortWrite();
  if (r.err) err_ = r.err;
  co_return r;
}

// Only the key is prepared here; the cipher needs the peer's IV, which the first Read supplies.
std::unique_ptr<Reader> NewReader(StreamPtr r, std::string_view key_material) {
  std::unique_ptr<Reader> rd(new Reader());
  rd->r_ = std::move(r);
  rd->key_ = DeriveKey(key_material);
  return rd;
}

asio::awaitable<IoResult> Reader::Read(std::span<std::byte> buf) {
  if (err_) co_return IoResult{0, err_};
  if (!state_) {
    std::array<unsigned char, kIVSize> iv{};
    IoResult r = co_await ostrel::base::readFull(*r_, std::as_writable_bytes(std::span(iv)));
    if (r.err) co_return IoResult{0, r.err}; // the next read tries again
    auto st = std::make_unique<CipherState>();
    if (auto err = st->init(key_, iv.data(), false)) {
      err_ = err;
      co_return IoResult{0, err_};
    }
    state_ = std::move(st);
  }
  if (buf.empty()) co_return IoResult{};
  // A read may return data together with an error, so the data is decrypted first and the error is
  // then kept.
  IoResult r = co_await r_->read(buf);
  if (r.n > 0) {
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    // Decrypts in place in the caller's buffer.
    if (!state_->update(p, p, r.n)) {
      err_ = Error::New("decrypt failed");
      co_return IoResult{0, err_};
    }
  }
  if (r.err) err_ = r.err;
  co_return r;
}

namespace {

class CryptoReadWriter final : public Stream {
public:
  CryptoReadWriter(StreamPtr s, std::unique_ptr<Reader> r, std::unique_ptr<Writer> w)
      : s_(std::move(s)), r_(std::move(r)), w_(std::move(w)) {}
  asio::awaitable<IoResult> read(std::span<std::byte> buf) override { return r_->Read(buf); }
  asio::awaitable<IoResult> write(std::span<const std::byte> buf) override {
    return w_->Write(buf);
  }
  void close() override { s_->close(); }

private:
  StreamPtr s_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
};

} // namespace

// The writer and the reader share s; close reaches s directly.
Result<StreamPtr> NewCryptoReadWriter(StreamPtr s, std::string_view key_material) {
  auto w = NewWriter(s, key_material);
  if (!w) return w.error();
  auto r = NewReader(s, key_material);
  return StreamPtr(std::make_shared<CryptoReadWriter>(s, std::move(r), std::move(*w)));
}

asio::awaitable<IoResult> ReadWriteCloser::read(std::span<std::byte> buf) {
  return read_(buf);
}

asio::awaitable<IoResult> ReadWriteCloser::write(std::span<const std::byte> buf) {
  return write_(buf);
}

// Only the first call runs close_; later calls return an empty Error.
Error ReadWriteCloser::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  return close_ ? close_() : Error();
}

std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(StreamPtr r, StreamPtr w,
                                                     ReadWriteCloser::CloseFn c) {
  return std::make_shared<ReadWriteCloser>(
      [r](std::span<std::byte> buf) { return r->read(buf); },
      [w](std::span<const std::byte> buf) { return w->write(buf); }, std::move(c));
}

// Same pairing as NewCryptoReadWriter, but wrapped in a ReadWriteCloser whose Close runs its close
// function only once.
Result<StreamPtr> WithEncryption(StreamPtr rwc, std::string_view key_material) {
  auto w = NewWriter(rwc, key_material);
  if (!w) return w.error();
  std::shared_ptr<Writer> writer = std::move(*w);
  std::shared_ptr<Reader> reader = NewReader(rwc, key_material);
  return StreamPtr(std::make_shared<ReadWriteCloser>(
      [reader](std::span<std::byte> buf) { return reader->Read(buf); },
      [writer](std::span<const std::byte> buf) { return writer->Write(buf); },
      [rwc]() {
        rwc->close();
        return Error();
      }));
}

} // namespace vorn::crypto
