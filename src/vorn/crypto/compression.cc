/*
 * Wraps a byte stream in the Snappy framing format, in both directions. SnappyWriter turns each
 * Write into a run of chunks, each carrying the masked CRC-32C of its uncompressed block, and
 * sends them to the stream below in one write. SnappyReader pulls one chunk at a time through
 * fill(), checks and decodes it into a one-block buffer, and Read hands out that buffer piece by
 * piece. Both keep the first error and return it on every later call until Reset. Process-wide
 * pools recycle both objects, and WithCompressionFromPool joins one of each over a single stream
 * with a release function that returns them.
 */
#include "vorn/crypto/compression.h"

#include <snappy.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vorn/crypto/crypto.h"

namespace vorn::crypto {

namespace asio = boost::asio;

namespace {

// Chunk type bytes: a data chunk holds either Snappy block data or raw data; 0xfe and 0xff mark
// padding and the stream identifier.
constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkPadding = 0xfe;
constexpr std::uint8_t kChunkStreamID = 0xff;
constexpr std::string_view kMagicBody = "sNaPpY";
// The full stream identifier chunk: type 0xff, a 3-byte little-endian length of 6, then the 6
// magic bytes that kMagicBody also holds.
constexpr std::array<std::uint8_t, 10> kStreamHeader = {0xff, 0x06, 0x00, 0x00, 's',
                                                        'N',  'a',  'P',  'p',  'Y'};
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kChunkHeaderSize = 4;
// The largest compressed form of a full block, as the block format bounds it.
constexpr std::size_t kMaxEncodedBlock = 32 + kMaxSnappyBlock + kMaxSnappyBlock / 6;

// Returns a reference into a std::map, which stays valid because map nodes never move; the mutex
// guards the insert when several threads hit corrupt input at once.
const Error& errCorrupt(std::string_view why) {
  // Distinct texts per fault, built once each.
  static std::mutex mu;
  // std::less<> lets find() take the string_view directly, without building a std::string per
  // lookup.
  static std::map<std::string, Error, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(why);
  if (it == cache.end())
    it = cache.emplace(std::string(why), ostrel::base::errorf("snappy: corrupt input: {}", why))
             .first;
  return it->second;
}

// CRC-32C (Castagnoli), reflected, with a slicing-by-8 table; the hardware instruction is used
// when the processor has it.
struct CrcTables {
  // t[0] holds the CRC of each single byte; t[s] holds the same byte followed by s zero bytes, so
  // one loop pass folds 8 input bytes.
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Bitwise reflected CRC of one byte with the Castagnoli polynomial, as used by CRC-32C.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Each t[s][i] pushes t[s-1][i] through one more zero byte.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

std::uint32_t crcSoftware(const std::uint8_t* p, std::size_t n) {
  static const CrcTables tables;
  const auto& t = tables.t;
  std::uint32_t c = 0xFFFFFFFFu;
  // The running CRC is xored into the first 4 bytes only; the next 4 enter through the higher
  // tables.
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  // Starts at all ones and ends inverted, so the hardware and table paths return the same value.
  return ~c;
}

#if defined(__x86_64__)
// The SSE4.2 crc32 instruction computes the same CRC-32C, 8 bytes per step, then single bytes for
// the tail.
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = 0xFFFFFFFFu;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}
#endif

std::uint32_t crc32c(const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  // The CPU check runs once, on the first call, and its result is kept in the static.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return crcHardware(p, n);
#endif
  return crcSoftware(p, n);
}

// Byte-by-byte little-endian store, so the output is the same on any host and at any alignment.
void putLE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

std::uint32_t getLE32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

} // namespace

std::uint32_t maskedCRC32C(std::span<const std::byte> data) {
  std::uint32_t c = crc32c(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Rotates the CRC right by 15 bits and adds the framing format's masking constant.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// ---- Writer -----------------------------------------------------------------------------------

SnappyWriter::SnappyWriter() = default;

// Clears the stored error as well, so a pooled writer starts fresh; the stream identifier goes out
// again with the next non-empty write.
void SnappyWriter::Reset(StreamPtr w) {
  w_ = std::move(w);
  wrote_header_ = false;
  err_ = Error();
}

asio::awaitable<IoResult> SnappyWriter::Write(std::span<const std::byte> buf) {
  if (err_) co_return IoResult{0, err_};
  // An empty write sends nothing, not even the stream identifier.
  if (buf.empty()) co_return IoResult{};
  // out_ keeps its capacity between writes, which is what pooling saves.
  out_.clear();
  if (!wrote_header_) {
    wrote_header_ = true;
    auto* h = reinterpret_cast<const std::byte*>(kStreamHeader.data());
    out_.insert(out_.end(), h, h + kStreamHeader.size());
  }
  // Every chunk of this write goes out in one write of the stream below.
  for (std::size_t off = 0; off < buf.size(); off += kMaxSnappyBlock) {
    auto block = buf.subspan(off, std::min(kMaxSnappyBlock, buf.size() - off));
    std::size_t at = out_.size();
    // Room for the worst-case compressed size; the resize at the end trims to what was used.
    out_.resize(at + kChunkHeaderSize + kChecksumSize + snappy::MaxCompressedLength(block.size()));
    std::byte* chunk = out_.data() + at;
    std::size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                        reinterpret_cast<char*>(chunk + kChunkHeaderSize + kChecksumSize), &clen);
    std::uint8_t type = kChunkCompressed;
    // A block is stored raw unless compression saves at least one eighth: for 1000 bytes the limit
    // is 875, so a 900-byte result is dropped and the raw bytes are copied over it.
    if (clen >= block.size() - block.size() / 8) { // not worth it: store the block as it is
      type = kChunkUncompressed;
      clen = block.size();
      std::memcpy(chunk + kChunkHeaderSize + kChecksumSize, block.data(), clen);
    }
    // The 24-bit length counts the checksum plus the data; at most 4 + 65536 for a stored block,
    // which fits.
    std::size_t body = kChecksumSize + clen;
    chunk[0] = static_cast<std::byte>(type);
    chunk[1] = static_cast<std::byte>(body & 0xFF);
    chunk[2] = static_cast<std::byte>((body >> 8) & 0xFF);
    chunk[3] = static_cast<std::byte>((body >> 16) & 0xFF);
    // The checksum always covers the uncompressed block, whichever chunk type is used.
    putLE32(chunk + kChunkHeaderSize, maskedCRC32C(block));
    out_.resize(at + kChunkHeaderSize + body);
  }
  IoResult r = co_await w_->write(std::span<const std::byte>(out_.data(), out_.size()));
  // A short or failed write is kept as the writer's error, and 0 is returned even if part of the
  // data went out.
  if (r.err || r.n != out_.size()) {
    err_ = r.err ? r.err : ostrel::base::ErrShortWrite();
    co_return IoResult{0, err_};
  }
  co_return IoResult{buf.size(), Error()};
}

// ---- Reader -----------------------------------------------------------------------------------

SnappyReader::SnappyReader() : decoded_(kMaxSnappyBlock) {}

void SnappyReader::Reset(StreamPtr r) {
  r_ = std::move(r);
  read_header_ = false;
  off_ = end_ = 0;
  err_ = Error();
}

// Loops until it has decoded a non-empty block or hit an error; identifier, padding and empty
// chunks are used up along the way.
asio::awaitable<Error> SnappyReader::fill() {
  for (;;) {
    std::array<std::byte, kChunkHeaderSize> hdr{};
    IoResult r = co_await ostrel::base::readFull(*r_, hdr);
    if (r.err) co_return r.err; // EOF at a chunk boundary is the clean end
    auto type = static_cast<std::uint8_t>(hdr[0]);
    // Chunk length: 24 bits, little-endian, in header bytes 1 to 3.
    std::size_t len = static_cast<std::uint8_t>(hdr[1]) |
                      (static_cast<std::size_t>(static_cast<std::uint8_t>(hdr[2])) << 8) |
                      (static_cast<std::size_t>(static_cast<std::uint8_t>(hdr[3])) << 16);
    // Reads exactly n bytes into in_; an EOF inside a chunk body becomes an unexpected-EOF error.
    auto readBody = [&](std::size_t n) -> asio::awaitable<Error> {
      in_.resize(n);
      IoResult rr = co_await ostrel::base::readFull(*r_, in_);
      if (rr.err)
        co_return rr.err.is(ostrel::base::ErrEOF()) ? ostrel::base::ErrUnexpectedEOF() : rr.err;
      co_return Error();
    };

    // Identifier chunks may appear again later in the stream; each one is checked and skipped.
    if (type == kChunkStreamID) {
      if (len != kMagicBody.size()) co_return errCorrupt("bad stream identifier");
      if (auto err = co_await readBody(len)) co_return err;
      if (std::memcmp(in_.data(), kMagicBody.data(), len) != 0)
        co_return errCorrupt("bad stream identifier");
      read_header_ = true;
      continue;
    }
    if (!read_header_) co_return errCorrupt("missing stream identifier");

    if (type == kChunkCompressed || type == kChunkUncompressed) {
      // Checking len against 4 first keeps the subtraction below from wrapping.
      if (len < kChecksumSize) co_return errCorrupt("chunk too short");
      std::size_t limit = type == kChunkCompressed ? kMaxEncodedBlock : kMaxSnappyBlock;
      if (len - kChecksumSize > limit) co_return errCorrupt("chunk too large");
      if (auto err = co_await readBody(len)) co_return err;
      std::uint32_t want = getLE32(in_.data());
      const char* data = reinterpret_cast<const char*>(in_.data() + kChecksumSize);
      std::size_t dlen = len - kChecksumSize;
      std::size_t n = dlen;
      if (type == kChunkCompressed) {
        // The declared size is checked before decoding, so RawUncompress can never write past the
        // one-block buffer.
        if (!snappy::GetUncompressedLength(data, dlen, &n) || n > kMaxSnappyBlock)
          co_return errCorrupt("bad block length");
        if (!snappy::RawUncompress(data, dlen, reinterpret_cast<char*>(decoded_.data())))
          co_return errCorrupt("bad block");
      } else {
        std::memcpy(decoded_.data(), data, n);
      }
      // The checksum is compared after decoding, against the uncompressed bytes.
      if (maskedCRC32C(std::span<const std::byte>(decoded_.data(), n)) != want)
        co_return errCorrupt("bad checksum");
      off_ = 0;
      end_ = n;
      // A valid chunk that decodes to nothing leaves no data to return, so the loop reads the next
      // chunk.
      if (n > 0) co_return Error();
      continue;
    }
    // Types 0x02 to 0x7f must not be skipped, so they stop the stream.
    if (type >= 0x02 && type <= 0x7f)
      co_return ostrel::base::errorf("snappy: unsupported input: chunk type {:#04x}", type);
    // Padding and reserved skippable chunks: discard without holding more than a block.
    (void)kChunkPadding;
    // Skippable types 0x80 to 0xfe are read and thrown away in steps of at most one block, so in_
    // never grows past a block.
    while (len > 0) {
      std::size_t step = std::min(len, kMaxSnappyBlock);
      if (auto err = co_await readBody(step)) co_return err;
      len -= step;
    }
  }
}

// Returns at most what is left of the current block and never joins blocks: with a 300-byte block
// and a 100-byte buf, three calls return 100 each, and the fourth calls fill().
asio::awaitable<IoResult> SnappyReader::Read(std::span<std::byte> buf) {
  if (err_) co_return IoResult{0, err_};
  if (buf.empty()) co_return IoResult{};
  if (off_ >= end_) {
    if (Error err = co_await fill()) {
      err_ = err;
      co_return IoResult{0, err_};
    }
  }
  std::size_t n = std::min(buf.size(), end_ - off_);
  std::memcpy(buf.data(), decoded_.data() + off_, n);
  off_ += n;
  co_return IoResult{n, Error()};
}

// ---- Pools ------------------------------------------------------------------------------------

namespace {

// At most 64 idle objects are kept; extra ones passed to put are destroyed.
template <class T> struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<T>> free;
  static constexpr std::size_t kMaxIdle = 64;

  // The lock is dropped before a new object is allocated.
  std::unique_ptr<T> get() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        auto p = std::move(free.back());
        free.pop_back();
        return p;
      }
    }
    return std::make_unique<T>();
  }
  void put(std::unique_ptr<T> p) {
    if (!p) return;
    std::lock_guard lock(mu);
    if (free.size() < kMaxIdle) free.push_back(std::move(p));
  }
};

