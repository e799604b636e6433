/*
 * Turns command-line arguments into an Options value and builds the usage screen. ParseOptions
 * ties option names to fields of its result, ParseFlags walks the arguments and writes through
 * those pointers, and what remains after the options becomes the positional arguments. PrescanLang
 * is a separate, simpler scan that needs no successful parse, so the language can be chosen before
 * an error has to be worded.
 */
#include "cli/options.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "api/client.hpp"
#include "i18n/i18n.hpp"
#include "pelk/version.hpp"

namespace pelk::cli {
namespace {

// Accepts exactly these spellings, so "yes" or "tRue" is refused. `out` is written only on
// success; the comma expression assigns it and then returns true.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Integers as the usual flag parsers take them: optional sign, decimal or a
// 0x/0o/0b/0 prefix, underscores between digits.
bool ParseInt(std::string_view v, long long& out) {
  // Underscores are dropped before the number is read, so "1_000" gives 1000; one at either end of
  // the original text is refused below.
  std::string digits;
  for (char c : v) {
    if (c != '_') digits += c;
  }
  if (digits.empty() || v.front() == '_' || v.back() == '_') return false;
  std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  int base = 10;
  // A lone "0" has no digit after it and stays decimal. "0x10" skips two characters and reads "10"
  // in base 16, giving 16; "010" skips one and reads "10" in base 8, giving 8.
  if (digits.size() > i + 1 && digits[i] == '0') {
    char p = digits[i + 1];
    if (p == 'x' || p == 'X')
      base = 16, i += 2;
    else if (p == 'o' || p == 'O')
      base = 8, i += 2;
    else if (p == 'b' || p == 'B')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  std::string body = digits.substr(i);
  // The sign was already skipped, and strtoll would accept another one, so "+-3" must be refused
  // here. A bare prefix such as "0x" leaves an empty body.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  // strtoll reports overflow only through errno and never resets it, so it is cleared first.
  // Leftover text, as in "08" where 8 is no octal digit, shows in `end`.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(body.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  out = digits[0] == '-' ? -n : n;
  return true;
}

}  // namespace

// Values are stored as they are met: a repeated option keeps its last value, and options before a
// faulty one have already been written when kError is returned.
FlagParse ParseFlags(const std::vector<std::string>& args, std::span<const Flag> flags) {
  FlagParse r;
  auto fail = [&](std::string diagnostic) {
    r.status = FlagParse::Status::kError;
    r.diagnostic = std::move(diagnostic);
    return r;
  };
  auto lookup = [&](std::string_view name) -> const Flag* {
    for (const Flag& f : flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is shorter than two characters and counts as a positional argument, not an
    // option.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // Strips one or two dashes. A third one stays at the front of the name, so "---x" is refused
    // by the next check.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(T("usage.flag_undefined", std::string(arg)));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may itself contain that character. An empty value after
    // "=" still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = lookup(name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a flag table may define its own "h" or
      // "help".
      if (name == "h" || name == "help") {
        r.status = FlagParse::Status::kHelp;
        return r;
      }
      return fail(T("usage.flag_undefined", std::string(name)));
    }
    // Stores the name from the table rather than the argument's text, so the view does not depend
    // on `args`.
    r.seen.push_back(flag->name);
    if (auto b = std::get_if<bool*>(&flag->target)) {
      // A boolean never takes the next argument: "--auto false" turns it on and leaves "false" as
      // the first positional argument.
      bool on = true;
      if (value && !ParseBool(*value, on))
        return fail(T("usage.flag_bad_value", std::string(*value), std::string(name)));
      **b = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(T("usage.flag_needs_value", std::string(name)));
      // The next argument is taken whatever it looks like: "--model --auto" sets the model to
      // "--auto".
      value = args[++i];
    }
    if (auto text = std::get_if<std::string*>(&flag->target)) {
      **text = std::string(*value);
    } else {
      long long n = 0;
      if (!ParseInt(*value, n)) return fail(T("usage.flag_bad_value", std::string(*value), std::string(name)));
      *std::get<long long*>(flag->target) = n;
    }
  }
  // Index of the first argument not taken: 2 for "-p explain main.go", and just past a "--" if one
  // ended the options.
  r.consumed = i;
  return r;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  // Both spellings of an option are separate entries, so "-print" and "--p" work too.
  const Flag flags[] = {
      {"p", &o.print_prompt},
      {"print", &o.print_prompt},
      {"lang", &o.lang},
      {"model", &o.model},
      {"base-url", &o.base_url},
      {"auto", &o.auto_edits},
      {"full-auto", &o.full_auto},
      {"dangerously-bypass-asking", &o.bypass_asking},
      {"c", &o.continue_last},
      {"continue", &o.continue_last},
      {"anywhere", &o.anywhere},
      {"no-color", &o.no_color},
      {"plain", &o.plain},
      {"plan", &o.plan},
      {"allowed-tools", &o.allowed_tools},
      {"effort", &o.effort},
      {"web", &o.web},
      {"reasoning", &o.reasoning},
      {"theme", &o.theme},
      {"version", &o.show_version},
      {"with-token", &o.with_token},
      {"max-turns", &o.max_turns},
      {"sandbox", &o.sandbox},
  };
  FlagParse parsed = ParseFlags(args, flags);
  r.status = parsed.status;
  r.diagnostic = std::move(parsed.diagnostic);
  // On help or an error the positional list stays empty and the *_set fields stay false.
  if (r.status != ParseResult::Status::kOk) return r;
  // Given at all, even empty or false: such values override the configuration.
  for (std::string_view name : parsed.seen) {
    if (name == "effort") o.effort_set = true;
    if (name == "web") o.web_set = true;
    if (name == "reasoning") o.reasoning_set = true;
  }
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.consumed), args.end());
  return r;
}

