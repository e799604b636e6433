#pragma once
// The command-line options and their parser.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelk::cli {

/// One per process, copied by value into every run mode.
struct Options {
  std::string print_prompt;
  std::string lang;
  std::string model;
  std::string base_url;
  bool auto_edits = false;
  bool full_auto = false;
  bool bypass_asking = false;
  bool continue_last = false;
  bool anywhere = false;
  bool no_color = false;
  bool plain = false;
  bool plan = false;
  std::string allowed_tools;
  std::string effort;
  bool effort_set = false;  ///< --effort appeared, even with an empty value
  std::string web;
  bool web_set = false;
  bool reasoning = false;
  bool reasoning_set = false;  ///< so that an explicit false overrides a configured true
  std::string theme;
  bool show_version = false;
  bool with_token = false;
  long long max_turns = 0;
  std::string sandbox;  ///< --sandbox: a mode name, checked before dispatch; empty: the settings decide
};

/// One option a parser knows and the variable its value goes to.
struct Flag {
  std::string_view name;
  std::variant<std::string*, bool*, long long*> target;
};

/// What ParseFlags found.
struct FlagParse {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  std::size_t consumed = 0;            ///< arguments taken as options
  std::vector<std::string_view> seen;  ///< names of the options given, in order
  std::string diagnostic;              ///< for kError: one line naming the option
};

/// Parses options written with one or two dashes, values as the next argument
/// or joined with "=", booleans with an optional "=true"/"=false", integers
/// with an optional base prefix. Stops at the first argument that is not an
/// option, or after a lone "--". "-h" and "-help" ask for the usage screen.
[[nodiscard]] FlagParse ParseFlags(const std::vector<std::string>& args, std::span<const Flag> flags);

struct ParseResult {
  using Status = FlagParse::Status;
  Status status = Status::kOk;
  Options options;
  std::vector<std::string> positional;  ///< everything from the first non-option on
  std::string diagnostic;               ///< for kError: one line naming the option
};

/// The program's own options, parsed by ParseFlags.
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& args);

/// The value of the first "--lang VALUE" or "--lang=VALUE" among all arguments
/// (two dashes only), or empty.
[[nodiscard]] std::string PrescanLang(const std::vector<std::string>& args);

/// The 37-line usage screen, ending with a line break.
[[nodiscard]] std::string UsageText();

}  // namespace pelk::cli
