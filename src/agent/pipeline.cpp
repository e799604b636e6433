// The tool pipeline: each tool call passes a fixed order of stages, and the
// first stage that refuses it ends the call with the text the model reads.

#include <thread>

#include "agent/agent.hpp"
#include "i18n/i18n.hpp"

namespace pelk::agent {
namespace {

namespace codes = errdefs::codes;

// What the model reads when a call needing approval was not performed.
constexpr std::string_view kDeclined =
    "The user declined this action. Do not retry it; adjust your approach or ask what to do instead.";
constexpr std::string_view kCannotAsk =
    "The user could not be asked for confirmation (non-interactive run). The action was not performed. Continue "
    "without it or explain what remains to be done.";

protocol::Message ToolMessage(const std::string& id, std::string content) {
  return protocol::Message{.role = "tool", .content = std::move(content), .tool_call_id = id};
}

}  // namespace

// One tool call on its way through the stages.
struct Agent::Call {
  std::stop_token stop;
  const protocol::ToolCall& request;
  ui::UI* ui;  // the agent's, or a lane of it when the call runs beside others
  std::shared_ptr<const std::vector<tools::Tool>> tools;  // the list as it stood when the call began
  const tools::Tool* tool = nullptr;
  tools::Args args;
  Evaluation evaluation;
  std::string preview;
  bool sensitive = false;  // asked every time; an "always" answer approves this call only
  bool announced = false;  // ToolStart was shown

  // Ends the call with an error: the user sees it on the tool line, the
  // model reads it after "Error: ".
  protocol::Message Fail(const std::string& text) {
    if (!announced) ui->ToolStart(request.function.name, "");
    ui->ToolError(text);
    return ToolMessage(request.id, "Error: " + text);
  }
};

const Agent::Stage Agent::kStages[] = {
    &Agent::LookUp,   &Agent::DecodeArguments, &Agent::CheckScope,  &Agent::CheckPlan, &Agent::CheckPermissions,
    &Agent::Announce, &Agent::Approve,         &Agent::RunPreHooks, &Agent::RunTool,
};

std::optional<protocol::Message> Agent::Prepare(Call& call) {
  for (Stage stage : kStages) {
    if (stage == &Agent::RunTool) break;
    if (std::optional<protocol::Message> done = (this->*stage)(call)) return done;
  }
  return std::nullopt;
}

protocol::Message Agent::ExecuteTool(std::stop_token stop, const protocol::ToolCall& request) {
  Call call{.stop = std::move(stop), .request = request, .ui = ui_.get(), .tools = Tools()};
  if (std::optional<protocol::Message> done = Prepare(call)) return std::move(*done);
  return std::move(*RunTool(call));
}

bool Agent::RunsConcurrently(const protocol::ToolCall& call) const {
  auto found = tools::Find(*Tools(), call.function.name);
  return found && (*found)->concurrent;
}

std::vector<protocol::Message> Agent::ExecuteBatch(std::stop_token stop, std::span<const protocol::ToolCall> requests) {
  // Each call gets a lane of the interface, so that its tool line and
  // question stay its own while the others run.
  std::vector<std::shared_ptr<ui::UI>> lanes;
  std::vector<Call> calls;
  lanes.reserve(requests.size());
  calls.reserve(requests.size());
  std::vector<std::optional<protocol::Message>> out(requests.size());
  // Approvals first, in call order: the user answers one question at a time.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    lanes.push_back(ui_->WithLane(requests[k].id));
    calls.push_back(Call{.stop = stop, .request = requests[k], .ui = lanes.back().get(), .tools = Tools()});
    if (stop.stop_requested()) {
      out[k] = ToolMessage(requests[k].id, T("agent.call_cancelled"));
      continue;
    }
    out[k] = Prepare(calls[k]);
  }
  {
    std::vector<std::jthread> running;
    for (std::size_t k = 0; k < requests.size(); ++k) {
      if (out[k]) continue;
      running.emplace_back([this, &calls, &out, k] { out[k] = RunTool(calls[k]); });
    }
  }
  std::vector<protocol::Message> results;
  results.reserve(out.size());
  for (std::optional<protocol::Message>& m : out) results.push_back(std::move(*m));
  return results;
}

std::optional<protocol::Message> Agent::LookUp(Call& call) {
  auto found = tools::Find(*call.tools, call.request.function.name);
  if (found) {
    call.tool = *found;
    return std::nullopt;
  }
  // An unknown tool has no tool line to start.
  call.ui->ToolError(found.error().text());
  return ToolMessage(call.request.id, "Error: " + found.error().text());
}

