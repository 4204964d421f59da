/*
 * Tests for an encrypting stream writer and reader keyed by DeriveKey from a material string, and
 * for Snappy framed compression with pooled writers and readers. Data flows through in-memory
 * stream pairs from memPair, and runCo drives each coroutine to completion on one io_context.
 * Where a Go helper can be built, output is checked against it in both directions; otherwise those
 * tests skip, or fail when CI is "true". Corrupt-input and fault-injection cases pin exact error
 * messages and show that errors stay once hit.
 */
#include "vorn/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/build_config.h"
#include "support/process.h"
#include "vorn/crypto/compression.h"
#include "vorn/msg/mem_stream.h"

namespace vorn::crypto {
namespace {

namespace asio = boost::asio;
using vorn::testing::bytesOf;
using vorn::testing::memPair;
using vorn::testing::MemStream;
using vorn::testing::readerOf;
using vorn::testing::runCo;

// Lower-case, two-digit hex of each key byte in order, so keys compare as strings.
std::string hexOf(const Key& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

// The same n and seed always give the same bytes, so failures reproduce. Each byte is the low 8
// bits of one mt19937 output.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses, with some variety so blocks differ.
std::string textBytes(std::size_t n) {
  // Appends numbered lines until at least n bytes exist, then cuts to exactly n, so the last line
  // may be partial.
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += fmt::format("line {} of the request log\n", i);
  s.resize(n);
  return s;
}

// Reads everything until EOF (or another error, returned in err).
std::string readAll(asio::io_context& io, Stream& s, Error* err = nullptr,
                    std::size_t chunk = 4096) {
  // Bytes from a read that also returns an error are still kept. EOF ends the loop with err
  // cleared, while any other error is stored in err when given.
  std::string out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto r = runCo(io, s.read(buf));
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (err) *err = r.err.is(ostrel::base::ErrEOF()) ? Error() : r.err;
      break;
    }
  }
  return out;
}

// The independent implementation (Go's standard library and the Go snappy package), built once
// into the build tree.
class Interop {
public:
  // A function-local static, so the helper is built once per test process on first use. Every
  // later call reuses that outcome, including a failed build.
  static Interop& get() {
    static Interop i;
    return i;
  }
  bool ok() const { return !path_.empty(); }
  const std::string& why() const { return why_; }

