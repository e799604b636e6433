#include "agent/agent.hpp"

#include "i18n/i18n.hpp"

namespace pelk::agent {
namespace {

namespace codes = errdefs::codes;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Cuts at `limit` bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

api::Message toolMessage(const std::string& id, std::string content) {
  return api::Message{.role = "tool", .content = std::move(content), .tool_call_id = id};
}

}  // namespace

std::string ModeString(Mode m) {
  switch (m) {
    case Mode::kAutoEdits: return T("mode.auto_edits");
    case Mode::kAutoAll: return T("mode.auto_all");
    case Mode::kBypassAsking: return T("mode.bypass_asking");
    default: return T("mode.ask");
  }
}

std::string formatSources(const std::vector<std::string>& citations) {
  std::string out = T("sources.title");
  int n = 0;
  for (const std::string& url : citations) {
    std::string clean;
    for (char c : url) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
    }
    out += i18n::Format("\n  %d. %s", ++n, cutUtf8(std::move(clean), 200));
  }
  return out;
}

void Agent::append(api::Message m) {
  Messages.push_back(std::move(m));
  if (Save) Save(Messages);
}

void Agent::recordRequest() {
  std::lock_guard lock(usageMu_);
  ++requests_;
}

void Agent::MergeUsage(const api::Usage& u, std::int64_t requests) {
  std::lock_guard lock(usageMu_);
  usage_.prompt_tokens += u.prompt_tokens;
  usage_.completion_tokens += u.completion_tokens;
  usage_.total_tokens += u.total_tokens;
  requests_ += requests;
}

std::pair<api::Usage, std::int64_t> Agent::UsageSnapshot() const {
  std::lock_guard lock(usageMu_);
  return {usage_, requests_};
}

void Agent::AddContext(const std::string& text) {
  if (blank(text)) return;
  append(api::Message{.role = "user", .content = text});
}

void Agent::Resume(const std::vector<api::Message>& messages) {
  std::lock_guard lock(runMu_);
  Messages.resize(std::min<std::size_t>(Messages.size(), 1));
  auto first = messages.begin();
  if (first != messages.end() && first->role == "system") ++first;
  Messages.insert(Messages.end(), first, messages.end());
  // A session saved while its last tool calls ran (the process was killed)
  // has calls without results, which the service refuses; they are answered
  // as cancelled so the conversation can go on.
  for (std::size_t i = Messages.size(); i-- > 1;) {
    if (Messages[i].role != "assistant") continue;
    if (Messages[i].tool_calls.empty()) break;
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < Messages.size(); ++j) {
      if (Messages[j].role == "tool") answered.insert(Messages[j].tool_call_id);
    }
    std::vector<api::ToolCall> calls = Messages[i].tool_calls;
    for (const api::ToolCall& call : calls) {
      if (!answered.contains(call.id)) Messages.push_back(toolMessage(call.id, T("agent.call_cancelled")));
    }
    break;
  }
}

void Agent::trim() {
  std::size_t total = 0;
  for (const auto& m : Messages) total += m.Size();
  // Removing from the front keeps the newest messages; a tool result never
  // stays behind without the call that asked for it.
  while (total > kContextBudget && Messages.size() > 4) {
    total -= Messages[1].Size();
    Messages.erase(Messages.begin() + 1);
    while (Messages.size() > 1 && Messages[1].role == "tool") {
      total -= Messages[1].Size();
      Messages.erase(Messages.begin() + 1);
    }
  }
}

bool Agent::planBlocks(const tools::Tool& tool) const {
  return Plan && Plan->DecideTool(tool.def.name, tool.mutating, tool.def.name == "shell" || tool.def.name == "task");
}

// The model never sees a tool it may not call right now.
std::vector<api::ToolDef> Agent::defs() const {
  std::vector<api::ToolDef> out;
  out.reserve(Tools.size());
  for (const auto& t : Tools) {
    if (!planBlocks(t)) out.push_back(t.def);
  }
  return out;
}

// What the model reads when a call needing approval was not performed.
constexpr std::string_view kDeclined =
    "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.";
constexpr std::string_view kCannotAsk =
    "The user could not be asked for confirmation (non-interactive run). The action was not performed. Continue "
    "without it or explain what remains to be done.";

