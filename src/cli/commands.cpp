/*
 * Splits a typed slash line into words, picks a handler by the first word, and lets it act on the
 * shared SlashContext. A handler for a saved setting such as /model or /web changes the in-memory
 * configuration, then the running agent, then saves, and last prints the value the agent reports.
 * Mode and plan changes go to the agent or its plan controller only and are not saved here. Errors
 * are shown through the context's UI and do not end the session; SlashCommand's return value alone
 * does that.
 */
#include "cli/commands.hpp"

#include <ctime>
#include <sstream>
#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/interrupt.hpp"
#include "proctree/deadline.hpp"
#include "theme/theme.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;
using namespace std::chrono_literals;

// The time limit under which /mcp and /tools load dynamic tools. Its token is handed to
// LoadDynamicTools as the signal to stop.
constexpr auto kDynamicToolsTimeout = 6s;

constexpr std::string_view kBuiltIn[] = {"/mcp",   "/new",    "/web",    "/plan",   "/quit",    "/init",     "/lang",
                                         "/exit",  "/help",   "/auto",   "/cost",   "/theme",   "/tools",    "/model",
                                         "/usage", "/agents", "/effort", "/resume", "/version", "/reasoning"};

// Stream extraction splits on white space, so runs of blanks give no empty words: "  /plan   on "
// becomes {"/plan", "on"}. A blank line gives an empty vector, so callers check the size before
// reading words[0].
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(i18n::TrimSpace(line))};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

// The separator goes in front of each item but the first: {"a", "b"} with ", " gives "a, b", and
// an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

// Shows a save failure; the change already made in memory stays.
void Save(SlashContext& ctx) {
  if (auto saved = config::Save(ctx.cfg); !saved) ctx.ui.Error(saved.error());
}

std::string EffortLabel(const std::string& effort) { return effort.empty() ? T("effort.plan") : effort; }
std::string WebLabel(const std::string& web) { return web.empty() ? "off" : web; }

void Mcp(SlashContext& ctx) {
  // A read-only plan state blocks the loading but not the status list below, which is printed
  // either way.
  if (ctx.agent.plan()->ReadOnly()) {
    ctx.ui.Notice(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", "/mcp")).text());
  } else {
    proctree::Deadline deadline({}, kDynamicToolsTimeout);
    for (const Error& err : ctx.agent.LoadDynamicTools(deadline.token(), true)) ctx.ui.Notice(err.text());
  }
  std::vector<std::string> lines = ctx.runtime.McpStatus();
  if (lines.empty()) {
    ctx.ui.Notice(T("mcp.no_servers"));
  } else {
    ctx.ui.Info(Joined(lines, "\n"));
  }
}

void Web(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 1) {
    // A value that does not normalise changes neither the configuration nor the agent. The notice
    // at the end still runs and reads the agent's settings, so after the error the user sees the
    // value that stays in force.
    auto web = config::NormalizeWebSearch(words[1]);
    if (!web) {
      ctx.ui.Error(web.error());
    } else {
      ctx.cfg.web_search = *web;
      ctx.agent.SetWebSearch(*web);
      Save(ctx);
    }
  }
  ctx.ui.Notice(T("repl.web", WebLabel(ctx.agent.Settings().web_search)));
}

void Auto(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 1) {
    const std::string& arg = words[1];
    // These words are matched exactly, case included. Any other word leaves the mode alone, and
    // the notice then reports the unchanged mode.
    if (arg == "all" || arg == "full") ctx.agent.SetMode(agent::Mode::kAutoAll);
    if (arg == "edits") ctx.agent.SetMode(agent::Mode::kAutoEdits);
    if (arg == "ask" || arg == "off") ctx.agent.SetMode(agent::Mode::kAsk);
  }
  ctx.ui.Notice(T("repl.mode", agent::ModeString(ctx.agent.mode())));
}

void Lang(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 1) {
    // The language is switched first because the saved value and the notice are both read back
    // from i18n::Lang(). With a word other than "en" or "fr" there is no switch, and the current
    // language is what gets saved.
    if (words[1] == "en" || words[1] == "fr") i18n::SetLang(words[1]);
    ctx.cfg.language = std::string(i18n::Lang());
    Save(ctx);
  }
  ctx.ui.Notice(T("repl.lang", std::string(i18n::Lang())));
}

