/*
 * Turns the checkpoint commands into restore plans and carries them out. A command checks its
 * words first, then that a journal exists, then asks the journal for a plan, which RestoreAndOffer
 * applies through RestorePlanned. RestorePlanned needs no Context, so it also works for a caller
 * without an agent conversation. Failures are shown through the UI, and the commands return
 * nothing.
 */
#include "input/undo.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"

namespace pelk::input {
namespace {

namespace codes = errdefs::codes;
using checkpoint::Checkpoint;
using checkpoint::RestorePlan;

std::string JoinedPaths(const std::vector<std::string>& paths) {
  std::string out;
  // The first path follows the message text directly and later ones start an indented line: "a"
  // and "b" give "a\n  b". File names can hold terminal control sequences, hence the stripping.
  for (const std::string& p : paths) out += (out.empty() ? "" : "\n  ") + ui::StripUnsafeTerminalRunes(p);
  return out;
}

std::string KindLabel(const Checkpoint& c) {
  switch (c.kind) {
    case Checkpoint::Kind::kUndo:
      return T("checkpoint.kind_undo");
    case Checkpoint::Kind::kRedo:
      return T("checkpoint.kind_redo");
    // Neither an undo nor a redo: the tool recorded in the checkpoint serves as the label.
    default:
      return c.tool;
  }
}

// Restores the plan and, in a conversation that made the reverted changes,
// offers to forget what came after them.
void RestoreAndOffer(Context& ctx, std::stop_token stop, Result<RestorePlan> plan) {
  if (!plan) {
    ctx.ui.Error(plan.error());
    return;
  }
  auto journal = ctx.agent.checkpoints();
  std::optional<Checkpoint> made = RestorePlanned(*journal, *plan, ctx.ui, stop);
  // No offer is made when the restore yielded no checkpoint, after a redo, or when nobody can
  // answer. The test for empty reverts also protects the next line, which dereferences
  // min_element's result.
  if (!made || plan->kind == Checkpoint::Kind::kRedo || plan->reverts.empty() || !ctx.ui.Interactive()) return;
  // The order of reverts is not relied on: 7, 5, 6 gives 5, the point before all the reverted
  // changes.
  const std::uint64_t earliest = *std::min_element(plan->reverts.begin(), plan->reverts.end());
  if (ctx.ui.ConfirmContext(stop, T("checkpoint.drop_question"), "") != ui::Answer::kYes) return;
  if (ctx.agent.DropAfterCheckpoint(earliest)) ctx.ui.Notice(T("checkpoint.dropped"));
}

// The checkpoints are off, or could not be opened (a notice said why then).
bool Off(Context& ctx) {
  if (ctx.agent.checkpoints()) return false;
  ctx.ui.Error(errdefs::New(codes::kCheckpointNone, T("checkpoint.off")));
  return true;
}

}  // namespace

std::optional<int> ParseUndoCount(std::string_view word) {
  int n = 0;
  // from_chars stops quietly at the first character it cannot use, so "3x" parses as 3 and is
  // refused only because end falls short of the word's end. An empty word or an overflow shows in
  // ec, while "-2" parses and fails the lower bound.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size() || n < 1 || n > 1000) return std::nullopt;
  return n;
}

std::optional<Checkpoint> RestorePlanned(checkpoint::Journal& journal, const RestorePlan& plan, ui::UI& ui,
                                         std::stop_token stop) {
  if (!plan.too_large.empty()) ui.Notice(T("checkpoint.too_large_list", JoinedPaths(plan.too_large)));
  // Stays false unless the user answers yes, so a run without a terminal dialogue never agrees to
  // overwrite.
  bool overwrite = false;
  if (!plan.conflicts.empty()) {
    std::vector<std::string> paths;
    for (const checkpoint::PathChange& c : plan.conflicts) paths.push_back(c.path);
    ui.Notice(T("checkpoint.conflicts", JoinedPaths(paths)));
    overwrite = ui.Interactive() && ui.ConfirmContext(stop, T("checkpoint.overwrite_question"), "") == ui::Answer::kYes;
  }
  // Declining the overwrite does not cancel the restore: Apply still runs, with overwrite false.
  auto report = journal.Apply(plan, overwrite);
  if (!report) {
    ui.Error(report.error());
    return std::nullopt;
  }
  // Single paths may fail while Apply as a whole succeeds, so failures are listed before the
  // restored paths rather than ending the function.
  for (const auto& [path, why] : report->failed) {
    ui.Notice(T("checkpoint.not_restored", ui::StripUnsafeTerminalRunes(path), why));
  }
  if (report->restored.empty()) {
    ui.Notice(T("checkpoint.restored_none"));
  } else {
    ui.Notice(T("checkpoint.restored", static_cast<int>(report->restored.size()), JoinedPaths(report->restored)));
  }
  return report->checkpoint;
}

std::string CheckpointLines(const std::vector<Checkpoint>& list) {
  std::string out;
  for (const Checkpoint& c : list) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.time_ms));
    std::string summary = ui::StripUnsafeTerminalRunes(c.summary);
    // Each checkpoint takes one line of the list, so line breaks within a summary become spaces.
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    if (!out.empty()) out += '\n';
    out += T("checkpoint.list_line", static_cast<int>(c.id), i18n::LocalMinute(when),
             ui::StripUnsafeTerminalRunes(KindLabel(c)), summary, static_cast<int>(c.paths.size()));
  }
  return out;
}

void UndoCommand(Context& ctx, const Call& call) {
  // words[0] is the command itself, so a bare /undo means 1. Three or more words also yield 1 here
  // and are turned away by the size check below.
  const std::optional<int> count = call.words.size() == 2 ? ParseUndoCount(call.words[1]) : std::optional<int>(1);
  if (call.words.size() > 2 || !count) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("checkpoint.usage")));
    return;
  }
  // Must precede the next line, which dereferences the journal pointer.
  if (Off(ctx)) return;
  RestoreAndOffer(ctx, call.stop, ctx.agent.checkpoints()->PlanUndo(*count));
}

void RedoCommand(Context& ctx, const Call& call) {
  if (call.words.size() > 1) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("checkpoint.usage")));
    return;
  }
  if (Off(ctx)) return;
  RestoreAndOffer(ctx, call.stop, ctx.agent.checkpoints()->PlanRedo());
}

void CheckpointsCommand(Context& ctx, const Call& call) {
  std::uint64_t id = 0;
  if (call.words.size() == 2) {
    const std::string& w = call.words[1];
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), id);
    // Zero doubles as "no usable ID". "12x" leaves 12 in id with end short of the word, so it is
    // reset; the check below then tells a bad word from a missing one by the word count.
    if (ec != std::errc() || end != w.data() + w.size() || id == 0) id = 0;
  }
  if (call.words.size() > 2 || (call.words.size() == 2 && id == 0)) {
    ctx.ui.Error(errdefs::New(codes::kUsage, T("checkpoint.usage")));
    return;
  }
  if (Off(ctx)) return;
  auto journal = ctx.agent.checkpoints();
  if (id != 0) {
    RestoreAndOffer(ctx, call.stop, journal->PlanBackTo(id));
    return;
  }
  auto list = journal->List();
  if (!list) {
    ctx.ui.Error(list.error());
  } else if (list->empty()) {
    ctx.ui.Notice(T("checkpoint.list_empty"));
  } else {
    ctx.ui.Info(CheckpointLines(*list) + "\n" + T("checkpoint.list_hint"));
  }
}

}  // namespace pelk::input
