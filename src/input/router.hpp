#pragma once
// The one input router of the interactive modes. A typed line becomes a
// built-in command, a shortcut ("!command", "#note"), a request resolved from
// an unknown "/name" (project commands and skills), or a plain request; the
// mode then presents it: the line mode runs it where it is, the full-screen
// mode on a worker thread.
//
//   Routed r = Route(line, resolver);
//   switch (r.kind) { case LineKind::kCommand: RunCommand(ctx, stop, r.text); ... }

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "input/commands.hpp"

namespace pelk::input {

/// A "/name" line that is not built in, resolved into a request.
struct ResolvedCommand {
  std::string text;           ///< what the model is sent
  agent::RunOptions options;  ///< how the turn runs (a skill may narrow its tools)
};

/// The seam for resolving "/name" lines that no built-in command takes
/// (project commands, skills). Called with the trimmed line, on the mode's
/// input thread: nullopt when nothing takes the line (the unknown-command
/// notice follows), an error to show instead of running anything, or the
/// request to run. Built-in names never reach it, so a project cannot shadow
/// a built-in command.
using SlashResolver = std::function<std::optional<Result<ResolvedCommand>>(std::string_view line)>;

/// What a line is.
enum class LineKind : std::uint8_t {
  kEmpty,     ///< nothing but white space
  kCommand,   ///< a "/" line for RunCommand: a built-in, or an unknown name nothing resolved
  kResolved,  ///< a "/name" line the resolver turned into a request
  kRefused,   ///< a "/name" line the resolver refused: show `error`
  kBang,      ///< "!command": Bang with `text`
  kNote,      ///< "#note": Note with `text`
  kRequest,   ///< anything else: a request to the model
};

/// A routed line.
struct Routed {
  LineKind kind = LineKind::kEmpty;
  /// kCommand, kResolved, kRefused, kRequest: the trimmed line; kBang: the
  /// command after "!"; kNote: the note after "#".
  std::string text;
  /// kCommand: the built-in it names, or null for an unknown name.
  const Command* command = nullptr;
  /// kResolved: the request and how it runs.
  ResolvedCommand resolved;
  /// kRefused: why.
  std::optional<Error> error;
};

/// Routes one typed line. `resolve` (may be empty) sees only "/" lines whose
/// first word is not a built-in command.
[[nodiscard]] Routed Route(std::string_view line, const SlashResolver& resolve = {});

}  // namespace pelk::input
