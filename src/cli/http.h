// "ostrel http <port>": puts a local web server on the public internet. Decides the address (a
// reserved name, chosen from a menu or given with --name, or a temporary one), the relay server
// and the credential, leaves a running-tunnel record, prints a banner, then one line per phase
// change and one per request until Ctrl+C.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "core/api/client.h"
#include "core/inspect/entry.h"
#include "core/page/page.h"
#include "core/tunnel/tunnel.h"

namespace ostrel::cli {

struct PortArgs {
  int port = 0;
  std::vector<std::string> rest; // every other argument, in order
};

// Finds the port among the arguments before the options are parsed: a whole decimal number
// that is the first argument or does not follow a "--option" written without "=" (whose value
// it would be).
base::Result<PortArgs> splitPort(const std::vector<std::string>& args);

// The menu of reserved names. Returns the chosen name, or "" for a temporary address.
base::Result<std::string> chooseAddress(const api::Me& me);

// The name to serve: one of the account's names as it is, or a free name reserved on the spot.
base::Result<std::string> ensureAddress(const base::Context& ctx, const api::Client& client,
                                        const std::string& name, const api::Me& me);

// The printed lines, without colour ("" for phases that print nothing).
std::string statusLine(const tunnel::Status& st, const std::string& publicURL,
                       std::chrono::system_clock::time_point now);
std::string requestLine(const inspect::Entry& e);
// The banner's line for the inspection page: its address, or why there is none.
std::string inspectLine(const page::Listener& l);

// The options of "ostrel http", defined on flags. The shell completions and the manual page's
// check read the same definitions, so an option added here reaches them without a second list.
struct HTTPFlags {
  std::string& name;
  bool& temp;
  std::string& host;
  std::string& hostHeader;
  std::string& auth;
  bool& verbose;
  bool& inspect;            // the local inspection page, on by default
  std::string& inspectAddr; // its address; empty: the first free of 127.0.0.1:4040 to 4049
};
HTTPFlags defineHTTPFlags(FlagSet& flags);

base::Error cmdHTTP(const base::Context& ctx, const Args& args);

} // namespace ostrel::cli
