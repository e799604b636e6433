/*
 * Turns a typed slash command into a call of its handler. RunCommand splits the line into words,
 * finds the row of kCommands whose name equals the first word, and passes the Context and a Call
 * to that row's function; HelpText builds its listing from the same table. Handlers that change a
 * saved setting write it to ctx.cfg for the next session and to the running agent, language or
 * theme for this one, then save the config. Results and errors go to ctx.ui, so a failing handler
 * does not end the session.
 */
#include "input/commands.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "input/extensions.hpp"
#include "input/resume.hpp"
#include "input/undo.hpp"
#include "input/usage_view.hpp"
#include "pelk/version.hpp"
#include "proctree/deadline.hpp"
#include "theme/theme.hpp"
#include "ui/ansi.hpp"

namespace pelk::input {
namespace {

namespace codes = errdefs::codes;
using namespace std::chrono_literals;

// Bounds one whole call of load_tools, so a server that does not answer cannot hold up the command
// for longer, provided the loader heeds its token.
constexpr auto kDynamicToolsTimeout = 6s;

// Splits at white space only and knows no quoting, so a quoted argument with a blank in it becomes
// two words. A blank line gives an empty list, which callers must check before reading words[0].
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(i18n::TrimSpace(line))};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

// Shows a save failure; the change already made in memory stays.
void Save(Context& ctx) {
  if (auto saved = config::Save(ctx.cfg); !saved) ctx.ui.Error(saved.error());
}

// An empty effort is a valid setting and is shown with the catalogue's own text, so the notice
// never ends in a blank. WebLabel does the same for web search, where empty reads as "off".
std::string EffortLabel(const std::string& effort) { return effort.empty() ? T("effort.plan") : effort; }
std::string WebLabel(const std::string& web) { return web.empty() ? "off" : web; }

// The loaders' problems, as notices. The mode's interrupt ends the wait early.
void LoadTools(Context& ctx, const Call& call, bool reload) {
  if (!ctx.load_tools) return;
  // The deadline's token takes in both the mode's interrupt and the timeout, so the loader has a
  // single token to watch.
  proctree::Deadline deadline(call.stop, kDynamicToolsTimeout);
  for (const Error& err : ctx.load_tools(deadline.token(), reload)) ctx.ui.Notice(err.text());
}

void Mcp(Context& ctx, const Call& call) {
  // Read-only planning blocks the reload but not the listing below, so the servers' last known
  // state can still be seen.
  if (ctx.agent.plan()->ReadOnly()) {
    ctx.ui.Notice(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", "/mcp")).text());
  } else {
    LoadTools(ctx, call, true);
  }
  // Without a tool_status function the list stays empty and the user sees the same notice as with
  // no servers.
  std::vector<std::string> lines = ctx.tool_status ? ctx.tool_status() : std::vector<std::string>{};
  if (lines.empty()) {
    ctx.ui.Notice(T("mcp.no_servers"));
  } else {
    ctx.ui.Info(Joined(lines, "\n"));
  }
}

void New(Context& ctx, const Call&) {
  ctx.agent.Reset();
  ctx.ui.Notice(T("repl.cleared"));
}

void Web(Context& ctx, const Call& call) {
  const std::vector<std::string>& words = call.words;
  if (words.size() > 1) {
    auto web = config::NormalizeWebSearch(words[1]);
    // A rejected value changes nothing, and the closing notice still follows the error, showing
    // the setting that remains in force.
    if (!web) {
      ctx.ui.Error(web.error());
    } else {
      // The config and the agent hold separate copies: the first is what Save writes, the second
      // is what the session uses and what the notice below reads back.
      ctx.cfg.web_search = *web;
      ctx.agent.SetWebSearch(*web);
      Save(ctx);
    }
  }
  ctx.ui.Notice(T("repl.web", WebLabel(ctx.agent.Settings().web_search)));
}

void Help(Context& ctx, const Call&) { ctx.ui.Info(HelpText() + (ctx.extension_help ? ctx.extension_help() : "")); }

void Auto(Context& ctx, const Call& call) {
  if (call.words.size() > 1) {
    const std::string& arg = call.words[1];
    // The words are matched exactly, and one that matches none leaves the mode as it was; the
    // notice then shows the current mode. The mode is not written to the config.
    if (arg == "all" || arg == "full") ctx.agent.SetMode(agent::Mode::kAutoAll);
    if (arg == "edits") ctx.agent.SetMode(agent::Mode::kAutoEdits);
    if (arg == "ask" || arg == "off") ctx.agent.SetMode(agent::Mode::kAsk);
  }
  ctx.ui.Notice(T("repl.mode", agent::ModeString(ctx.agent.mode())));
}

void Cost(Context& ctx, const Call&) {
  auto [usage, requests] = ctx.agent.UsageSnapshot();
  ctx.ui.Info(T("feature.cost", requests, usage.prompt_tokens, usage.completion_tokens, usage.total_tokens));
}

void Init(Context& ctx, const Call&) {
  // The default RunOptions add nothing to the request. With no run_turn set the command does
  // nothing.
  if (ctx.run_turn) ctx.run_turn(std::string(kInitPrompt), {});
}

void Lang(Context& ctx, const Call& call) {
  if (call.words.size() > 1) {
    if (call.words[1] == "en" || call.words[1] == "fr") i18n::SetLang(call.words[1]);
    // Reads the language back from i18n instead of taking the typed word, so "/lang de" stores the
    // language already in use and an unsupported code never reaches the config.
    ctx.cfg.language = std::string(i18n::Lang());
    Save(ctx);
  }
  ctx.ui.Notice(T("repl.lang", std::string(i18n::Lang())));
}

void Plan(Context& ctx, const Call& call) {
  plan::Controller& plan = *ctx.agent.plan();
  // Without an argument the command toggles; an argument sets the state outright, so "/plan on"
  // twice leaves planning on.
  bool enable = !plan.Enabled();
  if (call.words.size() > 1) {
    const std::string arg = i18n::ToLowerASCII(call.words[1]);
    if (arg == "on" || arg == "yes" || arg == "oui") {
      enable = true;
    } else if (arg == "off" || arg == "no" || arg == "non") {
      enable = false;
    } else {
      ctx.ui.Error(errdefs::New(codes::kUsage, T("repl.unknown_command", std::string(call.line))));
      return;
    }
  }
  // Checked before anything changes, so a refusal leaves the plan state alone. Switching off is
  // allowed in every mode.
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

void Model(Context& ctx, const Call& call) {
  if (call.words.size() > 1) {
    // The name is taken as typed, without a check here against known models.
    ctx.cfg.model = call.words[1];
    ctx.agent.SetModel(call.words[1]);
    Save(ctx);
  }
  ctx.ui.Notice(T("repl.model", ctx.agent.Settings().model));
}

void Usage(Context& ctx, const Call& call) { ShowCreditUsage(call.stop, ctx.agent, ctx.ui); }

void Theme(Context& ctx, const Call& call) {
  const std::vector<std::string>& words = call.words;
  if (words.size() > 2) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("theme.usage")));
    return;
  }
  if (words.size() == 2) {
    const std::string preference = theme::Normalize(words[1]);
    if (!theme::ValidPreference(preference)) {
      // The error quotes the word as typed, not its normalized form, and lists the names that are
      // accepted.
      ctx.ui.Error(errdefs::New(codes::kUsage, T("theme.invalid", words[1], Joined(theme::Names(), ", "))));
      return;
    }
    ctx.cfg.SetPersistedTheme(preference);
    // Calls config::Save directly because, unlike the other settings, a failed save must stop the
    // command here: the palette on screen changes only after the preference has been written.
    if (auto saved = config::Save(ctx.cfg); !saved) {
      ctx.ui.Error(saved.error());
      return;
    }
    const theme::Palette& palette = theme::ResolvePreference(preference, theme::DetectDarkFallback());
    if (ctx.set_theme_state) ctx.set_theme_state(preference, palette.name);
    theme::SetCurrent(palette);
  }
  // Asked for after the change above, so the listing shows the state just recorded. Without
  // theme_state both strings are empty and no name is marked as current.
  auto [preference, rendered] = ctx.theme_state ? ctx.theme_state() : std::pair<std::string, std::string>{};
  std::string out = T("theme.current", preference, rendered);
  for (const std::string& name : theme::Names()) {
    const std::string label = name == "auto" ? T("theme.auto") : theme::Must(name).label;
    // The current preference gets a marker and a blank, the others two blanks, so the names line
    // up.
    out += "\n" + std::string(name == preference ? "\u203a " : "  ") + name + " \u2014 " + label;
  }
  ctx.ui.Info(out);
}

