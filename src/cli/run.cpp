#include "cli/run.hpp"

#include <unistd.h>

#include "i18n/i18n.hpp"
#include "tools/workspace.hpp"

namespace pelk::cli {
namespace {

// Stands in for the full system prompt until the prompt builder lands.
constexpr std::string_view kInterimSystemPrompt =
    "You are Pelk Code, a coding agent working in the user's workspace through the tools you are given.";

std::string currentDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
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

Result<std::unique_ptr<agent::Agent>> buildAgentWithUI(const config::Config& base, const Options& options,
                                                       std::shared_ptr<ui::UI> ui) {
  config::Config cfg = base;
  if (!options.model.empty()) cfg.Model = options.model;
  if (options.effortSet) cfg.ReasoningEffort = options.effort;
  if (options.webSet) cfg.WebSearch = options.web;
  if (options.reasoningSet) cfg.ShowReasoning = options.reasoning;

  auto workspace = tools::NewWorkspace(currentDirectory(), options.anywhere);
  if (!workspace) return std::unexpected(std::move(workspace).error());
  auto client = requireToken(cfg);
  if (!client) return std::unexpected(std::move(client).error());

  auto a = std::make_unique<agent::Agent>();
  a->Client = std::move(*client);
  a->UI = std::move(ui);
  if (cfg.ShowReasoning) a->Client->ReasoningSink = [u = a->UI.get()](std::string_view t) { u->StreamReasoning(t); };
  a->Tools = tools::Registry(std::make_shared<const tools::Workspace>(std::move(*workspace)));
  if (options.auto_) a->mode = agent::Mode::kAutoEdits;
  if (options.fullAuto) a->mode = agent::Mode::kAutoAll;
  if (options.bypassAsking) a->mode = agent::Mode::kBypassAsking;
  if (options.maxTurns > 0) a->MaxTurns = static_cast<int>(std::min<long long>(options.maxTurns, 1'000'000));
  a->Messages.push_back(api::Message{.role = "system", .content = std::string(kInterimSystemPrompt)});
  return a;
}

}  // namespace pelk::cli
