#include "cli/style.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::cli {

bool colorDecision(const char* no_color, const char* term, int fd) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool colorSupported() {
  return colorDecision(std::getenv("NO_COLOR"), std::getenv("TERM"), STDOUT_FILENO);
}

namespace {

// Decided during static initialisation, before main, and never changed afterwards. Reached
// through a function so that an earlier initialiser in another file sees the same value.
bool colorOn() {
  static const bool on = colorSupported();
  return on;
}
[[maybe_unused]] const bool kDecidedBeforeMain = colorOn();

} // namespace

std::string paint(std::string_view code, std::string_view text) {
  if (!colorOn()) return std::string(text);
  std::string s;
  s.reserve(text.size() + code.size() + 7);
  s.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return s;
}

std::string bold(std::string_view text) {
  return paint("1", text);
}
std::string dim(std::string_view text) {
  return paint("2", text);
}
std::string red(std::string_view text) {
  return paint("31", text);
}
std::string green(std::string_view text) {
  return paint("32", text);
}
std::string teal(std::string_view text) {
  return paint("1;36", text);
}

} // namespace ostrel::cli
