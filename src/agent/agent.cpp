/*
 * Runs one agent's conversation with the chat service: a request is appended to the message list,
 * sent with the tools allowed at that moment, and the tool calls in the answer are executed and
 * appended until an answer has none. Run drives this under run_mu_, and the other methods that
 * change messages_ take the same lock, while state_mu_ guards short reads and swaps for other
 * threads. The first message is the system prompt and stays in place through trimming, reset and
 * resume. Checkpoint marks count messages from the start of the conversation, with trimmed_
 * bridging to the current indices. Plan state, tool scopes and permissions narrow what the model
 * is offered.
 */
#include "agent/agent.hpp"

#include <algorithm>
#include <limits>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"

namespace pelk::agent {
namespace {

namespace codes = errdefs::codes;

// An empty string counts as blank too.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Cuts at `limit` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  s.resize(i18n::Utf8CutBefore(s, limit));
  return s;
}

// The id ties the result to the call it answers; Resume matches calls and results by it.
protocol::Message ToolMessage(const std::string& id, std::string content) {
  return protocol::Message{.role = "tool", .content = std::move(content), .tool_call_id = id};
}

Error Interrupted() {
  return errdefs::Wrap(codes::kInterrupted, T("api.interrupted"),
                       errdefs::Plain("request cancelled", errdefs::kind::kCancelled));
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

// Numbers the addresses from 1 and cuts each at 200 bytes. Control bytes are dropped so that a
// newline or an escape inside an address cannot disturb the list. The cast matters: with a signed
// char, every byte of a non-ASCII character would compare below 0x20 and be lost.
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

// The expected form is the marker, the skill's name, a newline, then the request. After the
// marker, " review \nfix it" gives the skill "review" and the request "fix it". Without a newline
// or a name the result is empty, and Run treats the text as an ordinary request.
std::optional<SubagentPrompt> ParseSubagentPrompt(std::string_view text) {
  if (!text.starts_with(kSubagentMarker)) return std::nullopt;
  text.remove_prefix(kSubagentMarker.size());
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view name = i18n::TrimSpace(text.substr(0, newline));
  if (name.empty()) return std::nullopt;
  return SubagentPrompt{.skill = std::string(name), .request = std::string(text.substr(newline + 1))};
}

// A missing plan controller or permission store is replaced by a fresh one, so the rest of the
// code uses both without a null check. The client has no such fallback and must be set, because
// its configuration is read below.
Agent::Agent(Dependencies deps)
    : client_(std::move(deps.client)),
      ui_(std::move(deps.ui)),
      max_turns_(deps.max_turns),
      depth_(deps.depth),
      save_(std::move(deps.save)),
      plan_(deps.plan ? std::move(deps.plan) : std::make_shared<plan::Controller>()),
      permissions_(deps.permissions ? std::move(deps.permissions) : std::make_shared<permissions::Store>()),
      hooks_(std::move(deps.hooks)),
      org_tool_scope_(std::move(deps.org_tool_scope)),
      fixed_tool_scope_(std::move(deps.fixed_tool_scope)),
      tool_loader_(std::move(deps.tool_loader)),
      skill_requests_(std::move(deps.skill_requests)),
      run_stop_(std::move(deps.run_stop)),
      checkpoints_(std::move(deps.checkpoints)),
      mode_(deps.mode),
      tools_(std::make_shared<const std::vector<tools::Tool>>(std::move(deps.tools))) {
  messages_.push_back(protocol::Message{.role = "system", .content = std::move(deps.system_prompt)});
  const api::ClientConfig& config = client_->config();
  // The settings are copied, so the setters change this agent's requests and leave the client's
  // configuration alone.
  settings_ = RequestSettings{.model = config.model,
                              .reasoning_effort = config.reasoning_effort,
                              .web_search = config.web_search,
                              .show_reasoning = config.show_reasoning};
}

// The callbacks are swapped out first so that they run without shutdown_mu_ held. They run in
// reverse order of registration, while the agent's members still exist.
Agent::~Agent() {
  std::vector<std::function<void()>> shutdown;
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown.swap(shutdown_);
  }
  for (auto it = shutdown.rbegin(); it != shutdown.rend(); ++it) (*it)();
}

// A stop request cannot be withdrawn, so this ends the request under way and also makes later
// calls of Run return as interrupted.
void Agent::Stop() { own_stop_.request_stop(); }

void Agent::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(shutdown_mu_);
  shutdown_.push_back(std::move(fn));
}

