/*
 * Turns skill names into invocations and binds agents to the tool scope of what they invoked. The
 * tool call, the slash line and the marker request each go through Invoke first and set the scope
 * only after it succeeds, so a failed name leaves the agent's scope as it was. The marker request
 * works in two steps: a preview at once, and a closure that fetches the delegate when it is run.
 * The read_file wrapper takes the scope from the call's context and tries the skill's directory
 * before the tool it replaced.
 */
#include "skills/tool.hpp"

#include <tuple>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/paths.hpp"
#include "tools/workspace.hpp"

namespace pelk::skills {
namespace {

namespace codes = errdefs::codes;

constexpr std::string_view kSkillParameters =
    R"({"type":"object","properties":{"name":{"type":"string","description":"The exact kebab-case skill name from the available skills listing."}},"required":["name"],"additionalProperties":false})";

// The first word and the rest, cut at the first blank.
std::pair<std::string_view, std::string_view> CutAtSpace(std::string_view text) {
  // Only ' ' counts, and only the first one is dropped: "review  a b" gives "review" and " a b".
  // Both views point into `text`.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

// Whether `path` is the cleaned `root` or lies below it, by its text alone.
bool LexicallyInside(const std::string& path, const std::string& root) {
  const std::string clean = platform::CleanPath(path);
  return platform::IsBeneath(clean, platform::CleanPath(root));
}

}  // namespace

tools::Tool SkillTool(std::shared_ptr<const Catalog> catalog) {
  tools::Tool tool;
  tool.def = protocol::ToolDef{"skill",
                               "Load an Agent Skill's full instructions on demand before following that specialized "
                               "workflow. Use a skill listed in the system prompt.",
                               std::string(kSkillParameters)};
  tool.summary = [](const tools::Args& args) {
    return std::string(i18n::TrimUnicodeSpace(args.String("name").value_or("")));
  };
  tool.run = [catalog = std::move(catalog)](const tools::ToolContext& ctx,
                                            const tools::Args& args) -> Result<tools::ToolOutput> {
    const std::string name(i18n::TrimUnicodeSpace(args.String("name").value_or("")));
    if (name.empty()) return std::unexpected(errdefs::New(codes::kBadArgs, T("tools.missing_arg", "name")));
    PELK_ASSIGN_OR_RETURN(Invocation invocation, Invoke(*catalog, name));
    // A call without an agent still gets the instructions; there is just nothing to bind.
    if (ctx.agent != nullptr) ctx.agent->SetToolScope(Scope(invocation));
    return tools::ToolOutput{.content = Content(invocation), .summary = T("skills.loaded", invocation.skill.name)};
  };
  return tool;
}

void WrapResourceReadTool(std::vector<tools::Tool>& list) {
  for (tools::Tool& tool : list) {
    if (tool.def.name != "read_file") continue;
    // The capture copies the old tool.run before the assignment replaces it, so `ordinary` is the
    // tool as it was and not this wrapper.
    tool.run = [ordinary = tool.run, path_argument = tool.path_argument](
                   const tools::ToolContext& ctx, const tools::Args& args) -> Result<tools::ToolOutput> {
      if (ctx.scope == nullptr || ctx.scope->resource_root().empty()) return ordinary(ctx, args);
      const toolscope::ToolScope& scope = *ctx.scope;
      const toolscope::ToolTraits traits{.name = "read_file", .path_argument = path_argument};
      // Checked on the full arguments before any path is looked at, so a call the scope refuses
      // reads neither the skill's files nor the workspace's.
      if (!scope.AllowsCall(traits, args.Json())) {
        return std::unexpected(errdefs::New(codes::kUnknownTool, T("skills.tool_not_allowed", "read_file")));
      }
      const std::optional<std::string_view> path = args.String(path_argument);
      if (!path || i18n::TrimSpace(*path).empty()) return ordinary(ctx, args);
      PELK_ASSIGN_OR_RETURN(tools::Workspace skill_dir, tools::NewWorkspace(scope.resource_root(), false));
      const bool relative = !path->starts_with('/');
      // The workspace's root and the scope's own may be spelled differently, so an absolute path
      // under either one counts as the skill's.
      if (!relative && !LexicallyInside(std::string(*path), skill_dir.root) &&
          !LexicallyInside(std::string(*path), scope.resource_root())) {
        return ordinary(ctx, args);
      }
      // This read_file comes from a new registry rooted at the skill, not from the wrapped list,
      // so running it does not come back into this lambda.
      std::vector<tools::Tool> own = tools::Registry(std::make_shared<const tools::Workspace>(std::move(skill_dir)));
      auto read = tools::Find(own, "read_file");
      if (!read) return ordinary(ctx, args);
      auto result = (*read)->run(ctx, args);
      // Only a relative path that was not found falls back: "notes.md" may still exist in the
      // workspace. An absolute path inside the skill, or another kind of error, keeps the skill's
      // answer.
      if (!result && relative && errdefs::CodeOf(result.error()) == codes::kNotFound) return ordinary(ctx, args);
      return result;
    };
  }
}

std::optional<Result<std::string>> ResolveSkillInvocation(agent::Agent& agent, const Catalog* catalog,
                                                          std::string_view line) {
  if (catalog == nullptr || !line.starts_with('/')) return std::nullopt;
  auto [word, rest] = CutAtSpace(i18n::TrimUnicodeSpace(line.substr(1)));
  std::string_view name = word, arguments = rest;
  // The word "skill" is taken as the long form before the catalogue is asked. The rest is trimmed
  // again, so "/skill   review src" gives the name "review" and the arguments "src".
  if (word == "skill") {
    std::tie(name, arguments) = CutAtSpace(i18n::TrimUnicodeSpace(rest));
    if (name.empty())
      return Result<std::string>(std::unexpected(errdefs::New(codes::kUsage, T("skills.invoke_usage"))));
  } else if (auto found = catalog->Get(name); !found) {
    // Only an unknown name is passed on to other commands; a skill that exists but cannot be
    // fetched shows its error. In the long form an unknown name is an error too, from Invoke
    // below.
    if (errdefs::CodeOf(found.error()) == codes::kSkillNotFound) return std::nullopt;
    return Result<std::string>(std::unexpected(std::move(found).error()));
  }
  auto invocation = Invoke(*catalog, name);
  if (!invocation) return Result<std::string>(std::unexpected(std::move(invocation).error()));
  agent.SetToolScope(Scope(*invocation));
  return Result<std::string>(Prompt(*invocation, arguments));
}

void DelegateSlot::Set(Delegate delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

Delegate DelegateSlot::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller runs the delegate without holding mu_.
  return delegate_;
}

agent::SkillRequestHandler SkillRequests(std::shared_ptr<const Catalog> catalog,
                                         std::shared_ptr<const DelegateSlot> slot) {
  return [catalog = std::move(catalog), slot = std::move(slot)](
             agent::Agent& agent, std::string_view name, const std::string& request) -> Result<agent::SkillDelegation> {
    PELK_ASSIGN_OR_RETURN(Invocation invocation, Invoke(*catalog, name));
    if (!invocation.skill.subagent) {
      return std::unexpected(errdefs::New(codes::kSkillInvalid, T("skills.delegate_invalid", invocation.skill.name)));
    }
    // Must come before the closure below, which moves `invocation` away.
    std::string preview = DelegationPreview(invocation);
    // Holds the agent by reference, so the agent must outlive the returned closure.
    auto run = [&agent, slot, invocation = std::move(invocation),
                request](std::stop_token stop) -> Result<std::string> {
      // Read at run time, so a delegate set after the request was made is still used. A null slot
      // counts as an empty one.
      const Delegate delegate = slot ? slot->Get() : Delegate();
      if (!delegate) return std::unexpected(errdefs::New(codes::kInternal, T("skills.delegate_unavailable")));
      agent.SetToolScope(Scope(invocation));
      return delegate(std::move(stop), invocation, request);
    };
    return agent::SkillDelegation{.preview = std::move(preview), .run = std::move(run)};
  };
}

}  // namespace pelk::skills