bool isExecTool(std::string_view name) { return name == "shell" || name == "task"; }

Agent::Evaluation Agent::evaluatePermissions(std::string_view tool, std::string_view command, bool mutating) const {
  using Verdict = permissions::Decision;
  // The organisation only ever refuses; what else it would say is left to the
  // workspace and the command line.
  if (OrgPermissions && OrgPermissions->Evaluate(tool, command, mutating).decision == Verdict::kDeny) {
    return {.decision = Decision::kDeny};
  }
  // Without a workspace policy an empty one still recognises destructive
  // commands, so they are asked about in every assembly.
  permissions::Evaluation result =
      (Permissions ? *Permissions : permissions::Policy::Empty()).Evaluate(tool, command, mutating);
  if (result.decision != Verdict::kDeny && !result.destructive && RuntimePermissions) {
    permissions::Evaluation runtime = RuntimePermissions->Evaluate(tool, command, mutating);
    if (runtime.destructive || (runtime.decision == Verdict::kAllow && result.decision != Verdict::kAllow)) {
      result = std::move(runtime);
    }
  }
  const Decision decision = result.decision == Verdict::kDeny    ? Decision::kDeny
                            : result.decision == Verdict::kAllow ? Decision::kAllow
                                                                 : Decision::kNone;
  return {.decision = decision, .must_ask = result.destructive};
}

bool Agent::approvalNeeded(const tools::Tool& tool, const Evaluation& eval) const {
  if (mode == Mode::kBypassAsking) return false;
  if (!tool.mutating && !eval.must_ask) return false;
  const std::string& name = tool.def.name;
  if (eval.must_ask) return true;
  if (eval.decision == Decision::kAllow && name != "task") return false;
  if (!isExecTool(name) && alwaysApproved_.contains(name)) return false;
  switch (mode) {
    case Mode::kAutoEdits: return name != "write_file" && name != "edit_file";
    case Mode::kAutoAll: return false;
    default: return true;
  }
}

std::optional<std::string> Agent::approveContext(std::stop_token stop, const tools::Tool& tool,
                                                 const std::string& preview) {
  if (!UI->Interactive) return std::string(kCannotAsk);
  switch (UI->ConfirmContext(stop, T("agent.confirm", tool.def.name), preview)) {
    case ui::AnswerYes:
      return std::nullopt;
    case ui::AnswerAlways: {
      // Approving a command once says nothing about the next command.
      const std::string& name = tool.def.name;
      if (isExecTool(name)) return std::nullopt;
      alwaysApproved_.insert(name);
      if (Permissions && SavePermissions) {
        auto next = Permissions->With(permissions::Decision::kAllow, name, "");
        Result<void> saved = next ? SavePermissions(*next) : std::unexpected(next.error());
        if (saved) {
          Permissions = std::move(*next);
        } else {
          // The approval still holds for this process; only the file missed it.
          UI->Notice(
              errdefs::Wrap(codes::kWriteFailed, T("permissions.save_failed", name), std::move(saved).error()).text());
        }
      }
      return std::nullopt;
    }
    default:
      return std::string(kDeclined);
  }
}