// The lock ends before Save, which takes state_mu_ itself.
void Agent::Append(protocol::Message m) {
  {
    std::lock_guard lock(state_mu_);
    messages_.push_back(std::move(m));
  }
  Save();
}

// Marks are turned from positions in the whole conversation into positions in the current list:
// with 5 messages trimmed, a mark after 12 is saved as 7. Marks that lie in the trimmed part are
// left out. Append and DropAfterCheckpoint come here with run_mu_ held, which keeps the list still
// while save_ reads it without state_mu_.
void Agent::Save() {
  if (!save_) return;
  std::vector<checkpoint::Mark> marks;
  {
    std::lock_guard lock(state_mu_);
    for (const checkpoint::Mark& m : checkpoint_marks_) {
      if (m.after >= trimmed_) marks.push_back({.checkpoint = m.checkpoint, .after = m.after - trimmed_});
    }
  }
  save_(messages_, marks);
}

void Agent::RecordRequest() {
  std::lock_guard lock(usage_mu_);
  ++requests_;
}

void Agent::MergeUsage(const protocol::Usage& u, std::int64_t requests) {
  // Counts from a service are not trusted: never below zero, never wrapping.
  auto add = [](std::int64_t& total, std::int64_t more) {
    // Dropping zero and negative counts first also keeps the subtraction below from overflowing. A
    // total 5 short of the maximum that gets 10 more stops at the maximum.
    if (more <= 0) return;
    total = total > std::numeric_limits<std::int64_t>::max() - more ? std::numeric_limits<std::int64_t>::max()
                                                                    : total + more;
  };
  std::lock_guard lock(usage_mu_);
  add(usage_.prompt_tokens, u.prompt_tokens);
  add(usage_.completion_tokens, u.completion_tokens);
  add(usage_.total_tokens, u.total_tokens);
  add(requests_, requests);
}

std::pair<protocol::Usage, std::int64_t> Agent::UsageSnapshot() const {
  // Both values are read under one lock, so they belong to the same moment.
  std::lock_guard lock(usage_mu_);
  return {usage_, requests_};
}

RequestSettings Agent::Settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void Agent::SetModel(std::string model) {
  std::lock_guard lock(settings_mu_);
  settings_.model = std::move(model);
}

void Agent::SetReasoningEffort(std::string effort) {
  std::lock_guard lock(settings_mu_);
  settings_.reasoning_effort = std::move(effort);
}

void Agent::SetWebSearch(std::string web_search) {
  std::lock_guard lock(settings_mu_);
  settings_.web_search = std::move(web_search);
}

void Agent::SetShowReasoning(bool on) {
  std::lock_guard lock(settings_mu_);
  settings_.show_reasoning = on;
}

std::vector<protocol::Message> Agent::Messages() const {
  std::lock_guard lock(state_mu_);
  return messages_;
}

std::size_t Agent::MessageCount() const {
  std::lock_guard lock(state_mu_);
  return messages_.size();
}

std::vector<std::string> Agent::LastCitations() const {
  std::lock_guard lock(state_mu_);
  return last_citations_;
}

std::optional<permissions::Policy> Agent::Permissions() const { return permissions_->Workspace(); }

// The caller shares an immutable list: a later load or addition swaps in a new one and leaves this
// one as it was.
std::shared_ptr<const std::vector<tools::Tool>> Agent::Tools() const {
  std::lock_guard lock(state_mu_);
  return tools_;
}

std::vector<tools::Tool> Agent::CurrentTools() const { return *Tools(); }

std::vector<std::string> Agent::ToolNames() const {
  auto tools = Tools();
  std::vector<std::string> names;
  names.reserve(tools->size());
  for (const tools::Tool& t : *tools) names.push_back(t.note.empty() ? t.def.name : t.def.name + " (" + t.note + ")");
  return names;
}

