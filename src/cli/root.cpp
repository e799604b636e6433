/*
 * Takes the program from its arguments to one command or run mode and returns the exit status.
 * Main sets up the process and a first language, parses and checks the options, loads the
 * configuration, lets options override it, then looks for a command in kCommands. Words that name
 * no command become the prompt, which goes to RunOnce or RunInteractive. The order matters: each
 * step may return early, and later ones rely on values that earlier ones checked or normalized.
 * Usage errors found here give 2.
 */
#include "cli/root.hpp"

#include <unistd.h>

#include <functional>

#include "api/client.hpp"
#include "cli/account.hpp"
#include "cli/exec.hpp"
#include "cli/init.hpp"
#include "cli/mcp_commands.hpp"
#include "cli/once.hpp"
#include "cli/repl.hpp"
#include "cli/sessions.hpp"
#include "cli/skill_command.hpp"
#include "cli/tui/run.hpp"
#include "cli/undo.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "pelk/version.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "proctree/sandbox.hpp"
#include "theme/theme.hpp"
#include "ui/ansi.hpp"
#include "update/update.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

void PrintUsage() { platform::WriteAll(STDERR_FILENO, UsageText()); }

std::string VersionLine() { return std::string(kVersionLine) + "\n"; }

// The order of the list is the order of precedence. The result is a view of a caller's string, so
// that string must outlive its use.
std::string_view FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

Result<void> ValidateOptions(const Options& o) {
  // Each flag converts to 0 or 1, so the sum counts the approval modes given: --auto with
  // --full-auto makes 2 and is refused.
  if (int(o.auto_edits) + int(o.full_auto) + int(o.bypass_asking) > 1) {
    return std::unexpected(errdefs::New(codes::kUsage, T("usage.conflicting_approval_modes")));
  }
  if (o.plan && o.bypass_asking) return std::unexpected(errdefs::New(codes::kUsage, T("usage.plan_bypass_conflict")));
  // An empty theme means none was asked for and passes; an unknown one is answered with the list
  // of valid names.
  if (!o.theme.empty() && !theme::ValidPreference(o.theme)) {
    std::string names;
    for (const std::string& n : theme::Names()) names += (names.empty() ? "" : ", ") + n;
    return std::unexpected(errdefs::New(codes::kUsage, T("theme.invalid", o.theme, names)));
  }
  return {};
}

using Handler = std::function<int(config::Config&, const std::vector<std::string>&, const Options&)>;

// `run` receives the arguments after the command's name, not the name itself, and its result
// becomes the exit status.
struct Command {
  std::string_view name;
  Handler run;
};

// Names are compared exactly with the first positional argument. Option parsing has stopped there,
// so anything after the name, dashes included, reaches the handler unparsed; options before it
// arrive in `opts`.
const Command kCommands[] = {
    {"mcp", [](auto& cfg, auto& args, auto&) { return CommandMcp(cfg, args); }},
    {"exec", [](auto& cfg, auto& args, auto& opts) { return CommandExec(cfg, args, opts); }},
    {"help", [](auto&, auto&, auto&) { return PrintUsage(), 0; }},
    {"init", [](auto&, auto& args, auto&) { return CommandInit(args); }},
    {"login", [](auto& cfg, auto& args, auto& opts) { return CommandLogin(cfg, args, opts); }},
    {"skill", [](auto&, auto& args, auto&) { return CommandSkill(args); }},
    {"doctor", [](auto& cfg, auto&, auto&) { return CommandDoctor(cfg); }},
    {"logout", [](auto& cfg, auto&, auto&) { return CommandLogout(cfg); }},
    {"upgrade", [](auto&, auto&, auto&) { return update::CommandUpgrade(); }},
    {"version", [](auto&, auto&, auto&) { return platform::WriteAll(STDOUT_FILENO, VersionLine()), 0; }},
    {"sessions", [](auto&, auto& args, auto& opts) { return CommandSessions(args, opts); }},
    {"undo", [](auto&, auto& args, auto& opts) { return CommandUndo(args, opts); }},
};

}  // namespace

