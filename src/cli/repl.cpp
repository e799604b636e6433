/*
 * Runs the line-based interactive session. RunInteractivePlain builds the agent, prints the
 * header, runs an initial prompt if there is one, then loops: read a line, route it, and carry out
 * a command, shell line, note or request. Requests go through RunWorkspaceTurn, which shows errors
 * instead of returning them, so a failed turn does not end the session. Commands, shell lines and
 * turns each get a new interrupt scope, which keeps an interrupt from carrying over to the next
 * line.
 */
#include "cli/repl.hpp"

#include <unistd.h>

#include <optional>

#include "cli/features.hpp"
#include "cli/run.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "input/extensions.hpp"
#include "input/router.hpp"
#include "input/shortcuts.hpp"
#include "pelk/version.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/term/line_editor.hpp"
#include "update/update.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;
constexpr std::chrono::seconds kUpdateCheckTimeout{15};

void PrintHeader(const agent::Agent& a) {
  std::string out = ui::Bold(kProduct) + " " + std::string(kVersion) + " \u00b7 " + ui::Dim(kMaker) + "\n";
  out += ui::Rule() + "\n";
  out += ui::Dim(T("repl.tagline")) + "\n";
  // If the directory cannot be read, the status line shows an empty one instead of failing. A
  // directory name may hold control characters, so the text is stripped before styling is applied.
  const std::string cwd = platform::CurrentDirectory().value_or("");
  out += ui::Dim(ui::StripUnsafeTerminalRunes(T("repl.status", cwd, agent::ModeString(a.mode())))) + "\n";
  out += "\n";
  platform::WriteAll(STDOUT_FILENO, out);
}

void SayBye() { platform::WriteAll(STDOUT_FILENO, ui::Dim(T("repl.bye")) + "\n"); }

}  // namespace

void RunWorkspaceTurn(agent::Agent& a, ui::UI& ui, const tools::Workspace& ws, const std::string& text,
                      const agent::RunOptions& options) {
  // One token covers both preparation and the run, so an interrupt during either reaches the same
  // turn. When preparation fails, the agent is not run.
  platform::InterruptScope interrupt;
  auto prepared = PrepareTurnInput(interrupt.token(), a, ws, text);
  if (!prepared) {
    ui.Error(prepared.error());
  } else if (auto r = a.Run(interrupt.token(), *prepared, options); !r) {
    ui.Error(r.error());
    if (errdefs::CodeOf(r.error()) == codes::kAuthInvalid) ui.Notice(T("auth.hint"));
  }
  // A blank line between turns.
  ui.Info("");
}

int RunInteractivePlain(config::Config& cfg, const std::string& prompt, const Options& options) {
  auto built = BuildAgentWithUI(cfg, nullptr, options);
  if (!built) {
    ui::Errorf(built.error().text());
    // No UI exists when building fails, so the login hint is written straight to standard output.
    if (errdefs::CodeOf(built.error()) == codes::kAuthRequired)
      platform::WriteAll(STDOUT_FILENO, T("auth.hint") + "\n");
    return 1;
  }
  // These references point into `built`, which must live as long as the loop, the context and the
  // callback that use them.
  agent::Agent& a = *built->agent;
  ui::UI& ui = *built->ui;
  const tools::Workspace& ws = *built->workspace;
  PrintHeader(a);
  // Asks in the background and never outlives this function: leaving it
  // cancels the check and joins its thread, on every way out.
  std::optional<update::BackgroundNotice> update_notice;
  // Without a data directory there is no update check, and the loop skips the notice.
  if (auto data = config::DataDir()) update_notice.emplace(*data, kUpdateCheckTimeout);
  input::Context context = input::AgentContext(a, *built->runtime, ui, cfg, ws,
                                               [&](const std::string& request, const agent::RunOptions& run_options) {
                                                 RunWorkspaceTurn(a, ui, ws, request, run_options);
                                               });
  const input::SlashResolver resolve = input::ExtensionResolver(a, *built->runtime);
  ui::term::LineEditor editor(STDIN_FILENO, STDOUT_FILENO);
  // The initial prompt does not pass through Route, so one starting with a command character is
  // still sent as a request.
  if (!prompt.empty()) RunWorkspaceTurn(a, ui, ws, prompt);
  for (;;) {
    if (update_notice) {
      // Polled only between lines, so a notice cannot break into an answer or a line being typed.
      if (std::string notice = update_notice->Take(); !notice.empty()) ui.Notice(notice);
    }
    auto line = editor.ReadLine();
    // Two levels: an error from reading ends the session with 1, while a successful read holding
    // no line means the input ended and gives 0.
    if (!line) {
      ui::Errorf(line.error().text());
      return 1;
    }
    if (!*line) {
      SayBye();
      return 0;
    }
    const input::Routed routed = input::Route(**line, resolve);
    switch (routed.kind) {
      case input::LineKind::kEmpty:
        break;
      case input::LineKind::kCommand: {
        platform::InterruptScope interrupt;
        // The quit outcome returns at once, without passing through SayBye.
        if (input::RunCommand(context, interrupt.token(), routed.text) == input::Outcome::kQuit) return 0;
        break;
      }
      case input::LineKind::kResolved:
        // A resolved line brings its own run options, which must go with its text; a plain request
        // uses the defaults.
        RunWorkspaceTurn(a, ui, ws, routed.resolved.text, routed.resolved.options);
        break;
      case input::LineKind::kRefused:
        ui.Error(*routed.error);
        break;
      case input::LineKind::kBang: {
        platform::InterruptScope interrupt;
        input::Bang(context, interrupt.token(), routed.text);
        break;
      }
      case input::LineKind::kNote:
        input::Note(context, routed.text);
        break;
      case input::LineKind::kRequest:
        RunWorkspaceTurn(a, ui, ws, routed.text);
        break;
    }
  }
}

}  // namespace pelk::cli
