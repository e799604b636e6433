#include "cli/tui/run.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/run.hpp"
#include "cli/tui/bridge.hpp"
#include "cli/tui/model.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli::tui {
namespace {

// The terminal's default colours for the palette, as OSC 10/11 take them.
std::string OscColour(const theme::Swatch& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%02x/%02x/%02x", s.r, s.g, s.b);
  return buf;
}

}  // namespace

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
  TuiModel model(ModelParts{.agent = *built->agent,
                            .ui = built->ui,
                            .bridge = bridge,
                            .workspace = *built->workspace,
                            .cfg = cfg,
                            .initial = prompt});
  const theme::Palette& palette = *model.state().palette;
  ui::term::ProgramOptions settings{.input = STDIN_FILENO, .output = STDOUT_FILENO, .title = "Pelk Code"};
  if (ui::ColorEnabled()) {
    settings.foreground = OscColour(palette[theme::Role::kText]);
    settings.background = OscColour(palette[theme::Role::kCanvas]);
  }
  ui::term::Program program(model, settings);
  bridge->SetProgram(&program);
  auto ran = program.Run();
  bridge->Close();
  (void)built->agent->Shutdown();
  if (!ran) {
    ui::Errorf(errdefs::Wrap(errdefs::codes::kInternal, T("tui.run_failed"), std::move(ran).error()).text());
    return 1;
  }
  return 0;
}

}  // namespace pelk::cli::tui
