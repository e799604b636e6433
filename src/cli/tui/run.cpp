/*
 * Decides whether the terminal gets the full-screen interface, and runs it. The bridge is made
 * first, the agent is built to report through it, and the model then borrows what was built. The
 * program loop runs until it ends; only then is the bridge closed and the runtime shut down.
 */
#include "cli/tui/run.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/run.hpp"
#include "cli/tui/bridge.hpp"
#include "cli/tui/model.hpp"
#include "cli/tui/view.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "input/extensions.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli::tui {

bool UseFullScreen(const Options& options) {
  const char* term = std::getenv("TERM");
  const bool plain = options.plain || options.no_color || std::getenv("NO_COLOR") != nullptr ||
                     (term != nullptr && i18n::ToLowerASCII(term) == "dumb");
  return !plain && platform::IsTerminal(STDIN_FILENO) && platform::IsTerminal(STDOUT_FILENO);
}

int RunFullScreen(config::Config& cfg, const std::string& prompt, const Options& options) {
  auto bridge = std::make_shared<Bridge>();
  auto built = BuildAgentWithUI(cfg, ui::UI::NewWithBackend(bridge), options);
  if (!built) {
    ui::Errorf(built.error().text());
    return 1;
  }
  // The model keeps references into `built` and `cfg`, so `built` is declared before it and
  // outlives both the model and the program.
  TuiModel model(ModelParts{.agent = *built->agent,
                            .runtime = *built->runtime,
                            .ui = built->ui,
                            .bridge = bridge,
                            .workspace = *built->workspace,
                            .cfg = cfg,
                            .initial = prompt,
                            .sandbox_note = built->sandbox_note,
                            .resolve = input::ExtensionResolver(*built->agent, *built->runtime)});
  ui::term::ProgramOptions settings = FrameSettings(model.state());
  settings.input = STDIN_FILENO;
  settings.output = STDOUT_FILENO;
  ui::term::Program program(model, settings);
  bridge->SetProgram(&program);
  auto ran = program.Run();
  // Closing comes before the shutdown: it answers waiting confirmations with Answer::kNo, so no
  // worker stays blocked on one. Both steps run before `ran` is checked, so a failed run cleans up
  // too.
  bridge->Close();
  (void)built->runtime->Shutdown();
  if (!ran) {
    ui::Errorf(errdefs::Wrap(errdefs::codes::kInternal, T("tui.run_failed"), std::move(ran).error()).text());
    return 1;
  }
  return 0;
}

}  // namespace pelk::cli::tui