  // Feeds input to the helper's stdin and returns its stdout. A nonzero exit is recorded as a test
  // failure with the helper's stderr, but the output is still returned.
  std::string run(std::vector<std::string> args, std::string input) {
    ostrel::testing::ProcessOptions o;
    o.program = path_;
    o.args = std::move(args);
    o.input = std::move(input);
    auto r = ostrel::testing::run(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

private:
  // Builds the helper from the interop source directory with modules off and a cache inside the
  // build tree, allowing five minutes. On failure path_ stays empty, so ok() is false, and why_
  // carries the reason and the build output.
  Interop() {
    std::string bin = std::string(ostrel::build::kBinaryDir) + "/vorn_crypto_interop";
    ostrel::testing::ProcessOptions o;
    o.program = "/usr/bin/env";
    o.args = {"GO111MODULE=off",
              "GOPATH=/usr/share/gocode",
              "GOCACHE=" + std::string(ostrel::build::kBinaryDir) + "/go-cache",
              "go",
              "build",
              "-o",
              bin,
              "."};
    o.dir = std::string(ostrel::build::kSourceDir) + "/tests/vorn/crypto/interop";
    auto r = ostrel::testing::run(o, std::chrono::minutes(5));
    if (r.exit_code == 0) {
      path_ = bin;
    } else {
      why_ = "cannot build the Go interop helper (golang-go, golang-golang-x-crypto-dev, "
             "golang-github-golang-snappy-dev): " +
             r.err + r.out;
    }
  }
  std::string path_, why_;
};

// Skips the test when the helper could not be built, unless CI is "true", where the missing helper
// is a failure. The do-while(0) wrapper lets the macro stand as one statement.
#define REQUIRE_INTEROP()                                                                          \
  do {                                                                                             \
    if (!Interop::get().ok()) {                                                                    \
      const char* ci = std::getenv("CI");                                                          \
      if (ci && std::string(ci) == "true") {                                                       \
        FAIL() << Interop::get().why();                                                            \
      }                                                                                            \
      GTEST_SKIP() << "SKIPPED: " << Interop::get().why();                                         \
    }                                                                                              \
  } while (0)

TEST(DeriveKey, StandardPBKDF2) {
  // PBKDF2-HMAC-SHA1("", "qzv", 64 iterations, 16 bytes), as other implementations compute it.
  EXPECT_EQ(hexOf(DeriveKey("")), "3e7af14b6a1a2c8c1c76e400c7c362e3");
  // Nonempty material must give a key different from the empty material's key.
  EXPECT_NE(hexOf(DeriveKey("token")), hexOf(DeriveKey("")));
}

TEST(DeriveKey, MatchesAnIndependentImplementation) {
  REQUIRE_INTEROP();
  EXPECT_EQ(hexOf(DeriveKey("")), Interop::get().run({"key"}, ""));
}

class CipherTest : public ::testing::Test {
protected:
  asio::io_context io;
};

// Nothing is written until the first Write. That Write sends the 16-byte vector as its own write,
// then the 5 encrypted bytes. Later writes carry data only, and the ciphertext differs from the
// plaintext.
TEST_F(CipherTest, VectorGoesOutWithTheFirstWriteOnly) {
  auto [a, b] = memPair(io.get_executor());
  auto w = NewWriter(a, "");
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(a->written.empty()) << "a writer that was never used sent something";
  auto r1 = runCo(io, (*w)->Write(bytesOf("hello")));
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(r1.n, 5u);
  ASSERT_EQ(a->written.size(), 2u);
  EXPECT_EQ(a->written[0].size(), 16u);
  EXPECT_EQ(a->written[1].size(), 5u);
  auto r2 = runCo(io, (*w)->Write(bytesOf("world")));
  ASSERT_FALSE(r2.err);
  ASSERT_EQ(a->written.size(), 3u);
  EXPECT_EQ(a->written[2].size(), 5u);
  EXPECT_NE(a->written[1], "hello");
}

// Two writers with the same material and data still send different vectors and different
// ciphertext.
TEST_F(CipherTest, WritersDrawIndependentVectors) {
  auto [a, b] = memPair(io.get_executor());
  auto [c, d] = memPair(io.get_executor());
  auto w1 = NewWriter(a, "k");
  auto w2 = NewWriter(c, "k");
  ASSERT_TRUE(w1.ok() && w2.ok());
  (void)runCo(io, (*w1)->Write(bytesOf("same data")));
  (void)runCo(io, (*w2)->Write(bytesOf("same data")));
  EXPECT_NE(a->written[0], c->written[0]);
  EXPECT_NE(a->written[1], c->written[1]);
}

// Writes 100000 bytes in 7777-byte pieces: 12 full pieces (93324 bytes) and a last one of 6676.
// Reads are capped at 13 bytes, so even the 16-byte vector spans two reads.
TEST_F(CipherTest, RoundTripWithSmallReads) {
  auto [a, b] = memPair(io.get_executor());
  auto w = NewWriter(a, "material");
  ASSERT_TRUE(w.ok());
  std::string plain = randomBytes(100000, 1);
  for (std::size_t off = 0; off < plain.size(); off += 7777)
    ASSERT_FALSE(runCo(io, (*w)->Write(bytesOf(std::string_view(plain).substr(off, 7777)))).err);
  a->closeWrite();
  b->faults.max_read = 13; // vector and data arrive in odd pieces
  auto r = NewReader(b, "material");
  Error err;
  std::string got;
  std::vector<std::byte> buf(1000);
  for (;;) {
    auto res = runCo(io, r->Read(buf));
    got.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      err = res.err;
      break;
    }
  }
  EXPECT_TRUE(is(err, ostrel::base::ErrEOF()));
  EXPECT_EQ(got, plain);
}

// Decrypting with the wrong material returns bytes without any error; they just are not the
// plaintext.
TEST_F(CipherTest, WrongKeyMaterialGivesGarbageNotAnError) {
  auto [a, b] = memPair(io.get_executor());
  auto w = NewWriter(a, "right");
  (void)runCo(io, (*w)->Write(bytesOf("secret message")));
  a->closeWrite();
  auto r = NewReader(b, "wrong");
  std::vector<std::byte> buf(64);
  auto res = runCo(io, r->Read(buf));
  ASSERT_FALSE(res.err);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(buf.data()), res.n), "secret message");
}

