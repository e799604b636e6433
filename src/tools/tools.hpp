#pragma once
// The tool record every capability the model can call is made of, the
// context each call runs in, the arguments helpers all tools share, and the
// registry of built-in workspace tools. A new built-in tool is one more record
// in Registry; a tool that works on its calling agent (a skill, a delegated
// task) is made in a module above the agent and reaches it through the
// ToolContext of each call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errdefs/errdefs.hpp"
#include "proctree/sandbox.hpp"
#include "protocol/protocol.hpp"

namespace pelk::agent {
class Agent;
}
namespace pelk::toolscope {
class ToolScope;
}
namespace pelk::ui {
class UI;
}

namespace pelk::tools {

struct Workspace;

/// Who calls a tool, and how. The agent is only named here: tools sit below
/// the agent module, and a tool that works on its caller (running a skill,
/// delegating a task) lives in a module above it, where it may include the
/// agent's header. Every pointer is borrowed for the call and may be null
/// outside an agent (tests, a tool run directly).
struct ToolContext {
  std::stop_token stop;           ///< ends the call; honoured by every tool
  agent::Agent* agent = nullptr;  ///< the calling agent
  int depth = 0;                  ///< 0 for the run's top-level agent, 1 for its children, …
  /// The scope the calling agent is bound by for this request (its fixed
  /// scope and the request's, both applied); null: none.
  const toolscope::ToolScope* scope = nullptr;
  ui::UI* ui = nullptr;  ///< the interface the caller asks through
};

/// The decoded arguments of one tool call: a JSON object, read-only. Copies
/// share the same object, so an Args is cheap to pass around and safe to read
/// from several threads. Numbers are read as doubles whatever their JSON form.
class Args {
 public:
  /// An empty table.
  Args();

  /// True when `key` is present, whatever the type of its value (null too).
  [[nodiscard]] bool Has(std::string_view key) const;
  /// The value of `key` when it is a JSON string. The view lives as long as
  /// this Args or any copy of it.
  [[nodiscard]] std::optional<std::string_view> String(std::string_view key) const;
  /// The value of `key` when it is a JSON number.
  [[nodiscard]] std::optional<double> Number(std::string_view key) const;
  /// The value of `key` when it is a JSON number, truncated toward zero and
  /// saturated at the limits of int64. Any other JSON type (the digits "5" as
  /// a string, say) counts as absent.
  [[nodiscard]] std::optional<std::int64_t> Integer(std::string_view key) const;
  /// The value of `key` when it is a JSON boolean.
  [[nodiscard]] std::optional<bool> Bool(std::string_view key) const;
  /// The number of keys.
  [[nodiscard]] std::size_t Size() const;
  /// The whole object, for tools that hand arguments on unchanged (remote
  /// tools) or need nested values. Lives as long as this Args or any copy.
  [[nodiscard]] const nlohmann::json& Json() const;

 private:
  explicit Args(std::shared_ptr<const nlohmann::json> object);
  friend pelk::Result<Args> ParseArgs(std::string_view text);

  std::shared_ptr<const nlohmann::json> object_;  // null: the empty table
};

/// Decodes the model's argument text. The empty text and the JSON literal null
/// give the empty table. Bad JSON, or JSON that is not an object, fails with
/// CODE1-0004 (tools.bad_args) carrying the decoder's complaint as cause.
[[nodiscard]] pelk::Result<Args> ParseArgs(std::string_view text);

/// The value of a required text argument: it must be a non-empty JSON string.
/// Otherwise CODE1-0004 (tools.missing_arg) naming `key`.
[[nodiscard]] pelk::Result<std::string> StringArg(const Args& args, std::string_view key);

/// What a successful run gives back.
struct ToolOutput {
  std::string content;  ///< the tool message the model reads
  std::string summary;  ///< one short line for the user, in the interface language
  /// Set when a restriction the user may lift stopped the call (a command
  /// the sandbox kept from writing): runs the same call again without it.
  /// The caller asks the user first, every time; empty: nothing to offer.
  std::function<pelk::Result<ToolOutput>(std::stop_token)> retry_unconfined;
};

/// One invocable tool. Held by value in an ordered list; holds no state that
/// changes between runs, so the same Tool may run again while an earlier
/// result is still on screen. A tool says itself how the approval pipeline
/// treats it, so the pipeline never decides by a tool's name.
struct Tool {
  protocol::ToolDef def;  ///< what the chat service sees
  /// May change files or run commands: approval and plan mode act on it.
  bool mutating = false;
  /// Changes workspace files and nothing else: the auto-edits mode runs it
  /// without asking.
  bool edits_files = false;
  /// Runs commands or other agents. Blocked while a plan is being made, and an
  /// "always" answer approves only the call it was given for.
  bool executes = false;
  /// Calls of this tool standing next to each other in one answer are
  /// approved one after another, then run at once (delegated tasks); every
  /// other call waits for the one before it.
  bool concurrent = false;
  /// A matching allow rule approves a call without asking. False for a tool
  /// whose every call deserves its own question (delegation to a sub-agent).
  bool allow_rules_approve = true;
  /// True for a call that needs the user's approval in every mode but the
  /// bypass mode, whatever rules or earlier answers say, and whose "always"
  /// answer approves that call only (a write into a repository's metadata,
  /// say). Empty function: no call is.
  std::function<bool(const Args&)> always_ask;
  /// The argument that holds a shell command line, which permission rules and
  /// the destructive-command check read; empty when there is none.
  std::string command_argument;
  /// The argument that holds a workspace path, which tool scopes read; empty
  /// when there is none.
  std::string path_argument;
  /// Shown beside the tool's name where tools are listed (the shell's
  /// sandbox mode); empty: nothing.
  std::string note;
  /// The change shown before approval; asked for only when `mutating`. Empty
  /// function: no preview. Empty text: nothing to show.
  std::function<std::string(const Args&)> preview;
  /// A one-line label shown when the tool starts. Empty function: none.
  std::function<std::string(const Args&)> summary;
  /// Does the work. Errors are not fatal: the caller turns them into the tool
  /// message and the conversation goes on.
  std::function<pelk::Result<ToolOutput>(const ToolContext&, const Args&)> run;
};

/// The first tool whose name equals `name` byte for byte; the pointer lives as
/// long as `tools`. Otherwise CODE1-0107 (tools.unknown).
[[nodiscard]] pelk::Result<const Tool*> Find(std::span<const Tool> tools, std::string_view name);

/// A byte count for people: "1023 B", "1.0 kB", "1024.0 kB", "1.0 MB".
[[nodiscard]] std::string HumanSize(std::int64_t bytes);

/// How the shell tool confines the commands it runs.
struct ShellSandbox {
  /// Disabled: commands run unconfined.
  proctree::Sandbox sandbox;
  /// Set when a sandbox was required and the kernel cannot enforce it: every
  /// command is then refused with this error instead of running unconfined.
  std::optional<pelk::Error> refusal;
};

/// The seven built-in workspace tools, always in this order: read_file,
/// write_file, edit_file, list_dir, glob, grep, shell. They work in
/// `workspace`, which must not be null; the shell confines its commands as
/// `shell` says. Built afresh on each call.
[[nodiscard]] std::vector<Tool> Registry(std::shared_ptr<const Workspace> workspace, ShellSandbox shell = {});

}  // namespace pelk::tools
