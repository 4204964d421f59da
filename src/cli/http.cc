/*
 * Runs "ostrel http". splitPort pulls out the port before FlagSet parses the rest; cmdHTTP then
 * checks the options, opens the inspection page's listener and reads the account overview when
 * signed in. It settles a reserved or temporary address, writes a running-tunnel record, prints
 * the banner and returns what tunnel::Run returns. Status and request callbacks print through
 * writeLine, so each line leaves whole. Scope guards remove the record and cancel the run context
 * on every return once they exist.
 */
#include "cli/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/helpers.h"
#include "cli/login.h"
#include "cli/prompt.h"
#include "cli/runs.h"
#include "cli/style.h"
#include "core/page/page.h"
#include "core/state/state.h"

namespace ostrel::cli {

namespace {

using base::Error;
using base::Result;

constexpr const char* kUsage =
    "usage: ostrel http <port> [--name myapp] [--host-header myapp.local]";
constexpr const char* kTempEnded =
    "this temporary address has ended; run the command again for a new one";

// A whole decimal number with an optional sign that fits a 64-bit integer.
bool parseWhole(const std::string& s, long long& out) {
  // Characters are checked by hand because strtoll would skip leading spaces and stop at trailing
  // text: "8080" passes, while " 8080", "80a" and "-" fail. errno is cleared so an overflow is
  // seen as ERANGE.
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string clock(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r is the reentrant form; these lines are built on more than one thread.
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each status and request line leaves in one write, so lines from the request threads, the
// runner and the tunnel client's log never mix. The stdio lock is the one the log writer holds.
void writeLine(const std::string& line) {
  if (line.empty()) return;
  // Flushing under the stdio lock first pushes out text buffered by fmt::print, so the raw
  // write(), which bypasses that buffer, can't overtake it.
  flockfile(stdout);
  std::fflush(stdout);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; // standard output is gone; nothing sensible is left to do
    p += n;
    left -= static_cast<size_t>(n);
  }
  funlockfile(stdout);
}

bool stdinIsTerminal() {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  // Only a character device counts as a terminal; piped or redirected files skip the menu.
  return S_ISCHR(st.st_mode);
}

} // namespace

Result<PortArgs> splitPort(const std::vector<std::string>& args) {
  // For ["--name", "3000", "8080"], 3000 is skipped as the value of --name and 8080 is taken,
  // leaving ["--name", "3000"]. For ["--name=app", "3000"], 3000 is the port. The first qualifying
  // number decides, so an out-of-range one fails without looking further.
  for (size_t i = 0; i < args.size(); ++i) {
    long long v = 0;
    if (!parseWhole(args[i], v)) continue;
    if (i > 0) {
      const std::string& prev = args[i - 1];
      if (prev.rfind("--", 0) == 0 && prev.find('=') == std::string::npos) continue;
    }
    if (v < 1 || v > 65535) return Error::New("port must be 1-65535");
    PortArgs out;
    out.port = static_cast<int>(v);
    for (size_t j = 0; j < args.size(); ++j)
      if (j != i) out.rest.push_back(args[j]);
    return out;
  }
  return Error::New(kUsage);
}

Result<std::string> chooseAddress(const api::Me& me) {
  // An account with no names gets "" (temporary) at once; without a terminal the first name is
  // used without asking.
  if (me.Subdomains.empty()) {
    fmt::print("{}{}\n",
               dim("You have no reserved address yet: using a temporary one. Reserve your own "
                   "with "),
               bold("--name <name>"));
    std::fflush(stdout);
    return std::string();
  }
  if (!stdinIsTerminal()) return me.Subdomains.front().Name;

  fmt::print("Which address?\n");
  for (size_t i = 0; i < me.Subdomains.size(); ++i)
    fmt::print("  {}) {}\n", teal(std::to_string(i + 1)), me.URL(me.Subdomains[i].Name));
  fmt::print("  {}) temporary random address\n", teal("t"));
  std::fflush(stdout);
  for (;;) {
    auto answer = prompt("Choose [1]: ");
    // An error from prompt ends the menu with that error.
    if (!answer) return answer.error();
    std::string a = lower(*answer);
    if (a == "t") return std::string();
    // An empty answer picks entry 1, as "[1]" promises; "T" works too because the answer is
    // lowered first.
    if (a.empty()) a.push_back('1');
    long long n = 0;
    // The digit test rejects signs such as "+1" that parseWhole would accept. Numbers outside 1 to
    // the count ask again rather than fail.
    bool digits = a.find_first_not_of("0123456789") == std::string::npos;
    if (digits && parseWhole(a, n) && n >= 1 && n <= static_cast<long long>(me.Subdomains.size()))
      return me.Subdomains[static_cast<size_t>(n - 1)].Name;
    fmt::print("Type a number from the list, or t.\n");
    std::fflush(stdout);
  }
}

Result<std::string> ensureAddress(const base::Context& ctx, const api::Client& client,
                                  const std::string& name, const api::Me& me) {
  // A name the account already holds, compared after trimming and lowering, is used without a
  // service call; any other name is reserved, and a failure is wrapped with the address that was
  // wanted.
  std::string n = lower(std::string(base::trimSpace(name)));
  for (const auto& s : me.Subdomains)
    if (s.Name == n) return n;
  auto claimed = client.Claim(ctx, n);
  if (!claimed) return base::wrap(friendly(claimed.error()), fmt::format("reserve {}", me.URL(n)));
  fmt::print("Reserved {}\n", me.URL(claimed->Name));
  std::fflush(stdout);
  return claimed->Name;
}

std::string statusLine(const tunnel::Status& st, const std::string& publicURL,
                       std::chrono::system_clock::time_point now) {
  // Other phases give "", which writeLine skips; escapeControls keeps control characters in the
  // error text off the terminal.
  if (st.Phase == tunnel::PhaseRunning)
    return fmt::format("{}  {} online   {}\n", clock(now), kOnline, publicURL);
  if (st.Phase == tunnel::PhaseConnecting)
    return fmt::format("{}  {} connecting{}\n", clock(now), kPending, kEllipsis);
  if (st.Phase == tunnel::PhaseError)
    return fmt::format("{}  {} {}\n", clock(now), kFailed, base::escapeControls(st.Err));
  return "";
}

std::string inspectLine(const page::Listener& l) {
  if (!l.ok())
    return fmt::format("   Inspect: off (no free port from {} to {})\n", page::kFirstPort,
                       page::kLastPort);
  return fmt::format("   Inspect: {}\n", l.url());
}

std::string requestLine(const inspect::Entry& e) {
  // For GET, 200, 14 ms and "/" this gives "12:00:01  GET    200     14ms  /".
  return fmt::format("{}  {:<6} {:>3} {:>6}ms  {}\n", clock(e.Time), e.Method, e.Status,
                     e.DurationMS, e.Path);
}

HTTPFlags defineHTTPFlags(FlagSet& flags) {
  // The fields refer into flags' storage, so the struct is only usable while flags lives.
  return HTTPFlags{
      .name = flags.stringVar(
          "name", "", "use your reserved address <name>.<domain>; reserved for you if it's free"),
      .temp = flags.boolVar("temp", false, "use a temporary random address that ends when you stop"),
      .host = flags.stringVar("host", "127.0.0.1", "local host"),
      .hostHeader =
          flags.stringVar("host-header", "", "send this Host header to your app, e.g. myapp.local"),
      .auth = flags.stringVar("auth", "", "protect with basic auth, user:pass"),
      .verbose = flags.boolVar("verbose", false, "show vorn logs"),
      .inspect = flags.boolVar("inspect", true, "serve the local inspection page"),
      .inspectAddr = flags.stringVar(
          "inspect-addr", "",
          "address of the inspection page (default: the first free of 127.0.0.1:4040 to 4049)"),
  };
}

Error cmdHTTP(const base::Context& ctx, const Args& args) {
  // The port is split out first because FlagSet stops at the first non-option, so in "8080 --name
  // x" the --name would otherwise go unparsed.
  auto split = splitPort(args);
  if (!split) return split.error();

  FlagSet flags("http");
  auto [name, temp, host, hostHeader, auth, verbose, inspect, inspectAddr] = defineHTTPFlags(flags);
  // A help request comes back as ErrHelp after the usage is printed.
  if (Error err = flags.parse(split->rest)) return err;

  std::optional<std::pair<std::string, int>> chosenInspectAddr;
  // --inspect-addr is checked even with --inspect=false, so a malformed address still ends the
  // command.
  if (!inspectAddr.empty()) {
    auto addr = page::parseAddr(inspectAddr);
    if (!addr) return addr.error();
    chosenInspectAddr = *addr;
  }

  tunnel::Spec spec;
  spec.LocalHost = host;
  spec.LocalPort = split->port;
  spec.HostHeader = hostHeader;
  if (!auth.empty()) {
    auto colon = auth.find(':');
    // The split is at the first colon and both sides must be non-empty: "a:b:c" gives user "a" and
    // password "b:c", while ":x" and "x:" are refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == auth.size())
      return Error::New("--auth must be user:pass");
    spec.BasicUser = auth.substr(0, colon);
    spec.BasicPass = auth.substr(colon + 1);
  }

  auto sess = session();
  // A failed session is not returned; it only means the run is not signed in.
  const bool signedIn = sess.ok();
  if (!signedIn && !name.empty())
    return Error::New("reserved addresses need an account: run ostrel login (or drop --name for "
                      "a temporary address)");

  // The page's address is settled before the service is asked for anything: a chosen address
  // that can't be had ends the command without spending a temporary address.
  std::shared_ptr<page::Listener> inspectListener;
  // A chosen page address must open or the command ends. Without one, listenFirstFree's listener
  // may be not ok, and the banner then says the page is off.
  if (inspect && chosenInspectAddr) {
    auto l = page::listenOn(chosenInspectAddr->first, chosenInspectAddr->second);
    if (!l) return base::wrap(l.error(), "inspect");
    inspectListener = std::make_shared<page::Listener>(std::move(*l));
  } else if (inspect) {
    inspectListener = std::make_shared<page::Listener>(page::listenFirstFree());
  }

  std::optional<api::Me> me;
  if (signedIn) {
    auto m = sess->client.Me(ctx);
    if (!m) return friendly(m.error());
    me = std::move(*m);
  }

  // --temp wins over --name, and being signed out always means temporary; the menu appears only
  // when signed in, not temporary and without --name.
  bool isTemp = !signedIn || temp;
  std::string chosen = name;
  if (signedIn && !isTemp && chosen.empty()) {
    auto c = chooseAddress(*me);
    if (!c) return c.error();
    if (c->empty()) isTemp = true;
    chosen = *c;
  }

  tunnel::Options opts;
  std::string publicURL;
  if (isTemp) {
    // Temporary tickets come from a separate client built from the server address and an empty
    // second argument, not from the session's client.
    api::Client tickets = api::New(envOr("OSTREL_SERVER", build::kDefaultServer), "");
    auto ticket = tickets.NewTemp(ctx);
    if (!ticket) return friendly(ticket.error());
    spec.Name = spec.Subdomain = ticket->Name;
    publicURL = ticket->URL;
    // OSTREL_VORNS_ADDR overrides the relay host in both branches; the port always comes from the
    // service.
    opts.ServerAddr = envOr("OSTREL_VORNS_ADDR", ticket->VornsHost);
    opts.ServerPort = static_cast<int>(ticket->VornsPort);
    opts.Token = ticket->Ticket;
    opts.ExitOnLoginFail = true;
    if (!signedIn) {
      fmt::print("{}{}{}\n", dim("Not signed in: using a temporary address. Run "),
                 bold("ostrel login"), dim(" to reserve your own name."));
      std::fflush(stdout);
    }
  } else {
    auto n = ensureAddress(ctx, sess->client, chosen, *me);
    if (!n) return n.error();
    spec.Name = spec.Subdomain = *n;
    // A reserved name's public URL is built here from the overview's base domain, whereas a
    // temporary one uses the URL the ticket carries.
    publicURL = "https://" + *n + "." + me->BaseDomain;
    opts.ServerAddr = envOr("OSTREL_VORNS_ADDR", me->VornsHost);
    opts.ServerPort = static_cast<int>(me->VornsPort);
    opts.Token = sess->client.Token;
    opts.ExitOnLoginFail = false;
  }

  // The record names this tunnel for "ostrel stop" and "ostrel list"; it goes whichever way the
  // command ends.
  std::string recordDir;
  // Signed out, the default store is used when it can be opened; with no store no record is
  // written and the command goes on.
  if (signedIn) {
    recordDir = sess->store.Dir;
  } else if (auto store = state::DefaultStore()) {
    recordDir = store->Dir;
  }
  std::function<void()> removeRecord = [] {};
  if (!recordDir.empty()) {
    // writePID returns the function that removes the record; a failure to write ends the command
    // before anything runs.
    auto rm = writePID(recordDir, spec.Name);
    if (!rm) return rm.error();
    removeRecord = std::move(*rm);
  }
  // Its destructor runs removeRecord on every later return, including the error paths out of
  // tunnel::Run.
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } cleanup{removeRecord};

