#include "cli/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agent/prompt.hpp"
#include "api/account.hpp"
#include "hooks/hooks.hpp"
#include "i18n/i18n.hpp"
#include "mcp/manage.hpp"
#include "mcp/manager.hpp"
#include "permissions/permissions.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "proctree/deadline.hpp"
#include "proctree/sandbox.hpp"
#include "session/session.hpp"
#include "theme/theme.hpp"
#include "workspaceconfig/workspaceconfig.hpp"

namespace pelk::cli {
namespace {

constexpr std::string_view kDefaultTheme = "limestone";
constexpr std::chrono::seconds kPolicyTimeout{10};
constexpr std::chrono::seconds kAuditTimeout{5};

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

// A checkout may confine its commands more than the user's configuration
// does, never less: a cloned repository must not switch the sandbox off or
// open more of the disk to commands. Anything wider is ignored with a notice.
void NarrowSandbox(const workspaceconfig::Settings& s, config::Config& cfg, ui::UI& ui,
                   const std::function<void(std::string_view)>& record) {
  using proctree::SandboxMode;
  if (s.sandbox.set) {
    const SandboxMode user = proctree::ParseSandboxMode(cfg.sandbox).value_or(SandboxMode::kWorkspaceWrite);
    const SandboxMode asked = proctree::ParseSandboxMode(s.sandbox.value).value_or(SandboxMode::kReadOnly);
    if (proctree::AtLeastAsStrict(asked, user)) {
      cfg.sandbox = s.sandbox.value;
      record("sandbox=" + s.sandbox.value);
    } else {
      ui.Notice(T("sandbox.workspace_wider", "sandbox=" + s.sandbox.value));
    }
  }
  if (s.sandbox_writable_roots.set) {
    std::vector<std::string> kept;
    for (const std::string& root : s.sandbox_writable_roots.value) {
      const std::string clean = platform::CleanPath(root);
      bool allowed = false;
      for (const std::string& mine : cfg.sandbox_writable_roots) {
        allowed = allowed || platform::IsBeneath(clean, platform::CleanPath(mine));
      }
      if (allowed) {
        kept.push_back(clean);
      } else {
        ui.Notice(T("sandbox.workspace_wider", root));
      }
    }
    cfg.sandbox_writable_roots = std::move(kept);
    record("sandbox_writable_roots");
  }
  if (s.sandbox_network.set) {
    if (!s.sandbox_network.value) {
      cfg.sandbox_network = false;
      record("sandbox_network=false");
    } else if (!cfg.sandbox_network.value_or(true)) {
      ui.Notice(T("sandbox.workspace_wider", "sandbox_network=true"));
    }
  }
}

// The shell's sandbox for this run: --sandbox, else the settings, else
// workspace-write. Where the kernel cannot enforce it, commands run as they
// always did after one notice, unless the user asked for the sandbox by name
// (--sandbox) or for read-only: then they are refused.
tools::ShellSandbox ResolveShellSandbox(const config::Config& cfg, const Options& options, const std::string& root,
                                        ui::UI& ui) {
  using proctree::SandboxMode;
  const bool named = !options.sandbox.empty();
  const SandboxMode mode =
      proctree::ParseSandboxMode(named ? options.sandbox : cfg.sandbox).value_or(SandboxMode::kWorkspaceWrite);
  proctree::Sandbox sandbox{.mode = mode, .network = cfg.sandbox_network.value_or(true)};
  if (!sandbox.Enabled()) return {};
  if (mode == SandboxMode::kWorkspaceWrite) {
    sandbox.writable.push_back(root);
    const char* tmp = std::getenv("TMPDIR");
    sandbox.writable.push_back(tmp != nullptr && tmp[0] == '/' ? platform::CleanPath(tmp) : "/tmp");
    for (const std::string& dir : cfg.sandbox_writable_roots) {
      std::error_code ec;
      if (dir.starts_with('/') && std::filesystem::is_directory(dir, ec)) {
        sandbox.writable.push_back(platform::CleanPath(dir));
      } else {
        ui.Notice(T("sandbox.root_invalid", dir));
      }
    }
  }
  const std::optional<proctree::SandboxGap> gap = proctree::SandboxUnsupported(sandbox, proctree::ProbeSandbox());
  if (!gap) return {.sandbox = std::move(sandbox)};
  const std::string reason = SandboxGapReason(*gap);
  if (named || mode == SandboxMode::kReadOnly) {
    Error refusal = errdefs::New(errdefs::codes::kSandboxUnavailable,
                                 T("sandbox.unavailable_refused", proctree::Name(mode), reason));
    ui.Notice(refusal.text());
    return {.refusal = std::move(refusal)};
  }
  ui.Notice(T("sandbox.unavailable", reason));
  return {};
}

// What the status line says of the sandbox: nothing in the usual case.
std::string SandboxNote(const tools::ShellSandbox& shell) {
  if (shell.refusal) return T("sandbox.note_refusing");
  if (shell.sandbox.mode == proctree::SandboxMode::kWorkspaceWrite) return {};
  return T("sandbox.note", proctree::Name(shell.sandbox.mode));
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
  NarrowSandbox(s, cfg, ui, record);
  if (!records.empty()) ui.Notice(T("workspace.settings_applied", records));
  return out;
}

// The organisation narrows the tools and forbids commands; the audit event
// that says a session started is posted in the background.
void ApplyOrganisationPolicy(const api::PelkCodePolicy& policy, const std::string& root, agent::Dependencies& deps,
                             ui::UI& ui) {
  std::vector<std::string> records;
  if (policy.allowed_tools) {
    deps.org_tool_scope = toolscope::ToolScope::Restricted(*policy.allowed_tools);
    records.emplace_back("allowed_tools");
  }
  if (!policy.denied_commands.empty()) {
    std::vector<permissions::Rule> deny;
    for (const std::string& command : policy.denied_commands) deny.push_back({"shell", "*" + command + "*"});
    auto org = permissions::Policy::New({}, std::move(deny));
    if (!org) {
      ui.Notice(errdefs::New(errdefs::codes::kPermissionsInvalid, T("permissions.invalid")).text());
    } else {
      deps.org_permissions = std::move(*org);
      records.emplace_back("denied_commands");
    }
  }
  if (policy.force_plan) records.emplace_back("plan");
  if (policy.max_turns > 0) records.emplace_back("max_turns");
  if (!records.empty()) {
    std::string joined;
    for (const std::string& r : records) joined += (joined.empty() ? "" : ", ") + r;
    ui.Notice(T("policy.applied", joined));
  }
  const std::string workspace_name = std::filesystem::path(root).filename().string();
  deps.background.emplace_back([client = deps.client, workspace_name](std::stop_token stop) {
    proctree::Deadline deadline(std::move(stop), kAuditTimeout);
    (void)api::PostPelkCodeAudit(deadline.token(), *client, {{{"kind", "session_start"}, {"summary", workspace_name}}});
  });
}

// Stage 15: the servers' tools join the list on the first request. Project
// servers are asked about once, and only where someone can answer; elsewhere
// they stay untrusted and report so. The manager is closed with the agent.
void InstallMcp(const config::Config& cfg, const std::string& root, agent::Dependencies& deps) {
  ui::UI* shown = deps.ui.get();
  auto global = mcp::GlobalServers(cfg);
  auto manager = global ? mcp::Manager::New(*global, root)
                        : Result<std::shared_ptr<mcp::Manager>>(std::unexpected(std::move(global).error()));
  if (!manager) {
    shown->Notice(manager.error().text());
    return;
  }
  std::shared_ptr<mcp::Manager> m = std::move(*manager);
  deps.tool_loader = [m, shown, asked = std::make_shared<bool>(false)](std::stop_token stop) {
    // The agent serialises loads, so the flag needs no lock of its own.
    if (!*asked) {
      *asked = true;
      std::vector<std::string> lines = m->ProjectServers();
      if (!lines.empty() && shown->Interactive()) {
        std::string joined;
        for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
        shown->Info(T("mcp.project_found", joined));
        ui::Answer answer = shown->ConfirmContext(stop, T("mcp.trust_project"), "");
        if (answer == ui::Answer::kYes || answer == ui::Answer::kAlways) m->TrustProject();
      }
    }
    mcp::DiscoveredTools found = m->Toolset(std::move(stop));
    return agent::LoadedTools{std::move(found.tools), std::move(found.errors)};
  };
  deps.tool_status = [m] {
    std::vector<std::string> lines;
    for (const mcp::Status& s : m->Statuses()) lines.push_back(mcp::FormatStatus(s));
    return lines;
  };
  deps.shutdown = [m] { return m->Close(); };
}

}  // namespace

std::string SandboxGapReason(const proctree::SandboxGap& gap) { return gap.abi > 0 ? T(gap.key, gap.abi) : T(gap.key); }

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
  return std::make_unique<api::Client>(api::ClientConfig{.base_url = cfg.base_url,
                                                         .token = cfg.token,
                                                         .model = cfg.model,
                                                         .reasoning_effort = cfg.reasoning_effort,
                                                         .web_search = cfg.web_search,
                                                         .show_reasoning = cfg.show_reasoning});
}

