#include "vorn/io/buffer_pool.h"

#include <array>
#include <mutex>

namespace vorn::io {

namespace {

// Buffers kept per class; more are freed, so an idle pool never holds more than this.
constexpr std::size_t kMaxPerClass = 256;

struct SizeClass {
  std::mutex mu;
  std::vector<Buffer> free;
};

std::array<SizeClass, 5>& classes() {
  static auto* c = new std::array<SizeClass, 5>(); // alive through exit: copies may still end
  return *c;
}

std::size_t classOf(std::size_t size) {
  if (size >= 16384) return 0;
  if (size >= 5120) return 1;
  if (size >= 2048) return 2;
  if (size >= 1024) return 3;
  return 4;
}

} // namespace

Buffer GetBuf(std::size_t size) {
  auto& c = classes()[classOf(size)];
  {
    std::lock_guard lock(c.mu);
    if (!c.free.empty() && c.free.back().capacity() >= size) {
      Buffer b = std::move(c.free.back());
      c.free.pop_back();
      b.resize(size);
      return b;
    }
  }
  return Buffer(size);
}

void PutBuf(Buffer&& buf) {
  if (buf.capacity() == 0) return;
  auto& c = classes()[classOf(buf.capacity())];
  std::lock_guard lock(c.mu);
  if (c.free.size() < kMaxPerClass) c.free.push_back(std::move(buf));
  buf = Buffer();
}

} // namespace vorn::io
