#pragma once
// Runs the real pelk binary (or any program) with a given environment and
// standard input, and collects its output.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk::testing {

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out, err;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  ///< the whole environment
  std::optional<std::string> stdin_data;   ///< none: /dev/null
  std::string cwd;
  std::chrono::milliseconds timeout{30'000};
  /// Sends SIGINT this long after the start (none: never).
  std::optional<std::chrono::milliseconds> interrupt_after;
};

/// The argument and environment arrays that execve takes, built before a
/// fork (after it only async-signal-safe calls are allowed). The argument
/// strings must outlive this value.
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  std::vector<std::string> env_strings;
  std::vector<char*> argv, envp;
};

[[nodiscard]] ProcessResult RunProcess(const ProcessSpec& launch);

/// The path of the pelk binary under test.
[[nodiscard]] std::string PelkBinary();

/// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

/// A minimal environment for pelk: PATH, HOME and XDG_CONFIG_HOME inside `home`,
/// LANG=C, a proxy that refuses every HTTPS connection to a host other than
/// this machine, and the fake service's address when given.
[[nodiscard]] std::map<std::string, std::string> PelkEnv(const std::string& home, const std::string& base_url = {});

}  // namespace pelk::testing
