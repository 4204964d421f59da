// Questions at the terminal. Every question of every command reads through one shared buffered
// reader on standard input, so answers typed ahead of a question are never lost between two
// questions. The reader is thread-safe; an interrupt does not end a pending read.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::cli {

// "no input": the input ended (or failed) before anything was read.
const base::Error& ErrNoInput();
// "EOF": the input ended before a line feed.
const base::Error& ErrEndOfInput();

// A buffered line reader over a file descriptor that it does not own.
class LineReader {
public:
  explicit LineReader(int fd, size_t buffer_size = 4096);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the next line feed into line (replacing its contents). Returns
  // no error when a line feed was read; ErrEndOfInput when the input ended first, or the read
  // error, with whatever was read before in line.
  base::Error readLine(std::string& line);

private:
  int fd_;
  std::mutex mu_;
  std::string buf_; // bytes read from fd_ and not yet handed out: buf_[pos_, end_)
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The shared reader on standard input, created before main.
LineReader& stdinReader();

// Writes question to standard output without a line feed, then reads one line through the
// shared reader. The answer has surrounding white space (the line feed included) removed; a
// last line without a line feed still counts. ErrNoInput when nothing was read.
base::Result<std::string> prompt(std::string_view question);

// prompt with an explicit reader and output, for tests and for callers with their own streams.
base::Result<std::string> prompt(LineReader& in, std::FILE* out, std::string_view question);

} // namespace ostrel::cli
