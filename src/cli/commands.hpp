#pragma once
// The built-in slash commands of the interactive modes, the session browser
// of the line mode and the credit-usage view.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "api/account.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {

/// What a slash command works on.
struct SlashContext {
  agent::Agent& agent;
  /// What the run shares: the theme state, the MCP servers' status.
  runtime::Runtime& runtime;
  ui::UI& ui;
  /// The loaded user configuration; changed settings are saved to it.
  config::Config& cfg;
  const tools::Workspace& workspace;
  /// Runs a prepared request (/init) the way the interactive mode runs one.
  std::function<void(const std::string& text, const agent::RunOptions& options)> run_turn;
};

/// A slash line that is not a built-in command, resolved into a request
/// (project commands and skills).
struct ResolvedCommand {
  std::string text;
  agent::RunOptions options;
};
/// Resolves a slash line that is not built in: nullopt when nothing takes it,
/// an error to show, or the request to run.
using SlashResolver = std::function<std::optional<Result<ResolvedCommand>>(const std::string& line)>;

/// The prompt /init sends.
extern const std::string_view kInitPrompt;

/// True when the line's first word is one of the built-in commands, exactly.
[[nodiscard]] bool IsBuiltInSlash(std::string_view line);
/// Runs one built-in command line; true when the session should end.
[[nodiscard]] bool SlashCommand(SlashContext& ctx, const std::string& line);

/// `/resume` and `/resume N` of the line mode.
void HandleResumeCommand(SlashContext& ctx, const std::string& line);
/// "%2d  <local date and time>  <n messages>  <preview>".
[[nodiscard]] std::string FormatResumeRow(int number, const session::Summary& summary);

/// `/usage`: the credit-usage report, with a 15-second limit.
void ShowCreditUsage(std::stop_token stop, agent::Agent& agent, ui::UI& ui);
/// The report as lines; a window with a tenth or less remaining is amber.
[[nodiscard]] std::string FormatCreditUsage(const api::UsageReport& report);
/// Digits grouped by three: "1,234,567" in English, with narrow no-break
/// spaces in French.
[[nodiscard]] std::string FormatCredits(std::int64_t n);

}  // namespace pelk::cli
