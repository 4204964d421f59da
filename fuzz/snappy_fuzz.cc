// Snappy framing decoder: any bytes must decode or fail cleanly, within bounded memory; and
// what the compressor writes decodes back to the input.
#include "fuzz/msg_fuzz_stream.h"
#include "vorn/crypto/compression.h"

// An empty input has no selector byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  {
    // The first byte sets the read piece size, data[0] * 97 + 1, from 1 to 24736, so the decoder
    // sees the input split at widely varying points.
    auto s = std::make_shared<fuzz::BytesStream>(data + 1, size - 1, data[0] * 97 + 1);
    vorn::crypto::SnappyReader r;
    r.Reset(s);
    fuzz::runToEnd([&]() -> boost::asio::awaitable<void> {
      std::vector<std::byte> buf(4096);
      for (;;) {
        // Reads until any error, whether EOF or malformed data, ends the loop.
        auto res = co_await r.Read(buf);
        if (res.err) break;
      }
    });
  }
  {
    // The sink has no input of its own; its written vector collects the compressed bytes.
    auto sink = std::make_shared<fuzz::BytesStream>(nullptr, 0, 1);
    vorn::crypto::SnappyWriter w;
    w.Reset(sink);
    std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
    std::vector<std::byte> out;
    fuzz::runToEnd([&]() -> boost::asio::awaitable<void> {
      auto res = co_await w.Write(in);
      if (res.err) __builtin_trap();
      auto src = std::make_shared<fuzz::BytesStream>(
          reinterpret_cast<const std::uint8_t*>(sink->written.data()), sink->written.size(), size);
      vorn::crypto::SnappyReader r;
      r.Reset(src);
      std::vector<std::byte> buf(70000);
      for (;;) {
        auto got = co_await r.Read(buf);
        if (got.err) {
          // Only EOF may end the round trip; any other error means the reader rejected what the
          // writer produced.
          if (!got.err.is(ostrel::base::ErrEOF())) __builtin_trap();
          break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.n));
      }
    });
    // The decoded bytes must equal the whole input, selector byte included, since the writer was
    // given all size bytes.
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}
