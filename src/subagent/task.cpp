/*
 * Puts the sub-agent manager in front of the model as the "task" tool and in front of the user as
 * the /agents command. A tool call goes from TaskTool through RunTask, which checks the JSON
 * types, to Manager::RunAgent, and blocks until the task ends. An /agents line goes through
 * HandleAgentsCommand, which parses it, finds the manager by agent and prints its records. Both
 * paths pass errors through CatalogSubagentError for a code and a message. ChildBackend sits on
 * the child's side and sends its questions to the parent's user interface.
 */
#include "subagent/task.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "ui/ansi.hpp"

namespace pelk::subagent {
namespace {

namespace codes = errdefs::codes;
using nlohmann::json;

constexpr std::string_view kDescription =
    "Delegate one bounded, isolated subtask to a fresh sub-agent and return its final summary. The child has no "
    "parent conversation history and cannot delegate recursively. allowed_tools defaults to read-only workspace "
    "tools.";

std::string Parameters() {
  // The nested braces carry meaning in nlohmann::json: a list made up of pairs that begin with a
  // string becomes an object, while {"prompt"} on its own becomes an array. Changing their number
  // changes the schema. The 32 repeats kMaxAllowedTools and has to follow it.
  json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"prompt"}},
      {"properties",
       {{"description", {{"type", "string"}, {"description", "Short label for the delegated work."}}},
        {"prompt",
         {{"type", "string"}, {"description", "Self-contained instructions and expected output for the child."}}},
        {"allowed_tools",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"maxItems", 32},
          {"description",
           "Exact tool names or constrained patterns granted to the child. Omit for read-only workspace tools. The "
           "task tool is never grantable."}}},
        {"agent", {{"type", "string"}, {"description", "Optional project agent name from .pelk/agents."}}}}}};
  return schema.dump();
}

std::unexpected<Error> InvalidTask(std::string message) {
  return std::unexpected(CatalogSubagentError(errdefs::Plain(std::move(message), kind::kInvalidTask)));
}

// A missing key, a null, another type and a blank string all give false. The type test comes
// before get_ref, which throws on a mismatch.
bool NonBlankString(const json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() && !i18n::TrimUnicodeSpace(it->get_ref<const std::string&>()).empty();
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

Result<tools::ToolOutput> RunTask(Manager& manager, const tools::ToolContext& ctx, const tools::Args& args) {
  const json& a = args.Json();
  auto prompt = args.String("prompt");
  if (!prompt) return InvalidTask("task prompt must be a string");
  const std::string description(args.String("description").value_or(""));
  std::string agent;
  if (auto it = a.find("agent"); it != a.end() && !it->is_null()) {
    if (!it->is_string()) return InvalidTask("agent must be a string");
    agent = it->get<std::string>();
  }
  std::optional<std::vector<std::string>> allowed;
  // Absent and null leave the option empty, which grants the default tools. An array, even [],
  // makes it present first, so [] reaches the manager as a grant of no tools.
  if (auto it = a.find("allowed_tools"); it != a.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidTask("allowed_tools must be an array");
    allowed.emplace();
    for (const json& item : *it) {
      if (!item.is_string()) return InvalidTask("allowed_tools entries must be strings");
      allowed->push_back(item.get<std::string>());
    }
  }
  ui::UI* shown = ctx.ui;
  auto done = manager.RunAgent(ctx.stop, ctx.depth, description, *prompt, agent, std::move(allowed),
                               [shown](const std::string& id) {
                                 if (shown != nullptr) shown->ToolTask(id);
                               });
  if (!done) return std::unexpected(CatalogSubagentError(done.error()));
  return tools::ToolOutput{.content = i18n::Format("Delegated task %s completed.\n\n%s", done->id, done->summary),
                           .summary = T("agents.completed", done->id)};
}

}  // namespace

tools::Tool TaskTool(std::shared_ptr<Manager> manager) {
  tools::Tool t;
  t.def = protocol::ToolDef{.name = "task", .description = std::string(kDescription), .parameters = Parameters()};
  t.mutating = true;
  t.executes = true;
  t.concurrent = true;
  // Every delegation is its own decision: a rule naming the tool does not
  // answer for what a child will do.
  t.allow_rules_approve = false;
  t.preview = LocalizedTaskPreview;
  t.summary = [](const tools::Args& args) {
    const std::string_view key = NonBlankString(args.Json(), "description") ? "description" : "prompt";
    return SummarizeLine(args.String(key).value_or(""), 100);
  };
  // The closure shares ownership of the manager, which therefore lives at least as long as this
  // tool or a copy of its run.
  t.run = [manager = std::move(manager)](const tools::ToolContext& ctx, const tools::Args& args) {
    return RunTask(*manager, ctx, args);
  };
  return t;
}