int Main(const std::vector<std::string>& args) {
  // A closed terminal or a SIGTERM ends the running commands' whole trees and
  // gives the terminal back in its mode, as Ctrl+C then quitting would.
  platform::HandleTermination();
  // The commands the model runs are processes of the same user: they must not
  // read the token from this process.
  platform::ForbidInspection();
  ui::InitColor();
  // Set before parsing so that a parse error or the usage screen already appears in the requested
  // language; it is set again once the configuration is known.
  i18n::SetLang(i18n::Detect(PrescanLang(args)));

  ParseResult parsed = ParseOptions(args);
  if (parsed.status == ParseResult::Status::kHelp) {
    PrintUsage();
    return 0;
  }
  if (parsed.status == ParseResult::Status::kError) {
    // The diagnostic can repeat text from the arguments, so control characters are stripped before
    // it reaches the terminal.
    platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(parsed.diagnostic) + "\n");
    PrintUsage();
    return 2;
  }
  Options opts = parsed.options;
  const std::vector<std::string>& positional = parsed.positional;

  // Handled before the configuration is loaded, so the notices can be printed even when loading
  // would fail.
  if (!positional.empty() && positional[0] == "licenses") {
    std::string_view doc = LicenseNotices();
    ssize_t total = 0;
    while (static_cast<std::size_t>(total) < doc.size()) {
      // write may accept only part of the text, so the loop continues from what was written until
      // everything is out.
      ssize_t n = ::write(STDOUT_FILENO, doc.data() + total, doc.size() - static_cast<std::size_t>(total));
      if (n <= 0) return 1;
      total += n;
    }
    return 0;
  }

  if (auto valid = ValidateOptions(opts); !valid) {
    ui::Errorf(valid.error().text());
    return 2;
  }

  auto loaded = config::Load();
  if (!loaded) {
    ui::Errorf(loaded.error().text());
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  // Placed after config::Load, so the variable is still present while the configuration is read.
  platform::ScrubEnvironment("PELK_API_KEY");
  // --lang comes before the configured language; if both are empty, Detect gets an empty string.
  i18n::SetLang(i18n::Detect(FirstNonEmpty({opts.lang, cfg.language})));
  if (opts.no_color) ui::SetColor(false);
  if (!opts.base_url.empty()) {
    // For this process only: a later save writes the file's own value back.
    cfg.base_url = opts.base_url;
    cfg.environment.insert("base_url");
  }
  // An empty value skips normalization but is not lost: effort_set still tells that the option was
  // given. The same holds for --web and web_set.
  if (!opts.effort.empty()) {
    auto effort = config::NormalizeEffort(opts.effort);
    if (!effort) {
      ui::Errorf(effort.error().text());
      return 2;
    }
    // Replaces the typed spelling with the normalized one, which is what the run modes receive.
    opts.effort = *effort;
  }
  if (!opts.web.empty()) {
    auto web = config::NormalizeWebSearch(opts.web);
    if (!web) {
      ui::Errorf(web.error().text());
      return 2;
    }
    opts.web = *web;
  }
  // The mode is only checked here; `opts` keeps the text as given.
  if (!opts.sandbox.empty() && !proctree::ParseSandboxMode(opts.sandbox)) {
    ui::Errorf(
        errdefs::New(errdefs::codes::kSandboxInvalid, T("sandbox.invalid_mode", i18n::Quote(opts.sandbox))).text());
    return 2;
  }
  // Comes after the checks above, so --version together with an invalid --effort prints the error
  // and returns 2.
  if (opts.show_version) {
    platform::WriteAll(STDOUT_FILENO, VersionLine());
    return 0;
  }

  // A first word that matches no command is no error; it falls through and becomes part of the
  // prompt.
  if (!positional.empty()) {
    for (const Command& c : kCommands) {
      if (c.name == positional[0]) {
        return c.run(cfg, std::vector<std::string>(positional.begin() + 1, positional.end()), opts);
      }
    }
  }

  std::string joined;
  // `pelk fix it` gives "fix it". Trimming the result makes arguments of blanks alone count as no
  // prompt.
  for (std::size_t i = 0; i < positional.size(); ++i) joined += (i ? " " : "") + positional[i];
  const std::string prompt = std::string(i18n::TrimSpace(joined));
  // The option's text comes first and the remaining words follow: `pelk -p explain main.go` asks
  // "explain main.go".
  if (!opts.print_prompt.empty()) {
    std::string text = opts.print_prompt;
    if (!prompt.empty()) text += " " + prompt;
    return RunOnce(cfg, text, opts);
  }
  return RunInteractive(cfg, prompt, opts);
}

// Without a terminal on standard input there is nobody to type further lines, so a given prompt
// runs once and a missing one is an error. Only standard input is tested here; with a terminal,
// UseFullScreen decides between the two interfaces.
int RunInteractive(config::Config& cfg, const std::string& prompt, const Options& options) {
  if (!platform::IsTerminal(STDIN_FILENO)) {
    if (!prompt.empty()) return RunOnce(cfg, prompt, options);
    ui::Errorf(errdefs::New(errdefs::codes::kNoTty, T("repl.no_tty")).text());
    return 1;
  }
  if (tui::UseFullScreen(options)) return tui::RunFullScreen(cfg, prompt, options);
  return RunInteractivePlain(cfg, prompt, options);
}

}  // namespace pelk::cli
