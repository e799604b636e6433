#include "agent/agent.hpp"

#include "i18n/i18n.hpp"

namespace pelk::agent {
namespace {

namespace codes = errdefs::codes;

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Cuts at `limit` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

api::Message ToolMessage(const std::string& id, std::string content) {
  return api::Message{.role = "tool", .content = std::move(content), .tool_call_id = id};
}

}  // namespace

std::string ModeString(Mode m) {
  switch (m) {
    case Mode::kAutoEdits:
      return T("mode.auto_edits");
    case Mode::kAutoAll:
      return T("mode.auto_all");
    case Mode::kBypassAsking:
      return T("mode.bypass_asking");
    default:
      return T("mode.ask");
  }
}

std::string FormatSources(const std::vector<std::string>& citations) {
  std::string out = T("sources.title");
  int n = 0;
  for (const std::string& url : citations) {
    std::string clean;
    for (char c : url) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
    }
    out += i18n::Format("\n  %d. %s", ++n, CutUtf8(std::move(clean), 200));
  }
  return out;
}

void Agent::Append(api::Message m) {
  messages.push_back(std::move(m));
  if (save) save(messages);
}

void Agent::RecordRequest() {
  std::lock_guard lock(usage_mu_);
  ++requests_;
}

void Agent::MergeUsage(const api::Usage& u, std::int64_t requests) {
  std::lock_guard lock(usage_mu_);
  usage_.prompt_tokens += u.prompt_tokens;
  usage_.completion_tokens += u.completion_tokens;
  usage_.total_tokens += u.total_tokens;
  requests_ += requests;
}

std::pair<api::Usage, std::int64_t> Agent::UsageSnapshot() const {
  std::lock_guard lock(usage_mu_);
  return {usage_, requests_};
}

void Agent::AddContext(const std::string& text) {
  if (Blank(text)) return;
  Append(api::Message{.role = "user", .content = text});
}

void Agent::Resume(const std::vector<api::Message>& history) {
  std::lock_guard lock(run_mu_);
  messages.resize(std::min<std::size_t>(messages.size(), 1));
  auto first = history.begin();
  if (first != history.end() && first->role == "system") ++first;
  messages.insert(messages.end(), first, history.end());
  // A session saved while its last tool calls ran (the process was killed)
  // has calls without results, which the service refuses; they are answered
  // as cancelled so the conversation can go on.
  for (std::size_t i = messages.size(); i-- > 1;) {
    if (messages[i].role != "assistant") continue;
    if (messages[i].tool_calls.empty()) break;
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages.size(); ++j) {
      if (messages[j].role == "tool") answered.insert(messages[j].tool_call_id);
    }
    std::vector<api::ToolCall> calls = messages[i].tool_calls;
    for (const api::ToolCall& call : calls) {
      if (!answered.contains(call.id)) messages.push_back(ToolMessage(call.id, T("agent.call_cancelled")));
    }
    break;
  }
}

void Agent::Trim() {
  std::size_t total = 0;
  for (const auto& m : messages) total += m.Size();
  // Removing from the front keeps the newest messages; a tool result never
  // stays behind without the call that asked for it.
  while (total > kContextBudget && messages.size() > 4) {
    total -= messages[1].Size();
    messages.erase(messages.begin() + 1);
    while (messages.size() > 1 && messages[1].role == "tool") {
      total -= messages[1].Size();
      messages.erase(messages.begin() + 1);
    }
  }
}

bool Agent::PlanBlocks(const tools::Tool& tool) const {
  return plan && plan->DecideTool(tool.def.name, tool.mutating, tool.def.name == "shell" || tool.def.name == "task");
}

// The model never sees a tool it may not call right now.
std::vector<api::ToolDef> Agent::Defs() const {
  std::vector<api::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    if (!PlanBlocks(t)) out.push_back(t.def);
  }
  return out;
}

// What the model reads when a call needing approval was not performed.
constexpr std::string_view kDeclined =
    "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.";
constexpr std::string_view kCannotAsk =
    "The user could not be asked for confirmation (non-interactive run). The action was not performed. Continue "
    "without it or explain what remains to be done.";

static bool IsExecTool(std::string_view name) { return name == "shell" || name == "task"; }

