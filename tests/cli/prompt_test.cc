#include "cli/prompt.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/signals.h"

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for standard input.
struct Input {
  Input() { EXPECT_EQ(pipe(fds), 0); }
  ~Input() {
    closeWrite();
    close(fds[0]);
  }
  void type(const std::string& s) const {
    EXPECT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Captures what prompt writes.
struct Output {
  Output() : f(std::tmpfile()) {}
  ~Output() { std::fclose(f); }
  std::string text() const {
    std::fflush(f);
    std::string s(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    size_t n = std::fread(s.data(), 1, s.size(), f);
    s.resize(n);
    return s;
  }
  std::FILE* f;
};

TEST(Prompt, AnswersTypedAheadReachTheirQuestionsInOrder) {
  const std::string kNoInput = "<no input>";
  struct Case {
    const char* name;
    std::string typed; // everything typed before the first question, then the input ends
    std::vector<std::string> answers;
  } cases[] = {
      {"trimmed", "  alice@example.com \t\n", {"alice@example.com", kNoInput}},
      {"two answers at once", "a@b.c\n123456\n", {"a@b.c", "123456", kNoInput}},
      {"last line without newline", "first\nlast", {"first", "last", kNoInput}},
      {"empty line is an empty answer", "\n\n", {"", "", kNoInput}},
      {"carriage return trimmed", "yes\r\n", {"yes", kNoInput}},
      {"nothing typed", "", {kNoInput, kNoInput}},
      {"only spaces before the end", "   ", {"", kNoInput}},
  };
  for (const auto& c : cases) {
    for (size_t buffer : {4096, 3}) { // a tiny buffer forces lines across refills
      Input in;
      Output out;
      in.type(c.typed);
      in.closeWrite();
      LineReader reader(in.fds[0], buffer);
      for (const auto& want : c.answers) {
        auto got = prompt(reader, out.f, "Q? ");
        if (want == kNoInput) {
          ASSERT_FALSE(got.ok()) << c.name;
          EXPECT_EQ(got.error(), ErrNoInput()) << c.name;
          EXPECT_EQ(got.error().message(), "no input");
        } else {
          ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
          EXPECT_EQ(*got, want) << c.name << " buffer " << buffer;
        }
      }
      std::string questions;
      for (size_t i = 0; i < c.answers.size(); ++i) questions += "Q? ";
      EXPECT_EQ(out.text(), questions) << c.name;
    }
  }
}

TEST(Prompt, LongLineIsReadWhole) {
  Input in;
  Output out;
  std::string line(10000, 'x');
  std::thread writer([&] {
    in.type(line + "\nnext\n");
    in.closeWrite();
  });
  LineReader reader(in.fds[0]);
  auto first = prompt(reader, out.f, "");
  auto second = prompt(reader, out.f, "");
  writer.join();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, line);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "next");
}

TEST(LineReader, ConcurrentReadersEachGetWholeLines) {
  Input in;
  std::string all;
  for (int i = 0; i < 2000; ++i) all += "line-" + std::to_string(i) + "\n";
  std::thread writer([&] {
    in.type(all);
    in.closeWrite();
  });
  LineReader reader(in.fds[0], 64);
  std::vector<std::string> got[2];
  auto consume = [&](std::vector<std::string>& into) {
    std::string line;
    while (!reader.readLine(line)) into.push_back(line);
    EXPECT_TRUE(line.empty());
  };
  std::thread a(consume, std::ref(got[0])), b(consume, std::ref(got[1]));
  a.join();
  b.join();
  writer.join();
  std::vector<bool> seen(2000, false);
  for (auto& v : got)
    for (auto& l : v) {
      ASSERT_TRUE(l.starts_with("line-") && l.ends_with("\n")) << l;
      int n = std::stoi(l.substr(5));
      ASSERT_FALSE(seen[static_cast<size_t>(n)]) << l;
      seen[static_cast<size_t>(n)] = true;
    }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << i;
}

// Runs in a fresh child process: a signal to the whole process is only safe when every thread
// was started after the watcher blocked it. The exit status names the first failed step.
int interruptWhileAsking() {
  base::Context root = base::Context::WithCancel(base::Context::Background());
  SignalWatcher watcher(root); // before the reader thread, which inherits the blocked signals
  Input in;
  Output out;
  LineReader reader(in.fds[0]);
  auto answer = std::async(std::launch::async, [&] { return prompt(reader, out.f, "Code: "); });
  if (kill(getpid(), SIGINT) != 0) return 2;
  if (!root.waitFor(60s)) return 3;
  if (kill(getpid(), SIGINT) != 0) return 4;
  if (answer.wait_for(0s) != std::future_status::timeout) return 5;
  in.type("123456\n");
  auto got = answer.get();
  if (!got.ok() || *got != "123456") return 6;
  return 0;
}

TEST(Prompt, InterruptDoesNotEndAPendingQuestion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(interruptWhileAsking()), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ostrel::cli
