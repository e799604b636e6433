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
  bool expand = false;  ///< unquoted delimiter: substitutions in the body run
  bool code = false;    ///< a shell reads the body as its script
};

/// What every reader of one command line shares: the strings inside it
/// (`sh -c`, `eval`, backquotes …) add to the same analysis.
struct LineReading {
  ShellAnalysis out;
  std::vector<Heredoc> heredocs;
  std::optional<std::string> home;  ///< what `~` stands for, when known
  int nesting = 0;                  ///< constructs being read, over all strings

  /// Marks the line complex; the first reason given is kept.
  void Complex(std::string why);
};

/// Reads `text` as a script into `reading`: at string depth `depth` (0 for
/// the command line itself), with standard input a pipe when `stdin_piped`.
void ReadScript(LineReading& reading, std::string_view text, int depth, bool stdin_piped);
/// Reads the substitutions of a here-document body whose substitutions run.
void ReadHeredocBody(LineReading& reading, std::string_view body);

}  // namespace pelk::permissions::shell