Agent::Evaluation Agent::EvaluatePermissions(std::string_view tool, std::string_view command, bool mutating) const {
  using Verdict = permissions::Decision;
  // The organisation only ever refuses; what else it would say is left to the
  // workspace and the command line.
  if (org_permissions && org_permissions->Evaluate(tool, command, mutating).decision == Verdict::kDeny) {
    return {.decision = Decision::kDeny};
  }
  // Without a workspace policy an empty one still recognises destructive
  // commands, so they are asked about in every assembly.
  permissions::Evaluation result =
      (permissions ? *permissions : permissions::Policy::Empty()).Evaluate(tool, command, mutating);
  if (result.decision != Verdict::kDeny && !result.destructive && runtime_permissions) {
    permissions::Evaluation runtime = runtime_permissions->Evaluate(tool, command, mutating);
    if (runtime.destructive || (runtime.decision == Verdict::kAllow && result.decision != Verdict::kAllow)) {
      result = std::move(runtime);
    }
  }
  const Decision decision = result.decision == Verdict::kDeny    ? Decision::kDeny
                            : result.decision == Verdict::kAllow ? Decision::kAllow
                                                                 : Decision::kNone;
  return {.decision = decision, .must_ask = result.destructive};
}

bool Agent::ApprovalNeeded(const tools::Tool& tool, const Evaluation& eval) const {
  if (mode == Mode::kBypassAsking) return false;
  if (!tool.mutating && !eval.must_ask) return false;
  const std::string& name = tool.def.name;
  if (eval.must_ask) return true;
  if (eval.decision == Decision::kAllow && name != "task") return false;
  if (!IsExecTool(name) && always_approved_.contains(name)) return false;
  switch (mode) {
    case Mode::kAutoEdits:
      return name != "write_file" && name != "edit_file";
    case Mode::kAutoAll:
      return false;
    default:
      return true;
  }
}

std::optional<std::string> Agent::ApproveContext(std::stop_token stop, const tools::Tool& tool,
                                                 const std::string& preview) {
  if (!ui->interactive) return std::string(kCannotAsk);
  switch (ui->ConfirmContext(stop, T("agent.confirm", tool.def.name), preview)) {
    case ui::kAnswerYes:
      return std::nullopt;
    case ui::kAnswerAlways: {
      // Approving a command once says nothing about the next command.
      const std::string& name = tool.def.name;
      if (IsExecTool(name)) return std::nullopt;
      always_approved_.insert(name);
      if (permissions && save_permissions) {
        auto next = permissions->With(permissions::Decision::kAllow, name, "");
        Result<void> saved = next ? save_permissions(*next) : std::unexpected(next.error());
        if (saved) {
          permissions = std::move(*next);
        } else {
          // The approval still holds for this process; only the file missed it.
          ui->Notice(
              errdefs::Wrap(codes::kWriteFailed, T("permissions.save_failed", name), std::move(saved).error()).text());
        }
      }
      return std::nullopt;
    }
    default:
      return std::string(kDeclined);
  }
}