  std::string banner =
      fmt::format("{}  This makes your local server public. Anyone with the address can open it.\n",
                  kWarning);
  banner += fmt::format("   {}  {}  http://{}:{}\n", teal(publicURL), kArrow, host, split->port);
  if (isTemp)
    banner += "   " +
              dim("Temporary: this address ends for good when you stop. Visitors see a short "
                  "warning first.") +
              "\n";
  if (!hostHeader.empty()) banner += fmt::format("   Host header: {}\n", hostHeader);
  if (inspectListener) banner += inspectLine(*inspectListener);
  banner += "   Press Ctrl+C to stop.\n";
  writeLine(banner);

  base::Context runCtx = base::Context::WithCancel(ctx);
  // Cancelling on return also stops the page's server, which is served with runCtx.
  struct CancelOnReturn {
    base::Context& c;
    ~CancelOnReturn() { c.cancel(); }
  } cancelOnReturn{runCtx};
  // Shared with the status callback, which is moved into opts, so the flag can still be read after
  // Run returns.
  auto ended = std::make_shared<std::atomic<bool>>(false);

  opts.Tunnels = {spec};
  opts.LogLevel = verbose ? "info" : "error";
  opts.OnRequest = [](const std::string&, const inspect::Entry& e) { writeLine(requestLine(e)); };
  // The page lives for the run: its server on the runner's loop, its capture hook in front of
  // the tunnel's inspector.
  std::unique_ptr<page::Page> inspectPage;
  // The page exists only when its listener holds a port; otherwise no observer or loop hook is
  // set.
  if (inspectListener && inspectListener->ok()) {
    inspectPage =
        std::make_unique<page::Page>(std::vector<page::TunnelInfo>{{spec.Name, publicURL}});
    opts.Observers[spec.Name] = inspectPage->observer(spec.Name);
    // The lambda keeps its own shared_ptr to the listener, so the listener lives until the loop
    // starts and is moved into serve there.
    opts.OnLoop = [p = inspectPage.get(), inspectListener, runCtx](boost::asio::io_context& io) {
      p->serve(io, std::move(*inspectListener), runCtx);
    };
  }
  opts.OnStatus = [publicURL, isTemp, runCtx, ended,
                   p = inspectPage.get()](const tunnel::Status& st) {
    // The page hears of a phase before the terminal shows it, so that a supervisor that reacts
    // to the line finds /healthz already saying the same.
    if (p) p->report(st.Name, st.Phase, st.Err);
    writeLine(statusLine(st, publicURL, std::chrono::system_clock::now()));
    // For temporary addresses, an error text containing "has ended" cancels the run with
    // kTempEnded as its cause.
    if (isTemp && st.Phase == tunnel::PhaseError &&
        st.Err.find("has ended") != std::string::npos) {
      ended->store(true);
      runCtx.cancel(Error::New(kTempEnded));
    }
  };
  Error err = tunnel::Run(runCtx, std::move(opts));
  // When the temporary address ended, that cause is returned in place of Run's own error, so the
  // user sees why the run stopped.
  if (ended->load()) {
    Error cause = runCtx.cause();
    if (cause && cause.message() == kTempEnded) return cause;
  }
  return err;
}

} // namespace ostrel::cli
