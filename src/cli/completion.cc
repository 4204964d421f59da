/*
 * Generates shell completion scripts for bash, zsh and fish by filling the @NAME@ slots of one
 * raw-string template per shell. The slot values come from the command table, the http flag
 * definitions and the tables here of summaries, domains subcommands and value hints, so a new
 * command or flag reaches all three scripts without touching a template. The scripts call back
 * into the program as "completion --list tunnels|names" for values only it knows, which
 * completionValues answers from the state store's running tunnels or the account's reserved names.
 * cmdCompletion picks between printing a script and printing such a list, writing the text to
 * stdout.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "cli/helpers.h"
#include "cli/http.h"
#include "cli/login.h"
#include "cli/runs.h"
#include "core/state/state.h"

namespace ostrel::cli {

namespace {

using namespace std::chrono_literals;

// A completion waits on the user's key press: a service that does not answer in this time
// offers no names rather than a frozen prompt.
constexpr auto kNamesLimit = 2s;

// Returned both when no argument is given and when the shell named is not one of kShells.
constexpr const char* kUsage = "usage: ostrel completion bash|zsh|fish";

// What each command does, in the words the shells show beside it. A command missing here is
// still offered, without a description.
struct Summary {
  // Matched against a row's first word only, so aliases such as "ls" or "-v" show the same text as
  // their row.
  std::string_view word;
  std::string_view text;
};
constexpr Summary kSummaries[] = {
    {"http", "share a local port on a public https address"},
    {"stop", "stop a tunnel started on this computer"},
    {"login", "sign in with your email and a 6-digit code"},
    {"logout", "sign out and revoke this computer's token"},
    {"whoami", "who is signed in"},
    {"domains", "list, reserve, check and release your addresses"},
    {"list", "addresses and running tunnels"},
    {"agent", "serve a graphical front end over JSON lines"},
    {"update", "update ostrel to the latest version"},
    {"version", "show the version and check for updates"},
    {"help", "show the commands"},
    {"completion", "print a shell completion script"},
};

struct Subcommand {
  std::string_view word;
  std::string_view text;
};
// "remove" and "rm" are both listed so that each is offered; kReleaseWords must name the same
// words to get the account's names as their argument.
constexpr Subcommand kDomainsSubcommands[] = {
    {"list", "list your addresses"},    {"add", "reserve a name"},
    {"remove", "release a name"},       {"rm", "release a name"},
    {"check", "see if a name is free"},
};
// The sub-commands of "domains" whose argument is one of the account's names.
constexpr std::string_view kReleaseWords[] = {"remove", "rm"};

constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// What the value of an option of "http" is. Options not listed take free text.
enum class Value { Text, ReservedName, Host };
// option is a flag name without dashes, compared with the names from flags.describe().
struct ValueHint {
  std::string_view option;
  Value value;
  std::string_view what; // shown by shells that describe a value
};
constexpr ValueHint kHTTPValues[] = {
    {"name", Value::ReservedName, "reserved name"}, {"host", Value::Host, "local host"},
    {"host-header", Value::Host, "Host header"},    {"auth", Value::Text, "user:pass"},
    {"inspect-addr", Value::Text, "host:port"},
};

// A flag with no entry in kHTTPValues keeps Text and the placeholder "value" as its what.
struct Option {
  std::string name;
  std::string help;
  bool isSwitch = false;
  Value value = Value::Text;
  std::string what = "value";
};

// Builds the http flag set the same way the http command does, so the options offered always match
// the ones it accepts. Flags keep the order of describe(); the hint loop does not stop at a match,
// so if two hints named one flag the later would win.
std::vector<Option> httpOptions() {
  FlagSet flags("http");
  defineHTTPFlags(flags);
  std::vector<Option> out;
  for (const auto& f : flags.describe()) {
    Option o{f.name, f.usage, f.isSwitch};
    for (const auto& h : kHTTPValues)
      if (h.option == f.name) {
        o.value = h.value;
        o.what = h.what;
      }
    out.push_back(std::move(o));
  }
  return out;
}

struct Word {
  std::string word;
  std::string summary;
};

// Every word of the command table, aliases included, with its row's summary.
std::vector<Word> commandWords() {
  std::vector<Word> out;
  for (const Command& c : commands()) {
    std::string summary;
    for (const auto& s : kSummaries)
      if (c.words[0] != nullptr && s.word == c.words[0]) summary = s.text;
    for (const char* w : c.words)
      if (w != nullptr) out.push_back({w, summary});
  }
  return out;
}

// The row's words joined by sep ("domains|domain"), found by its first word.
std::string rowWords(std::string_view first, std::string_view sep) {
  // Example: ("domains", "|") gives "domains|domain", a bash case pattern; with " " it gives a
  // fish argument list. A first word not in the table is returned alone, so the slot still gets a
  // usable pattern.
  const Command* c = findCommand(first);
  std::string out;
  if (c == nullptr) return std::string(first);
  for (const char* w : c->words)
    if (w != nullptr) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

// An empty list gives "", and the separator is only put between words.
template <typename Words> std::string joinWords(const Words& words, std::string_view sep = " ") {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

bool isDashWord(std::string_view w) {
  return !w.empty() && w[0] == '-';
}

// The search resumes after the inserted text, so a replacement that contains from is not scanned
// again: replacing "'" with "'\''" in "it's" ends after one replacement.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// Fills the @NAME@ slots of a script template.
std::string fill(std::string_view tmpl,
                 const std::vector<std::pair<std::string_view, std::string>>& slots) {
  std::string s(tmpl);
  // Slots are replaced in the order given, so an @NAME@ that appears inside an earlier slot's
  // value would be replaced as well.
  for (const auto& [name, value] : slots) s = replaceAll(s, fmt::format("@{}@", name), value);
  return s;
}

// A text inside single quotes of a POSIX shell (bash, zsh).
std::string shQuote(std::string_view s) {
  // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  return "'" + replaceAll(std::string(s), "'", R"('\'')") + "'";
}

// A text inside single quotes of fish, where a backslash escapes a quote or itself.
std::string fishQuote(std::string_view s) {
  return "'" + replaceAll(replaceAll(std::string(s), "\\", "\\\\"), "'", "\\'") + "'";
}

// Text inside a zsh completion argument string, with a backslash before each of the characters
// that would end the part it stands in: "]" in the brackets of an _arguments description, ":"
// in a field of _arguments or _describe.
std::string zshEscape(std::string_view s, char special) {
  // A backslash is always escaped too, so a literal backslash cannot escape the next character:
  // "a:b" with ':' gives "a\:b".
  std::string out;
  for (char c : s) {
    if (c == special || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// --- bash -------------------------------------------------------------------------------------

constexpr std::string_view kBash =
    R"SH(# bash completion for ostrel; generated by "ostrel completion bash".
# Load it with: source <(ostrel completion bash)

# Values only the program knows: the tunnels running on this computer, the reserved names.
_ostrel_values() {
  "$prog" completion --list "$1" 2>/dev/null
}

# COMPREPLY: the words of $2 that start with $1, each with $3 in front.
_ostrel_reply() {
  mapfile -t COMPREPLY < <(compgen -P "$3" -W "$2" -- "$1")
}

# The value of an http option ($1, without dashes) typed so far ($2); $3 goes before each
# candidate. Fails for an option that takes no value.
_ostrel_http_value() {
  case $1 in
@HTTP_VALUE_CASES@
    *) return 1 ;;
  esac
  return 0
}

_ostrel_http() {
  local opt= val= pre=
  if [[ $cur == -*=* ]]; then
    opt=${cur%%=*} val=${cur#*=} pre=${cur%%=*}=
  elif [[ $cur == = && $prev == -* ]]; then
    opt=$prev
  elif [[ $prev == = ]] && ((COMP_CWORD >= 3)); then
    opt=${COMP_WORDS[COMP_CWORD - 2]} val=$cur
  elif [[ $prev == -* && $prev != *=* ]]; then
    opt=$prev val=$cur
  fi
  if [[ -n $opt ]]; then
    opt=${opt#-}
    opt=${opt#-}
    _ostrel_http_value "$opt" "$val" "$pre" && return 0
  fi
  if [[ $cur == -* ]]; then
    _ostrel_reply "$cur" "@HTTP_OPTIONS@" ""
  fi
  return 0
}

_ostrel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= prog=${COMP_WORDS[0]}
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _ostrel_reply "$cur" "@DASH_COMMANDS@" ""
    else
      _ostrel_reply "$cur" "@COMMANDS@" ""
    fi
    return 0
  fi
  case ${COMP_WORDS[1]} in
    @HTTP@)
      _ostrel_http
      ;;
    @STOP@)
      if ((COMP_CWORD == 2)); then
        _ostrel_reply "$cur" "$(_ostrel_values tunnels)" ""
      fi
      ;;
    @DOMAINS@)
      if ((COMP_CWORD == 2)); then
        _ostrel_reply "$cur" "@DOMAINS_SUBCOMMANDS@" ""
      elif ((COMP_CWORD == 3)); then
        case ${COMP_WORDS[2]} in
          @RELEASE_WORDS@) _ostrel_reply "$cur" "$(_ostrel_values names)" "" ;;
        esac
      fi
      ;;
    @COMPLETION@)
      if ((COMP_CWORD == 2)); then
        _ostrel_reply "$cur" "@SHELLS@" ""
      fi
      ;;
  esac
  return 0
}

complete -F _ostrel ostrel
)SH";

// Switches get no arm, so the template's catch-all returns 1 and the option names are offered
// instead. Every value-taking option falls in one of three arms joined with "|": reserved names
// from the program, host names from compgen, and free text with an empty COMPREPLY, which still
// returns 0 so no option names are offered where a value is expected.
std::string bashValueCases(const std::vector<Option>& options) {
  std::vector<std::string> names, hosts, text;
  for (const auto& o : options) {
    if (o.isSwitch) continue;
    switch (o.value) {
    case Value::ReservedName:
      names.push_back(o.name);
      break;
    case Value::Host:
      hosts.push_back(o.name);
      break;
    case Value::Text:
      text.push_back(o.name);
      break;
    }
  }
  std::string s;
  if (!names.empty())
    s += fmt::format("    {}) _ostrel_reply \"$2\" \"$(_ostrel_values names)\" \"$3\" ;;\n",
                     joinWords(names, "|"));
  if (!hosts.empty())
    s += fmt::format(
        "    {}) mapfile -t COMPREPLY < <(compgen -P \"$3\" -A hostname -- \"$2\") ;;\n",
        joinWords(hosts, "|"));
  if (!text.empty()) s += fmt::format("    {}) COMPREPLY=() ;;\n", joinWords(text, "|"));
  // The last newline is dropped because the template line after the slot starts on a line of its
  // own.
  if (!s.empty()) s.pop_back();
  return s;
}

// Dash words such as "--version", "-v" and "-h" go to a list of their own, which the script offers
// only when the word typed begins with "-".
std::string bashScript() {
  auto options = httpOptions();
  std::vector<std::string> plain, dashed, optionWords, subcommands;
  for (const auto& w : commandWords()) (isDashWord(w.word) ? dashed : plain).push_back(w.word);
  for (const auto& o : options) optionWords.push_back("--" + o.name);
  for (const auto& s : kDomainsSubcommands) subcommands.emplace_back(s.word);
  // The http options are passed with two leading dashes, while the value cases use the bare names
  // that the script gets after stripping dashes.
  return fill(kBash, {
                         {"HTTP_VALUE_CASES", bashValueCases(options)},
                         {"HTTP_OPTIONS", joinWords(optionWords)},
                         {"COMMANDS", joinWords(plain)},
                         {"DASH_COMMANDS", joinWords(dashed)},
                         {"HTTP", rowWords("http", "|")},
                         {"STOP", rowWords("stop", "|")},
                         {"DOMAINS", rowWords("domains", "|")},
                         {"DOMAINS_SUBCOMMANDS", joinWords(subcommands)},
                         {"RELEASE_WORDS", joinWords(kReleaseWords, "|")},
                         {"COMPLETION", rowWords("completion", "|")},
                         {"SHELLS", joinWords(kShells)},
                     });
}

// --- zsh --------------------------------------------------------------------------------------

constexpr std::string_view kZsh = R"SH(#compdef ostrel
# zsh completion for ostrel; generated by "ostrel completion zsh".
# Load it with: source <(ostrel completion zsh)   (after compinit)
# or save it as _ostrel in a directory of $fpath.

# Values only the program knows: _ostrel_values tunnels|names DESCRIPTION
_ostrel_values() {
  local -a values expl
  values=(${(f)"$(command $prog completion --list $1 2>/dev/null)"})
  _wanted $1 expl $2 compadd -a values
}

_ostrel_names() {
  _ostrel_values names 'reserved name'
}

_ostrel() {
  local prog=${words[1]} cmd ret=1
  [[ $prog == '~/'* ]] && prog=$HOME/${prog#'~/'}
  if (( CURRENT == 2 )); then
    local -a cmds
    if [[ $PREFIX == -* ]]; then
      cmds=(
@DASH_COMMANDS@
      )
    else
      cmds=(
@COMMANDS@
      )
    fi
    _describe -t commands 'ostrel command' cmds && ret=0
    return ret
  fi
  cmd=${words[2]}
  shift words
  (( CURRENT-- ))
  case $cmd in
    @HTTP@)
      _arguments -S \
@HTTP_SPECS@
        ':local port: ' && ret=0
      ;;
    @STOP@)
      (( CURRENT == 2 )) && _ostrel_values tunnels 'running tunnel' && ret=0
      ;;
    @DOMAINS@)
      if (( CURRENT == 2 )); then
        local -a subs
        subs=(
@DOMAINS_SUBCOMMANDS@
        )
        _describe -t subcommands 'domains command' subs && ret=0
      elif (( CURRENT == 3 )) && [[ ${words[2]} == (@RELEASE_WORDS@) ]]; then
        _ostrel_names && ret=0
      fi
      ;;
    @COMPLETION@)
      if (( CURRENT == 2 )); then
        local -a expl
        _wanted shells expl shell compadd @SHELLS@ && ret=0
      fi
      ;;
  esac
  return ret
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _ostrel "$@"
else
  compdef _ostrel ostrel
fi
)SH";

// Each item becomes one quoted array element 'word:text' for _describe; only the word is escaped,
// since _describe splits at the first unescaped colon and the rest may keep its own colons. An
// empty text leaves just the word, with no colon.
std::string zshDescribed(const std::vector<std::pair<std::string, std::string>>& items,
                         std::string_view indent) {
  std::string s;
  for (const auto& [word, text] : items) {
    std::string item = zshEscape(word, ':');
    if (!text.empty()) item += ":" + text; // _describe splits at the first unescaped colon
    s += fmt::format("{}{}\n", indent, shQuote(item));
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Each option gives one _arguments spec whose exclusion list "(-x --x)" stops either spelling from
// being offered twice, with the help in brackets and "]" escaped. For the name option the value
// part is ':reserved name:_ostrel_names'; free text gets " " as its action, which offers nothing.
std::string zshHTTPSpecs(const std::vector<Option>& options) {
  std::string s;
  for (const auto& o : options) {
    std::string both = fmt::format("-{} --{}", o.name, o.name);
    std::string help = shQuote("[" + zshEscape(o.help, ']') + "]");
    if (o.isSwitch) {
      s += fmt::format("        '({})'{{-{},--{}}}{} \\\n", both, o.name, o.name, help);
      continue;
    }
    std::string action = " ";
    if (o.value == Value::ReservedName) action = "_ostrel_names";
    if (o.value == Value::Host) action = "_hosts";
    s += fmt::format("        '({})'{{-{}=,--{}=}}{}{} \\\n", both, o.name, o.name, help,
                     shQuote(":" + zshEscape(o.what, ':') + ":" + action));
  }
  // Only the final newline is removed; the last line keeps its " \" so the template's ':local
  // port: ' line stays part of the same _arguments call.
  return s.empty() ? s : s.substr(0, s.size() - 1);
}

// The subcommand entries are indented two spaces deeper than the commands, to line up with the
// nested subs=( ) array of the template.
std::string zshScript() {
  auto options = httpOptions();
  std::vector<std::pair<std::string, std::string>> plain, dashed, subs;
  for (const auto& w : commandWords())
    (isDashWord(w.word) ? dashed : plain).emplace_back(w.word, w.summary);
  for (const auto& s : kDomainsSubcommands) subs.emplace_back(s.word, s.text);
  std::string specs = zshHTTPSpecs(options);
  return fill(kZsh, {
                        {"COMMANDS", zshDescribed(plain, "        ")},
                        {"DASH_COMMANDS", zshDescribed(dashed, "        ")},
                        {"HTTP_SPECS", specs},
                        {"HTTP", rowWords("http", "|")},
                        {"STOP", rowWords("stop", "|")},
                        {"DOMAINS", rowWords("domains", "|")},
                        {"DOMAINS_SUBCOMMANDS", zshDescribed(subs, "          ")},
                        {"RELEASE_WORDS", joinWords(kReleaseWords, "|")},
                        {"COMPLETION", rowWords("completion", "|")},
                        {"SHELLS", joinWords(kShells)},
                    });
}

// --- fish -------------------------------------------------------------------------------------

constexpr std::string_view kFish =
    R"SH(# fish completion for ostrel; generated by "ostrel completion fish".
# Load it with: ostrel completion fish | source

# Values only the program knows: the tunnels running on this computer, the reserved names.
function __ostrel_values
    set -l prog (commandline -opc)[1]
    set prog (string replace -r '^~/' "$HOME/" -- $prog)
    command $prog completion --list $argv[1] 2>/dev/null
end

# The cursor is at the command line's Nth word after the program name.
function __ostrel_at
    test (count (commandline -opc)) -eq $argv[1]
end

# The command word is one of the arguments.
function __ostrel_command
    set -l words (commandline -opc)
    test (count $words) -ge 2; and contains -- $words[2] $argv
end

# The word after the command word is one of the arguments.
function __ostrel_subcommand
    set -l words (commandline -opc)
    test (count $words) -ge 3; and contains -- $words[3] $argv
end

complete -c ostrel -f
@COMMANDS@
@HTTP_OPTIONS@
complete -c ostrel -n '__ostrel_command @STOP@; and __ostrel_at 2' -a '(__ostrel_values tunnels)'
@DOMAINS_SUBCOMMANDS@
complete -c ostrel -n '__ostrel_command @DOMAINS@; and __ostrel_at 3; and __ostrel_subcommand @RELEASE_WORDS@' -a '(__ostrel_values names)'
complete -c ostrel -n '__ostrel_command @COMPLETION@; and __ostrel_at 2' -a '@SHELLS@'
)SH";

// Each command word gets one complete line offered only at the first word; dash words also require
// the current token to begin with "-", so "--help" and "-v" do not crowd the plain commands.
std::string fishScript() {
  auto options = httpOptions();
  std::string cmds, opts, subs;
  for (const auto& w : commandWords()) {
    std::string cond = "__ostrel_at 1";
    if (isDashWord(w.word)) cond += "; and string match -q -- '-*' (commandline -ct)";
    cmds += fmt::format("complete -c ostrel -n {} -a {}", fishQuote(cond), fishQuote(w.word));
    if (!w.summary.empty()) cmds += " -d " + fishQuote(w.summary);
    cmds += "\n";
  }
  // Joined with spaces because __ostrel_command takes the accepted command words as separate
  // arguments to contains.
  std::string http = rowWords("http", " ");
  for (const auto& o : options) {
    opts += fmt::format("complete -c ostrel -n '__ostrel_command {}' -l {}", http, o.name);
    if (!o.isSwitch) {
      opts += " -x"; // a value, never a file name
      if (o.value == Value::ReservedName) opts += " -a '(__ostrel_values names)'";
      if (o.value == Value::Host) opts += " -a '(__fish_print_hostnames)'";
    }
    opts += " -d " + fishQuote(o.help) + "\n";
  }
  std::string domains = rowWords("domains", " ");
  for (const auto& s : kDomainsSubcommands)
    subs +=
        fmt::format("complete -c ostrel -n '__ostrel_command {}; and __ostrel_at 2' -a {} -d {}\n",
                    domains, fishQuote(s.word), fishQuote(s.text));
  // The trailing newlines are dropped because each slot sits on a line of its own in the template.
  cmds.pop_back();
  opts.pop_back();
  subs.pop_back();
  return fill(kFish, {
                         {"COMMANDS", cmds},
                         {"HTTP_OPTIONS", opts},
                         {"STOP", rowWords("stop", " ")},
                         {"DOMAINS", domains},
                         {"DOMAINS_SUBCOMMANDS", subs},
                         {"RELEASE_WORDS", joinWords(kReleaseWords)},
                         {"COMPLETION", rowWords("completion", " ")},
                         {"SHELLS", joinWords(kShells)},
                     });
}

} // namespace

// Only the exact names "bash", "zsh" and "fish" are accepted; anything else, including "", gives
// the usage error.
base::Result<std::string> completionScript(std::string_view shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return base::Error::New(kUsage);
}

// Prints one value per line with a trailing newline. No tunnels running or no reserved names gives
// "" with no error, so the shells simply offer nothing. Any other what, including "", gives the
// usage error.
base::Result<std::string> completionValues(const base::Context& ctx, std::string_view what) {
  std::string out;
  if (what == "tunnels") {
    auto store = state::DefaultStore();
    if (!store) return store.error();
    // The names come from runningHere over the store's directory; the pid of each is not printed.
    for (const auto& [name, pid] : runningHere(store->Dir)) out += name + "\n";
    return out;
  }
  if (what == "names") {
    auto s = session();
    if (!s) return s.error();
    // The account lookup is bounded by kNamesLimit; a timeout or other failure is passed through
    // friendly and the scripts discard it with 2>/dev/null.
    auto me = s->client.Me(base::Context::WithTimeout(ctx, kNamesLimit));
    if (!me) return friendly(me.error());
    for (const auto& sub : me->Subdomains) out += sub.Name + "\n";
    return out;
  }
  return base::Error::New("usage: ostrel completion --list tunnels|names");
}

base::Error cmdCompletion(const base::Context& ctx, const Args& args) {
  if (args.empty()) return base::Error::New(kUsage);
  // "--list" with no word after it passes "" and so fails with the list usage error; any further
  // arguments are ignored.
  auto text = args[0] == "--list" ? completionValues(ctx, args.size() > 1 ? args[1] : "")
                                  : completionScript(args[0]);
  if (!text) return text.error();
  // The text is written as is, with no newline added; the scripts and the value lists already end
  // in one.
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}

} // namespace ostrel::cli
