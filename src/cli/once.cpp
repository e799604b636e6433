#include <unistd.h>

#include <cerrno>

#include "api/client.hpp"
#include "cli/root.hpp"
#include "i18n/i18n.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"

namespace pelk::cli {
namespace {

constexpr std::size_t kAttachedInputLimit = 1u << 20;

void writeOut(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

Result<std::unique_ptr<api::Client>> requireToken(const config::Config& cfg) {
  if (cfg.Token.empty()) return std::unexpected(errdefs::New(errdefs::codes::kAuthRequired, T("auth.required")));
  auto client = std::make_unique<api::Client>(cfg.BaseURL, cfg.Token, cfg.Model);
  client->ReasoningEffort = cfg.ReasoningEffort;
  client->WebSearch = cfg.WebSearch;
  client->ShowReasoning = cfg.ShowReasoning;
  return client;
}

int runOnce(const config::Config& base, const std::string& prompt, const Options& options) {
  config::Config cfg = base;
  if (!options.model.empty()) cfg.Model = options.model;
  if (options.effortSet) cfg.ReasoningEffort = options.effort;
  if (options.webSet) cfg.WebSearch = options.web;
  if (options.reasoningSet) cfg.ShowReasoning = options.reasoning;

  auto client = requireToken(cfg);
  if (!client) {
    ui::Errorf(client.error().text());
    return 1;
  }
  platform::InterruptWatch interrupt;

  std::string text = prompt;
  if (!platform::IsTerminal(STDIN_FILENO)) {
    std::string attached = readAttachedInput();
    if (!attached.empty()) text += "\n\nAttached input:\n" + attached;
  }

  bool ends_with_newline = true;
  auto result = (*client)->StreamChat(interrupt.token(), {api::Message{.role = "user", .content = text}}, {},
                                      [&](std::string_view chunk) {
                                        std::string safe = ui::StripUnsafeTerminalRunes(chunk);
                                        if (safe.empty()) return;
                                        ends_with_newline = safe.back() == '\n';
                                        writeOut(safe);
                                      });
  if (!ends_with_newline) writeOut("\n");
  if (!result.ok()) {
    ui::Errorf(result.error->text());
    return 1;
  }
  return 0;
}

}  // namespace pelk::cli
