/*
 * Runs the undo command: parses the arguments, picks a recorded session of the current workspace,
 * opens its journal, plans the undo and hands the plan to the restore step. Each stage reports its
 * own error and ends the command, so restoring starts only from a complete plan. The exit code is
 * 0 on success, 2 for wrong arguments and 1 for other failures.
 */
#include "cli/undo.hpp"

#include <algorithm>
#include <optional>

#include "checkpoint/journal.hpp"
#include "cli/sessions.hpp"
#include "i18n/i18n.hpp"
#include "input/undo.hpp"
#include "tools/workspace.hpp"
#include "ui/ansi.hpp"
#include "ui/ui.hpp"

namespace pelk::cli {
namespace {

namespace codes = errdefs::codes;

struct UndoArgs {
  std::string session;  // empty: the newest
  int count = 1;
};

std::optional<UndoArgs> Parse(const std::vector<std::string>& args) {
  UndoArgs out;
  // Tells a given count from the default of 1, so a second count is refused even after an explicit
  // 1.
  bool counted = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A --session without a value, or a second one after a name was set, falls through to the
    // count parser and is refused unless it reads as a count.
    if (a == "--session" && i + 1 < args.size() && out.session.empty()) {
      out.session = args[++i];
    } else if (a.starts_with("--session=") && out.session.empty()) {
      out.session = a.substr(10);
    } else if (auto n = input::ParseUndoCount(a); n && !counted) {
      out.count = *n;
      counted = true;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

int CommandUndo(const std::vector<std::string>& args, const Options& options) {
  std::optional<UndoArgs> wanted = Parse(args);
  if (!wanted) {
    ui::Errorf(errdefs::New(codes::kUsage, T("undo.usage")).text());
    return 2;
  }
  auto here = StateAndWorkspace(options.anywhere);
  if (!here) {
    ui::Errorf(here.error().text());
    return 1;
  }
  const std::string& data = here->state_dir;
  const tools::Workspace& ws = here->workspace;
  // Read even when checkpoints are off now: what was recorded can still come back.
  const std::string root = data + "/checkpoints";
  const std::vector<std::string> sessions = checkpoint::Sessions(root, ws.root);
  if (sessions.empty()) {
    ui::Errorf(errdefs::New(codes::kCheckpointNone, T("checkpoint.no_sessions")).text());
    return 1;
  }
  // Taking the last entry as the newest relies on the order in which checkpoint::Sessions lists
  // them.
  std::string session = wanted->session.empty() ? sessions.back() : wanted->session;
  // Accepts a session's file name as well: "abc.json" becomes "abc".
  if (session.ends_with(".json")) session.resize(session.size() - 5);
  // Only a listed name goes on to Recorder::Open; a mistyped one gets the list of known sessions
  // instead.
  if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
    std::string known;
    // Cleaned for display only; the comparison above used the names as they are.
    for (const std::string& s : sessions) known += (known.empty() ? "" : "\n  ") + ui::StripUnsafeTerminalRunes(s);
    ui::Errorf(
        errdefs::New(codes::kCheckpointUnknown, T("checkpoint.unknown_session", ui::StripUnsafeTerminalRunes(session)))
            .text());
    ui::Errorf(T("undo.sessions", known));
    return 1;
  }
  auto recorder = checkpoint::Recorder::Open(root, ws.root, session);
  if (!recorder) {
    ui::Errorf(recorder.error().text());
    return 1;
  }
  // The journal takes over the recorder, which must not be used after this.
  checkpoint::Journal journal(std::move(*recorder));
  auto plan = journal.PlanUndo(wanted->count);
  if (!plan) {
    ui::Errorf(plan.error().text());
    return 1;
  }
  std::shared_ptr<ui::UI> shown = ui::UI::New();
  return input::RestorePlanned(journal, *plan, *shown, {}) ? 0 : 1;
}

}  // namespace pelk::cli
