// Builds zip archives in memory for tests of the self-update (libzip; link with the cli
// library, which brings it).
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrel::testing {

struct ZipEntry {
  std::string name; // a trailing "/" makes a directory entry
  std::string data;
  bool stored = false; // no compression, so tests can find and damage the bytes
  unsigned mode = 0755;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  std::string path = dir.file("archive.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    if (e.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (0100000u | e.mode) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return readFile(path);
}

} // namespace ostrel::testing
