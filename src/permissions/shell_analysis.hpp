#pragma once
// What a shell command line runs. Permission rules and the destructive-command
// test judge a command by the programs it starts, not by its spelling: this
// analyser reads the POSIX shell's syntax (with the bash extensions models
// write), lists every simple command — also those inside substitutions,
// control structures, `sh -c` strings and `eval` — and looks through wrappers
// such as `env`, `sudo` and `xargs` to the program they start.
//
// It is a reader, not a shell: nothing is expanded but quotes, escapes, `~`
// and brace patterns. A word whose value depends on the run is kept as written
// and marked unknown, so a test can ask whether it might hold a given option.
// A command line whose programs cannot be known before it runs is "complex".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::permissions {

/// One word as the program receives it: quotes and escapes removed. A part the
/// shell fills in at run time (a parameter, a substitution, a glob) is kept as
/// it was written.
struct ShellWord {
  std::string text;
  /// The leading bytes of `text` that are known exactly; all of it when
  /// `literal`.
  std::size_t fixed = 0;
  /// `text` is exactly what the program receives.
  bool literal = true;
  /// Written as NAME=value with the name unquoted.
  bool assignment = false;

  friend bool operator==(const ShellWord&, const ShellWord&) = default;
};

/// One redirection of a command.
struct ShellRedirection {
  /// "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-" or "<<<".
  std::string op;
  /// The descriptor written before the operator, -1 when none was.
  int fd = -1;
  /// The file, the descriptor, the here-document's delimiter or the here-string.
  ShellWord target;
};

/// One simple command, or a command that another one starts (a wrapper's
/// program, find's -exec, a git setting that names a command).
struct ShellCommand {
  /// As written, assignments before the program included.
  std::vector<ShellWord> words;
  std::vector<ShellRedirection> redirections;
  /// Normalised: leading assignments dropped, the program reduced to its base
  /// name, and for git the global options before the sub-command dropped.
  std::vector<ShellWord> argv;
  /// More arguments are added at run time (xargs).
  bool open_ended = false;
  /// The three forms rules are matched against, white space normalised: the
  /// text as written in the command line (for a command started by another,
  /// the same as `literal`); the words and redirections without quotes; and
  /// `argv` joined by blanks.
  std::string source, literal, normalized;
};

/// Everything the analyser found in one command line.
struct ShellAnalysis {
  /// In the order they were read; a wrapper comes before the program it runs.
  std::vector<ShellCommand> commands;
  /// Redirections of groups, subshells, loops and other compound commands.
  std::vector<ShellRedirection> compound_redirections;
  /// A command, process or backquote substitution occurs somewhere.
  bool substitution = false;
  /// What runs cannot be known before the line runs (see the implementation
  /// for the list), or the line could not be read.
  bool complex = false;
  /// Some command may destroy data: a destructive pattern, a forced or
  /// discarding git operation, a deletion, an overwrite of an existing file.
  /// Set by AnalyzeShell only.
  bool destructive = false;
  /// Why the line is complex or destructive, for people: the first reason.
  std::string reason;
};

/// Reads the command line. Never fails: what cannot be read makes it complex.
[[nodiscard]] ShellAnalysis ParseShell(std::string_view command);

/// ParseShell, then the destructive-command test on every command. Relative
/// redirection targets are looked up from `workdir` (the current directory
/// when empty) and from every directory the line changes into. Thread-safe.
[[nodiscard]] ShellAnalysis AnalyzeShell(std::string_view command, std::string_view workdir = {});

}  // namespace pelk::permissions
