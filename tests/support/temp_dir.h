// A fresh directory under $TMPDIR (or /tmp) that is removed with everything in it when the
// object goes away.
#pragma once

#include <string>

namespace ostrel::testing {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes contents to file(name) and returns that path.
  std::string write(const std::string& name, const std::string& contents, int mode = 0644) const;

private:
  std::string path_;
};

// The whole contents of a file; "" when it can't be read.
std::string readFile(const std::string& path);

} // namespace ostrel::testing
