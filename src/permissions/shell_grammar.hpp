#pragma once
// The shell reader's grammar: lists, pipelines, compound commands and simple
// commands over the lexer's tokens (shell_lexer.hpp), and what each simple
// command starts, looked up in the program table (shell_wrappers.hpp).
// ParseShell (shell_analysis.hpp) is its entry point; these are the pieces a
// reading of one command line shares. Internal to pelk_permissions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_analysis.hpp"

namespace pelk::permissions::shell {

/// One here-document of the line.
struct Heredoc {
  std::string body;
  bool expand = false;                          ///< unquoted delimiter: substitutions in the body run
  bool code = false;                            ///< a shell reads the body as its script
  ShellDialect dialect = ShellDialect::kPosix;  ///< that shell's language
  /// An interpreter reads the body as its program: the language (see
  /// shell_code.hpp) and the interpreter's command, an index into
  /// `out.commands`.
  int language = -1;
  std::size_t command = 0;
};

/// What every reader of one command line shares: the strings inside it
/// (`sh -c`, `eval`, backquotes …) add to the same analysis.
struct LineReading {
  ShellAnalysis out;
  std::vector<Heredoc> heredocs;
  std::optional<std::string> home;  ///< what `~` stands for, when known
  int nesting = 0;                  ///< constructs being read, over all strings
  int possible = 0;                 ///< reading the operands of an unknown program

  /// Marks the line complex; the first reason given is kept.
  void Complex(std::string why);
};

/// Reads `text` as a script in `dialect` into `reading`: at string depth
/// `depth` (0 for the command line itself), with standard input a pipe when
/// `stdin_piped`.
void ReadScript(LineReading& reading, std::string_view text, int depth, bool stdin_piped, ShellDialect dialect);
/// Reads a here-document an interpreter takes as its program.
void ReadHeredocProgram(LineReading& reading, const Heredoc& heredoc);
/// Reads the substitutions of a here-document body whose substitutions run.
void ReadHeredocBody(LineReading& reading, std::string_view body);

}  // namespace pelk::permissions::shell
