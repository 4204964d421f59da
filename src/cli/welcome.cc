/*
 * Builds the screen shown with no command and prints it to standard output. welcomeText assembles
 * it top to bottom: the mark beside the name, version and tagline, then the sign-in state, the
 * command table, and a docs line. Each table row comes from commandRow, which substitutes the
 * server host for every "<domain>" in a description. The host and the signed-in account are read
 * once per call, so the screen reflects the state at that moment.
 */
#include "cli/welcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/build_config.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/style.h"

namespace ostrel::cli {

namespace {

// Three lines of ten columns each, drawn with block elements.
constexpr std::string_view kMark[3] = {
    "▄█▀▀▀▀▀▀█▄",
    "█  ▐██▌  █",
    "▀█▄▄▄▄▄▄█▀",
};

// One row of the command table, printed in kRows order.
struct Row {
  std::string_view left; // a leading space marks an option of the command above
  std::string_view description;
};

// Option rows follow their command, so reordering entries moves options under a different command.
constexpr Row kRows[] = {
    {"login", "sign in with your email and a 6-digit code"},
    {"http <port>", "share a local port, e.g. ostrel http 3000"},
    {"   (no account)", "you get a temporary random address"},
    {"   --name myapp", "your address myapp.<domain> (reserved if free)"},
    {"   --temp", "temporary random address, even when signed in"},
    {"   --host-header myapp.local", "send this Host name to your app"},
    {"   --host 127.0.0.1  --auth user:pass", "other local host, password protection"},
    {"domains", "list your addresses"},
    {"domains check <name>", "see if <name>.<domain> is free"},
    {"domains add <name>", "reserve <name>.<domain>"},
    {"domains remove <name>", "release an address"},
    {"list", "addresses and running tunnels"},
    {"stop <name>", "stop a tunnel started on this computer"},
    {"whoami", "who is signed in"},
    {"logout", "sign out and revoke this computer's token"},
    {"version", "show the version and check for updates"},
    {"update", "update ostrel to the latest version"},
};

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
}

} // namespace

std::string commandRow(std::string_view left, std::string_view description, std::string_view host) {
  // Padding is computed on the unpainted text so descriptions line up with or without colour.
  auto pad = static_cast<size_t>(
      std::max<std::ptrdiff_t>(2, 40 - static_cast<std::ptrdiff_t>(left.size())));
  // A leading space is the only thing that selects the dim colour for an option row.
  return fmt::format("    {}{}{}\n", left.starts_with(' ') ? dim(left) : teal(left),
                     std::string(pad, ' '), dim(replaceAll(description, "<domain>", host)));
}

std::string welcomeText() {
  // Read once so every "<domain>" in the table and the docs line use the same host.
  const std::string host = serverHost();
  std::string s = "\n";
  s += fmt::format("  {}   {} {}\n", teal(kMark[0]), bold("Ostrel"),
                   dim(std::string("v") + build::kVersion));
  s += fmt::format("  {}   Your localhost, live on a fixed https address.\n", teal(kMark[1]));
  s += fmt::format("  {}\n", teal(kMark[2]));
  s += "\n";
  // An empty account is taken as not signed in, and the screen then offers a temporary address
  // instead of the signed-in hint.
  if (std::string account = signedInAs(); !account.empty()) {
    s += fmt::format("  {} Signed in as {}\n", green(kOnline), bold(account));
    s += fmt::format("  Share a port: {}\n", bold("ostrel http 3000"));
  } else {
    s += fmt::format("  {} Not signed in. {} works now with a temporary address;\n", dim(kPending),
                     bold("ostrel http 3000"));
    s += fmt::format("    {} to reserve your own names.\n", bold("ostrel login"));
  }
  s += "\n";
  s += fmt::format("  {}\n", bold("Commands"));
  // Rows are appended in the order of kRows.
  for (const Row& r : kRows) s += commandRow(r.left, r.description, host);
  s += "\n";
  s += fmt::format("  {}\n", dim("Docs and downloads: https://" + host));
  s += "\n";
  return s;
}

void welcome() {
  std::string s = welcomeText();
  // The whole screen goes out in one write, and the flush makes it appear even if the program
  // exits or writes elsewhere next.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

} // namespace ostrel::cli