Result<AssembledParts> AssembleParts(config::Config& loaded, std::shared_ptr<ui::UI> ui, const Options& options) {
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
  // 7. Organisation policy, for organisation tokens only.
  std::optional<api::PelkCodePolicy> org_policy;
  if (cfg.token.starts_with(config::kOrgTokenPrefix)) {
    proctree::Deadline deadline({}, kPolicyTimeout);
    auto fetched = api::FetchPelkCodePolicy(deadline.token(), **client);
    if (!fetched) {
      ui->Notice(T("policy.fetch_failed"));
    } else {
      org_policy = std::move(fetched->policy);
    }
  }
  // 8. Configuration directory.
  auto config_dir = config::Dir();
  if (!config_dir) return std::unexpected(std::move(config_dir).error());
  // 9–10. Skills and project agents are discovered here.
  // 11. System prompt.
  std::string prompt = agent::BuildSystemPrompt(ws->root);
  // 12–13. Tools and the agent's parts.
  tools::ShellSandbox shell_sandbox = ResolveShellSandbox(cfg, options, ws->root, *ui);
  std::string sandbox_note = SandboxNote(shell_sandbox);
  agent::Dependencies deps{.client = std::move(*client),
                           .tools = tools::Registry(ws, std::move(shell_sandbox)),
                           .ui = ui,
                           .system_prompt = std::move(prompt),
                           .max_turns = agent::kDefaultMaxTurns};
  // 14. The skill tool joins here.
  // 15. MCP servers.
  InstallMcp(cfg, ws->root, deps);
  // 16. The task tool joins here.
  // 17. The organisation policy's restrictions.
  if (org_policy) ApplyOrganisationPolicy(*org_policy, ws->root, deps, *ui);
  // 18. Approval mode.
  deps.mode = ApprovalMode(options);
  // 19. Plan controller (the workspace settings and the organisation policy may also ask for plan mode).
  deps.plan = std::make_shared<plan::Controller>();
  if (options.plan || workspace_defaults.plan || (org_policy && org_policy->force_plan)) deps.plan->Enable();
  // 20. Theme: resolved once the agent exists (BuildAgentWithUI).
  // 21. Bypass warning.
  if (deps.mode == agent::Mode::kBypassAsking) ui->Notice(T("danger.notice"));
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
  if (!runtime->Allow().empty()) deps.runtime_permissions = std::move(*runtime);
  // 25. The workspace policy, and its saver when the file was readable.
  deps.permissions = workspace_policy ? std::move(*workspace_policy) : permissions::Policy::Empty();
  if (workspace_policy) {
    deps.save_permissions = [permissions_file](const permissions::Policy& p) {
      return permissions::Save(permissions_file, p);
    };
  }
  // 26. Hooks: an invalid section disables every hook for the process.
  auto hook_config = hooks::Decode(cfg.hooks_json);
  if (hook_config) {
    if (auto valid = hook_config->Validate(); !valid) hook_config = std::unexpected(std::move(valid).error());
  }
  if (!hook_config) {
    ui->Notice(errdefs::New(errdefs::codes::kHooksInvalid, T("hooks.invalid")).text());
  } else if (!hook_config->pre_tool_use.empty() || !hook_config->post_tool_use.empty()) {
    deps.hooks = std::make_shared<const hooks::Hooks>(
        hooks::Hooks{.config = std::move(*hook_config), .runner = hooks::ShellRunner(), .workdir = ws->root});
  }
  // 27. Turn limit.
  if (options.max_turns > 0) {
    deps.max_turns = static_cast<int>(std::min<long long>(options.max_turns, 1'000'000'000));
  } else if (workspace_defaults.max_turns > 0) {
    deps.max_turns = workspace_defaults.max_turns;
  }
  if (org_policy && org_policy->max_turns > 0 && org_policy->max_turns < deps.max_turns) {
    deps.max_turns = static_cast<int>(org_policy->max_turns);
  }
  // 28. Sessions: every appended message saves the conversation; a failing
  // save is reported once, then the conversation goes on without history.
  std::optional<session::Record> resumed;
  if (auto data = config::DataDir()) {
    auto store = std::make_shared<session::Store>(*data, ws->root);
    deps.save = [store, root = ws->root, reported = std::make_shared<bool>(false),
                 u = ui.get()](const std::vector<protocol::Message>& messages) {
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
        resumed = std::move(*record);
      }
    }
  }
  return AssembledParts{std::move(deps), std::move(ws), std::move(resumed), std::move(theme_preference),
                        std::move(sandbox_note)};
}

Result<Assembly> BuildAgentWithUI(config::Config& cfg, std::shared_ptr<ui::UI> ui, const Options& options) {
  auto parts = AssembleParts(cfg, std::move(ui), options);
  if (!parts) return std::unexpected(std::move(parts).error());
  std::shared_ptr<ui::UI> shown = parts->deps.ui;
  auto a = std::make_unique<agent::Agent>(std::move(parts->deps));
  const theme::Palette& palette = theme::ResolvePreference(parts->theme_preference, theme::DetectDarkFallback());
  a->SetThemeState(parts->theme_preference, palette.name);
  theme::SetCurrent(palette);
  if (parts->resumed) {
    a->Resume(parts->resumed->messages);
    shown->Notice(T("session.resumed", parts->resumed->messages.size()));
  }
  return Assembly{std::move(a), std::move(shown), std::move(parts->workspace), std::move(parts->sandbox_note)};
}

}  // namespace pelk::cli
