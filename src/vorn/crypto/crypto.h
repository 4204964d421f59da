// The stream cipher of the relay protocol: AES-128 in CFB-128 mode with a key derived by
// PBKDF2-HMAC-SHA1 (salt "qzv", 64 iterations) from shared key material. Each direction has its
// own random 16-byte vector, sent in the clear before the first cipher byte of that direction.
//
// Writer and Reader each own one direction; one task may read while another writes. Both keep
// the first error they meet and return it from then on. All operations run on the I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vorn::crypto {

using ostrel::base::Error;
using ostrel::base::IoResult;
using ostrel::base::Result;
using ostrel::base::Stream;
using ostrel::base::StreamPtr;

inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kIVSize = 16;
using Key = std::array<unsigned char, kKeySize>;

// PBKDF2-HMAC-SHA1(key material, "qzv", 64 iterations, 16 bytes).
Key DeriveKey(std::string_view key_material);

struct CipherState; // the OpenSSL context, kept out of this header

class Writer {
public:
  ~Writer();
  // Encrypts buf and writes it; the first call writes the vector first. Returns the number of
  // plain bytes accepted.
  boost::asio::awaitable<IoResult> Write(std::span<const std::byte> buf);

private:
  friend Result<std::unique_ptr<Writer>> NewWriter(StreamPtr w, std::string_view key_material);
  Writer() = default;
  StreamPtr w_;
  std::array<unsigned char, kIVSize> iv_{};
  bool iv_sent_ = false;
  std::unique_ptr<CipherState> state_;
  std::vector<std::byte> out_; // reused cipher-text buffer
  Error err_;
};

class Reader {
public:
  ~Reader();
  // Reads the peer's vector on the first call, then decrypts what one read of the underlying
  // stream returns, in place in buf.
  boost::asio::awaitable<IoResult> Read(std::span<std::byte> buf);

private:
  friend std::unique_ptr<Reader> NewReader(StreamPtr r, std::string_view key_material);
  Reader() = default;
  StreamPtr r_;
  Key key_{};
  std::unique_ptr<CipherState> state_;
  Error err_;
};

// Derives the key and draws a random vector; fails only when the random source or the cipher
// set-up fails.
Result<std::unique_ptr<Writer>> NewWriter(StreamPtr w, std::string_view key_material);
// Derives the key; reads nothing yet.
std::unique_ptr<Reader> NewReader(StreamPtr r, std::string_view key_material);

// Reads through a Reader and writes through a Writer over one stream. close() closes the
// stream it wraps.
Result<StreamPtr> NewCryptoReadWriter(StreamPtr s, std::string_view key_material);

// A stream assembled from a reading half, a writing half and a close function. close() runs
// the function at most once (from any thread) and reports success on later calls.
class ReadWriteCloser final : public Stream {
public:
  using ReadFn = std::function<boost::asio::awaitable<IoResult>(std::span<std::byte>)>;
  using WriteFn = std::function<boost::asio::awaitable<IoResult>(std::span<const std::byte>)>;
  using CloseFn = std::function<Error()>;

  ReadWriteCloser(ReadFn r, WriteFn w, CloseFn c)
      : read_(std::move(r)), write_(std::move(w)), close_(std::move(c)) {}

  boost::asio::awaitable<IoResult> read(std::span<std::byte> buf) override;
  boost::asio::awaitable<IoResult> write(std::span<const std::byte> buf) override;
  void close() override { (void)Close(); }
  Error Close();

private:
  ReadFn read_;
  WriteFn write_;
  CloseFn close_;
  std::mutex mu_;
  bool closed_ = false;
};

// Reads from r, writes to w, closes with c (which may be empty).
std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(StreamPtr r, StreamPtr w,
                                                     ReadWriteCloser::CloseFn c);

// Encrypts a work connection: reads are decrypted, writes encrypted, close closes rwc.
Result<StreamPtr> WithEncryption(StreamPtr rwc, std::string_view key_material);

} // namespace vorn::crypto