void Agents(Context& ctx, const Call& call) {
  std::vector<subagent::AgentListing> available =
      ctx.project_agents ? ctx.project_agents() : std::vector<subagent::AgentListing>{};
  (void)subagent::HandleAgentsCommand(&ctx.agent, ctx.ui, call.line, available);
}

void Tools(Context& ctx, const Call& call) {
  // Passing false loads only what is not loaded yet, where /mcp forces a reload. In read-only
  // planning nothing is loaded and the names the agent already has are listed.
  if (!ctx.agent.plan()->ReadOnly()) LoadTools(ctx, call, false);
  ctx.ui.Notice(Joined(ctx.agent.ToolNames(), ", "));
}

void Effort(Context& ctx, const Call& call) {
  if (call.words.size() > 1) {
    auto effort = config::NormalizeEffort(call.words[1]);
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

void Version(Context& ctx, const Call&) { ctx.ui.Info(std::string(kVersionLine)); }

void Reasoning(Context& ctx, const Call& call) {
  // Starts from the opposite of the agent's state, so the bare command toggles; "on" or "off"
  // replaces that value, and any other word returns before a setting is touched.
  bool on = !ctx.agent.Settings().show_reasoning;
  if (call.words.size() > 1) {
    const std::string arg = i18n::ToLowerASCII(call.words[1]);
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

void Resume(Context& ctx, const Call& call) { ResumeFromLine(ctx, call.line); }

using P = Presentation;

// In /help order. A command is listed exactly when it has a help key, so a
// listed command always has a handler.
constexpr Command kCommands[] = {
    {"/init", "help.init", P::kRequest, Init},
    {"/new", "help.new", P::kHandler, New},
    {"/auto", "help.auto", P::kHandler, Auto},
    {"/model", "help.model", P::kHandler, Model},
    {"/effort", "help.effort", P::kHandler, Effort},
    {"/web", "help.web", P::kHandler, Web},
    {"/reasoning", "help.reasoning", P::kHandler, Reasoning},
    {"/theme", "help.theme", P::kHandler, Theme},
    {"/plan", "help.plan", P::kHandler, Plan},
    {"/mcp", "help.mcp", P::kHandler, Mcp},
    {"/agents", "help.agents", P::kBeside, Agents},
    {"/resume", "help.resume", P::kSessions, Resume},
    {"/cost", "help.cost", P::kHandler, Cost},
    {"/usage", "help.usage", P::kHandler, Usage},
    {"/lang", "help.lang", P::kHandler, Lang},
    {"/tools", "help.tools", P::kHandler, Tools},
    {"/undo", "help.undo", P::kHandler, UndoCommand},
    {"/redo", "help.redo", P::kHandler, RedoCommand},
    {"/checkpoints", "help.checkpoints", P::kHandler, CheckpointsCommand},
    {"/version", "help.version", P::kHandler, Version},
    {"/exit", "help.exit", P::kQuit, nullptr},
    {"/quit", "", P::kQuit, nullptr},
    {"/help", "", P::kHandler, Help},
};

// The help's long-standing layout sets some lines off with a tab.
constexpr std::string_view kIndented[] = {"/model",  "/effort", "/web",  "/reasoning", "/theme",     "/plan", "/mcp",
                                          "/agents", "/resume", "/cost", "/usage",     "@image.png", "#note"};

// The input shortcuts /help lists after the commands.
struct Shortcut {
  std::string_view form, help_key;
};
constexpr Shortcut kShortcuts[] = {
    {"@file", "help.file"}, {"@image.png", "help.image"}, {"!command", "help.bang"}, {"#note", "help.note"}};

// The padding leaves at least one blank before the help text: "/init" is filled to 13 characters,
// "/checkpoints" with its 12 also ends at 13, and a form of 13 or more would get one blank. The
// tab is added afterwards and does not count towards the width.
std::string HelpLine(std::string_view form, std::string_view key) {
  const bool indented = std::find(std::begin(kIndented), std::end(kIndented), form) != std::end(kIndented);
  std::string padded(form);
  padded.resize(std::max<std::size_t>(padded.size() + 1, 13), ' ');
  return (indented ? "\t" : "") + padded + T(std::string(key));
}

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header is what lets other files link to it.
const std::string_view kInitPrompt =
    "Analyze this project and create a concise PELK.md file at the workspace root that will help future Pelk Code "
    "sessions. Inspect the key files (build config, entry points, docs) using your tools first. Include: what the "
    "project is, the main technologies, how to build/test/run it, the layout of important directories, and any "
    "conventions a contributor must follow. Keep it short and factual \u2014 no filler. Use write_file to create "
    "PELK.md. If a PELK.md already exists, read it first and improve it rather than duplicating.";

Context AgentContext(agent::Agent& agent, runtime::Runtime& runtime, ui::UI& ui, config::Config& cfg,
                     const tools::Workspace& workspace,
                     std::function<void(const std::string&, const agent::RunOptions&)> run_turn) {
  // The lambdas capture by reference and ask the agent or runtime anew at each call, so handlers
  // see current state, not a snapshot from when the context was built.
  return Context{
      .agent = agent,
      .ui = ui,
      .cfg = cfg,
      .workspace = workspace,
      .run_turn = std::move(run_turn),
      .load_tools = [&agent](std::stop_token stop, bool reload) { return agent.LoadDynamicTools(stop, reload); },
      .tool_status = [&runtime] { return runtime.McpStatus(); },
      .theme_state = [&runtime] { return runtime.ThemeState(); },
      .set_theme_state = [&runtime](const std::string& preference,
                                    const std::string& rendered) { runtime.SetThemeState(preference, rendered); },
      .extension_help = [&runtime] { return ExtensionHelp(runtime); },
      .project_agents = [&runtime] { return runtime.ProjectAgents(); },
  };
}

std::span<const Command> Commands() { return kCommands; }

// The comparison is exact and case-sensitive: "  /model x" finds /model, while "/Model" and
// "/models" find nothing. The pointer refers to the static table and stays valid for the whole
// run.
const Command* FindCommand(std::string_view line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return nullptr;
  for (const Command& command : kCommands) {
    if (words[0] == command.name) return &command;
  }
  return nullptr;
}

bool IsBuiltInSlash(std::string_view line) { return FindCommand(line) != nullptr; }

Outcome RunCommand(Context& ctx, std::stop_token stop, std::string_view line) {
  // The line is a view into the caller's text, which must therefore live until the handler
  // returns; the words are copies.
  const Call call{.stop = std::move(stop), .line = i18n::TrimSpace(line), .words = Words(line)};
  const Command* command = FindCommand(line);
  if (command == nullptr) {
    ctx.ui.Notice(T("repl.unknown_command", call.words.empty() ? std::string() : call.words[0]));
    return Outcome::kContinue;
  }
  // Rows marked kQuit carry a null handler, so this return must come before the call below. Every
  // other row needs a function.
  if (command->presentation == Presentation::kQuit) {
    ctx.ui.Notice(T("repl.bye"));
    return Outcome::kQuit;
  }
  command->run(ctx, call);
  return Outcome::kContinue;
}

std::string HelpText() {
  std::string out;
  auto add = [&out](std::string_view form, std::string_view key) {
    // The line feed goes before each line but the first, leaving none at the end, so Help can
    // append extension lines that bring their own.
    if (!out.empty()) out += '\n';
    out += HelpLine(form, key);
  };
  for (const Command& command : kCommands) {
    if (!command.help_key.empty()) add(command.name, command.help_key);
  }
  for (const Shortcut& shortcut : kShortcuts) add(shortcut.form, shortcut.help_key);
  return out;
}

}  // namespace pelk::input