// No bytes at all gives EOF, while 10 of the 16 vector bytes gives unexpected EOF. In both cases
// no data is returned.
TEST_F(CipherTest, ShortVectorErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const Error* want;
  };
  const Case cases[] = {
      {"closed before any byte", "", &ostrel::base::ErrEOF()},
      {"closed after 10 of 16 bytes", std::string(10, 'v'), &ostrel::base::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto s = readerOf(io.get_executor(), c.bytes);
    auto r = NewReader(s, "");
    std::vector<std::byte> buf(16);
    auto res = runCo(io, r->Read(buf));
    EXPECT_TRUE(is(res.err, *c.want)) << c.name << ": " << res.err;
    EXPECT_EQ(res.n, 0u) << c.name;
  }
}

// Write 1 is the vector and write 2, the first data write, fails. A second Write returns the same
// error without touching the stream, so the count stays 2.
TEST_F(CipherTest, ErrorsAreSticky) {
  auto [a, b] = memPair(io.get_executor());
  a->faults.fail_write_at = 2; // the first data write, after the vector
  auto w = NewWriter(a, "");
  auto r1 = runCo(io, (*w)->Write(bytesOf("abc")));
  EXPECT_TRUE(is(r1.err, a->faults.write_error));
  auto r2 = runCo(io, (*w)->Write(bytesOf("def")));
  EXPECT_TRUE(is(r2.err, a->faults.write_error));
  EXPECT_EQ(a->writes, 2) << "a failed writer kept writing";

  // Read 1 takes the vector and the first data, read 2 fails, and the next Read repeats that
  // failure.
  auto s = readerOf(io.get_executor(), std::string(16, 'v') + "data");
  s->faults.fail_read_at = 3; // vector, first data read, then failure
  auto rd = NewReader(s, "");
  std::vector<std::byte> buf(2);
  ASSERT_FALSE(runCo(io, rd->Read(buf)).err);
  auto bad = runCo(io, rd->Read(buf));
  EXPECT_TRUE(is(bad.err, s->faults.read_error));
  auto again = runCo(io, rd->Read(buf));
  EXPECT_TRUE(is(again.err, s->faults.read_error));
}

// For empty and nonempty material, our ciphertext, written as pieces of 5 and 69995 bytes, must
// decrypt in the helper. The helper's ciphertext must decrypt here through 3000-byte reads.
TEST_F(CipherTest, OurCipherTextDecryptsElsewhereAndTheReverse) {
  REQUIRE_INTEROP();
  for (std::string material : {"", "account-token"}) {
    auto [a, b] = memPair(io.get_executor());
    auto w = NewWriter(a, material);
    std::string plain = randomBytes(70000, 2);
    (void)runCo(io, (*w)->Write(bytesOf(std::string_view(plain).substr(0, 5))));
    (void)runCo(io, (*w)->Write(bytesOf(std::string_view(plain).substr(5))));
    EXPECT_EQ(Interop::get().run({"decrypt", material}, a->allWritten()), plain) << material;

    std::string theirs = Interop::get().run({"encrypt", material}, plain);
    auto s = readerOf(io.get_executor(), theirs);
    auto r = NewReader(s, material);
    std::string got;
    std::vector<std::byte> buf(3000);
    for (;;) {
      auto res = runCo(io, r->Read(buf));
      got.append(reinterpret_cast<const char*>(buf.data()), res.n);
      if (res.err) break;
    }
    EXPECT_EQ(got, plain) << material;
  }
}

// Each side encrypts what it writes and decrypts what it reads with the same material, so "ping"
// and "pong!" cross in opposite directions. readFull takes exactly 4, then exactly 5 bytes.
TEST_F(CipherTest, CryptoReadWriterCarriesBothDirections) {
  auto [a, b] = memPair(io.get_executor());
  auto x = NewCryptoReadWriter(a, "k");
  auto y = NewCryptoReadWriter(b, "k");
  ASSERT_TRUE(x.ok() && y.ok());
  ASSERT_FALSE(runCo(io, (*x)->write(bytesOf("ping"))).err);
  ASSERT_FALSE(runCo(io, (*y)->write(bytesOf("pong!"))).err);
  std::array<std::byte, 5> buf{};
  auto r = runCo(io, ostrel::base::readFull(**y, std::span(buf).first(4)));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 4), "ping");
  r = runCo(io, ostrel::base::readFull(**x, buf));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "pong!");
}