// Copes with arguments that RunTask would refuse, so wrong types are passed over rather than
// reported. Tools are listed as the call wrote them, not yet trimmed, sorted or checked. Text
// taken from the call goes through StripUnsafeTerminalRunes before it is shown.
std::string LocalizedTaskPreview(const tools::Args& args) {
  const json& a = args.Json();
  std::vector<std::string> lines;
  if (NonBlankString(a, "agent")) {
    lines.push_back(T("agents.project", ui::StripUnsafeTerminalRunes(
                                            i18n::TrimUnicodeSpace(a.find("agent")->get_ref<const std::string&>()))));
  }
  auto it = a.find("allowed_tools");
  if (it == a.end() || it->is_null()) {
    lines.push_back(
        T("agents.scope", Joined(std::vector<std::string>(std::begin(kDefaultTools), std::end(kDefaultTools)), ", ")));
  } else {
    std::vector<std::string> items;
    if (it->is_array()) {
      for (const json& item : *it) {
        if (item.is_string()) items.push_back(item.get<std::string>());
      }
    }
    lines.push_back(items.empty() ? T("agents.scope_none")
                                  : T("agents.scope", ui::StripUnsafeTerminalRunes(Joined(items, ", "))));
  }
  return Joined(lines, "\n");
}

// The manager's refusals are matched by kind first and get fixed codes. Anything else, such as a
// failed run, takes the code and message of the nearest link in its cause chain that has a code,
// starting with the error itself; with none it becomes an internal error. The original is wrapped
// in each case, so its detail survives.
Error CatalogSubagentError(const Error& err) {
  auto wrap = [&err](std::string_view code, std::string_view key) { return errdefs::Wrap(code, T(key), err); };
  if (err.kind == kind::kDepthLimit) return wrap(codes::kBadArgs, "agents.error.depth");
  if (err.kind == kind::kInvalidTask) return wrap(codes::kBadArgs, "agents.error.invalid");
  if (err.kind == kind::kManagerClosed) return wrap(codes::kInternal, "agents.error.closed");
  if (err.kind == kind::kTaskLimitReached) return wrap(codes::kBadArgs, "agents.error.limit");
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (!e->code.empty()) return errdefs::Wrap(e->code, e->message, err);
  }
  return wrap(codes::kInternal, "agents.error.failed");
}

std::string StateLabel(State state) { return T("agents.state." + std::string(StateName(state))); }

