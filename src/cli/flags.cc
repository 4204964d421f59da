/*
 * Implements FlagSet. Each *Var call stores its value in a deque, whose elements stay put on
 * emplace_back so handed-out references stay valid, and files a Flag holding a typed pointer to
 * that value in a name-ordered map. parse() walks the arguments and writes converted text through
 * that pointer. It marks each given name in actual_ and leaves the unparsed tail in rest_. usage()
 * and describe() read the same map, so both list options in name order. Errors write the message
 * and the usage to out_ and are also returned.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"

namespace ostrel::cli {

// Built once and returned by reference on every call.
const base::Error& ErrHelp() {
  static const base::Error e = base::Error::New("flag: help requested");
  return e;
}

namespace {

const base::Error& errParse() {
  static const base::Error e = base::Error::New("parse error");
  return e;
}

const base::Error& errRange() {
  static const base::Error e = base::Error::New("value out of range");
  return e;
}

// Only these twelve spellings are accepted; anything else, including "yes" or an empty value, is a
// parse error.
base::Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return errParse();
}

base::Result<std::int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars rejects a leading '+', so it is stripped by hand; "+-5" is refused here because
  // stripping would otherwise let from_chars read -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return errParse();
  }
  if (digits.empty()) return errParse();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Range is checked before parse errors, so a 20-digit number reports "value out of range";
  // trailing text such as "12x" fails because end must reach the last character.
  if (ec == std::errc::result_out_of_range) return errRange();
  if (ec != std::errc() || end != digits.data() + digits.size()) return errParse();
  return v;
}

} // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string usage) {
  // operator[] reuses an existing entry, so defining the same name twice leaves the later pointer
  // and help text in that slot.
  Flag& f = flags_[name];
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

std::string& FlagSet::stringVar(std::string name, std::string def, std::string usage) {
  // def is copied into storage here because it is moved into f.def below.
  std::string& v = strings_.emplace_back(def);
  Flag& f = define(std::move(name), std::move(usage));
  f.value = &v;
  f.def = std::move(def);
  return v;
}

bool& FlagSet::boolVar(std::string name, bool def, std::string usage) {
  bool& v = bools_.emplace_back(def);
  Flag& f = define(std::move(name), std::move(usage));
  f.value = &v;
  // Defaults are kept as text for usage() and describe().
  f.def = def ? "true" : "false";
  return v;
}

std::int64_t& FlagSet::intVar(std::string name, std::int64_t def, std::string usage) {
  std::int64_t& v = ints_.emplace_back(def);
  Flag& f = define(std::move(name), std::move(usage));
  f.value = &v;
  f.def = std::to_string(def);
  return v;
}

bool FlagSet::isSet(std::string_view name) const {
  return actual_.find(name) != actual_.end();
}

std::vector<FlagSet::Info> FlagSet::describe() const {
  std::vector<Info> out;
  for (const auto& [name, f] : flags_)
    out.push_back({name, f.usage, f.def, std::holds_alternative<bool*>(f.value)});
  return out;
}

std::string FlagSet::usage() const {
  std::string s = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string help = f.usage;
    std::string type;
    // A back-quoted word in the help text names the value ("-name `name`").
    if (auto open = help.find('`'); open != std::string::npos) {
      if (auto close = help.find('`', open + 1); close != std::string::npos) {
        type = help.substr(open + 1, close - open - 1);
        // For example, help "read `file` first" gives the type "file" and the help "read file
        // first".
        help = help.substr(0, open) + type + help.substr(close + 1);
      }
    }
    bool is_bool = std::holds_alternative<bool*>(f.value);
    // Without a back-quoted word, string options show "string" and int options "int"; switches
    // show no type.
    if (type.empty() && !is_bool)
      type = std::holds_alternative<std::string*>(f.value) ? "string" : "int";
    if (!type.empty()) line += " " + type;
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help text is followed by the same indent, so continuation lines line up.
    for (char c : help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // String defaults are shown quoted and only when non-empty; other options hide "false" and
    // "0", so a switch that defaults to true still shows "(default true)".
    if (std::holds_alternative<std::string*>(f.value)) {
      if (!f.def.empty()) line += fmt::format(" (default {})", base::quote(f.def));
    } else if (f.def != "false" && f.def != "0") {
      line += fmt::format(" (default {})", f.def);
    }
    s += line + "\n";
  }
  return s;
}

base::Error FlagSet::fail(std::string message) {
  // The message and the usage listing go out in one write before the error is returned.
  std::string text = message + "\n" + usage();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  return base::Error::New(std::move(message));
}

base::Error FlagSet::setValue(Flag& f, const std::string& value) {
  // The destination is written only after its text converts, so a bad value leaves the previous
  // value in place.
  if (auto s = std::get_if<std::string*>(&f.value)) {
    **s = value;
  } else if (auto b = std::get_if<bool*>(&f.value)) {
    auto r = parseBool(value);
    if (!r) return r.error();
    **b = *r;
  } else if (auto i = std::get_if<std::int64_t*>(&f.value)) {
    auto r = parseInt(value);
    if (!r) return r.error();
    **i = *r;
  }
  return {};
}

// Stops at "-" alone or at the first word not starting with '-'; that word and everything after it
// go to rest_, while "--" is consumed and not kept. finish runs on every return, including errors.
base::Error FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto finish = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) { // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(i);
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // "--name=app" gives the name "name" and the value "app"; "--name=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish(i);
      // help and h are special only when not defined, so a set may define its own -h; help prints
      // no message line, only the usage.
      if (name == "help" || name == "h") {
        std::string text = usage();
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        return ErrHelp();
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A switch never takes the next argument: "-temp false" sets temp to true and leaves "false"
    // as the first remaining argument.
    if (std::holds_alternative<bool*>(f.value)) {
      if (!has_value) value = "true";
      if (base::Error err = setValue(f, value)) {
        finish(i);
        return fail(fmt::format("invalid boolean value {} for -{}: {}", base::quote(value), name,
                                err.message()));
      }
    } else {
      // The next word is taken even when it starts with '-', so "-auth -x" sets auth to "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        finish(i);
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
      if (base::Error err = setValue(f, value)) {
        finish(i);
        return fail(fmt::format("invalid value {} for flag -{}: {}", base::quote(value), name,
                                err.message()));
      }
    }
    // Records the name for isSet once its value was stored.
    actual_[name] = true;
  }
  finish(i);
  return {};
}

} // namespace ostrel::cli