std::optional<protocol::Message> Agent::DecodeArguments(Call& call) {
  auto args = tools::ParseArgs(call.request.function.arguments);
  if (!args) return call.Fail(args.error().text());
  call.args = std::move(*args);
  return std::nullopt;
}

// The organisation's scope first, then the agent's fixed scope, then the
// active skill's. Each reads the tool's own traits for its arguments.
std::optional<protocol::Message> Agent::CheckScope(Call& call) {
  const tools::Tool& tool = *call.tool;
  const std::string& name = tool.def.name;
  const toolscope::ToolTraits traits{
      .name = name, .command_argument = tool.command_argument, .path_argument = tool.path_argument};
  bool allowed = !org_tool_scope_ || org_tool_scope_->AllowsCall(traits, call.args.Json());
  allowed = allowed && (!fixed_tool_scope_ || fixed_tool_scope_->AllowsCall(traits, call.args.Json()));
  if (allowed) {
    std::lock_guard lock(scope_mu_);
    allowed = !tool_scope_ || tool_scope_->AllowsCall(traits, call.args.Json());
  }
  if (allowed) return std::nullopt;
  return call.Fail(errdefs::New(codes::kUnknownTool, T("skills.tool_not_allowed", name)).text());
}

std::optional<protocol::Message> Agent::CheckPlan(Call& call) {
  if (!PlanBlocks(*call.tool)) return std::nullopt;
  return call.Fail(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", call.tool->def.name)).text());
}

std::optional<protocol::Message> Agent::CheckPermissions(Call& call) {
  const tools::Tool& tool = *call.tool;
  std::string command;
  if (!tool.command_argument.empty()) command = std::string(call.args.String(tool.command_argument).value_or(""));
  call.evaluation = EvaluatePermissions(tool.def.name, command, tool.mutating);
  if (call.evaluation.decision != Decision::kDeny) {
    if (tool.always_ask && tool.always_ask(call.args)) call.evaluation.must_ask = call.sensitive = true;
    return std::nullopt;
  }
  return call.Fail(errdefs::New(codes::kPermissionDenied, T("permissions.denied", tool.def.name)).text());
}

std::optional<protocol::Message> Agent::Announce(Call& call) {
  const tools::Tool& tool = *call.tool;
  call.ui->ToolStart(tool.def.name, tool.summary ? tool.summary(call.args) : std::string());
  call.announced = true;
  if (tool.mutating && tool.preview) {
    call.preview = tool.preview(call.args);
    call.ui->ToolPreview(call.preview);
  }
  return std::nullopt;
}

std::optional<protocol::Message> Agent::Approve(Call& call) {
  if (!ApprovalNeeded(*call.tool, call.evaluation)) return std::nullopt;
  std::optional<std::string> refusal = ApproveContext(*call.ui, call.stop, *call.tool, call.preview, !call.sensitive);
  if (!refusal) return std::nullopt;
  call.ui->ToolError(T("agent.declined"));
  return ToolMessage(call.request.id, std::move(*refusal));
}

std::optional<std::string> Agent::RunHooks(ui::UI& ui, std::stop_token stop, hooks::Phase phase,
                                           const std::string& tool) {
  if (!hooks_ || !hooks_->runner || plan_->ReadOnly()) return std::nullopt;
  const bool pre = phase == hooks::Phase::kPreToolUse;
  auto done = hooks::Execute(hooks_->config, phase, tool, std::move(stop), hooks_->workdir, hooks_->runner);
  if (!done) {
    std::string failed = errdefs::New(codes::kHookFailed, T("hooks.failed", tool)).text();
    ui.Notice(failed);
    return pre ? std::optional(std::move(failed)) : std::nullopt;
  }
  std::optional<std::string> blocked;
  for (const hooks::HookResult& r : done->results) {
    if (!r.output.empty()) {
      ui.Info(T(r.output_truncated ? "hooks.output_truncated" : "hooks.output", r.name, r.output));
    }
    if (r.ok()) continue;
    ui.Notice(errdefs::New(codes::kHookFailed, T("hooks.failed", r.name)).text());
    if (r.blocking) blocked = errdefs::New(codes::kHookFailed, T("hooks.blocked", r.name, tool)).text();
  }
  return pre ? blocked : std::nullopt;
}

std::optional<protocol::Message> Agent::RunPreHooks(Call& call) {
  std::optional<std::string> blocked = RunHooks(*call.ui, call.stop, hooks::Phase::kPreToolUse, call.tool->def.name);
  if (!blocked) return std::nullopt;
  return call.Fail(*blocked);
}

std::optional<protocol::Message> Agent::RunTool(Call& call) {
  const std::optional<toolscope::ToolScope> scope = ActiveToolScope();
  const tools::ToolContext context{
      .stop = call.stop, .agent = this, .depth = depth_, .scope = scope ? &*scope : nullptr, .ui = call.ui};
  // Only calls that may change the workspace are watched; a failed
  // checkpoint never stops the call, it only costs its undo.
  const bool watched = checkpoints_ && call.tool->mutating;
  if (watched) {
    if (Result<void> begun = checkpoints_->Begin(call.stop); !begun) call.ui->Notice(begun.error().text());
  }
  auto result = call.tool->run(context, call.args);
  if (result && result->retry_unconfined && MayOfferUnconfinedRetry()) {
    // Asked every time and never remembered: what the restriction stopped is
    // exactly what the user has to look at.
    call.ui->Notice(T("sandbox.write_refused_notice"));
    ui::Answer answer = call.ui->ConfirmContext(call.stop, T("sandbox.retry_question"), call.preview);
    if (answer == ui::Answer::kYes || answer == ui::Answer::kAlways) result = result->retry_unconfined(call.stop);
  }
  if (watched) {
    const tools::Tool& tool = *call.tool;
    // The walk after the call must finish even when the call was
    // interrupted: what it changed is exactly what the user may want back.
    auto taken = checkpoints_->End(tool.def.name, tool.summary ? tool.summary(call.args) : std::string());
    if (!taken) {
      call.ui->Notice(taken.error().text());
    } else if (*taken) {
      std::lock_guard lock(state_mu_);
      std::size_t at = messages_.size();
      while (at > 1 && messages_[at - 1].role != "assistant") --at;
      checkpoint_marks_.push_back({.checkpoint = (*taken)->id, .after = trimmed_ + (at > 0 ? at - 1 : 0)});
    }
  }
  // After the tool whatever its outcome; these never block.
  (void)RunHooks(*call.ui, call.stop, hooks::Phase::kPostToolUse, call.tool->def.name);
  if (!result) return call.Fail(result.error().text());
  call.ui->ToolDone(result->summary);
  if (result->content.empty()) result->content = "(no output)";
  return ToolMessage(call.request.id, std::move(result->content));
}

Agent::Evaluation Agent::EvaluatePermissions(std::string_view tool, std::string_view command, bool mutating) const {
  using Verdict = permissions::Decision;
  const permissions::Evaluation result = permissions_->Evaluate(tool, command, mutating);
  const Decision decision = result.decision == Verdict::kDeny    ? Decision::kDeny
                            : result.decision == Verdict::kAllow ? Decision::kAllow
                                                                 : Decision::kNone;
  return {.decision = decision, .must_ask = result.destructive};
}

bool Agent::MayOfferUnconfinedRetry() const {
  // Never where the user chose not to be asked: there the sandbox is what
  // makes running unasked safe.
  const Mode mode = mode_.load();
  return ui_->Interactive() && (mode == Mode::kAsk || mode == Mode::kAutoEdits);
}

bool Agent::ApprovalNeeded(const tools::Tool& tool, const Evaluation& eval) const {
  const Mode mode = mode_.load();
  if (mode == Mode::kBypassAsking) return false;
  if (!tool.mutating && !eval.must_ask) return false;
  if (eval.must_ask) return true;
  if (eval.decision == Decision::kAllow && tool.allow_rules_approve) return false;
  if (!tool.executes && permissions_->RememberedAlways(tool.def.name)) return false;
  switch (mode) {
    case Mode::kAutoEdits:
      return !tool.edits_files;
    case Mode::kAutoAll:
      return false;
    default:
      return true;
  }
}

std::optional<std::string> Agent::ApproveContext(ui::UI& ui, std::stop_token stop, const tools::Tool& tool,
                                                 const std::string& preview, bool rememberable) {
  if (!ui.Interactive()) return std::string(kCannotAsk);
  switch (ui.ConfirmContext(stop, T("agent.confirm", tool.def.name), preview)) {
    case ui::Answer::kYes:
      return std::nullopt;
    case ui::Answer::kAlways: {
      // Approving a command once says nothing about the next command.
      if (tool.executes || !rememberable) return std::nullopt;
      // Every agent of the run sees the answer at once; the store writes it.
      const std::string& name = tool.def.name;
      if (Result<void> saved = permissions_->RememberAlways(name); !saved) {
        // The approval still holds for this process; only the file missed it.
        ui.Notice(
            errdefs::Wrap(codes::kWriteFailed, T("permissions.save_failed", name), std::move(saved).error()).text());
      }
      return std::nullopt;
    }
    default:
      return std::string(kDeclined);
  }
}

}  // namespace pelk::agent
