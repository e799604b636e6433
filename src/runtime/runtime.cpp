#include "runtime/runtime.hpp"

#include <chrono>

#include "i18n/i18n.hpp"
#include "mcp/manager.hpp"
#include "runtime/children.hpp"

namespace pelk::runtime {

// The MCP servers and whether the trust question was asked. Shared with every
// agent's tool loader, so a loader never reaches into a runtime that is gone.
struct Runtime::Mcp {
  std::shared_ptr<mcp::Manager> manager;
  std::shared_ptr<ui::UI> ui;  // the run's: the trust question is asked there

  std::mutex mu;  // guards asked; held while the question is on screen so it is asked once
  bool asked = false;
};

Runtime::Runtime(Parts parts)
    : client_(std::move(parts.client)),
      ui_(std::move(parts.ui)),
      workspace_(std::move(parts.workspace)),
      mcp_(parts.mcp ? std::make_shared<Mcp>(std::move(parts.mcp), ui_) : nullptr),
      hooks_(std::move(parts.hooks)),
      permissions_(parts.permissions ? std::move(parts.permissions) : std::make_shared<permissions::Store>()),
      org_tool_scope_(std::move(parts.org_tool_scope)),
      sessions_dir_(std::move(parts.sessions_dir)),
      agents_(std::move(parts.agents)),
      main_(std::move(parts.main)),
      sandbox_note_(std::move(parts.sandbox_note)),
      checkpoint_root_(std::move(parts.checkpoint_root)),
      skills_(std::move(parts.skills)),
      commands_(std::move(parts.commands)),
      resumed_(std::move(parts.resumed)),
      theme_preference_(std::move(parts.theme_preference)),
      theme_(std::move(parts.theme)),
      background_(std::move(parts.background)) {}

Runtime::~Runtime() {
  StopAll();
  (void)Shutdown();
}

Result<void> Runtime::Shutdown() {
  if (!mcp_) return {};
  return mcp_->manager->Close();
}

std::shared_ptr<checkpoint::Journal> Runtime::Checkpoints(const std::string& name) {
  std::lock_guard lock(checkpoints_mu_);
  if (checkpoints_ || checkpoint_root_.empty()) return checkpoints_;
  std::string session = name;
  if (session.empty()) session = session::SessionFilename(std::chrono::system_clock::now());
  if (session.ends_with(".json")) session.resize(session.size() - 5);
  checkpoints_ = std::make_shared<checkpoint::Journal>(
      [root = checkpoint_root_, workspace = workspace_->root, session = std::move(session)] {
        return checkpoint::Recorder::Open(root, workspace, session);
      });
  return checkpoints_;
}

std::shared_ptr<checkpoint::Journal> Runtime::checkpoints() const {
  std::lock_guard lock(checkpoints_mu_);
  return checkpoints_;
}

std::unique_ptr<agent::Agent> Runtime::MakeAgent(AgentSpec wanted) {
  std::shared_ptr<ui::UI> shown = wanted.ui ? std::move(wanted.ui) : ui_;
  agent::Dependencies deps{.client = client_,
                           .tools = std::move(wanted.tools),
                           .ui = shown,
                           .system_prompt = std::move(wanted.system_prompt),
                           .mode = wanted.mode,
                           .max_turns = wanted.max_turns,
                           .depth = wanted.depth,
                           .plan = std::move(wanted.plan),
                           .permissions = wanted.permissions ? std::move(wanted.permissions) : permissions_,
                           .org_tool_scope = org_tool_scope_,
                           .fixed_tool_scope = std::move(wanted.scope),
                           .hooks = wanted.hooks ? hooks_ : nullptr,
                           .run_stop = stop_.get_token()};
  if (skills_) deps.skill_requests = skills::SkillRequests(skills_, skill_delegate_);
  if (wanted.dynamic_tools && mcp_) {
    // Project servers are asked about once per run, whichever agent loads
    // first, and only where someone can answer; elsewhere they stay untrusted
    // and report so. Two agents may load at once: the manager is thread-safe.
    deps.tool_loader = [mcp = mcp_](std::stop_token stop) {
      {
        std::lock_guard lock(mcp->mu);
        if (!mcp->asked) {
          mcp->asked = true;
          std::vector<std::string> lines = mcp->manager->ProjectServers();
          if (!lines.empty() && mcp->ui->Interactive()) {
            std::string joined;
            for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
            mcp->ui->Info(T("mcp.project_found", joined));
            ui::Answer answer = mcp->ui->ConfirmContext(stop, T("mcp.trust_project"), "");
            if (answer == ui::Answer::kYes || answer == ui::Answer::kAlways) mcp->manager->TrustProject();
          }
        }
      }
      mcp::DiscoveredTools found = mcp->manager->Toolset(std::move(stop));
      return agent::LoadedTools{std::move(found.tools), std::move(found.errors)};
    };
  }
  // Every recorded agent has a session of its own; a failing save is
  // reported once, then the conversation goes on without history.
  std::shared_ptr<session::Store> store;
  if (wanted.save && !sessions_dir_.empty()) store = std::make_shared<session::Store>(sessions_dir_, workspace_->root);
  // The checkpoints take the name of the first recorded conversation, so
  // that `pelk undo --session` and the session list agree.
  deps.checkpoints = Checkpoints(store ? store->name() : std::string());
  if (store) {
    deps.save = [store, root = workspace_->root, reported = std::make_shared<bool>(false), u = shown.get()](
                    const std::vector<protocol::Message>& messages, const std::vector<checkpoint::Mark>& checkpoints) {
      auto saved = store->Save(root, messages, checkpoints);
      if (!saved && !*reported) {
        *reported = true;
        u->Notice(saved.error().text());
      }
    };
  }
  auto made = std::make_unique<agent::Agent>(std::move(deps));
  if (wanted.model) made->SetModel(std::move(*wanted.model));
  if (wanted.reasoning_effort) made->SetReasoningEffort(std::move(*wanted.reasoning_effort));
  return made;
}

std::unique_ptr<agent::Agent> Runtime::MakeMainAgent() {
  std::unique_ptr<agent::Agent> made = MakeAgent(main_);
  if (auto attached = AttachTaskTool(*this, *made); !attached) made->ui()->Notice(attached.error().text());
  std::optional<session::Record> resumed;
  {
    std::lock_guard lock(resumed_mu_);
    resumed = std::exchange(resumed_, std::nullopt);
  }
  if (resumed) {
    made->Resume(resumed->messages);
    made->ui()->Notice(T("session.resumed", resumed->messages.size()));
  }
  return made;
}

std::vector<subagent::AgentListing> Runtime::ProjectAgents() const {
  std::vector<subagent::AgentListing> out;
  if (!agents_) return out;
  for (const agentspec::Metadata& m : agents_->List()) out.push_back({m.name, m.description});
  return out;
}

std::vector<std::string> Runtime::McpStatus() const {
  std::vector<std::string> lines;
  if (!mcp_) return lines;
  for (const mcp::Status& s : mcp_->manager->Statuses()) lines.push_back(mcp::FormatStatus(s));
  return lines;
}

void Runtime::SetThemeState(std::string preference, std::string theme) {
  std::lock_guard lock(theme_mu_);
  theme_preference_ = std::move(preference);
  theme_ = std::move(theme);
}

std::pair<std::string, std::string> Runtime::ThemeState() const {
  std::lock_guard lock(theme_mu_);
  return {theme_preference_, theme_};
}

}  // namespace pelk::runtime