void Plan(SlashContext& ctx, const std::string& line, const std::vector<std::string>& words) {
  // The pointer is dereferenced without a test, so the agent must have a plan controller here.
  plan::Controller& plan = *ctx.agent.plan();
  // Without an argument the command toggles. An argument replaces this value, and a word that is
  // neither yes nor no returns before the controller is touched.
  bool enable = !plan.Enabled();
  if (words.size() > 1) {
    const std::string arg = i18n::ToLowerASCII(words[1]);
    if (arg == "on" || arg == "yes" || arg == "oui") {
      enable = true;
    } else if (arg == "off" || arg == "no" || arg == "non") {
      enable = false;
    } else {
      ctx.ui.Error(errdefs::New(codes::kUsage, T("repl.unknown_command", std::string(i18n::TrimSpace(line)))));
      return;
    }
  }
  // Planning cannot be switched on in the mode that bypasses asking. The test waits until the
  // wanted state is settled, so that a bare toggle is caught too, while switching off stays
  // possible in that mode.
  if (enable && ctx.agent.mode() == agent::Mode::kBypassAsking) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("usage.plan_bypass_conflict")));
    return;
  }
  if (enable) {
    plan.Enable();
    ctx.ui.Notice(T("plan.enabled"));
  } else {
    plan.Disable();
    ctx.ui.Notice(T("plan.disabled"));
  }
}

void Model(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 1) {
    ctx.cfg.model = words[1];
    ctx.agent.SetModel(words[1]);
    Save(ctx);
  }
  ctx.ui.Notice(T("repl.model", ctx.agent.Settings().model));
}

void Theme(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 2) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("theme.usage")));
    return;
  }
  if (words.size() == 2) {
    // The normalised form is what is checked, saved and applied; the error message quotes the word
    // as the user typed it.
    const std::string preference = theme::Normalize(words[1]);
    if (!theme::ValidPreference(preference)) {
      ctx.ui.Error(errdefs::New(codes::kUsage, T("theme.invalid", words[1], Joined(theme::Names(), ", "))));
      return;
    }
    ctx.cfg.SetPersistedTheme(preference);
    // Saving comes before applying, unlike in the other handlers. If it fails, the early return
    // leaves the runtime's theme state and the current palette as they were, although ctx.cfg
    // already holds the new preference.
    if (auto saved = config::Save(ctx.cfg); !saved) {
      ctx.ui.Error(saved.error());
      return;
    }
    const theme::Palette& palette = theme::ResolvePreference(preference, theme::DetectDarkFallback());
    // Both the preference and the resolved palette's name are stored, because a preference such as
    // "auto" does not itself say which palette is drawn. The listing below prints the two side by
    // side.
    ctx.runtime.SetThemeState(preference, palette.name);
    theme::SetCurrent(palette);
  }
  auto [preference, rendered] = ctx.runtime.ThemeState();
  std::string out = T("theme.current", preference, rendered);
  for (const std::string& name : theme::Names()) {
    const std::string label = name == "auto" ? T("theme.auto") : theme::Must(name).label;
    // Both prefixes are two columns wide, so the names line up whether or not the row is the
    // marked one.
    out += "\n" + std::string(name == preference ? "\u203a " : "  ") + name + " \u2014 " + label;
  }
  ctx.ui.Info(out);
}

void Tools(SlashContext& ctx) {
  // In a read-only plan state the loading is skipped without a notice. Load errors do not stop the
  // command either: the names the agent has are listed in every case.
  if (!ctx.agent.plan()->ReadOnly()) {
    proctree::Deadline deadline({}, kDynamicToolsTimeout);
    for (const Error& err : ctx.agent.LoadDynamicTools(deadline.token(), false)) ctx.ui.Notice(err.text());
  }
  ctx.ui.Notice(Joined(ctx.agent.ToolNames(), ", "));
}

void Effort(SlashContext& ctx, const std::vector<std::string>& words) {
  if (words.size() > 1) {
    auto effort = config::NormalizeEffort(words[1]);
    if (!effort) {
      ctx.ui.Error(effort.error());
    } else {
      ctx.cfg.reasoning_effort = *effort;
      ctx.agent.SetReasoningEffort(*effort);
      Save(ctx);
    }
  }
  ctx.ui.Notice(T("repl.effort", EffortLabel(ctx.agent.Settings().reasoning_effort)));
}

