// Runs a program (by default the built `ostrel`) as a subprocess the way a user meets it: with
// a chosen environment and standard input, optionally on a pseudo-terminal, capturing standard
// output, standard error and the exit status. Input can be written and signals sent while it
// runs; every wait has a deadline and a process still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::testing {

using namespace std::chrono_literals;

// The built program: build::kBinaryDir + "/ostrel".
std::string ostrelPath();

using Env = std::map<std::string, std::string>;
// This process's environment.
Env currentEnv();

// A generous deadline for events a test waits for.
inline constexpr std::chrono::seconds kWaitDeadline{60};

struct ProcessOptions {
  std::string program = ostrelPath();
  std::vector<std::string> args; // after the program name
  Env env = currentEnv();        // the complete environment of the child
  std::string dir;               // working directory; empty: this process's

  // Standard input: `input` is written at start; then the input is closed (a pipe) or ended
  // with Ctrl+D (a terminal) unless keep_input_open is set. With stdin_file set, standard input
  // is that file instead and `input` is ignored.
  std::string input;
  bool keep_input_open = false;
  std::string stdin_file;

  // Which of the standard streams are on one pseudo-terminal (80x24, no echo, no output
  // translation so bytes arrive as written, Ctrl+C/Ctrl+D interpreted). What the program writes
  // to the terminal is collected in tty(); streams not on it are pipes.
  bool tty_stdin = false;
  bool tty_stdout = false;
  bool tty_stderr = false;
  void allOnTty() { tty_stdin = tty_stdout = tty_stderr = true; }

  // Run as this user and group instead of ours (needs root); -1 keeps ours.
  int uid = -1;
  int gid = -1;
};

class Process {
public:
  // Starts the program. When it can't be started, exited() is true with exitCode() 127 and the
  // reason in err().
  explicit Process(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // More bytes for standard input (pipe or terminal).
  void write(std::string_view bytes);
  // Ends standard input: closes the pipe, or types Ctrl+D on the terminal (twice after a
  // partial line, so the partial line is delivered first).
  void closeInput();
  // Sends a signal to the process.
  void signal(int sig);

  // Waits until pred holds for (stdout, stderr, terminal output) or the process has exited and
  // its output is complete; returns whether pred held.
  bool waitFor(const std::function<bool(const std::string& out, const std::string& err,
                                        const std::string& tty)>& pred,
               std::chrono::milliseconds deadline = kWaitDeadline);
  bool waitForOut(std::string_view text, std::chrono::milliseconds deadline = kWaitDeadline);
  bool waitForErr(std::string_view text, std::chrono::milliseconds deadline = kWaitDeadline);
  bool waitForTty(std::string_view text, std::chrono::milliseconds deadline = kWaitDeadline);

  // Waits for the process to exit and its output to be complete. On the deadline the process
  // is killed with SIGKILL and false is returned.
  bool wait(std::chrono::milliseconds deadline = kWaitDeadline);
  bool exited() const;

  // After exit: the exit status, or -1 when a signal ended the process (see termSignal()).
  int exitCode() const;
  int termSignal() const;

  std::string out() const;
  std::string err() const;
  std::string tty() const;

private:
  void start(const ProcessOptions& opts);
  void pump();
  void wake();

  pid_t pid_ = -1;
  int in_fd_ = -1;  // pipe to standard input, or -1
  int out_fd_ = -1; // pipe from standard output
  int err_fd_ = -1; // pipe from standard error
  int pty_fd_ = -1; // terminal master
  bool in_on_tty_ = false;
  int wake_fds_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_, tty_;
  std::string pending_input_;
  bool close_input_ = false;
  bool last_input_was_newline_ = true;
  bool done_ = false; // exited and all output read
  int status_ = 0;
  std::thread pump_thread_;
};

// What a finished run gave.
struct RunResult {
  int exit_code = -1; // -1 when ended by a signal or killed at the deadline
  int term_signal = 0;
  std::string out, err, tty;
};

// Runs the program to completion (killing it at the deadline).
RunResult run(ProcessOptions opts, std::chrono::milliseconds deadline = kWaitDeadline);
// Runs the built ostrel with args in this process's environment with overrides set on top
// (use ProcessOptions to remove variables), standard input from `input` then closed.
RunResult runOstrel(std::vector<std::string> args, const Env& overrides = {},
                    std::string input = "");

} // namespace ostrel::testing
