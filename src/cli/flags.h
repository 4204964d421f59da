// A command's options: one or two leading dashes, values joined by "=" or given as the next
// argument, switches that take a value only when it is joined by "=" ("-temp=false"), parsing
// that stops at the first argument that is not an option or after "--", and "-h" / "-help" /
// "--help" as a request for the usage listing. Errors are returned, never exited on: the
// message and the usage listing go to the output stream (standard error by default) and the
// error comes back to the command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrel::cli {

// "flag: help requested": the arguments asked for the usage listing.
const base::Error& ErrHelp();

class FlagSet {
public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option and return its value, which parse() fills in. The reference stays valid
  // for the life of the set.
  std::string& stringVar(std::string name, std::string def, std::string usage);
  bool& boolVar(std::string name, bool def, std::string usage);
  std::int64_t& intVar(std::string name, std::int64_t def, std::string usage);

  // Parses args (the words after the command). On error the message (none for a help request)
  // and the usage listing are written to the output stream and the error is returned.
  base::Error parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the option was given on the command line.
  bool isSet(std::string_view name) const;

  // "Usage of <name>:" and one entry per option in name order, with help texts and defaults.
  std::string usage() const;

  // What the defined options are, in name order, for listings outside the usage text (shell
  // completions, the manual page's checks).
  struct Info {
    std::string name;
    std::string usage;
    std::string def; // the default as text
    bool isSwitch = false;
  };
  std::vector<Info> describe() const;
  // Where messages and the usage listing go; standard error unless changed.
  void setOutput(std::FILE* out) { out_ = out; }

private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string*, bool*, std::int64_t*> value;
    std::string def; // the default as text
  };
  Flag& define(std::string name, std::string usage);
  base::Error fail(std::string message);
  base::Error setValue(Flag& f, const std::string& value);

  std::string name_;
  std::FILE* out_ = stderr;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> actual_;
  // Stable storage for the values handed out by reference.
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<std::int64_t> ints_;
  std::vector<std::string> rest_;
};

} // namespace ostrel::cli
