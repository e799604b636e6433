#pragma once
// The built-in slash commands of both interactive modes: one table of name,
// handler and help text, and the context the handlers work on. A new built-in
// command is one row of kCommands in commands.cpp (its help text goes in the
// message catalogue as "help.<name>"); `/help` lists the table.

#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "subagent/task.hpp"
#include "tools/workspace.hpp"

namespace pelk::input {

/// What the command handlers work on. Each interactive mode fills one for
/// the agent it runs; the references and functions must outlive every call.
/// Handlers run on whatever thread the mode runs them on (the full-screen
/// mode: a worker thread), one at a time.
struct Context {
  agent::Agent& agent;
  /// Where handlers show what they did.
  ui::UI& ui;
  /// The loaded user configuration; changed settings are saved to it.
  config::Config& cfg;
  const tools::Workspace& workspace;
  /// Runs a request (/init) the way the mode runs one, on the calling thread.
  std::function<void(const std::string& text, const agent::RunOptions& options)> run_turn;
  /// Loads the tools that come and go (MCP servers) unless loaded already,
  /// or again with `reload`; the problems found. Bounded by `stop`.
  std::function<std::vector<Error>(std::stop_token stop, bool reload)> load_tools;
  /// One line per MCP server: its name and state.
  std::function<std::vector<std::string>()> tool_status;
  /// The theme preference and the palette it renders as.
  std::function<std::pair<std::string, std::string>()> theme_state;
  /// Records a new preference and the palette it renders as.
  std::function<void(const std::string& preference, const std::string& rendered)> set_theme_state;
  /// What /help lists after the built-in commands (project commands and
  /// skills), each line after a line feed; may be empty.
  std::function<std::string()> extension_help;
  /// The workspace's project agents.
  std::function<std::vector<subagent::AgentListing>()> project_agents;
};

/// A context whose functions reach `agent` (its tool registry) and the run's
/// `runtime` (the MCP servers' status, the theme state).
[[nodiscard]] Context AgentContext(agent::Agent& agent, runtime::Runtime& runtime, ui::UI& ui, config::Config& cfg,
                                   const tools::Workspace& workspace,
                                   std::function<void(const std::string&, const agent::RunOptions&)> run_turn);

/// One command line being run.
struct Call {
  std::stop_token stop;            ///< the mode's interrupt (Ctrl+C) for this command
  std::string_view line;           ///< the trimmed line
  std::vector<std::string> words;  ///< its white-space-separated words; words[0] is the name
};

/// What a command asks of the mode besides what it showed.
enum class Outcome : std::uint8_t {
  kContinue,  ///< read the next line
  kQuit,      ///< end the session
};

/// How a mode presents a command.
enum class Presentation : std::uint8_t {
  kHandler,   ///< RunCommand runs the handler; the mode shows what it sent to the UI
  kQuit,      ///< ends the session; the full-screen mode leaves at once
  kSessions,  ///< the session browser: the line mode lists through RunCommand, the full-screen mode opens its picker
  kRequest,   ///< sends a request (/init): the full-screen mode shows the line as the user's
  kBeside,    ///< a handler that may run while a turn runs (/agents): the full-screen mode runs it at once
};

/// One built-in command.
struct Command {
  std::string_view name;      ///< with its "/"
  std::string_view help_key;  ///< catalogue key of its /help line; empty: not listed (aliases, /help itself)
  Presentation presentation = Presentation::kHandler;
  void (*run)(Context& ctx, const Call& call) = nullptr;  ///< for kHandler, kRequest and kBeside
};

/// The table, in /help order.
[[nodiscard]] std::span<const Command> Commands();
/// The built-in named exactly by the line's first word, or null.
[[nodiscard]] const Command* FindCommand(std::string_view line);
/// True when the line's first word is one of the built-in commands, exactly.
[[nodiscard]] bool IsBuiltInSlash(std::string_view line);

/// Runs one built-in command line: its handler, the line-mode session
/// browser for /resume, a goodbye notice for /exit. An unknown first word
/// shows the unknown-command notice.
[[nodiscard]] Outcome RunCommand(Context& ctx, std::stop_token stop, std::string_view line);

/// The /help text: one line per listed command, padded to 13 columns, then
/// the input shortcuts (@file, !command, #note).
[[nodiscard]] std::string HelpText();

/// The prompt /init sends.
extern const std::string_view kInitPrompt;

}  // namespace pelk::input