Pool<SnappyWriter>& writerPool() {
  static Pool<SnappyWriter> p;
  return p;
}

Pool<SnappyReader>& readerPool() {
  static Pool<SnappyReader> p;
  return p;
}

} // namespace

std::unique_ptr<SnappyWriter> getSnappyWriter(StreamPtr w) {
  auto p = writerPool().get();
  p->Reset(std::move(w));
  return p;
}

void putSnappyWriter(std::unique_ptr<SnappyWriter> w) {
  // Reset(nullptr) drops the stream, so an idle pooled object does not keep a connection alive.
  if (w) w->Reset(nullptr);
  writerPool().put(std::move(w));
}

std::unique_ptr<SnappyReader> getSnappyReader(StreamPtr r) {
  auto p = readerPool().get();
  p->Reset(std::move(r));
  return p;
}

void putSnappyReader(std::unique_ptr<SnappyReader> r) {
  if (r) r->Reset(nullptr);
  readerPool().put(std::move(r));
}

CompressedStream WithCompressionFromPool(StreamPtr rwc) {
  // The stream and the release function share the pooled objects; after release the stream
  // fails its operations instead of touching an object that is back in a pool.
  struct Held {
    std::mutex mu;
    std::unique_ptr<SnappyWriter> w;
    std::unique_ptr<SnappyReader> r;
  };
  // The read and write callbacks and release all share Held, so it lives until the last of them is
  // gone.
  auto held = std::make_shared<Held>();
  held->w = getSnappyWriter(rwc);
  held->r = getSnappyReader(rwc);
  auto stream = std::make_shared<ReadWriteCloser>(
      [held](std::span<std::byte> buf) -> asio::awaitable<IoResult> {
        // After release the pointers are null, so reads and writes fail with ErrClosed.
        if (!held->r) co_return IoResult{0, ostrel::base::ErrClosed()};
        co_return co_await held->r->Read(buf);
      },
      [held](std::span<const std::byte> buf) -> asio::awaitable<IoResult> {
        if (!held->w) co_return IoResult{0, ostrel::base::ErrClosed()};
        co_return co_await held->w->Write(buf);
      },
      [rwc]() {
        rwc->close();
        return Error();
      });
  // Moving the pointers out makes a second call pass nullptrs, which the pools ignore.
  auto release = [held]() {
    std::lock_guard lock(held->mu);
    putSnappyWriter(std::move(held->w));
    putSnappyReader(std::move(held->r));
  };
  return CompressedStream{stream, release};
}

} // namespace vorn::crypto