// Rebuilds the list from the tools that did not come from an earlier load, then adds the new ones.
// With a built-in a, an earlier loaded b, and a, c, c from the loader, the result is a, c. Without
// a loader, or when already loaded and not forced, nothing happens and no errors are returned.
std::vector<Error> Agent::LoadDynamicTools(std::stop_token stop, bool force) {
  std::lock_guard lock(loader_mu_);
  if (!tool_loader_ || (tools_loaded_ && !force)) return {};
  LoadedTools loaded = tool_loader_(std::move(stop));
  auto current = Tools();
  std::vector<tools::Tool> next;
  std::set<std::string, std::less<>> names;
  for (const tools::Tool& t : *current) {
    if (dynamic_names_.contains(t.def.name)) continue;
    next.push_back(t);
    names.insert(t.def.name);
  }
  std::set<std::string, std::less<>> added;
  for (tools::Tool& t : loaded.tools) {
    // A name already taken is skipped, so a built-in tool wins over a loaded one and the first of
    // two loaded namesakes is kept.
    if (!names.insert(t.def.name).second) continue;
    added.insert(t.def.name);
    next.push_back(std::move(t));
  }
  dynamic_names_ = std::move(added);
  // Set even when the loader reported errors, so later requests do not repeat a failed load; only
  // force does.
  tools_loaded_ = true;
  {
    std::lock_guard state(state_mu_);
    tools_ = std::make_shared<const std::vector<tools::Tool>>(std::move(next));
  }
  return std::move(loaded.errors);
}

void Agent::AddTools(std::vector<tools::Tool> more) {
  // Not run_mu_: a tool may add tools while its request runs. The list is
  // replaced as a whole, so a call already under way keeps the one it began with.
  std::lock_guard loading(loader_mu_);
  // loader_mu_ is taken before state_mu_, as in LoadDynamicTools. Without it, a load that had
  // already copied the old list would overwrite the tools added here.
  std::lock_guard lock(state_mu_);
  std::vector<tools::Tool> next = *tools_;
  for (tools::Tool& t : more) {
    // An existing name wins. Tools added here are not entered in dynamic_names_, so a forced
    // reload keeps them.
    if (!tools::Find(next, t.def.name)) next.push_back(std::move(t));
  }
  tools_ = std::make_shared<const std::vector<tools::Tool>>(std::move(next));
}

void Agent::LoadDynamicToolsQuietly(std::stop_token stop) {
  // Leaves tools_loaded_ untouched, so the load can still happen once the plan is approved;
  // ApprovalGate calls this again for that reason.
  if (plan_->ReadOnly()) return;
  for (const Error& err : LoadDynamicTools(std::move(stop), false)) ui_->Notice(err.text());
}

void Agent::AddContext(const std::string& text) {
  if (Blank(text)) return;
  // Waits for a running request to end, so the text cannot land between a tool call and its
  // result.
  std::lock_guard run(run_mu_);
  Append(protocol::Message{.role = "user", .content = text});
}

void Agent::Reset() {
  std::lock_guard run(run_mu_);
  std::lock_guard lock(state_mu_);
  // The removed messages count as trimmed, so old marks are not mistaken for positions in the new
  // conversation. With 7 messages and 2 trimmed, this leaves 1 message and 8 trimmed.
  trimmed_ += messages_.size() - 1;
  messages_.resize(1);
}

void Agent::MarkCheckpoint(std::uint64_t id) {
  std::lock_guard lock(state_mu_);
  // With 3 messages trimmed and 10 in the list, the mark is 13, which stays right however much is
  // trimmed later.
  checkpoint_marks_.push_back({.checkpoint = id, .after = trimmed_ + messages_.size()});
}

// Cuts the conversation back to where it stood at the checkpoint. The result is false, with
// nothing changed, when the checkpoint is unknown, its place has been trimmed away, or no message
// follows it.
bool Agent::DropAfterCheckpoint(std::uint64_t id) {
  std::lock_guard run(run_mu_);
  {
    std::lock_guard lock(state_mu_);
    auto mark = std::find_if(checkpoint_marks_.begin(), checkpoint_marks_.end(),
                             [id](const checkpoint::Mark& m) { return m.checkpoint == id; });
    // At least the system message must remain. This test also keeps the unsigned subtraction below
    // from wrapping.
    if (mark == checkpoint_marks_.end() || mark->after < trimmed_ + 1) return false;
    const std::size_t keep = mark->after - trimmed_;
    if (keep >= messages_.size()) return false;
    messages_.resize(keep);
    // The checkpoint itself goes along with the later ones; this relies on ids growing over time.
    std::erase_if(checkpoint_marks_, [id](const checkpoint::Mark& m) { return m.checkpoint >= id; });
  }
  Save();
  return true;
}

