#include "cli/run.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent/prompt.hpp"
#include "i18n/i18n.hpp"
#include "permissions/permissions.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "session/session.hpp"
#include "theme/theme.hpp"
#include "workspaceconfig/workspaceconfig.hpp"

namespace pelk::cli {
namespace {

constexpr std::string_view kDefaultTheme = "limestone";

agent::Mode ApprovalMode(const Options& o) {
  if (o.bypass_asking) return agent::Mode::kBypassAsking;
  if (o.full_auto) return agent::Mode::kAutoAll;
  if (o.auto_edits) return agent::Mode::kAutoEdits;
  return agent::Mode::kAsk;
}

// An unusable configured theme falls back for this process; a saved one is
// also corrected in the file so the notice does not repeat forever.
std::string ConfiguredTheme(config::Config& cfg, ui::UI& ui) {
  std::string theme = theme::Normalize(cfg.theme);
  if (theme.empty() || theme::ValidPreference(theme)) return theme.empty() ? std::string(kDefaultTheme) : theme;
  if (cfg.ThemeFromEnvironment()) {
    ui.Notice(T("theme.invalid_environment", cfg.theme, std::string(kDefaultTheme)));
  } else {
    ui.Notice(T("theme.invalid_saved", cfg.theme, std::string(kDefaultTheme)));
    cfg.SetPersistedTheme(std::string(kDefaultTheme));
    if (auto saved = config::Save(cfg); !saved) ui.Notice(saved.error().text());
  }
  return std::string(kDefaultTheme);
}

// What the workspace settings decide beyond the configuration copy.
struct WorkspaceDefaults {
  bool plan = false;
  int max_turns = 0;
};

// Each .pelk value applies only where neither the command line nor the
// environment names one. A failed load or an unusable theme discards every
// value, so a checkout's defaults never apply by halves.
WorkspaceDefaults ApplyWorkspaceSettings(const std::string& root, const Options& options, config::Config& cfg,
                                         std::string& theme_preference, ui::UI& ui) {
  auto loaded = workspaceconfig::Load(root);
  if (loaded.error) {
    ui.Notice(WorkspaceSettingsNotice(*loaded.error));
    return {};
  }
  const workspaceconfig::Report& found = loaded.result;
  const workspaceconfig::Settings& s = found.settings;
  if (s.theme.set && !theme::ValidPreference(s.theme.value)) {
    const std::string& path = s.theme.source == workspaceconfig::Source::kLocal ? found.local.path : found.shared.path;
    ui.Notice(T("workspace.settings_invalid", path, T("workspace.settings_reason_theme")));
    return {};
  }
  WorkspaceDefaults out;
  std::string records;
  auto record = [&records](std::string_view entry) {
    if (!records.empty()) records += ", ";
    records += entry;
  };
  if (s.model.set && options.model.empty() && !cfg.EnvironmentOverride("model")) {
    cfg.model = s.model.value;
    record("model=" + s.model.value);
  }
  if (s.reasoning_effort.set && !options.effort_set && !cfg.EnvironmentOverride("reasoning_effort")) {
    cfg.reasoning_effort = s.reasoning_effort.value;
    record("reasoning_effort=" + s.reasoning_effort.value);
  }
  if (s.theme.set && options.theme.empty() && !cfg.ThemeFromEnvironment()) {
    theme_preference = s.theme.value;
    record("theme=" + s.theme.value);
  }
  if (s.plan.set && s.plan.value) {
    out.plan = true;
    record("plan=true");
  }
  if (s.max_turns.set && options.max_turns <= 0) {
    out.max_turns = s.max_turns.value;
    record("max_turns=" + std::to_string(s.max_turns.value));
  }
  if (!records.empty()) ui.Notice(T("workspace.settings_applied", records));
  return out;
}

}  // namespace

std::string ReadAttachedInput() {
  std::string data;
  // A read error keeps what was read, and so does a non-blocking input with
  // nothing more to give.
  (void)platform::ReadBoundedInto(STDIN_FILENO, kAttachedInputLimit, data);
  return data;
}

std::string WorkspaceSettingsNotice(const workspaceconfig::LoadError& error) {
  using workspaceconfig::ErrorKind;
  std::string_view reason = "workspace.settings_reason_unknown";
  switch (error.kind) {
    case ErrorKind::kRead:
      reason = "workspace.settings_reason_read";
      break;
    case ErrorKind::kUnsafe:
      reason = "workspace.settings_reason_unsafe";
      break;
    case ErrorKind::kInvalid:
      reason = "workspace.settings_reason_invalid";
      break;
    case ErrorKind::kWorkspace:
      reason = "workspace.settings_reason_workspace";
      break;
  }
  return T("workspace.settings_invalid", error.path.empty() ? std::string(".pelk") : error.path, T(reason));
}

Result<std::unique_ptr<api::Client>> RequireToken(const config::Config& cfg) {
  if (cfg.token.empty()) return std::unexpected(errdefs::New(errdefs::codes::kAuthRequired, T("auth.required")));
  auto client = std::make_unique<api::Client>(cfg.base_url, cfg.token, cfg.model);
  client->reasoning_effort = cfg.reasoning_effort;
  client->web_search = cfg.web_search;
  client->show_reasoning = cfg.show_reasoning;
  return client;
}

Result<Assembly> BuildAgentWithUi(config::Config& loaded, std::shared_ptr<ui::UI> ui, const Options& options) {
  // 1. Workspace.
  auto workspace = tools::NewWorkspace(platform::CurrentDirectory().value_or(""), options.anywhere);
  if (!workspace) return std::unexpected(std::move(workspace).error());
  auto ws = std::make_shared<const tools::Workspace>(std::move(*workspace));
  // 2. Interface.
  if (!ui) ui = ui::UI::New();
  // 3. Configured theme.
  std::string theme_preference = ConfiguredTheme(loaded, *ui);
  // 4. Workspace settings, applied to a copy of the configuration.
  config::Config cfg = loaded;
  const WorkspaceDefaults workspace_defaults = ApplyWorkspaceSettings(ws->root, options, cfg, theme_preference, *ui);
  // 5. Command-line overrides, on the copy.
  if (!options.model.empty()) cfg.model = options.model;
  if (options.effort_set) cfg.reasoning_effort = options.effort;
  if (options.web_set) cfg.web_search = options.web;
  if (options.reasoning_set) cfg.show_reasoning = options.reasoning;
  if (!options.theme.empty()) theme_preference = theme::Normalize(options.theme);
  // 6. Client.
  auto client = RequireToken(cfg);
  if (!client) return std::unexpected(std::move(client).error());
  std::shared_ptr<api::Client> chat = std::move(*client);
  chat->reasoning_sink = [u = ui.get()](std::string_view t) { u->StreamReasoning(t); };
  // 7. The organisation policy is fetched here for organisation tokens.
  // 8. Configuration directory.
  auto config_dir = config::Dir();
  if (!config_dir) return std::unexpected(std::move(config_dir).error());
  // 9–10. Skills and project agents are discovered here.
  // 11. System prompt.
  std::string prompt = agent::BuildSystemPrompt(ws->root);
  // 12–13. Tools and the agent.
  auto a = std::make_unique<agent::Agent>();
  a->client = std::move(chat);
  a->tools = tools::Registry(ws);
  a->ui = ui;
  a->max_turns = agent::kDefaultMaxTurns;
  a->messages.push_back(api::Message{.role = "system", .content = std::move(prompt)});
  // 14–17. The skill tool, MCP servers, the task tool and the organisation
  // policy's restrictions join here.
  // 18. Approval mode.
  a->mode = ApprovalMode(options);
  // 19. Plan controller (the workspace settings and the organisation policy may also ask for plan mode).
  a->plan = std::make_shared<plan::Controller>();
  if (options.plan || workspace_defaults.plan) a->plan->Enable();
  // 20. Theme: the preference is resolved to a palette for the full-screen view.
  (void)theme_preference;
  // 21. Bypass warning.
  if (a->mode == agent::Mode::kBypassAsking) ui->Notice(T("danger.notice"));
  // 22. Custom commands join here.
  // 23. Workspace permissions. A file that cannot be loaded is left as it is
  // for this run: saving an "always" answer over it would drop its deny rules.
  const std::string permissions_file = permissions::WorkspacePath(*config_dir, ws->root);
  auto workspace_policy = permissions::Load(permissions_file);
  if (!workspace_policy) {
    ui->Notice(
        errdefs::Wrap(errdefs::codes::kPermissionsInvalid, T("permissions.invalid"), workspace_policy.error()).text());
  }
  // 24. --allowed-tools.
  const std::string allowed_values[] = {options.allowed_tools};
  auto allowed = permissions::ParseAllowedTools(allowed_values);
  auto runtime = allowed ? permissions::Policy::New(std::move(*allowed), {})
                         : Result<permissions::Policy>(std::unexpected(std::move(allowed).error()));
  if (!runtime) {
    return std::unexpected(
        errdefs::Wrap(errdefs::codes::kPermissionsInvalid, T("permissions.invalid"), std::move(runtime).error()));
  }
  if (!runtime->Allow().empty()) a->runtime_permissions = std::move(*runtime);
  // 25. The workspace policy, and its saver when the file was readable.
  a->permissions = workspace_policy ? std::move(*workspace_policy) : permissions::Policy::Empty();
  if (workspace_policy) {
    a->save_permissions = [permissions_file](const permissions::Policy& p) {
      return permissions::Save(permissions_file, p);
    };
  }
  // 26. Hooks join here.
  // 27. Turn limit.
  if (options.max_turns > 0) {
    a->max_turns = static_cast<int>(std::min<long long>(options.max_turns, 1'000'000'000));
  } else if (workspace_defaults.max_turns > 0) {
    a->max_turns = workspace_defaults.max_turns;
  }
  // 28. Sessions: every appended message saves the conversation; a failing
  // save is reported once, then the conversation goes on without history.
  if (auto data = config::DataDir()) {
    auto store = std::make_shared<session::Store>(*data, ws->root);
    a->save = [store, root = ws->root, reported = std::make_shared<bool>(false),
               u = ui.get()](const std::vector<api::Message>& messages) {
      auto saved = store->Save(root, messages);
      if (!saved && !*reported) {
        *reported = true;
        u->Notice(saved.error().text());
      }
    };
    if (options.continue_last) {
      auto record = session::LoadLatest(*data, ws->root);
      if (!record) {
        ui->Notice(record.error().text());
      } else {
        a->Resume(record->messages);
        ui->Notice(T("session.resumed", record->messages.size()));
      }
    }
  }
  return Assembly{std::move(a), std::move(ui), std::move(ws)};
}

}  // namespace pelk::cli
