/*
 * Implements text checks, base64 through OpenSSL's EVP block functions, and content decoding
 * through zlib. decodeContent picks a windowBits value from the encoding name and passes the body
 * to inflateWith. inflateWith inflates in 16 KiB rounds into a Decoded and stops at the limit, at
 * the stream's end, at input that runs out, or on a zlib error. isText adds a control-byte check
 * on top of isUTF8, which treats a U+FFFD result of length one from base::decodeRune as an invalid
 * byte.
 */
#include "core/page/body.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include "base/strings.h"

namespace ostrel::page {

namespace {

// windowBits: 15+16 gzip, 15 zlib, -15 raw deflate.
Decoded inflateWith(std::string_view in, int windowBits, std::size_t limit) {
  // complete and error both start unset; each exit below sets at most one of them, and data keeps
  // whatever was inflated before the stop.
  Decoded out;
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) {
    out.error = "zlib: cannot start";
    return out;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // got is what this round produced; only what fits under limit is kept, so data never exceeds
    // limit and room never underflows. With limit 20000, round one keeps 16384; round two yields
    // 16384 against room 3616, keeps 3616 and fails.
    const std::size_t got = sizeof buf - z.avail_out;
    const std::size_t room = limit - out.data.size();
    out.data.append(buf, std::min(got, room));
    // Output that fills room exactly is not an error; it fails only if a later round produces
    // more.
    if (got > room) {
      out.error = "decoded body is larger than what the page shows";
      break;
    }
    // For zlib or raw deflate, bytes after the stream's end are ignored.
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after the other.
      if (windowBits > 15 && z.avail_in > 0) {
        inflateReset(&z);
        continue;
      }
      out.complete = true;
      break;
    }
    // Z_BUF_ERROR with no input left means zlib needed more bytes than were captured.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      out.error = "the captured body ends before the compressed stream does";
      break;
    }
    // z.msg may be null, so a generic reason stands in.
    if (rc != Z_OK) {
      out.error = std::string("zlib: ") + (z.msg ? z.msg : "invalid data");
      break;
    }
  }
  // Reached on every path after a successful init, so zlib's state is always released.
  inflateEnd(&z);
  return out;
}

} // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A real U+FFFD in the input is three bytes long, so it passes; an empty string is valid.
bool isUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::decodeRune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Bytes of 0x80 and above pass this loop and are judged by isUTF8.
bool isText(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return false;
  return isUTF8(s);
}

std::string base64Encode(std::string_view s) {
  // Four characters per started group of three bytes: 5 input bytes give 4 * (7 / 3) = 8.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view s) {
  // Unpadded input is rejected; an empty string passes and decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    // Padding only at the end, at most two.
    const bool pad = c == '=' && i + 2 >= s.size() && (i + 1 == s.size() || s[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(3 * (s.size() / 4), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // A negative count means OpenSSL rejected the input.
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // A 4-character input ending in "==" returns n = 3; both checks subtract, leaving 1 byte.
  if (!s.empty() && s.back() == '=') --len;
  if (s.size() > 1 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::optional<Decoded> decodeContent(std::string_view encoding, std::string_view body,
                                     std::size_t limit) {
  // Spaces are trimmed and case folded, so " GZip " matches.
  const std::string e = asciiLower(base::trimSpace(encoding));
  if (e == "gzip" || e == "x-gzip") return inflateWith(body, 15 + 16, limit);
  if (e == "deflate") {
    // The standard says zlib-wrapped; some servers send raw deflate. The first two bytes of a
    // zlib stream are a checksummed header, so a raw stream is recognised by its absence.
    const bool zlibHeader =
        body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == 8 &&
        ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 ==
            0;
    return inflateWith(body, zlibHeader ? 15 : -15, limit);
  }
  // Any other value, including an empty or unknown encoding, is not decoded here.
  return std::nullopt;
}

} // namespace ostrel::page