// The first occurrence wins here, while ParseFlags keeps the last. A final "--lang" without a
// value matches neither form and gives an empty string.
std::string PrescanLang(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--lang" && i + 1 < args.size()) return args[i + 1];
    if (a.starts_with("--lang=")) return std::string(a.substr(7));
  }
  return {};
}

// Labels are padded to 13 columns for commands and 21 for flags, counting the two leading spaces.
// The bypass option is 29 columns wide with its indent, so it is written out with its own
// two-space gap.
std::string UsageText() {
  auto cmd = [](std::string_view word, std::string_view key) {
    return fmt::format("{:<13}{}", fmt::format("  {}", word), T(key));
  };
  auto flag = [](std::string_view label, std::string_view key) {
    return fmt::format("{:<21}{}", fmt::format("  {}", label), T(key));
  };
  const std::string lines[] = {
      fmt::format("{} {} \u2014 {}", kProduct, kVersion, T("usage.tagline")),
      "",
      T("usage.synopsis"),
      "",
      T("usage.commands"),
      cmd("login", "usage.cmd_login"),
      std::string(13, ' ') + T("usage.cmd_login_token"),
      cmd("logout", "usage.cmd_logout"),
      cmd("doctor", "usage.cmd_doctor"),
      cmd("init", "usage.cmd_init"),
      cmd("exec", "usage.cmd_exec"),
      cmd("upgrade", "usage.cmd_upgrade"),
      cmd("sessions", "usage.cmd_sessions"),
      cmd("mcp", "usage.cmd_mcp"),
      cmd("skill", "usage.cmd_skill"),
      cmd("licenses", "usage.cmd_licenses"),
      cmd("version", "usage.cmd_version"),
      "",
      T("usage.flags"),
      flag("-p, --print TEXT", "usage.flag_print"),
      flag("-c, --continue", "usage.flag_continue"),
      flag("--auto", "usage.flag_auto"),
      flag("--full-auto", "usage.flag_full_auto"),
      "  --dangerously-bypass-asking  " + T("usage.flag_bypass_asking"),
      flag("--lang en|fr", "usage.flag_lang"),
      flag("--model NAME", "usage.flag_model"),
      flag("--effort LEVEL", "usage.flag_effort"),
      flag("--web MODE", "usage.flag_web"),
      flag("--reasoning", "usage.flag_reasoning"),
      flag("--theme NAME", "usage.flag_theme"),
      flag("--anywhere", "usage.flag_anywhere"),
      flag("--max-turns N", "usage.flag_max_turns"),
      flag("--no-color", "usage.flag_no_color"),
      flag("--plain", "usage.flag_plain"),
      flag("--plan", "usage.flag_plan"),
      flag("--allowed-tools L", "usage.flag_allowed_tools"),
      flag("--version", "usage.cmd_version"),
  };
  // Counts table entries, not printed lines; a translation containing a line break would pass
  // here.
  static_assert(std::size(lines) == 37);
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace pelk::cli