// For example, 3,725,050 ms splits into 1 h, 2 min, 5 s and 50 ms and gives "1h2m5.05s"; 3,600,000
// gives "1h0m0s", as minutes are printed whenever hours are. A negative span, possible when the
// system clock is set back, counts as zero.
std::string FormatElapsed(std::chrono::milliseconds elapsed) {
  const std::int64_t ms = std::max<std::int64_t>(elapsed.count(), 0);
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t minutes = ms / 60'000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t fraction = ms % 1000;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    std::string digits = std::to_string(fraction);
    // Padding to three digits keeps the place value: 50 ms becomes "050", then "05", whereas an
    // unpadded "50" would end up as half a second.
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::string FormatAgentSnapshot(const Snapshot& snap, std::chrono::system_clock::time_point now) {
  std::string label = StateLabel(snap.state);
  std::size_t chars = 0;
  // Counts characters, not bytes, since a translated label may hold multi-byte ones. Nine is the
  // length of "succeeded" and "cancelled", the longest state names, so the descriptions line up.
  for (std::size_t i = 0; i < label.size(); i += i18n::DecodeOne(std::string_view(label).substr(i)).len) ++chars;
  if (chars < 9) label.append(9 - chars, ' ');
  std::string line = snap.id + "  " + label + "  " + snap.description;
  if (snap.started_at != std::chrono::system_clock::time_point{}) {
    const auto end = snap.finished_at != std::chrono::system_clock::time_point{} ? snap.finished_at : now;
    const auto elapsed = std::chrono::round<std::chrono::milliseconds>(end - snap.started_at);
    line += "  " + FormatElapsed(elapsed);
  }
  return line;
}

ChildBackend::ChildBackend(std::shared_ptr<ui::UI> parent, std::function<void()> on_answer)
    : parent_(std::move(parent)), on_answer_(std::move(on_answer)) {}

ui::Answer ChildBackend::Confirm(const ui::Source& from, std::string_view question, std::string_view detail) {
  return ConfirmContext(from, {}, question, detail);
}

ui::Answer ChildBackend::ConfirmContext(const ui::Source& from, std::stop_token stop, std::string_view question,
                                        std::string_view detail) {
  // With nobody to ask, the answer is no, so a child cannot gain approval in a non-interactive
  // run.
  if (!parent_ || !parent_->Interactive()) return ui::Answer::kNo;
  // Asked in the child's name, so the user sees whose question it is.
  const ui::Answer answer = parent_->backend()->ConfirmContext(from, std::move(stop), question, detail);
  // A lasting approval is narrowed to this one question, so the child's side never receives
  // kAlways.
  return answer == ui::Answer::kAlways ? ui::Answer::kYes : answer;
}

void ChildBackend::EndStream(const ui::Source&) {
  if (on_answer_) on_answer_();
}

// Only a first word of exactly /agents is handled; other lines come back with handled unset. Bare
// /agents and /agents list leave the kind at its default. A wrong word count, as in "/agents
// status", is handled but carries a usage error.
ParsedCommand ParseCommand(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(std::move(w));
  ParsedCommand out;
  if (words.empty() || words[0] != "/agents") return out;
  out.handled = true;
  if (words.size() == 1 || (words.size() == 2 && words[1] == "list")) return out;
  if (words.size() == 3 && words[1] == "status") {
    out.kind = CommandKind::kStatus;
    out.id = words[2];
    return out;
  }
  if (words.size() == 3 && words[1] == "cancel") {
    out.kind = CommandKind::kCancel;
    out.id = words[2];
    return out;
  }
  out.error = errdefs::Plain("usage: /agents [list | status <id> | cancel <id>]", kind::kInvalidTask);
  return out;
}

// Returns false only when the line is not an /agents command. A bad form, an agent without a
// manager and an unknown id are all reported to the user and still count as handled.
bool HandleAgentsCommand(const agent::Agent* agent, ui::UI& ui, std::string_view line,
                         std::span<const AgentListing> available) {
  std::istringstream in{std::string(line)};
  std::string first, second, rest;
  in >> first >> second;
  // Comes before ParseCommand, which would answer "available" with the usage error, and before the
  // manager lookup, so it works for an agent that has none. A third word fails this test and falls
  // through to that error.
  if (first == "/agents" && i18n::ToLowerASCII(second) == "available" && !(in >> rest)) {
    if (available.empty()) {
      ui.Notice(T("agents.available_none"));
      return true;
    }
    std::string text = T("agents.available");
    for (const AgentListing& a : available) text += "\n- " + a.name + " \u2014 " + a.description;
    ui.Info(text);
    return true;
  }
  const ParsedCommand parsed = ParseCommand(line);
  if (!parsed.handled) return false;
  if (parsed.error) {
    ui.Error(CatalogSubagentError(*parsed.error));
    return true;
  }
  // The shared pointer keeps the manager alive for this command even if it is unregistered
  // meanwhile.
  const std::shared_ptr<Manager> manager = ManagerFor(agent);
  if (!manager) {
    ui.Notice(T("agents.none"));
    return true;
  }
  // Read once, so the elapsed times of all running tasks in a list refer to the same moment.
  const auto now = std::chrono::system_clock::now();
  switch (parsed.kind) {
    case CommandKind::kCancel:
      // Cancel gives false both for an unknown id and for a task that has already ended, so one
      // message covers both.
      ui.Notice(manager->Cancel(parsed.id) ? T("agents.cancelled", parsed.id) : T("agents.not_running", parsed.id));
      break;
    case CommandKind::kList: {
      std::vector<Snapshot> all = manager->List();
      if (all.empty()) {
        ui.Notice(T("agents.none"));
        break;
      }
      std::string text;
      for (const Snapshot& s : all) text += (text.empty() ? "" : "\n") + FormatAgentSnapshot(s, now);
      ui.Info(text);
      break;
    }
    case CommandKind::kStatus: {
      std::optional<Snapshot> s = manager->Get(parsed.id);
      if (!s) {
        ui.Notice(T("agents.not_found", parsed.id));
        break;
      }
      std::string text = FormatAgentSnapshot(*s, now);
      if (!s->summary.empty()) {
        text += "\n  " + s->summary;
      } else if (!s->error.empty()) {
        text += "\n  " + s->error;
      }
      if (s->requests > 0 || s->usage.total_tokens > 0) {
        text += "\n  " + T("agents.usage", s->usage.prompt_tokens, s->usage.completion_tokens, s->usage.total_tokens,
                           s->requests);
      }
      ui.Info(text);
      break;
    }
  }
  return true;
}

}  // namespace pelk::subagent