void Agent::Resume(const std::vector<protocol::Message>& history) {
  std::lock_guard run(run_mu_);
  std::lock_guard lock(state_mu_);
  trimmed_ += messages_.size() - 1;
  messages_.resize(1);
  auto first = history.begin();
  // This agent's own system prompt stands in place of the saved one.
  if (first != history.end() && first->role == "system") ++first;
  messages_.insert(messages_.end(), first, history.end());
  // A session saved while its last tool calls ran (the process was killed)
  // has calls without results, which the service refuses; they are answered
  // as cancelled so the conversation can go on.
  for (std::size_t i = messages_.size(); i-- > 1;) {
    if (messages_[i].role != "assistant") continue;
    // Only the newest assistant message matters: if it made no calls, nothing is left open.
    if (messages_[i].tool_calls.empty()) break;
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages_.size(); ++j) {
      if (messages_[j].role == "tool") answered.insert(messages_[j].tool_call_id);
    }
    // A copy, because push_back may move the messages and leave a reference into them dangling. If
    // a and b were called and only a was answered, b gets the cancelled result.
    std::vector<protocol::ToolCall> calls = messages_[i].tool_calls;
    for (const protocol::ToolCall& call : calls) {
      if (!answered.contains(call.id)) messages_.push_back(ToolMessage(call.id, T("agent.call_cancelled")));
    }
    break;
  }
}

// Drops the oldest messages after the system prompt until the rest fits the budget. The limit of
// four is tested only before each outer step, so fewer can remain: from system, user, call,
// result, user, answer, two steps may leave system, user, answer.
void Agent::Trim() {
  std::lock_guard lock(state_mu_);
  std::size_t total = 0;
  for (const auto& m : messages_) total += m.Size();
  // Removing from the front keeps the newest messages; a tool result never
  // stays behind without the call that asked for it.
  while (total > kContextBudget && messages_.size() > 4) {
    total -= messages_[1].Size();
    messages_.erase(messages_.begin() + 1);
    // Each removal is counted so that checkpoint marks still point at the same messages.
    ++trimmed_;
    while (messages_.size() > 1 && messages_[1].role == "tool") {
      total -= messages_[1].Size();
      messages_.erase(messages_.begin() + 1);
      ++trimmed_;
    }
  }
}

bool Agent::PlanBlocks(const tools::Tool& tool) const {
  return plan_->DecideTool(tool.def.name, tool.mutating, tool.executes);
}

// A further scope within the same request can only narrow the first; the end of Run clears it.
void Agent::SetToolScope(const toolscope::ToolScope& scope) {
  std::lock_guard lock(scope_mu_);
  tool_scope_ = tool_scope_ ? tool_scope_->Intersect(scope) : scope;
}

// Joins the fixed scope with the request's. The organisation's scope is not part of the result;
// ScopesInclude tests it separately.
std::optional<toolscope::ToolScope> Agent::ActiveToolScope() const {
  std::lock_guard lock(scope_mu_);
  if (fixed_tool_scope_ && tool_scope_) return fixed_tool_scope_->Intersect(*tool_scope_);
  return tool_scope_ ? tool_scope_ : fixed_tool_scope_;
}

// A tool must be in every scope that is set; a scope that is not set allows it.
bool Agent::ScopesInclude(std::string_view tool) const {
  if (org_tool_scope_ && !org_tool_scope_->IncludesTool(tool)) return false;
  if (fixed_tool_scope_ && !fixed_tool_scope_->IncludesTool(tool)) return false;
  std::lock_guard lock(scope_mu_);
  return !tool_scope_ || tool_scope_->IncludesTool(tool);
}

// The model never sees a tool it may not call right now.
std::vector<protocol::ToolDef> Agent::Defs(const std::vector<tools::Tool>& tools) const {
  std::vector<protocol::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    if (ScopesInclude(t.def.name) && !PlanBlocks(t)) out.push_back(t.def);
  }
  return out;
}

// A value given for this run wins over the agent's setting, even an empty one. Run calls this each
// round, so a setting changed meanwhile takes effect with the next round.
api::ChatOptions Agent::ChatOptionsFor(const RunOptions& options) const {
  RequestSettings settings = Settings();
  return api::ChatOptions{
      .model = options.model ? *options.model : std::move(settings.model),
      .reasoning_effort = options.reasoning_effort ? *options.reasoning_effort : std::move(settings.reasoning_effort),
      .web_search = std::move(settings.web_search),
      .show_reasoning = settings.show_reasoning};
}

