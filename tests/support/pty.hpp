#pragma once
// Pseudo-terminals for tests: the keyboard-and-screen side of a terminal, for
// code under test in this process or for a program started on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "support/wait.hpp"

namespace pelk::testing {

/// The mode of a terminal, as a value tests can compare before and after.
struct TerminalAttributes {
  unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  std::vector<unsigned char> cc;
  bool operator==(const TerminalAttributes&) const = default;

  [[nodiscard]] bool Echo() const;               ///< typed characters are echoed
  [[nodiscard]] bool Canonical() const;          ///< input is line-edited by the terminal
  [[nodiscard]] bool signal_keys() const;        ///< Ctrl+C and friends raise signals
  [[nodiscard]] bool output_processing() const;  ///< "\n" is turned into "\r\n"
};

/// A new pseudo-terminal. This object is the user: it types with Write and
/// watches the screen through Output and WaitFor; a thread collects all output
/// as it comes, so writers on the terminal side never block. The terminal side
/// stays open in this process until CloseTerminalSide, for code under test
/// that takes descriptors. Failures to set up throw std::runtime_error.
/// Methods may be called from any thread.
class Pty {
 public:
  explicit Pty(int rows = 24, int cols = 80);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  /// The terminal side (what a program sees as its terminal), or -1 once closed.
  [[nodiscard]] int terminal_fd() const { return slave_.get(); }
  void CloseTerminalSide();

  /// Types `keys` as they are: "\r" is Enter, "\x03" Ctrl+C.
  void Write(std::string_view keys);
  /// Waits until `text` appears in the output after the previous match, and
  /// moves past it: successive calls find successive occurrences. False when
  /// the time runs out or the terminal side has closed without it.
  [[nodiscard]] bool WaitFor(std::string_view text, std::chrono::milliseconds timeout);
  /// Waits until `done` holds for everything written so far, checking it each
  /// time output arrives. False when the time runs out, or the terminal side
  /// has closed, without it.
  [[nodiscard]] bool WaitUntil(const std::function<bool(const std::string& output)>& done,
                               std::chrono::milliseconds timeout);
  /// Everything written to the terminal so far.
  [[nodiscard]] std::string Output() const;
  /// Sets the window size; the foreground process group gets SIGWINCH.
  void Resize(int rows, int cols);
  /// The current mode of the terminal side.
  [[nodiscard]] TerminalAttributes Attributes() const;
  /// Closes the user's side, as a terminal window closed: the program whose
  /// controlling terminal it is gets SIGHUP. Output stops being collected;
  /// Write, Resize and Attributes must not be called afterwards.
  void Hangup();

 private:
  void Drain();

  platform::Fd master_;
  platform::Fd slave_;
  platform::Fd wake_read_, wake_write_;  // the destructor writes to stop the drain thread
  mutable std::mutex mu_;                // guards output_, read_pos_ and hung_up_
  std::condition_variable changed_;
  std::string output_;
  std::size_t read_pos_ = 0;
  bool hung_up_ = false;
  std::thread drainer_;
};

struct PtySpec {
  std::vector<std::string> argv;           ///< argv[0] is a path; PATH is not searched
  std::map<std::string, std::string> env;  ///< the whole environment
  std::string cwd;                         ///< empty: the current directory
  int rows = 24;
  int cols = 80;
};

/// A program running on its own pseudo-terminal, as a session leader with the
/// terminal as its controlling terminal and all signals at their default. The
/// destructor kills the session and reaps the program. Failure to start
/// (including exec) throws std::runtime_error.
class PtyProcess {
 public:
  explicit PtyProcess(const PtySpec& launch);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void Write(std::string_view keys) { pty_.Write(keys); }
  [[nodiscard]] bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    return pty_.WaitFor(text, timeout);
  }
  [[nodiscard]] bool WaitUntil(const std::function<bool(const std::string& output)>& done,
                               std::chrono::milliseconds timeout) {
    return pty_.WaitUntil(done, timeout);
  }
  [[nodiscard]] std::string Output() const { return pty_.Output(); }
  void Resize(int rows, int cols) { pty_.Resize(rows, cols); }
  [[nodiscard]] TerminalAttributes Attributes() const { return pty_.Attributes(); }
  /// See Pty::Hangup.
  void Hangup() { pty_.Hangup(); }

  /// Sends `sig` to the program; nothing once it has been reaped.
  void Signal(int sig);
  /// The exit status (or 128 + signal number) once the program has ended, or
  /// nothing if it is still running after `timeout`.
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] int pid() const { return pid_; }

 private:
  Pty pty_;
  int pid_ = -1;
  int pidfd_ = -1;             // readable once the program has ended; -1 where the kernel has none
  std::optional<int> status_;  // kept once reaped: the pid may be reused after
};

}  // namespace pelk::testing
