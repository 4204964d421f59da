/*
 * Answers terminal questions line by line. LineReader keeps the bytes read past a line feed in its
 * buffer for the next call, so text typed ahead survives between questions, and its mutex lets one
 * caller read at a time. prompt writes and flushes the question, reads one line, and trims it; a
 * partial last line still counts as an answer.
 */
#include "cli/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace ostrel::cli {

const base::Error& ErrNoInput() {
  static const base::Error e = base::Error::New("no input");
  return e;
}

const base::Error& ErrEndOfInput() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size, '\0') {}

base::Error LineReader::readLine(std::string& line) {
  std::lock_guard lk(mu_);
  line.clear();
  for (;;) {
    // Bytes left from an earlier read are handed out before reading again.
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        // n counts the line feed: with "ab\ncd" buffered, line gets "ab\n", pos_ moves by 3 and
        // "cd" stays for the next call.
        size_t n = static_cast<const char*>(nl) - start + 1;
        line.append(start, n);
        pos_ += n;
        return {};
      }
      line.append(start, end_ - pos_);
      // No line feed yet: the partial bytes move into line and the buffer is reset so the next
      // read fills it from the start.
      pos_ = end_ = 0;
    }
    // Signals are handled by a watcher thread, so EINTR only comes from stray handlers; the
    // question keeps waiting for a line or the end of input either way.
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::errorf("read standard input: {}", std::strerror(errno));
    // Whatever was appended before the end of input stays in line.
    if (n == 0) return ErrEndOfInput();
    pos_ = 0;
    end_ = static_cast<size_t>(n);
  }
}

LineReader& stdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

namespace {
// Forces the shared reader to be constructed during static initialization.
[[maybe_unused]] LineReader& kOpenedBeforeMain = stdinReader();
} // namespace

base::Result<std::string> prompt(LineReader& in, std::FILE* out, std::string_view question) {
  std::fwrite(question.data(), 1, question.size(), out);
  std::fflush(out);
  std::string line;
  base::Error err = in.readLine(line);
  // An answer without a line feed, e.g. "yes" at end of input, is still returned as "yes".
  if (err && line.empty()) return ErrNoInput();
  return std::string(base::trimSpace(line));
}

base::Result<std::string> prompt(std::string_view question) {
  return prompt(stdinReader(), stdout, question);
}

} // namespace ostrel::cli