// Puts the delegation through the plan and permission checks as if it were a call of a tool named
// "task" that changes files and runs commands. A plan block or a deny rule ends it before the user
// is asked.
Result<void> Agent::ConfirmDelegation(std::stop_token stop, const std::string& preview) {
  tools::Tool task;
  task.def.name = "task";
  task.mutating = true;
  task.executes = true;
  task.allow_rules_approve = false;
  if (PlanBlocks(task)) return std::unexpected(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", "task")));
  const Evaluation eval = EvaluatePermissions("task", "", true);
  auto denied = [] { return std::unexpected(errdefs::New(codes::kPermissionDenied, T("permissions.denied", "task"))); };
  if (eval.decision == Decision::kDeny) return denied();
  if (!ApprovalNeeded(task, eval)) return {};
  // A result here means refusal; its content is dropped and the caller gets the permission error.
  if (ApproveContext(*ui_, stop, task, preview, false)) return denied();
  return {};
}

// The request never reaches the model: the skill's sub-agent does the work
// and its summary stands as the answer.
Result<void> Agent::RunDelegated(std::stop_token stop, const SubagentPrompt& prompt) {
  if (plan_->ReadOnly()) return std::unexpected(errdefs::New(codes::kPlanBlocked, T("plan.mutation_blocked", "task")));
  if (!skill_requests_) {
    return std::unexpected(
        errdefs::New(codes::kSkillNotFound, T("skills.not_found", i18n::ToLowerASCII(prompt.skill))));
  }
  PELK_ASSIGN_OR_RETURN(SkillDelegation delegation, skill_requests_(*this, prompt.skill, prompt.request));
  // Up to here a failure leaves the conversation untouched. From here on the request is recorded,
  // even if the user then refuses or the sub-agent fails.
  Append(protocol::Message{.role = "user", .content = prompt.request});
  RecordRequest();
  PELK_TRY(ConfirmDelegation(stop, delegation.preview));
  PELK_ASSIGN_OR_RETURN(std::string summary, delegation.run(stop));
  Append(protocol::Message{.role = "assistant", .content = summary});
  ui_->Info(summary);
  return {};
}

// True means the plan was approved and Run should go on; false ends the request without an error.
// An error comes back when the controller refuses the submission or the approval.
Result<bool> Agent::ApprovalGate(std::stop_token stop, const std::string& plan_text) {
  auto blocked = [](Error cause) {
    return std::unexpected(
        errdefs::Wrap(codes::kPlanBlocked, T("plan.mutation_blocked", "execution"), std::move(cause)));
  };
  if (auto submitted = plan_->Submit(plan_text); !submitted) return blocked(std::move(submitted).error());
  if (!ui_->Interactive()) {
    (void)plan_->Reject();  // the plan was streamed as the answer; nothing runs
    return false;
  }
  ui::Answer answer = ui_->ConfirmContext(stop, T("plan.approve"), plan_->Plan());
  // Only an explicit no rejects the plan; any other answer goes on to approval.
  if (answer == ui::Answer::kNo) {
    (void)plan_->Reject();
    ui_->Notice(T("plan.rejected"));
    return false;
  }
  auto approved = plan_->Approve();
  if (!approved) return blocked(std::move(approved).error());
  LoadDynamicToolsQuietly(stop);
  // The execution prompt becomes the next user message, which Run's next round sends.
  Append(protocol::Message{.role = "user", .content = plan::ExecutionPrompt(*approved)});
  return true;
}

Result<void> Agent::Run(std::stop_token caller_stop, const std::string& request, const RunOptions& options) {
  // A second request is refused at once instead of waiting for the first.
  std::unique_lock run(run_mu_, std::try_to_lock);
  if (!run.owns_lock()) return std::unexpected(errdefs::New(codes::kUsage, T("agent.concurrent_run")));
  // One token for the request that the caller, this agent's own stop and the
  // run's stop all end, so one child can be stopped without its siblings and
  // the runtime can stop every agent at once.
  std::stop_source request_stop;
  auto forward = [&request_stop] { request_stop.request_stop(); };
  // A callback on a token that has already been stopped runs right here, so the check below
  // catches stops made before the call. The callbacks are declared after request_stop and so are
  // destroyed before it.
  std::stop_callback by_caller(caller_stop, forward);
  std::stop_callback by_agent(own_stop_.get_token(), forward);
  std::stop_callback by_run(run_stop_, forward);
  const std::stop_token stop = request_stop.get_token();
  if (stop.stop_requested()) return std::unexpected(Interrupted());

  // A skill's scope and a plan's execution end with the request.
  struct EndOfRequest {
    // Runs on every return below. It is declared after the lock, so it finishes before another
    // request can begin.
    Agent& agent;
    ~EndOfRequest() {
      {
        std::lock_guard lock(agent.scope_mu_);
        agent.tool_scope_.reset();
      }
      if (agent.plan_->state() == plan::State::kExecuting) (void)agent.plan_->Finish();
    }
  } end{*this};

  // A delegated request skips tool loading and the rounds below.
  if (std::optional<SubagentPrompt> marker = ParseSubagentPrompt(request)) return RunDelegated(stop, *marker);

  LoadDynamicToolsQuietly(stop);
  const bool planning = plan_->state() == plan::State::kPlanning;
  Append(protocol::Message{.role = "user", .content = planning ? plan::PlanningPrompt(request) : request});
  RecordRequest();

  // The reasoning of this request goes to this agent's interface, whoever
  // else shares the client.
  const api::StreamSinks sinks{.text = [this](std::string_view t) { ui_->StreamText(t); },
                               .reasoning = [this](std::string_view t) { ui_->StreamReasoning(t); }};
  // The loop has no step of its own: each path that goes on raises the count, and an approved plan
  // uses up one round as well.
  for (int round = 0; round < max_turns_;) {
    Trim();
    ui_->StartSpinner(T("agent.thinking"));
    // The tool definitions are worked out anew each round, so a scope set by a tool or a plan just
    // approved applies to the next request.
    api::TurnResult r = client_->StreamChat(stop, messages_, Defs(*Tools()), sinks, ChatOptionsFor(options));
    ui_->StopSpinner();
    ui_->EndStream();
    if (r.effort_fallback) ui_->Notice(T("api.effort_fallback"));
    if (!r.turn.citations.empty()) {
      {
        std::lock_guard lock(state_mu_);
        last_citations_ = r.turn.citations;
      }
      ui_->Notice(FormatSources(r.turn.citations));
    }
    // Zero requests, because RecordRequest has already counted this one; the rounds add only
    // tokens.
    MergeUsage(r.turn.usage, 0);

    if (!r.ok()) {
      // The part of an answer that arrived before the failure is kept in the conversation.
      if (!r.turn.text.empty()) Append(protocol::Message{.role = "assistant", .content = r.turn.text});
      // A stop asked for through one of the three tokens ends the request without an error. An
      // interruption that none of them caused is still returned as a failure.
      if (errdefs::CodeOf(*r.error) == codes::kInterrupted && stop.stop_requested()) {
        ui_->Notice(T("agent.interrupted"));
        return {};
      }
      return std::unexpected(std::move(*r.error));
    }

    protocol::Message answer{.role = "assistant", .tool_calls = r.turn.tool_calls};
    // The content is left unset only when there are calls and no text; an empty answer without
    // calls gets an empty string.
    if (!r.turn.text.empty() || r.turn.tool_calls.empty()) answer.content = r.turn.text;
    Append(std::move(answer));
    if (r.turn.tool_calls.empty()) {
      // While planning, an answer without calls is the plan itself and goes to the approval gate.
      if (plan_->state() != plan::State::kPlanning) return {};
      auto approved = ApprovalGate(stop, r.turn.text);
      if (!approved) return std::unexpected(std::move(approved).error());
      if (!*approved) return {};
      ++round;
      continue;
    }

    const std::vector<protocol::ToolCall>& calls = r.turn.tool_calls;
    for (std::size_t i = 0; i < calls.size();) {
      if (stop.stop_requested()) {
        // Each call not yet run still gets a result, since the service refuses calls without one.
        // If a stop comes before the third of five calls, the last three are answered as
        // cancelled.
        for (std::size_t j = i; j < calls.size(); ++j) Append(ToolMessage(calls[j].id, T("agent.call_cancelled")));
        ui_->Notice(T("agent.interrupted"));
        return {};
      }
      // Neighbouring calls of a concurrent tool run together; any other call
      // waits for the one before it.
      std::size_t next = i + 1;
      // With concurrent calls C and another call X, the order C C X C runs as a batch of two, then
      // X, then C alone.
      if (RunsConcurrently(calls[i])) {
        while (next < calls.size() && RunsConcurrently(calls[next])) ++next;
      }
      if (next - i > 1) {
        for (protocol::Message& m : ExecuteBatch(stop, std::span(calls).subspan(i, next - i))) Append(std::move(m));
      } else {
        Append(ExecuteTool(stop, calls[i]));
      }
      i = next;
    }
    ++round;
  }
  // Running out of rounds is reported to the user but is not an error.
  ui_->Notice(T("agent.max_turns", max_turns_));
  return {};
}

}  // namespace pelk::agent