// Closing twice reports no error either time. The wrapped stream is closed, so a later write on it
// fails with ErrClosed.
TEST_F(CipherTest, WithEncryptionClosesTheWrappedStreamOnce) {
  auto [a, b] = memPair(io.get_executor());
  auto enc = WithEncryption(a, "");
  ASSERT_TRUE(enc.ok());
  auto* rwc = dynamic_cast<ReadWriteCloser*>(enc->get());
  ASSERT_NE(rwc, nullptr);
  EXPECT_FALSE(rwc->Close());
  EXPECT_FALSE(rwc->Close());
  auto r = runCo(io, a->write(bytesOf("x")));
  EXPECT_TRUE(is(r.err, ostrel::base::ErrClosed()));
}

// ---- Snappy framing ----------------------------------------------------------------------------

class SnappyTest : public ::testing::Test {
protected:
  asio::io_context io;

  // Our compressed stream of the given writes.
  std::string compress(const std::vector<std::string>& writes) {
    auto [a, b] = memPair(io.get_executor());
    auto w = getSnappyWriter(a);
    for (const auto& piece : writes) {
      auto r = runCo(io, w->Write(bytesOf(piece)));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, piece.size());
    }
    putSnappyWriter(std::move(w));
    return a->allWritten();
  }

  // Reads until an error, clearing err on EOF and storing any other error, then returns the reader
  // to the pool.
  std::string decompress(const std::string& stream, Error* err) {
    auto s = readerOf(io.get_executor(), stream);
    auto r = getSnappyReader(s);
    std::string out;
    std::vector<std::byte> buf(10000);
    *err = Error();
    for (;;) {
      auto res = runCo(io, r->Read(buf));
      out.append(reinterpret_cast<const char*>(buf.data()), res.n);
      if (res.err) {
        if (!res.err.is(ostrel::base::ErrEOF())) *err = res.err;
        break;
      }
    }
    putSnappyReader(std::move(r));
    return out;
  }
};

// One framing chunk: the type byte, the body length as 3 little-endian bytes, then the body. A
// 6-byte body gives a header of type, 0x06, 0x00, 0x00.
std::string chunk(std::uint8_t type, std::string_view body) {
  std::string c(1, static_cast<char>(type));
  c += static_cast<char>(body.size() & 0xFF);
  c += static_cast<char>((body.size() >> 8) & 0xFF);
  c += static_cast<char>((body.size() >> 16) & 0xFF);
  return c + std::string(body);
}

// Little-endian 4 bytes, the layout of each data chunk's checksum field.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// 4 header bytes plus a 6-byte body, 10 bytes in all, so the first data chunk starts at offset 10.
const std::string kStreamID = chunk(0xff, "sNaPpY");

// The first data chunk after the identifier is exactly 10 bytes: 4 of header, 4 of checksum and
// "hi". The 150000 bytes of text that follow must decode back intact.
TEST_F(SnappyTest, ChunksAndStreamIdentifier) {
  std::string data = textBytes(150000);
  std::string stream = compress({"hi", data});
  EXPECT_EQ(stream.substr(0, 10), kStreamID);
  // "hi" does not compress: an uncompressed chunk with its masked CRC.
  EXPECT_EQ(stream.substr(10, 10), chunk(0x01, le32(maskedCRC32C(bytesOf("hi"))) + "hi"));
  Error err;
  EXPECT_EQ(decompress(stream, &err), "hi" + data);
  EXPECT_FALSE(err) << err;
  // The empty stream has no chunks and ends cleanly.
  EXPECT_EQ(compress({}), "");
}

TEST_F(SnappyTest, MaskedCRCOfKnownInput) {
  // CRC-32C("123456789") is 0xe3069283; masked as the framing format stores it.
  std::uint32_t c = 0xe3069283u;
  EXPECT_EQ(maskedCRC32C(bytesOf("123456789")), ((c >> 15) | (c << 17)) + 0xa282ead8u);
}

// Each Write produces whole chunks at once, so the reader gets exactly that write's bytes while
// the writer is still open.
TEST_F(SnappyTest, EachWriteIsReadableAtOnce) {
  auto [a, b] = memPair(io.get_executor());
  auto w = getSnappyWriter(a);
  auto r = getSnappyReader(b);
  std::vector<std::byte> buf(64);
  for (std::string piece : {"first", "second write"}) {
    ASSERT_FALSE(runCo(io, w->Write(bytesOf(piece))).err);
    auto res = runCo(io, r->Read(buf)); // the writer stays open: nothing waits for a flush
    ASSERT_FALSE(res.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), res.n), piece);
  }
  putSnappyWriter(std::move(w));
  putSnappyReader(std::move(r));
}