void Reasoning(SlashContext& ctx, const std::vector<std::string>& words) {
  // Starts from the opposite of the agent's current setting, so a bare /reasoning toggles. An
  // argument other than on or off, in any ASCII case, returns before anything is changed or saved.
  bool on = !ctx.agent.Settings().show_reasoning;
  if (words.size() > 1) {
    const std::string arg = i18n::ToLowerASCII(words[1]);
    if (arg != "on" && arg != "off") {
      ctx.ui.Error(errdefs::New(codes::kUsage, T("reasoning.usage")));
      return;
    }
    on = arg == "on";
  }
  ctx.agent.SetShowReasoning(on);
  ctx.cfg.show_reasoning = on;
  Save(ctx);
  ctx.ui.Notice(T("repl.reasoning", T(on ? "reasoning.state_on" : "reasoning.state_off")));
}

}  // namespace

// A const at namespace scope has internal linkage by default. The extern declaration in
// commands.hpp, seen first, is what lets other sources link to this definition.
const std::string_view kInitPrompt =
    "Analyze this project and create a concise PELK.md file at the workspace root that will help future Pelk Code "
    "sessions. Inspect the key files (build config, entry points, docs) using your tools first. Include: what the "
    "project is, the main technologies, how to build/test/run it, the layout of important directories, and any "
    "conventions a contributor must follow. Keep it short and factual \u2014 no filler. Use write_file to create "
    "PELK.md. If a PELK.md already exists, read it first and improve it rather than duplicating.";

// Compares the whole first word, case included: "/plan on" matches, "/planning" and "/Plan" do
// not, and a blank line is no command.
bool IsBuiltInSlash(std::string_view line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return false;
  for (std::string_view name : kBuiltIn) {
    if (words[0] == name) return true;
  }
  return false;
}

// Only /exit and /quit return true; the other branches fall through to the final false, even after
// an error. A blank line gives an empty command and ends in the unknown-command notice.
bool SlashCommand(SlashContext& ctx, const std::string& line) {
  const std::vector<std::string> words = Words(line);
  const std::string command = words.empty() ? std::string() : words[0];
  if (command == "/mcp") {
    Mcp(ctx);
  } else if (command == "/new") {
    ctx.agent.Reset();
    ctx.ui.Notice(T("repl.cleared"));
  } else if (command == "/web") {
    Web(ctx, words);
  } else if (command == "/exit" || command == "/quit") {
    ctx.ui.Notice(T("repl.bye"));
    return true;
  } else if (command == "/help") {
    ctx.ui.Info(T("repl.help"));
  } else if (command == "/auto") {
    Auto(ctx, words);
  } else if (command == "/cost") {
    auto [usage, requests] = ctx.agent.UsageSnapshot();
    ctx.ui.Info(T("feature.cost", requests, usage.prompt_tokens, usage.completion_tokens, usage.total_tokens));
  } else if (command == "/init") {
    // run_turn may be left empty by the caller, and calling an empty std::function throws, so
    // /init then does nothing.
    if (ctx.run_turn) ctx.run_turn(std::string(kInitPrompt), {});
  } else if (command == "/lang") {
    Lang(ctx, words);
  } else if (command == "/plan") {
    Plan(ctx, line, words);
  } else if (command == "/model") {
    Model(ctx, words);
  } else if (command == "/usage") {
    // Declared before the call so that the scope, and with it the token, lasts until the report
    // has been shown.
    platform::InterruptScope interrupt;
    ShowCreditUsage(interrupt.token(), ctx.agent, ctx.ui);
  } else if (command == "/theme") {
    Theme(ctx, words);
  } else if (command == "/tools") {
    Tools(ctx);
  } else if (command == "/effort") {
    Effort(ctx, words);
  } else if (command == "/version") {
    ctx.ui.Info(i18n::Format("%s %s (%s)", "Pelk Code", std::string(api::kVersion), "Tessoly"));
  } else if (command == "/reasoning") {
    Reasoning(ctx, words);
  } else if (command == "/resume") {
    HandleResumeCommand(ctx, line);
  } else {
    ctx.ui.Notice(T("repl.unknown_command", command));
  }
  return false;
}

}  // namespace pelk::cli
