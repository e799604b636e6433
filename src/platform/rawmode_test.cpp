/*
 * Runs RawMode against pseudo-terminals and compares the terminal's attributes before, during and
 * after a guard's life. The plain tests stay in one process. The RawModeDeath tests fork a child
 * that ends by a signal or an exit while the terminal is raw, and the parent, which still holds
 * the pseudo-terminal, then checks what was left behind or how the child ended. Child exit codes 3
 * and 4 mark a failed Enter and a signal that did not end the process.
 */
#include "platform/rawmode.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/fd.hpp"
#include "support/pty.hpp"
#include "support/threaded.hpp"

namespace pelk::platform {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::Pty;

constexpr std::string_view kPasteOff = "\x1b[?2004l";

std::string ReadSome(int fd) {
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void SetDefault(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// The body of the child of a death test.
void RaiseWhileRaw(int fd, int sig) {
  // SIGQUIT's default action dumps core; a zero limit keeps the child from leaving a file.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Enter takes over only signals at their default action, and the child inherits the parent's
  // dispositions.
  SetDefault(sig);
  // Two guards, as when a nested reader takes over: the original mode, saved
  // by the outer one, is what must be left.
  auto outer = RawMode::Enter(fd, fd, kPasteOff);
  // This guard saves a mode that is already raw, so restoring it last would leave the terminal
  // raw.
  auto inner = RawMode::Enter(fd, fd, kPasteOff);
  if (!outer || !inner) std::_Exit(3);
  ::raise(sig);
  std::_Exit(4);
}

PELK_THREADED_SUITE(RawMode);
TEST(RawMode, RawWhileAliveAndTheSavedModeComesBackWithTheSequence) {
  Pty pty;
  const auto before = pty.Attributes();
  // Without these starting values the checks for cleared flags below would prove nothing.
  ASSERT_TRUE(before.Echo() && before.Canonical() && before.signal_keys());
  {
    auto raw = RawMode::Enter(pty.terminal_fd(), pty.terminal_fd(), kPasteOff);
    ASSERT_TRUE(raw) << raw.error().message;
    const auto during = pty.Attributes();
    EXPECT_FALSE(during.Echo());
    EXPECT_FALSE(during.Canonical());
    EXPECT_FALSE(during.signal_keys());
    EXPECT_TRUE(during.output_processing());
    // Ctrl+C and Enter reach the reader as bytes, untranslated and unechoed.
    pty.Write("\x03\r");
    EXPECT_EQ(ReadSome(pty.terminal_fd()), "\x03\r");
  }
  EXPECT_EQ(pty.Attributes(), before);
  EXPECT_TRUE(pty.WaitFor(kPasteOff, kPatience));
  EXPECT_EQ(pty.Output().find('\x03'), std::string::npos);

  struct sigaction term{};
  ::sigaction(SIGTERM, nullptr, &term);
  EXPECT_EQ(term.sa_handler, SIG_DFL) << "the signal handler outlived the last guard";
}

TEST(RawMode, ExplicitRestoreHappensOnceAndAMovedGuardOwnsTheMode) {
  Pty pty;
  const auto before = pty.Attributes();
  auto first = RawMode::Enter(pty.terminal_fd(), pty.terminal_fd(), "<restored>");
  ASSERT_TRUE(first);
  // The move leaves the source without a slot, so its destructor restores nothing and the mode
  // stays raw.
  RawMode moved = std::move(*first);
  EXPECT_FALSE(pty.Attributes().Echo());
  EXPECT_TRUE(moved.Restore());
  EXPECT_EQ(pty.Attributes(), before);
  // The slot is already given up, so this succeeds without writing the sequence again.
  EXPECT_TRUE(moved.Restore());
  EXPECT_TRUE(pty.WaitFor("<restored>", kPatience));
  EXPECT_FALSE(pty.WaitFor("<restored>", 200ms));
}

TEST(RawMode, RefusesWhatItCannotRestore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]), writer(fds[1]);
  auto on_pipe = RawMode::Enter(reader.get());
  ASSERT_FALSE(on_pipe);
  EXPECT_EQ(on_pipe.error().errnum, ENOTTY);

  Pty pty;
  const auto before = pty.Attributes();
  // One byte over the limit of 128, refused before the terminal is touched.
  auto too_long = RawMode::Enter(pty.terminal_fd(), pty.terminal_fd(), std::string(129, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().errnum, EINVAL);
  EXPECT_EQ(pty.Attributes(), before);
}

class RawModeDeath : public ::testing::Test {
 protected:
  // The child must share this process's terminal: a re-executed child would
  // open a pseudo-terminal of its own and prove nothing.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(RawModeDeath, FatalSignalsRestoreTheTerminalAndStillEndTheProcess) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    Pty pty;
    const auto before = pty.Attributes();
    const int fd = pty.terminal_fd();
    // The handler restores the terminal, resets the default action and raises the signal again, so
    // the child dies by the signal and not with an exit code.
    EXPECT_EXIT(RaiseWhileRaw(fd, sig), ::testing::KilledBySignal(sig), "") << strsignal(sig);
    EXPECT_EQ(pty.Attributes(), before) << strsignal(sig);
    EXPECT_TRUE(pty.WaitFor(kPasteOff, kPatience)) << strsignal(sig);
  }
}

TEST_F(RawModeDeath, ExitRestoresTheTerminal) {
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit stops the world, which can hang in a child forked
  // from a threaded parent; the plain build covers this path.
  GTEST_SKIP() << "exit() in a forked child is not reliable under AddressSanitizer";
#endif
  Pty pty;
  const auto before = pty.Attributes();
  const int fd = pty.terminal_fd();
  // std::exit does not destroy the local guard, so only the exit hook registered by Enter can
  // restore the mode.
  EXPECT_EXIT(
      {
        auto raw = RawMode::Enter(fd);
        if (!raw) std::_Exit(3);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(pty.Attributes(), before);
}

extern "C" void ExitFromHandler(int) { std::_Exit(42); }

TEST_F(RawModeDeath, ASignalWithItsOwnHandlerKeepsIt) {
  Pty pty;
  const int fd = pty.terminal_fd();
  // The handler is installed before Enter, which therefore skips SIGTERM; code 42 shows that this
  // handler ran.
  EXPECT_EXIT(
      {
        struct sigaction own{};
        own.sa_handler = ExitFromHandler;
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGTERM, &own, nullptr);
        auto raw = RawMode::Enter(fd);
        if (!raw) std::_Exit(3);
        ::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace pelk::platform