TEST_F(SnappyTest, CorruptStreamsFailCleanly) {
  std::string good = compress({textBytes(1000)});
  std::string bad_crc = good;
  // Offset 14 is the first checksum byte of the first data chunk, just after the 10-byte
  // identifier and the 4-byte header.
  bad_crc[kStreamID.size() + 4] ^= 0x01;
  std::string truncated = good.substr(0, good.size() - 3);
  // 65537 bytes, one past 65536, to exceed the limit on a chunk's uncompressed data.
  std::string big(65537, 'a');
  struct Case {
    const char* name;
    std::string stream;
    std::string err; // empty: reads cleanly
    std::string data;
  };
  // Covers identifier checks and a reserved unskippable type (0x02). It also covers the size
  // limit, a chunk too short for its checksum, a garbage block and truncation. Padding (0xfe) and
  // skippable chunks (0x80, 0x90) must be passed over, including one of 300000 bytes.
  const Case cases[] = {
      {"bad checksum", bad_crc, "snappy: corrupt input: bad checksum", ""},
      {"missing stream identifier", chunk(0x01, le32(maskedCRC32C(bytesOf("x"))) + "x"),
       "snappy: corrupt input: missing stream identifier", ""},
      {"bad stream identifier", chunk(0xff, "sNaPpX"),
       "snappy: corrupt input: bad stream identifier", ""},
      {"reserved unskippable chunk", kStreamID + chunk(0x02, "abc"),
       "snappy: unsupported input: chunk type 0x02", ""},
      {"uncompressed chunk over the block size",
       kStreamID + chunk(0x01, le32(maskedCRC32C(bytesOf(big))) + big),
       "snappy: corrupt input: chunk too large", ""},
      {"chunk shorter than its checksum", kStreamID + chunk(0x00, "ab"),
       "snappy: corrupt input: chunk too short", ""},
      {"garbage block", kStreamID + chunk(0x00, le32(0) + "\xff\xff\xff\xff\x0f"),
       "snappy: corrupt input: bad block length", ""},
      {"stream ends inside a chunk", truncated, "unexpected EOF", ""},
      {"padding and skippable chunks are skipped",
       kStreamID + chunk(0xfe, std::string(100, '\0')) + chunk(0x80, "skip me") +
           chunk(0x01, le32(maskedCRC32C(bytesOf("ok"))) + "ok"),
       "", "ok"},
      {"huge skippable chunk is discarded without holding it",
       kStreamID + chunk(0x90, std::string(300000, 's')) +
           chunk(0x01, le32(maskedCRC32C(bytesOf("ok"))) + "ok"),
       "", "ok"},
  };
  for (const auto& c : cases) {
    Error err;
    std::string got = decompress(c.stream, &err);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      EXPECT_EQ(got, c.data) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.err) << c.name;
    }
  }
}

// Our stream of compressible and random writes must decode in the helper. The helper's streams,
// written in 1000- and 200000-byte writes, must decode here.
TEST_F(SnappyTest, OurStreamDecodesElsewhereAndTheReverse) {
  REQUIRE_INTEROP();
  std::string text = textBytes(300000);
  std::string noise = randomBytes(140000, 3);
  std::string ours = compress({"a", text, noise, "tail"});
  EXPECT_EQ(Interop::get().run({"snappy-decode"}, ours), "a" + text + noise + "tail");

  for (const char* write_size : {"1000", "200000"}) {
    std::string theirs = Interop::get().run({"snappy-encode", write_size}, text + noise);
    Error err;
    EXPECT_EQ(decompress(theirs, &err), text + noise) << write_size;
    EXPECT_FALSE(err) << err;
  }
}

// What x writes arrives at y, and closing x's stream ends y's reads at EOF. After release, y's
// stream refuses writes with ErrClosed.
TEST_F(SnappyTest, PooledWrapperRoundTripAndRelease) {
  auto [a, b] = memPair(io.get_executor());
  auto x = WithCompressionFromPool(a);
  auto y = WithCompressionFromPool(b);
  std::string data = textBytes(200000);
  ASSERT_FALSE(runCo(io, x.stream->write(bytesOf(data))).err);
  x.stream->close(); // closes a: b reads what was sent, then EOF
  Error err;
  EXPECT_EQ(readAll(io, *y.stream, &err), data);
  EXPECT_FALSE(err) << err;
  x.release();
  y.release();
  auto after = runCo(io, y.stream->write(bytesOf("x")));
  EXPECT_TRUE(is(after.err, ostrel::base::ErrClosed()));
}

} // namespace
} // namespace vorn::crypto