api::Message Agent::executeTool(std::stop_token stop, const api::ToolCall& call) {
  auto report = [&](const std::string& text, bool started) {
    if (!started) UI->ToolStart(call.function.name, "");
    UI->ToolError(text);
    return toolMessage(call.id, "Error: " + text);
  };
  auto found = tools::Find(Tools, call.function.name);
  if (!found) {
    UI->ToolError(found.error().text());
    return toolMessage(call.id, "Error: " + found.error().text());
  }
  const tools::Tool& tool = **found;
  auto args = tools::ParseArgs(call.function.arguments);
  if (!args) return report(args.error().text(), false);
  // Tool scopes (organisation and active skill) are checked here.
  if (planBlocks(tool)) {
    return report(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", tool.def.name)).text(), false);
  }
  const std::string command(args->String("command").value_or(""));
  Evaluation eval = evaluatePermissions(tool.def.name, command, tool.mutating);
  if (eval.decision == Decision::kDeny) {
    return report(errdefs::New(codes::kPermissionDenied, T("permissions.denied", tool.def.name)).text(), false);
  }

  UI->ToolStart(tool.def.name, tool.summary ? tool.summary(*args) : std::string());
  std::string preview;
  if (tool.mutating && tool.preview) {
    preview = tool.preview(*args);
    if (!preview.empty()) UI->ToolPreview(preview);
  }
  if (approvalNeeded(tool, eval)) {
    if (auto refusal = approveContext(stop, tool, preview)) {
      UI->ToolError(T("agent.declined"));
      return toolMessage(call.id, std::move(*refusal));
    }
  }
  // Pre-use hooks run here; post-use hooks after the tool, whatever its outcome.
  auto result = tool.run(stop, *args);
  if (!result) return report(result.error().text(), true);
  UI->ToolDone(result->summary);
  if (result->content.empty()) result->content = "(no output)";
  return toolMessage(call.id, std::move(result->content));
}

Result<bool> Agent::approvalGate(std::stop_token stop, const std::string& plan_text) {
  auto blocked = [](Error cause) {
    return std::unexpected(errdefs::Wrap(codes::kPlanBlocked, T("plan.mutation_blocked", "execution"), std::move(cause)));
  };
  if (auto submitted = Plan->Submit(plan_text); !submitted) return blocked(std::move(submitted).error());
  if (!UI->Interactive) {
    (void)Plan->Reject();  // the plan was streamed as the answer; nothing runs
    return false;
  }
  ui::Answer answer = UI->ConfirmContext(stop, T("plan.approve"), Plan->Plan());
  if (answer == ui::AnswerNo) {
    (void)Plan->Reject();
    UI->Notice(T("plan.rejected"));
    return false;
  }
  auto plan = Plan->Approve();
  if (!plan) return blocked(std::move(plan).error());
  append(api::Message{.role = "user", .content = plan::executionPrompt(*plan)});
  return true;
}

Result<void> Agent::Run(std::stop_token stop, const std::string& request) {
  std::unique_lock lock(runMu_, std::try_to_lock);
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
  } finish{Plan.get()};

  const bool planning = Plan && Plan->state() == plan::State::kPlanning;
  append(api::Message{.role = "user", .content = planning ? plan::planningPrompt(request) : request});
  recordRequest();

  for (int round = 0; round < MaxTurns;) {
    trim();
    UI->StartSpinner(T("agent.thinking"));
    api::TurnResult r = Client->StreamChat(stop, Messages, defs(), [this](std::string_view t) { UI->StreamText(t); });
    UI->StopSpinner();
    UI->EndStream();
    if (Client->ConsumeEffortFallback()) UI->Notice(T("api.effort_fallback"));
    if (!r.turn.citations.empty()) {
      LastCitations = r.turn.citations;
      UI->Notice(formatSources(r.turn.citations));
    }
    MergeUsage(r.turn.usage, 0);

    if (!r.ok()) {
      if (!r.turn.text.empty()) append(api::Message{.role = "assistant", .content = r.turn.text});
      if (errdefs::CodeOf(*r.error) == codes::kInterrupted && stop.stop_requested()) {
        UI->Notice(T("agent.interrupted"));
        return {};
      }
      return std::unexpected(std::move(*r.error));
    }

    api::Message answer{.role = "assistant", .tool_calls = r.turn.tool_calls};
    if (!r.turn.text.empty() || r.turn.tool_calls.empty()) answer.content = r.turn.text;
    append(std::move(answer));
    if (r.turn.tool_calls.empty()) {
      if (!Plan || Plan->state() != plan::State::kPlanning) return {};
      auto approved = approvalGate(stop, r.turn.text);
      if (!approved) return std::unexpected(std::move(approved).error());
      if (!*approved) return {};
      ++round;
      continue;
    }

    for (std::size_t i = 0; i < r.turn.tool_calls.size(); ++i) {
      if (stop.stop_requested()) {
        for (std::size_t j = i; j < r.turn.tool_calls.size(); ++j) {
          append(toolMessage(r.turn.tool_calls[j].id, T("agent.call_cancelled")));
        }
        UI->Notice(T("agent.interrupted"));
        return {};
      }
      append(executeTool(stop, r.turn.tool_calls[i]));
    }
    ++round;
  }
  UI->Notice(T("agent.max_turns", MaxTurns));
  return {};
}

}  // namespace pelk::agent
