// Throughput of the stream cipher and the snappy framing, next to raw OpenSSL AES-128-CFB and
// memcpy measured in the same run. All streams are in memory, so the numbers are the cost of the
// layer itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <random>
#include <vector>

#include "base/stream.h"
#include "vorn/crypto/compression.h"
#include "vorn/crypto/crypto.h"

namespace {

namespace asio = boost::asio;
using ostrel::base::IoResult;

// Accepts every write; reads repeat a fixed pattern for ever.
class NullStream final : public ostrel::base::Stream {
public:
  // With no argument the pattern is 65536 value-initialized bytes, so reads yield zeros; the
  // pattern must not be empty, since off_ is taken modulo its size.
  explicit NullStream(std::vector<std::byte> pattern = std::vector<std::byte>(65536))
      : pattern_(std::move(pattern)) {}
  asio::awaitable<IoResult> read(std::span<std::byte> buf) override {
    // n stops at the end of the pattern, so one read never wraps: with a 65536-byte pattern, off_
    // at 60000 and a 16384-byte buffer, the read returns 5536 bytes and off_ goes back to 0.
    std::size_t n = std::min(buf.size(), pattern_.size() - off_);
    std::memcpy(buf.data(), pattern_.data() + off_, n);
    off_ = (off_ + n) % pattern_.size();
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(std::span<const std::byte> buf) override {
    // Passing the data pointer to DoNotOptimize keeps the caller's work on the buffer from being
    // dropped as unused.
    benchmark::DoNotOptimize(buf.data());
    co_return IoResult{buf.size(), {}};
  }
  void close() override {}
  // Position of the next read in pattern_; the modulo in read keeps it below the pattern size.
  std::size_t off_ = 0;

private:
  std::vector<std::byte> pattern_;
};

// Appends request-like lines with a growing index until the text holds at least n characters, then
// cuts it to exactly n, so the result is text with a repeating structure.
std::vector<std::byte> textData(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "GET /api/items/" + std::to_string(i) + " HTTP/1.1\r\nHost: demo.example\r\n\r\n";
  s.resize(n);
  std::vector<std::byte> v(n);
  std::memcpy(v.data(), s.data(), n);
  return v;
}

std::vector<std::byte> randomData(std::size_t n) {
  // The fixed seed gives the same bytes on every run; each byte keeps only the low 8 bits of a
  // generator output, so snappy finds little to compress.
  std::mt19937 rng(7);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

template <class F> void runLoop(benchmark::State& state, F body) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await body();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> a(static_cast<std::size_t>(state.range(0)), 'a'), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    // ClobberMemory makes the copy's stores count as observed, so each memcpy stays in the loop.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(16384);

void BM_OpenSSLAES128CFB(benchmark::State& state) {
  auto key = vorn::crypto::DeriveKey("");
  unsigned char iv[16] = {};
  // One context serves the whole run, so the CFB keystream position carries across iterations as
  // in one continuous stream; in CFB128 the output length equals the input length.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv);
  std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 'a'), out(in.size());
  for (auto _ : state) {
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSLAES128CFB)->Arg(16384);

void BM_CipherWriter(benchmark::State& state) {
  auto sink = std::make_shared<NullStream>();
  auto created = vorn::crypto::NewWriter(sink, "");
  // The 1024-byte case shows the fixed cost of each Write, which the 16384-byte case spreads over
  // more bytes.
  auto w = std::move(created.value());
  auto data = textData(static_cast<std::size_t>(state.range(0)));
  runLoop(state, [&]() -> asio::awaitable<void> {
    IoResult r = co_await w->Write(data);
    benchmark::DoNotOptimize(r.n);
  });
}
BENCHMARK(BM_CipherWriter)->Arg(16384)->Arg(1024);

void BM_CipherReader(benchmark::State& state) {
  // The source is 1 MiB of text replayed for ever, so reads never reach the end of the stream.
  auto src = std::make_shared<NullStream>(textData(1 << 20));
  auto r = vorn::crypto::NewReader(src, "");
  std::vector<std::byte> buf(static_cast<std::size_t>(state.range(0)));
  runLoop(state, [&]() -> asio::awaitable<void> {
    IoResult got = co_await r->Read(buf);
    benchmark::DoNotOptimize(got.n);
  });
}
BENCHMARK(BM_CipherReader)->Arg(16384);

void BM_SnappyWriter(benchmark::State& state, bool text) {
  auto sink = std::make_shared<NullStream>();
  auto w = vorn::crypto::getSnappyWriter(sink);
  // Text compresses and random bytes do not, so the two cases bound the writer's work; the writer
  // goes back through putSnappyWriter after the loop.
  auto data = text ? textData(static_cast<std::size_t>(state.range(0)))
                   : randomData(static_cast<std::size_t>(state.range(0)));
  runLoop(state, [&]() -> asio::awaitable<void> {
    IoResult r = co_await w->Write(data);
    benchmark::DoNotOptimize(r.n);
  });
  vorn::crypto::putSnappyWriter(std::move(w));
}
BENCHMARK_CAPTURE(BM_SnappyWriter, text, true)->Arg(65536)->Arg(16384);
BENCHMARK_CAPTURE(BM_SnappyWriter, random, false)->Arg(65536);

// Reads a long compressed stream: the stream of one 1 MiB text written once, replayed.
void BM_SnappyReader(benchmark::State& state) {
  auto data = textData(1 << 20);
  // Keeps every byte written, so the compressed stream can be replayed; reads return an empty
  // result.
  struct Capture final : ostrel::base::Stream {
    std::vector<std::byte> bytes;
    asio::awaitable<IoResult> read(std::span<std::byte>) override { co_return IoResult{}; }
    asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      co_return IoResult{b.size(), {}};
    }
    void close() override {}
  };
  auto cap = std::make_shared<Capture>();
  {
    // A separate io_context whose run returns once the single Write has finished, so cap->bytes
    // holds the whole stream before the replay is built.
    asio::io_context io;
    auto w = vorn::crypto::getSnappyWriter(cap);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await w->Write(data); }, asio::detached);
    io.run();
  }
  // The stream identifier once, then the data chunks repeated for ever.
  std::vector<std::byte> chunks(cap->bytes.begin() + 10, cap->bytes.end());
  // The first 10 bytes are the snappy framing stream identifier chunk; dropping them lets the
  // looping source replay only data chunks.
  auto src = std::make_shared<NullStream>(chunks);
  // Serves head first, then everything inner returns.
  struct Prefixed final : ostrel::base::Stream {
    std::shared_ptr<NullStream> inner;
    std::vector<std::byte> head;
    asio::awaitable<IoResult> read(std::span<std::byte> buf) override {
      if (!head.empty()) {
        std::size_t n = std::min(buf.size(), head.size());
        std::memcpy(buf.data(), head.data(), n);
        // Removes the bytes just served, so once head is empty every later read goes to inner.
        head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{n, {}};
      }
      co_return co_await inner->read(buf);
    }
    asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
      co_return IoResult{b.size(), {}};
    }
    void close() override {}
  };
  auto pre = std::make_shared<Prefixed>();
  pre->inner = src;
  pre->head.assign(cap->bytes.begin(), cap->bytes.begin() + 10);
  auto r = vorn::crypto::getSnappyReader(pre);
  std::vector<std::byte> buf(static_cast<std::size_t>(state.range(0)));
  runLoop(state, [&]() -> asio::awaitable<void> {
    std::size_t got = 0;
    // Read may return fewer bytes than asked, so the loop fills the buffer before the next
    // iteration, matching the range(0) bytes runLoop counts; an error ends the iteration early.
    while (got < buf.size()) {
      IoResult res = co_await r->Read(std::span(buf).subspan(got));
      if (res.err) break;
      got += res.n;
    }
    benchmark::DoNotOptimize(got);
  });
  vorn::crypto::putSnappyReader(std::move(r));
}
BENCHMARK(BM_SnappyReader)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
