#pragma once
// Putting back what the agent changed: /undo, /redo and /checkpoints in both
// interactive modes, and the restore that `pelk undo` shares with them.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "checkpoint/journal.hpp"
#include "input/commands.hpp"
#include "ui/ansi.hpp"
#include "ui/ui.hpp"

namespace pelk::input {

/// Carries out a planned restore: says what cannot come back, lists the
/// paths someone else changed since and overwrites them only when the user
/// says so, then reports what was put back. The restore itself, when it
/// moved anything.
std::optional<checkpoint::Checkpoint> RestorePlanned(checkpoint::Journal& journal, const checkpoint::RestorePlan& plan,
                                                     ui::UI& ui, std::stop_token stop);

/// /undo [N]: the last N changes (1 when not given).
void UndoCommand(Context& ctx, const Call& call);
/// /redo: what the last /undo removed.
void RedoCommand(Context& ctx, const Call& call);
/// /checkpoints [ID]: lists the session's checkpoints, or goes back to
/// before checkpoint ID.
void CheckpointsCommand(Context& ctx, const Call& call);

/// "12:04  write_file  src/a.c  (1 path)"-like lines, oldest first.
[[nodiscard]] std::string CheckpointLines(const std::vector<checkpoint::Checkpoint>& list);

/// N of "/undo N" and "pelk undo N": 1 to 1000.
[[nodiscard]] std::optional<int> ParseUndoCount(std::string_view word);

}  // namespace pelk::input
