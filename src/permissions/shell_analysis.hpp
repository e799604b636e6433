#pragma once
// What a shell command line runs. Permission rules and the destructive-command
// test judge a command by the programs it starts, not by its spelling: this
// analyser reads the POSIX shell's syntax (with the bash extensions models
// write), lists every simple command — also those inside substitutions,
// control structures, `sh -c` strings and `eval` — and looks through wrappers
// such as `env`, `sudo` and `xargs` to the program they start.
//
// It reads the language of the shell that runs commands
// (platform::CommandShellInUse): bash's where bash runs them; where only a
// POSIX sh does, every bash-only construct ($'…', &>, [[ …) makes the line
// complex, since sh reads it differently. Strings handed to another shell
// (`sh -c`, git's aliases, PAGER …) are read in that shell's language.
//
// It is a reader, not a shell: nothing is expanded but quotes, escapes, `~`
// and brace patterns. A word whose value depends on the run is kept as written
// and marked unknown, so a test can ask whether it might hold a given option.
// A command line whose programs cannot be known before it runs is "complex".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_shell.hpp"

namespace pelk::permissions {

using platform::ShellDialect;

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
  /// Why the command may destroy data, found while reading it (the code
  /// given to an interpreter); empty when nothing was.
  std::string danger;
  /// Found only among the operands of a program the reader does not know
  /// (`docker run img rm -rf x`): it may run. The destructive test and deny
  /// rules see it; allow rules need not admit it.
  bool possible = false;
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
  /// The line uses a construct only bash reads so (read as bash would): a
  /// person reading the text, or sh, may see other commands in it.
  bool bash_only = false;
  /// Some command may destroy data: a destructive pattern, a forced or
  /// discarding git operation, a deletion, an overwrite of an existing file.
  /// Set by AnalyzeShell only.
  bool destructive = false;
  /// Why the line is complex or destructive, for people: the first reason.
  std::string reason;
};

/// A file a command writes over because of an operand or an option.
struct WrittenFile {
  ShellWord path;
  /// The option that names the file or makes the command write it ("-o",
  /// "--output", "-i" …), as written; empty for a plain operand.
  std::string option;
  /// cp, mv, ln, install: the files written; when `directory` and `path`
  /// turns out to be a directory, each lands inside it under its own name.
  std::vector<ShellWord> sources;
  bool directory = false;
};

/// The files `command` writes over through its operands or options, from the
/// table of programs that do: cp, mv, install and ln -f (the destination),
/// tee and sponge, sed/perl/ruby -i and yq -i (the files edited in place),
/// uniq (its output), tar -c (the archive), fallocate -p/-c/-z/-d/-i, rsync
/// (the destination), script (its log), dos2unix and ed, find -fprint/-fls,
/// and --output, -o (sort, curl, iconv, strace …), wget -O, openssl -out.
[[nodiscard]] std::vector<WrittenFile> WrittenFiles(const ShellCommand& command);

/// The language of the shell that runs command lines here.
[[nodiscard]] inline ShellDialect RunningDialect() { return platform::CommandShellInUse().dialect; }

/// Reads the command line in `dialect`. Never fails: what cannot be read
/// makes it complex.
[[nodiscard]] ShellAnalysis ParseShell(std::string_view command, ShellDialect dialect = RunningDialect());

/// ParseShell, then the destructive-command test on every command. Relative
/// redirection targets are looked up from `workdir` (the current directory
/// when empty) and from every directory the line changes into. Thread-safe.
/// Time and memory are linear in the line's length.
[[nodiscard]] ShellAnalysis AnalyzeShell(std::string_view command, std::string_view workdir = {},
                                         ShellDialect dialect = RunningDialect());

}  // namespace pelk::permissions
