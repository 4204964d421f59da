// Frame reader and message decoder: any bytes must give messages or a clean error.
#include "fuzz/msg_fuzz_stream.h"
#include "vorn/msg/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto s = std::make_shared<fuzz::BytesStream>(data + 1, size - 1, data[0] % 16 + 1);
  vorn::msg::V1ReadWriter rw(s);
  fuzz::runToEnd([&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto m = co_await rw.ReadMsg();
      if (!m) break;
      // What was read packs again without error.
      auto packed = vorn::msg::Pack(*m);
      if (!packed) __builtin_trap();
    }
  });
  // The body as every kind.
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)vorn::msg::UnPack(static_cast<char>(data[0]), body);
  return 0;
}
