// Compresses test bodies the way servers do: windowBits 15+16 gzip, 15 zlib-wrapped deflate,
// -15 raw deflate.
#pragma once

#include <zlib.h>

#include <string>

namespace ostrel::page::testing {

inline std::string deflateWith(const std::string& s, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

} // namespace ostrel::page::testing
