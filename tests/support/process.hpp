#pragma once
// Runs the real pelk binary (or any program) with a given environment and
// standard input, and collects its output.

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace pelk::testing {

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out, err;
  bool signalled = false;  ///< the signal of ProcessSpec was sent
};

enum class Output { kOut, kErr };

/// A program to run. It may be sent one signal while it runs, on an event:
/// once a marker has appeared in its output (it is then known to be at that
/// point, with its handlers in place), or once a test's own wait returns.
struct ProcessSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  ///< the whole environment
  std::optional<std::string> stdin_data;   ///< none: /dev/null
  std::string cwd;
  /// Beyond this the program is killed; only a broken build gets there.
  std::chrono::milliseconds timeout{kPatience};
  int signal = SIGINT;
  /// Sends `signal` once this text has appeared on `signal_output` (empty: never).
  std::string signal_marker;
  Output signal_output = Output::kOut;
  /// Sends `signal` once this returns true. It runs on a thread of its own;
  /// its token fires when the program's outputs have closed, and it must then
  /// return soon.
  std::function<bool(std::stop_token)> signal_when;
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
