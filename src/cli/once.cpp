#include <unistd.h>

#include <cerrno>

#include "cli/root.hpp"
#include "cli/run.hpp"
#include "i18n/i18n.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

constexpr std::size_t kAttachedInputLimit = 1u << 20;

// Up to the limit; bytes beyond it stay unread, and a read error keeps what
// was read.
std::string readAttachedInput() {
  std::string data;
  char buf[65536];
  while (data.size() < kAttachedInputLimit) {
    std::size_t want = std::min(sizeof buf, kAttachedInputLimit - data.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

int runOnce(config::Config& cfg, const std::string& prompt, const Options& options) {
  auto built = buildAgentWithUI(cfg, nullptr, options);
  if (!built) {
    ui::Errorf(built.error().text());
    return 1;
  }
  agent::Agent& a = *built->agent;
  struct ShutdownOnExit {
    agent::Agent& a;
    ~ShutdownOnExit() {
      if (a.Shutdown) (void)a.Shutdown();
    }
  } shutdown{a};
  platform::InterruptWatch interrupt;

  std::string text = prompt;
  if (!platform::IsTerminal(STDIN_FILENO)) {
    std::string attached = readAttachedInput();
    if (!attached.empty()) text += "\n\nAttached input:\n" + attached;
  }
  if (auto r = a.Run(interrupt.token(), text); !r) {
    a.UI->Error(r.error());
    return 1;
  }
  return 0;
}

}  // namespace pelk::cli
