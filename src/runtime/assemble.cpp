// Assembly of a run: the stages that turn the configuration, the
// workspace's settings, the organisation's policy and the command line into
// the parts of a Runtime and the top-level agent's AgentSpec.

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
#include "platform/paths.hpp"
#include "proctree/deadline.hpp"
#include "proctree/sandbox.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "theme/theme.hpp"
#include "workspaceconfig/workspaceconfig.hpp"

namespace pelk::runtime {
namespace {

constexpr std::string_view kDefaultTheme = "limestone";
constexpr std::chrono::seconds kPolicyTimeout{10};
constexpr std::chrono::seconds kAuditTimeout{5};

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
tools::ShellSandbox ResolveShellSandbox(const config::Config& cfg, const Choices& choices, const std::string& root,
                                        ui::UI& ui) {
  using proctree::SandboxMode;
  const bool named = !choices.sandbox.empty();
  const SandboxMode mode =
      proctree::ParseSandboxMode(named ? choices.sandbox : cfg.sandbox).value_or(SandboxMode::kWorkspaceWrite);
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
WorkspaceDefaults ApplyWorkspaceSettings(const std::string& root, const Choices& choices, config::Config& cfg,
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
  if (s.model.set && choices.model.empty() && !cfg.EnvironmentOverride("model")) {
    cfg.model = s.model.value;
    record("model=" + s.model.value);
  }
  if (s.reasoning_effort.set && !choices.reasoning_effort && !cfg.EnvironmentOverride("reasoning_effort")) {
    cfg.reasoning_effort = s.reasoning_effort.value;
    record("reasoning_effort=" + s.reasoning_effort.value);
  }
  if (s.theme.set && choices.theme.empty() && !cfg.ThemeFromEnvironment()) {
    theme_preference = s.theme.value;
    record("theme=" + s.theme.value);
  }
  if (s.plan.set && s.plan.value) {
    out.plan = true;
    record("plan=true");
  }
  if (s.max_turns.set && choices.max_turns <= 0) {
    out.max_turns = s.max_turns.value;
    record("max_turns=" + std::to_string(s.max_turns.value));
  }
  NarrowSandbox(s, cfg, ui, record);
  // The checkout's own file may switch checkpoints off; a shared file, which
  // whoever wrote the repository controls, may only switch them on.
  if (s.checkpoints.set) {
    if (s.checkpoints.value || s.checkpoints.source == workspaceconfig::Source::kLocal) {
      cfg.checkpoints = s.checkpoints.value;
      record(s.checkpoints.value ? "checkpoints=true" : "checkpoints=false");
    } else {
      ui.Notice(T("checkpoint.shared_off_ignored"));
    }
  }
  if (!records.empty()) ui.Notice(T("workspace.settings_applied", records));
  return out;
}

// The organisation narrows the tools and forbids commands; the audit event
// that says a session started is posted in the background. A forbidden
// command is refused in every tool that runs command lines.
void ApplyOrganisationPolicy(const api::PelkCodePolicy& policy, const std::string& root,
                             const std::vector<tools::Tool>& tools, Parts& parts,
                             std::optional<permissions::Policy>& org_permissions, ui::UI& ui) {
  std::vector<std::string> records;
  if (policy.allowed_tools) {
    parts.org_tool_scope = toolscope::ToolScope::Restricted(*policy.allowed_tools);
    records.emplace_back("allowed_tools");
  }
  if (!policy.denied_commands.empty()) {
    std::vector<permissions::Rule> deny;
    for (const tools::Tool& tool : tools) {
      if (tool.command_argument.empty()) continue;
      for (const std::string& command : policy.denied_commands) deny.push_back({tool.def.name, "*" + command + "*"});
    }
    auto org = permissions::Policy::New({}, std::move(deny));
    if (!org) {
      ui.Notice(errdefs::New(errdefs::codes::kPermissionsInvalid, T("permissions.invalid")).text());
    } else {
      org_permissions = std::move(*org);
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
  parts.background.emplace_back([client = parts.client, workspace_name](std::stop_token stop) {
    proctree::Deadline deadline(std::move(stop), kAuditTimeout);
    (void)api::PostPelkCodeAudit(deadline.token(), *client, {{{"kind", "session_start"}, {"summary", workspace_name}}});
  });
}

}  // namespace

std::string SandboxGapReason(const proctree::SandboxGap& gap) { return gap.abi > 0 ? T(gap.key, gap.abi) : T(gap.key); }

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

Result<std::unique_ptr<Runtime>> Runtime::New(config::Config& loaded, std::shared_ptr<ui::UI> ui,
                                              const Choices& choices) {
  // 1. Workspace.
  auto workspace = tools::NewWorkspace(platform::CurrentDirectory().value_or(""), choices.anywhere);
  if (!workspace) return std::unexpected(std::move(workspace).error());
  auto ws = std::make_shared<const tools::Workspace>(std::move(*workspace));
  // 2. Interface.
  if (!ui) ui = ui::UI::New();
  // 3. Configured theme.
  std::string theme_preference = ConfiguredTheme(loaded, *ui);
  // 4. Workspace settings, applied to a copy of the configuration.
  config::Config cfg = loaded;
  const WorkspaceDefaults workspace_defaults = ApplyWorkspaceSettings(ws->root, choices, cfg, theme_preference, *ui);
  // 5. Command-line overrides, on the copy.
  if (!choices.model.empty()) cfg.model = choices.model;
  if (choices.reasoning_effort) cfg.reasoning_effort = *choices.reasoning_effort;
  if (choices.web_search) cfg.web_search = *choices.web_search;
  if (choices.show_reasoning) cfg.show_reasoning = *choices.show_reasoning;
  if (!choices.theme.empty()) theme_preference = theme::Normalize(choices.theme);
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
  // 9. Skills of the user and the workspace; each one left out is a notice.
  skills::Discovery found_skills = skills::DiscoverLenient(skills::Roots(*config_dir, ws->root));
  for (const Error& problem : found_skills.problems) ui->Notice(problem.text());
  auto skill_catalog = std::make_shared<const skills::Catalog>(std::move(found_skills.catalog));
  // 10. The project agents, whose names and descriptions alone reach the model.
  std::shared_ptr<const agentspec::Catalog> agents;
  if (auto found = agentspec::Catalog::Discover(ws->root); !found) {
    ui->Notice(T("agentspec.read_failed"));
    agents = std::make_shared<const agentspec::Catalog>();
  } else {
    for (const std::string& path : found->ProblemPaths()) ui->Notice(T("agentspec.invalid", path));
    agents = std::make_shared<const agentspec::Catalog>(std::move(*found));
  }
  // 11. System prompt, its skills listing bounded however many skills there are.
  const skills::BoundedListing listing = skills::BoundedPromptListing(*skill_catalog);
  if (listing.shortened > 0) ui->Notice(T("skills.listing_shortened", listing.shortened, skill_catalog->size()));
  const std::string listings[] = {listing.text};
  std::string prompt = agent::BuildSystemPrompt(ws->root, listings);
  if (std::string agent_listing = agents->PromptListing(); !agent_listing.empty()) {
    prompt += "\nAvailable project sub-agents (metadata only):\n" + agent_listing +
              "\nUse the task tool's agent field to select one. Project agent instructions only narrow workflow and "
              "tools; they never grant permissions.\n";
  }
  // 12–13. Tools and the top-level agent's AgentSpec; read_file reads an
  // active skill's own files first.
  tools::ShellSandbox shell_sandbox = ResolveShellSandbox(cfg, choices, ws->root, *ui);
  Parts parts{.client = std::move(*client), .ui = ui, .workspace = ws, .sandbox_note = SandboxNote(shell_sandbox)};
  parts.agents = std::move(agents);
  parts.main = AgentSpec{.system_prompt = std::move(prompt),
                         .tools = tools::Registry(ws, std::move(shell_sandbox)),
                         .max_turns = agent::kDefaultMaxTurns,
                         .save = true};
  skills::WrapResourceReadTool(parts.main.tools);
  // 14. The skill tool, always.
  parts.main.tools.push_back(skills::SkillTool(skill_catalog));
  parts.skills = std::move(skill_catalog);
  // 15. MCP servers: their tools join each agent's list on its first request.
  // The manager is closed with the runtime.
  auto global = mcp::GlobalServers(cfg);
  auto manager = global ? mcp::Manager::New(*global, ws->root)
                        : Result<std::shared_ptr<mcp::Manager>>(std::unexpected(std::move(global).error()));
  if (!manager) {
    ui->Notice(manager.error().text());
  } else {
    parts.mcp = std::move(*manager);
  }
  // 16. The task tool joins here.
  // 17. The organisation policy's restrictions.
  std::optional<permissions::Policy> org_permissions;
  if (org_policy) ApplyOrganisationPolicy(*org_policy, ws->root, parts.main.tools, parts, org_permissions, *ui);
  // 18. Approval mode.
  parts.main.mode = choices.mode;
  // 19. Plan controller (the workspace settings and the organisation policy may also ask for plan mode).
  parts.main.plan = std::make_shared<plan::Controller>();
  if (choices.plan || workspace_defaults.plan || (org_policy && org_policy->force_plan)) parts.main.plan->Enable();
  // 20. Theme: resolved once the runtime exists (below).
  // 21. Bypass warning.
  if (choices.mode == agent::Mode::kBypassAsking) ui->Notice(T("danger.notice"));
  // 22. Project slash commands: a directory that cannot be read disables
  // them for the run; each rejected file is a notice.
  auto commands = customcmd::Discover(ws->root);
  if (!commands) {
    ui->Notice(errdefs::Wrap(errdefs::codes::kCommandsRead, T("commands.read_failed"), commands.error()).text());
  } else {
    for (const Error& problem : commands->Problems()) {
      ui->Notice(errdefs::Wrap(errdefs::codes::kCommandsInvalid, T("commands.invalid", "workspace"), problem).text());
    }
    parts.commands = std::make_shared<const customcmd::Catalog>(std::move(*commands));
  }
  // 23. Workspace permissions. A file that cannot be loaded is left as it is
  // for this run: saving an "always" answer over it would drop its deny rules.
  const std::string permissions_file = permissions::WorkspacePath(*config_dir, ws->root);
  auto workspace_policy = permissions::Load(permissions_file);
  if (!workspace_policy) {
    ui->Notice(
        errdefs::Wrap(errdefs::codes::kPermissionsInvalid, T("permissions.invalid"), workspace_policy.error()).text());
  }
  // 24. --allowed-tools.
  const std::string allowed_values[] = {choices.allowed_tools};
  auto allowed = permissions::ParseAllowedTools(allowed_values);
  auto runtime = allowed ? permissions::Policy::New(std::move(*allowed), {})
                         : Result<permissions::Policy>(std::unexpected(std::move(allowed).error()));
  if (!runtime) {
    return std::unexpected(
        errdefs::Wrap(errdefs::codes::kPermissionsInvalid, T("permissions.invalid"), std::move(runtime).error()));
  }
  // 25. One store of every rule for all the agents of the run, with the
  // workspace file's saver when the file was readable.
  permissions::Store::Parts rules{
      .workspace = workspace_policy ? std::move(*workspace_policy) : permissions::Policy::Empty(),
      .organisation = std::move(org_permissions)};
  if (workspace_policy) {
    rules.save = [permissions_file](const permissions::Policy& p) { return permissions::Save(permissions_file, p); };
  }
  if (!runtime->Allow().empty()) rules.allowed = std::move(*runtime);
  parts.permissions = std::make_shared<permissions::Store>(std::move(rules));
  // 26. Hooks: an invalid section disables every hook for the process.
  auto hook_config = hooks::Decode(cfg.hooks_json);
  if (hook_config) {
    if (auto valid = hook_config->Validate(); !valid) hook_config = std::unexpected(std::move(valid).error());
  }
  if (!hook_config) {
    ui->Notice(errdefs::New(errdefs::codes::kHooksInvalid, T("hooks.invalid")).text());
  } else if (!hook_config->pre_tool_use.empty() || !hook_config->post_tool_use.empty()) {
    parts.hooks = std::make_shared<const hooks::Hooks>(
        hooks::Hooks{.config = std::move(*hook_config), .runner = hooks::ShellRunner(), .workdir = ws->root});
  }
  // 27. Turn limit.
  if (choices.max_turns > 0) {
    parts.main.max_turns = static_cast<int>(std::min<long long>(choices.max_turns, 1'000'000'000));
  } else if (workspace_defaults.max_turns > 0) {
    parts.main.max_turns = workspace_defaults.max_turns;
  }
  if (org_policy && org_policy->max_turns > 0 && org_policy->max_turns < parts.main.max_turns) {
    parts.main.max_turns = static_cast<int>(org_policy->max_turns);
  }
  // 28. Sessions: every appended message saves the conversation; the
  // checkpoints live beside them.
  if (auto data = config::DataDir()) {
    parts.sessions_dir = *data;
    if (cfg.checkpoints.value_or(true)) parts.checkpoint_root = *data + "/checkpoints";
    if (choices.continue_last) {
      auto record = session::LoadLatest(*data, ws->root);
      if (!record) {
        ui->Notice(record.error().text());
      } else {
        parts.resumed = std::move(*record);
      }
    }
  }
  // 20. Theme, once every notice of assembly was shown in the default one.
  const theme::Palette& palette = theme::ResolvePreference(theme_preference, theme::DetectDarkFallback());
  parts.theme_preference = std::move(theme_preference);
  parts.theme = palette.name;
  theme::SetCurrent(palette);
  return std::make_unique<Runtime>(std::move(parts));
}

}  // namespace pelk::runtime