api::Message Agent::ExecuteTool(std::stop_token stop, const api::ToolCall& call) {
  auto report = [&](const std::string& text, bool started) {
    if (!started) ui->ToolStart(call.function.name, "");
    ui->ToolError(text);
    return ToolMessage(call.id, "Error: " + text);
  };
  auto found = tools::Find(tools, call.function.name);
  if (!found) {
    ui->ToolError(found.error().text());
    return ToolMessage(call.id, "Error: " + found.error().text());
  }
  const tools::Tool& tool = **found;
  auto args = tools::ParseArgs(call.function.arguments);
  if (!args) return report(args.error().text(), false);
  // Tool scopes (organisation and active skill) are checked here.
  if (PlanBlocks(tool)) {
    return report(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", tool.def.name)).text(), false);
  }
  const std::string command(args->String("command").value_or(""));
  Evaluation eval = EvaluatePermissions(tool.def.name, command, tool.mutating);
  if (eval.decision == Decision::kDeny) {
    return report(errdefs::New(codes::kPermissionDenied, T("permissions.denied", tool.def.name)).text(), false);
  }

  ui->ToolStart(tool.def.name, tool.summary ? tool.summary(*args) : std::string());
  std::string preview;
  if (tool.mutating && tool.preview) {
    preview = tool.preview(*args);
    if (!preview.empty()) ui->ToolPreview(preview);
  }
  if (ApprovalNeeded(tool, eval)) {
    if (auto refusal = ApproveContext(stop, tool, preview)) {
      ui->ToolError(T("agent.declined"));
      return ToolMessage(call.id, std::move(*refusal));
    }
  }
  // Pre-use hooks run here; post-use hooks after the tool, whatever its outcome.
  auto result = tool.run(stop, *args);
  if (!result) return report(result.error().text(), true);
  ui->ToolDone(result->summary);
  if (result->content.empty()) result->content = "(no output)";
  return ToolMessage(call.id, std::move(result->content));
}

Result<bool> Agent::ApprovalGate(std::stop_token stop, const std::string& plan_text) {
  auto blocked = [](Error cause) {
    return std::unexpected(
        errdefs::Wrap(codes::kPlanBlocked, T("plan.mutation_blocked", "execution"), std::move(cause)));
  };
  if (auto submitted = plan->Submit(plan_text); !submitted) return blocked(std::move(submitted).error());
  if (!ui->interactive) {
    (void)plan->Reject();  // the plan was streamed as the answer; nothing runs
    return false;
  }
  ui::Answer answer = ui->ConfirmContext(stop, T("plan.approve"), plan->Plan());
  if (answer == ui::kAnswerNo) {
    (void)plan->Reject();
    ui->Notice(T("plan.rejected"));
    return false;
  }
  auto approved = plan->Approve();
  if (!approved) return blocked(std::move(approved).error());
  Append(api::Message{.role = "user", .content = plan::ExecutionPrompt(*approved)});
  return true;
}

Result<void> Agent::Run(std::stop_token stop, const std::string& request) {
  std::unique_lock lock(run_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(errdefs::New(codes::kUsage, T("agent.concurrent_run")));
  if (stop.stop_requested()) {
    return std::unexpected(errdefs::Wrap(codes::kInterrupted, T("api.interrupted"),
                                         errdefs::Plain("request cancelled", errdefs::kind::kCancelled)));
  }

  // An execution ends with the request that carried it out.
  struct FinishExecution {
    plan::Controller* plan;
    ~FinishExecution() {
      if (plan != nullptr && plan->state() == plan::State::kExecuting) (void)plan->Finish();
    }
  } finish{plan.get()};

  const bool planning = plan && plan->state() == plan::State::kPlanning;
  Append(api::Message{.role = "user", .content = planning ? plan::PlanningPrompt(request) : request});
  RecordRequest();

  for (int round = 0; round < max_turns;) {
    Trim();
    ui->StartSpinner(T("agent.thinking"));
    api::TurnResult r = client->StreamChat(stop, messages, Defs(), [this](std::string_view t) { ui->StreamText(t); });
    ui->StopSpinner();
    ui->EndStream();
    if (client->ConsumeEffortFallback()) ui->Notice(T("api.effort_fallback"));
    if (!r.turn.citations.empty()) {
      last_citations = r.turn.citations;
      ui->Notice(FormatSources(r.turn.citations));
    }
    MergeUsage(r.turn.usage, 0);

    if (!r.ok()) {
      if (!r.turn.text.empty()) Append(api::Message{.role = "assistant", .content = r.turn.text});
      if (errdefs::CodeOf(*r.error) == codes::kInterrupted && stop.stop_requested()) {
        ui->Notice(T("agent.interrupted"));
        return {};
      }
      return std::unexpected(std::move(*r.error));
    }

    api::Message answer{.role = "assistant", .tool_calls = r.turn.tool_calls};
    if (!r.turn.text.empty() || r.turn.tool_calls.empty()) answer.content = r.turn.text;
    Append(std::move(answer));
    if (r.turn.tool_calls.empty()) {
      if (!plan || plan->state() != plan::State::kPlanning) return {};
      auto approved = ApprovalGate(stop, r.turn.text);
      if (!approved) return std::unexpected(std::move(approved).error());
      if (!*approved) return {};
      ++round;
      continue;
    }

    for (std::size_t i = 0; i < r.turn.tool_calls.size(); ++i) {
      if (stop.stop_requested()) {
        for (std::size_t j = i; j < r.turn.tool_calls.size(); ++j) {
          Append(ToolMessage(r.turn.tool_calls[j].id, T("agent.call_cancelled")));
        }
        ui->Notice(T("agent.interrupted"));
        return {};
      }
      Append(ExecuteTool(stop, r.turn.tool_calls[i]));
    }
    ++round;
  }
  ui->Notice(T("agent.max_turns", max_turns));
  return {};
}

}  // namespace pelk::agent
