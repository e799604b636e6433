#pragma once
// The shell reader's view of programs given to an interpreter on the command
// line (`python3 -c`, `perl -e`, `node -e`, an awk program …): what the code
// can do to files and which commands it starts. A reading, not an
// interpreter: names that remove, write, rename or run anything make the code
// "dangerous"; code that can reach such names without spelling them (eval,
// getattr, a call through a computed name) is "unreadable". Internal to
// pelk_permissions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::permissions::shell {

enum class Language { kPython, kPerl, kRuby, kNode, kPhp, kAwk, kTcl, kLua, kR };

/// The language of the interpreter called `program` (a base name), if it is one.
[[nodiscard]] std::optional<Language> InterpreterLanguage(std::string_view program);

/// What one program text can do.
struct ProgramReading {
  /// Why the code may change files or run commands; empty when it only reads.
  std::string danger;
  /// Why what it runs cannot be known from its text; empty when it can.
  std::string unreadable;
  /// The command lines it hands to a shell, when they are literal.
  std::vector<std::string> commands;
};

/// Reads `code` written in `language`.
[[nodiscard]] ProgramReading ReadProgram(Language language, std::string_view code);

}  // namespace pelk::permissions::shell
