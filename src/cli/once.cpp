#include "cli/once.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/features.hpp"
#include "cli/run.hpp"
#include "i18n/i18n.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {

int RunOnce(config::Config& cfg, const std::string& prompt, const Options& options) {
  auto built = BuildAgentWithUI(cfg, nullptr, options);
  if (!built) {
    ui::Errorf(built.error().text());
    return 1;
  }
  agent::Agent& a = *built->agent;
  platform::InterruptScope interrupt;

  auto prepared = PrepareTurnInput(interrupt.token(), a, *built->workspace, prompt);
  if (!prepared) {
    a.ui()->Error(prepared.error());
    return 1;
  }
  std::string text = std::move(*prepared);
  if (!platform::IsTerminal(STDIN_FILENO)) {
    std::string attached = ReadAttachedInput();
    if (!attached.empty()) text += "\n\nAttached input:\n" + attached;
  }
  if (auto r = a.Run(interrupt.token(), text); !r) {
    a.ui()->Error(r.error());
    return 1;
  }
  // A cut-short answer was shown and saved, but a script must be able to tell
  // it from a whole one.
  return interrupt.token().stop_requested() ? 1 : 0;
}

}  // namespace pelk::cli
