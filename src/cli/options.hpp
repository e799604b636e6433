#pragma once
// The command-line options and their parser.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::cli {

/// One per process, copied by value into every run mode.
struct Options {
  std::string printPrompt;
  std::string lang;
  std::string model;
  std::string baseURL;
  bool auto_ = false;
  bool fullAuto = false;
  bool bypassAsking = false;
  bool continueLast = false;
  bool anywhere = false;
  bool noColor = false;
  bool plain = false;
  bool plan = false;
  std::string allowedTools;
  std::string effort;
  bool effortSet = false;  ///< --effort appeared, even with an empty value
  std::string web;
  bool webSet = false;
  bool reasoning = false;
  bool reasoningSet = false;  ///< so that an explicit false overrides a configured true
  std::string theme;
  bool showVersion = false;
  bool withToken = false;
  long long maxTurns = 0;
};

struct ParseResult {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  Options options;
  std::vector<std::string> positional;  ///< everything from the first non-option on
  std::string diagnostic;               ///< for kError: one line naming the option
};

/// Parses options written with one or two dashes, values as the next argument
/// or joined with "=", booleans with an optional "=true"/"=false". Parsing
/// stops at the first argument that is not an option, or after a lone "--".
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& args);

/// The value of the first "--lang VALUE" or "--lang=VALUE" among all arguments
/// (two dashes only), or empty.
[[nodiscard]] std::string PrescanLang(const std::vector<std::string>& args);

/// The 37-line usage screen, ending with a line break.
[[nodiscard]] std::string UsageText();

}  // namespace pelk::cli
