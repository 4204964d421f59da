// Frame packing and reading: the cost of the message codec on a control stream, in MB/s of
// frame bytes, next to memcpy of the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>

#include "base/stream.h"
#include "vorn/msg/codec.h"

namespace {

namespace asio = boost::asio;
using ostrel::base::IoResult;

// Fills plain strings, a map and a list, so packing covers several field kinds; every codec case
// uses this one message.
vorn::msg::Message sampleNewProxy() {
  vorn::msg::NewProxy p;
  p.ProxyName = "user.web-frontend";
  p.ProxyType = "http";
  p.SubDomain = "demo-7f3a";
  p.HTTPUser = "admin";
  p.HTTPPwd = "s3cret";
  p.Metas = {{"token", "0123456789abcdef0123456789abcdef"}, {"region", "eu"}};
  p.Locations = {"/", "/api"};
  return p;
}

// Reads the given bytes round and round.
class LoopStream final : public ostrel::base::Stream {
public:
  // bytes must not be empty: read takes off_ modulo its size.
  explicit LoopStream(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<IoResult> read(std::span<std::byte> buf) override {
    // A read stops at the end of bytes_, so when the stream holds one frame no read spans two
    // copies of it.
    std::size_t n = std::min(buf.size(), bytes_.size() - off_);
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ = (off_ + n) % bytes_.size();
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
    co_return IoResult{b.size(), {}};
  }
  void close() override {}

private:
  std::string bytes_;
  std::size_t off_ = 0;
};

void BM_MemcpyFrame(benchmark::State& state) {
  // Baseline: copying the bytes of one packed frame, the same count the codec cases report.
  std::string frame = *vorn::msg::Pack(sampleNewProxy());
  std::string out(frame.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_MemcpyFrame);

void BM_Pack(benchmark::State& state) {
  auto m = sampleNewProxy();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // out is reused across iterations; the byte count sums each packed result's actual size.
    out.clear();
    (void)vorn::msg::defaultMsgCtl().PackTo(m, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Pack);

void BM_PackPing(benchmark::State& state) {
  // Ping is the smallest message, so this case shows the fixed cost of each PackTo call.
  vorn::msg::Message m = vorn::msg::Ping{};
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    (void)vorn::msg::defaultMsgCtl().PackTo(m, out);
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PackPing);

void BM_ReadMsg(benchmark::State& state) {
  std::string frame = *vorn::msg::Pack(sampleNewProxy());
  // The stream replays one frame for ever, so each ReadMsg decodes one whole copy; bytes are
  // iterations times the frame size.
  auto s = std::make_shared<LoopStream>(frame);
  vorn::msg::V1ReadWriter rw(s);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto m = co_await rw.ReadMsg();
          benchmark::DoNotOptimize(m.ok());
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadMsg);

void BM_WriteMsg(benchmark::State& state) {
  // "x" keeps the stream non-empty for its modulo; writes are accepted whole and never stored.
  auto s = std::make_shared<LoopStream>("x");
  vorn::msg::V1ReadWriter rw(s);
  auto m = sampleNewProxy();
  // The frame size is taken once from Pack, so the byte count is iterations times the size of one
  // frame.
  std::size_t frame = vorn::msg::Pack(m)->size();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto err = co_await rw.WriteMsg(m);
          benchmark::DoNotOptimize(err);
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame));
}
BENCHMARK(BM_WriteMsg);

} // namespace

BENCHMARK_MAIN();
