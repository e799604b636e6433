// English catalogue. Keys are grouped by their first segment; each area keeps
// its keys together, in the same order as in strings_fr.cpp.

#include "i18n/i18n.hpp"

namespace pelk::i18n {
namespace {

// Placeholders are filled by position, so their order is a contract with the callers:
// tools.edit_ambiguous takes the count first and the path second. Changing a verb or its order
// means changing the callers and the French text too. A literal percent sign is doubled in text
// that gets formatted, as in "%.0f%% used", but a lookup without arguments skips formatting and
// would show both signs. Keys must be unique, since the lookup table keeps the first of two
// duplicates, and the tests require a dot in each, with only lower-case letters, digits, dots and
// underscores.
constexpr Entry kEntries[] = {
    // auth.
    {"auth.required", "No API token is configured. Run `pelk login` with a token from your Tessoly account."},
    {"auth.hint", "Run `pelk login` to connect your Tessoly account."},

    // api.
    {"api.encode_failed", "Could not build the API request."},
    {"api.interrupted", "Interrupted."},
    {"api.unreachable", "%s is unreachable. Check your connection."},
    {"api.auth_invalid", "The API token was rejected. Run `pelk login` again."},
    {"api.restricted", "Access to Tessoly services is restricted."},
    {"api.forbidden", "The API refused this request."},
    {"api.quota",
     "Usage limit reached for the current 5-hour or weekly window. Run `/usage` for the exact reset time."},
    {"api.rate_limited", "Rate limited. Wait a moment and try again."},
    {"api.maintenance", "The Pelk API is under maintenance. Try again shortly."},
    {"api.upstream", "The model is temporarily unavailable."},
    {"api.request_failed", "Request failed: %s"},
    {"api.bad_response", "The API sent an unreadable response."},
    {"api.stream_cut", "The response stream was cut short."},
    {"api.stream_idle", "The response stopped sending data. The request was ended; try again."},
    {"api.effort_fallback", "This server does not accept effort yet; continued with the plan default."},

    // config.
    {"config.no_home", "No user configuration directory could be determined."},
    {"config.write_failed", "Could not write %s."},
    {"config.corrupt", "%s is not valid JSON. Fix or delete it."},
    {"config.read_failed", "Could not read %s."},

    // sources.
    {"sources.title", "Searched the web \u00b7 sources"},

    // agent.
    {"agent.thinking", "Pelk is thinking\u2026"},
    {"agent.concurrent_run", "Another agent request is already running."},
    {"agent.interrupted", "Interrupted. The partial answer stays in the conversation."},
    {"agent.call_cancelled", "Cancelled by the user before it ran."},
    {"agent.max_turns", "Stopped after %d tool turns. Ask to continue if needed."},
    {"agent.detached", "detached at %s"},
    {"agent.declined", "declined"},
    {"agent.confirm", "Run %s?"},

    // mode.
    {"mode.ask", "ask before changes"},
    {"mode.auto_edits", "auto-approve edits"},
    {"mode.auto_all", "auto-approve routine tools"},
    {"mode.bypass_asking", "dangerously bypass asking"},

    // reasoning. confirm.
    {"reasoning.header", "Reasoning"},
    {"confirm.options", "[y]es \u00b7 [n]o \u00b7 [a]lways"},

    // tools.
    {"tools.unknown", "Unknown tool: %s"},
    {"tools.bad_args", "The tool arguments are not valid JSON."},
    {"tools.missing_arg", "Missing or invalid argument: %s"},
    {"tools.path_required", "A path is required."},
    {"tools.metadata_unasked",
     "%s leads into a repository's metadata or pelk's own files, which are never written without asking."},
    {"tools.outside_workspace", "%s is outside the workspace. Start pelk with --anywhere to allow it."},
    {"tools.workspace_failed", "Could not resolve the workspace directory."},
    {"tools.preview_more", "\u2026 %d more lines"},
    {"tools.not_available", "%s is not available yet."},
    {"tools.not_found", "%s does not exist."},
    {"tools.too_large", "%s is %s; read it with offset/limit."},
    {"tools.write_failed", "Could not write %s."},
    {"tools.edit_no_match", "old_string was not found in %s. Re-read the file: it may have changed."},
    {"tools.edit_ambiguous", "old_string appears %d times in %s. Add context or set replace_all."},
    {"tools.read_lines", "%d lines"},
    {"tools.wrote_new", "created %s (%d lines)"},
    {"tools.wrote_over", "rewrote %s (%d lines)"},
    {"tools.edited", "edited %s (%d replacement(s))"},
    {"tools.listed", "%d entries"},
    {"tools.glob_matches", "%d files"},
    {"tools.grep_matches", "%d matches"},
    {"tools.bad_regexp", "The pattern is not a valid regular expression."},
    {"tools.shell_ok", "done"},
    {"tools.shell_failed", "exit %d"},
    {"tools.shell_timeout", "timed out"},

    // permissions.
    {"permissions.denied", "Permission rules denied %s."},
    {"permissions.invalid", "The permissions file is invalid."},
    {"permissions.save_failed", "Could not save the permission for %s."},

    // danger.
    {"danger.notice",
     "DANGER: approval prompts are bypassed. The shell is not sandboxed and can affect files outside this workspace. "
     "Explicit denials, tool scopes, plan safety, file-tool boundaries, and MCP trust still apply."},

    // plan.
    {"plan.enabled", "Plan mode enabled. Changes and commands stay blocked until you approve a plan."},
    {"plan.disabled", "Plan mode disabled."},
    {"plan.approve", "Approve this plan and begin execution?"},
    {"plan.rejected", "Plan not approved. No changes were made."},
    {"plan.mutation_blocked", "Plan mode blocked %s until the plan is approved."},
    {"plan.status", "plan"},

    // session.
    {"session.save_failed", "The session could not be saved; the conversation continues without history."},
    {"session.none", "No previous session in this directory."},
    {"session.corrupt", "The saved session is unreadable."},
    {"session.resumed", "Resumed the last session (%d messages)."},

    // exec.
    {"exec.usage", "usage: pelk exec [--json] PROMPT (or pipe the prompt on stdin)"},
    {"exec.no_prompt", "exec needs a prompt: pelk exec \"...\", or pipe one on stdin."},

    // feature.
    {"feature.attached_files", "Attached files:"},
    {"feature.bang_exit", "(exit %d)"},
    {"feature.bang_context", "Command result added to the conversation."},
    {"feature.memory_saved", "Noted in %s."},

    // repl.
    {"repl.no_tty", "Interactive mode needs a terminal. Use `pelk -p \"\u2026\"` in scripts."},
    {"term.read_failed", "The terminal could not be read."},
    {"repl.bye", "Happy building."},
    {"repl.tagline", "Build with care. /help lists the commands, Ctrl+D quits."},
    {"repl.status", "workspace %s \u00b7 %s"},
    {"repl.unknown_command", "Unknown command %s. Try /help."},

    // workspace.
    {"workspace.settings_invalid", "Ignored .pelk settings at %s: %s."},
    {"workspace.settings_reason_workspace", "the workspace could not be opened"},
    {"workspace.settings_reason_read", "the file could not be read"},
    {"workspace.settings_reason_unsafe", "the path is a symlink, special file, or changed while opening"},
    {"workspace.settings_reason_invalid", "the JSON is malformed or contains an unsupported field"},
    {"workspace.settings_reason_theme", "the selected theme is unavailable"},
    {"workspace.settings_reason_unknown", "the settings are unavailable"},
    {"workspace.settings_applied", "Applied .pelk defaults: %s."},

    // effort. web.
    {"effort.invalid", "Invalid effort %s. Choose low, medium, high, max, or plan."},
    {"effort.plan", "plan default"},
    {"web.invalid", "Invalid web search %s. Choose off, auto, or on."},

    // theme.
    {"theme.invalid", "Unknown theme %q. Choose one of: %s."},
    {"theme.invalid_saved", "Saved theme %q is unavailable; using %s."},
    {"theme.invalid_environment", "PELK_THEME value %q is unavailable; using %s for this process."},

    // mcp.
    {"mcp.invalid_config", "The MCP configuration for %s is invalid."},
    {"mcp.invalid_name", "MCP server names must use letters, numbers, dots, hyphens, or underscores."},
    {"mcp.invalid_server_name", "invalid server name"},
    {"mcp.cwd_failed", "The current directory could not be resolved for MCP configuration."},
    {"mcp.project_corrupt", "%s is not a valid MCP configuration."},
    {"mcp.env_missing", "MCP server %s needs environment variable %s."},
    {"mcp.start_failed", "MCP server %s could not be started."},
    {"mcp.unreachable", "MCP server %s is unavailable."},
    {"mcp.protocol_error", "MCP server %s sent an invalid protocol response."},
    {"mcp.tool_failed", "An MCP tool from server %s failed."},
    {"mcp.no_servers", "No MCP servers configured."},
    {"mcp.server_added", "MCP server %s added."},
    {"mcp.server_removed", "MCP server %s removed."},
    {"mcp.server_not_found", "MCP server %s is not configured."},
    {"mcp.server_exists", "MCP server %s is already configured."},
    {"mcp.project_readonly", "MCP server %s comes from .pelk/mcp.json; edit that project file directly."},
    {"mcp.add_usage",
     "usage: pelk mcp add NAME [--env KEY=VALUE] -- COMMAND [ARG ...] | pelk mcp add NAME --url URL [--header "
     "KEY=VALUE]"},
    {"mcp.command_usage", "usage: pelk mcp add|list|remove|get"},
    {"mcp.connected", "connected"},
    {"mcp.unhealthy", "unavailable"},
    {"mcp.tools_count", "%d tools"},
    {"mcp.project_source", "project"},
    {"mcp.global_source", "global"},
    {"mcp.configured_summary", "%s \u00b7 %s \u00b7 %s"},
    {"mcp.result", "MCP result"},
    {"mcp.result_error", "MCP error"},
    {"mcp.stdio_summary", "stdio \u00b7 %d arguments \u00b7 %d environment values"},
    {"mcp.http_summary", "HTTP \u00b7 %s \u00b7 %d headers"},
    {"mcp.environment_keys", "environment keys: %s"},
    {"mcp.header_keys", "header keys: %s"},
    {"mcp.interpolation_keys", "host variable references: %s"},
    {"mcp.destinations", "destinations: %s"},
    {"mcp.executable", "executable: %s"},
    {"mcp.none", "none"},
    {"mcp.project_found", "Project MCP servers request access:\n%s"},
    {"mcp.trust_project", "Trust this project's MCP servers for this session?"},
    {"mcp.trust_required", "Project MCP server %s was not trusted and was not contacted."},
    {"mcp.overrides_global", "overrides a global server with this name"},
    {"mcp.status_summary", "%s \u00b7 %s \u00b7 %s \u00b7 %s"},
    {"mcp.arguments", "arguments: %s"},
    {"mcp.weak_secret", "MCP server %s has a credential too short to keep secret; it was not contacted."},

    // usage.
    {"usage.tagline", "the Tessoly agentic developer CLI"},
    {"usage.synopsis", "usage: pelk [flags] [prompt]  \u00b7  pelk <command>"},
    {"usage.commands", "commands:"},
    {"usage.cmd_login", "sign in with your myTessoly account in the browser"},
    {"usage.cmd_login_token", "pelk login --with-token pastes an API key instead"},
    {"usage.cmd_logout", "remove the stored token"},
    {"usage.cmd_doctor", "check configuration, connectivity and updates"},
    {"usage.cmd_init", "create the safe .pelk project control plane"},
    {"usage.cmd_exec", "run one prompt non-interactively and exit: pelk exec [--json] PROMPT"},
    {"usage.cmd_upgrade", "update pelk to the latest release"},
    {"usage.cmd_sessions", "list saved sessions for this workspace"},
    {"usage.cmd_mcp", "manage Model Context Protocol servers"},
    {"usage.cmd_skill", "manage Agent Skills"},
    {"usage.cmd_licenses", "print third-party component licenses"},
    {"usage.cmd_version", "print the version"},
    {"usage.flags", "flags:"},
    {"usage.flag_print", "one-shot: run the prompt, print, exit"},
    {"usage.flag_continue", "resume the last session in this directory"},
    {"usage.flag_auto", "auto-approve file edits (shell still asks)"},
    {"usage.flag_full_auto", "auto-approve routine tools (destructive shell still asks)"},
    {"usage.flag_bypass_asking", "skip every tool approval prompt (dangerous; shell is not sandboxed)"},
    {"usage.flag_lang", "interface language"},
    {"usage.flag_model", "model alias to request"},
    {"usage.flag_effort", "reasoning effort: low, medium, high, max, or plan"},
    {"usage.flag_web", "live web search: off, auto, or on"},
    {"usage.flag_reasoning", "stream the model's reasoning before each reply"},
    {"usage.flag_theme", "full-screen palette: limestone, galvanised, night-works, estuary, or auto"},
    {"usage.flag_anywhere", "allow file access outside the working directory"},
    {"usage.flag_max_turns", "cap the tool turns per request"},
    {"usage.flag_no_color", "disable styling"},
    {"usage.flag_plain", "use the inline interface instead of the full-screen TUI"},
    {"usage.flag_plan", "plan read-only, then ask before execution"},
    {"usage.flag_allowed_tools", "session tool allowlist (comma-separated)"},
    {"usage.conflicting_approval_modes", "choose only one of --auto, --full-auto, or --dangerously-bypass-asking"},
    {"usage.plan_bypass_conflict", "--plan and --dangerously-bypass-asking cannot be used together"},
    {"usage.flag_undefined", "flag provided but not defined: -%s"},
    {"usage.flag_needs_value", "flag needs an argument: -%s"},
    {"usage.flag_bad_value", "invalid value %q for flag -%s"},
    {"usage.not_available", "The %s command is not available in this build yet."},
    // login.
    {"login.title", "Connect Pelk Code to your Tessoly account"},
    {"login.instructions", "Create an API token at %s and paste it below. Your input stays hidden."},
    {"login.prompt", "Token:"},
    {"login.empty", "No token entered."},
    {"login.not_a_token", "That does not look like a Tessoly API token (they begin with %s…)."},
    {"login.done", "Connected. Token …%s saved. Models: %s"},
    {"login.device_open", "Open this page and sign in to your Tessoly account:"},
    {"login.device_code", "then confirm this code:"},
    {"login.device_opened", "Opened your browser."},
    {"login.device_waiting", "Waiting for you to approve in the browser…"},
    {"login.device_done", "Connected. Your myTessoly account is linked."},
    {"login.device_denied", "The request was declined in the browser."},
    {"login.device_expired", "The code expired. Run `pelk login` again."},
    {"login.device_cancelled", "Login cancelled."},
    {"login.device_start_failed", "Could not start the browser login."},
    {"login.device_failed", "The login failed."},
    // logout.
    {"logout.nothing", "No token is stored."},
    {"logout.env_hint", "PELK_API_KEY is set in the environment; unset it too if you want a full logout."},
    {"logout.done", "Token removed."},
    // doctor.
    {"doctor.config", "config"},
    {"doctor.language", "language"},
    {"doctor.endpoint", "endpoint"},
    {"doctor.token", "token"},
    {"doctor.token_ok", "valid (checked in %s)"},
    {"doctor.models", "models"},
    {"doctor.update", "update"},
    // update.
    {"update.already_current", "Already on the latest version (%s)."},
    {"update.check_failed", "Could not check for updates."},
    {"update.available", "Pelk Code %s is available \u2014 run `pelk upgrade`."},
    {"update.none_published", "No release is published yet."},
    {"update.no_artifact", "No build is published for %s."},
    {"update.bad_artifact_url", "The release manifest is invalid; refusing to download."},
    {"update.downloading", "Downloading Pelk Code %s\u2026"},
    {"update.download_failed", "The download failed."},
    {"update.checksum_mismatch", "The downloaded file failed its integrity check; nothing was installed."},
    {"update.bad_archive", "The release archive is unreadable."},
    {"update.not_executable", "The downloaded program is not an executable for this machine; nothing was installed."},
    {"update.does_not_run", "The downloaded program does not run; nothing was installed."},
    {"update.swap_failed", "Could not replace the pelk binary."},
    {"update.done", "Updated to %s."},
    // policy.
    {"policy.applied", "Organisation policy applied (%s)."},
    {"policy.fetch_failed", "The organisation policy could not be fetched; continuing without it."},
    // skills.
    {"skills.tool_not_allowed", "Tool %s is not allowed by the active skill."},
    // repl. (slash commands)
    {"repl.cleared", "Conversation cleared."},
    {"repl.lang", "Language: %s"},
    {"repl.mode", "Mode: %s"},
    {"repl.model", "Model: %s"},
    {"repl.effort", "Effort: %s"},
    {"repl.web", "Web search: %s"},
    {"repl.reasoning", "Reasoning display: %s"},
    // help: one line of /help per built-in command and input shortcut.
    {"help.init", "write a PELK.md project guide"},
    {"help.new", "start a fresh conversation"},
    {"help.auto", "approval mode: /auto ask|edits|all"},
    {"help.model", "show or switch the model: /model NAME"},
    {"help.effort", "reasoning effort: /effort low|medium|high|max|plan"},
    {"help.web", "live web search: /web off|auto|on"},
    {"help.reasoning", "show model reasoning: /reasoning [on|off]"},
    {"help.theme", "list or switch the full-screen palette: /theme NAME"},
    {"help.plan", "toggle read-only planning before execution"},
    {"help.mcp", "connect configured MCP servers and show their health"},
    {"help.resume", "browse saved sessions: /resume [N]"},
    {"help.cost", "show this session's token usage"},
    {"help.usage", "show 5-hour and weekly credit limits"},
    {"help.lang", "interface language: /lang en|fr"},
    {"help.tools", "list the agent's tools"},
    {"help.version", "show the version"},
    {"help.exit", "quit (or Ctrl+D)"},
    {"help.file", "add a file's contents to your message"},
    {"help.image", "analyze a screenshot or image with your request"},
    {"help.bang", "run a shell command and add its result to Pelk's context"},
    {"help.note", "save a note to PELK.md"},
    // reasoning. (slash commands)
    {"reasoning.usage", "usage: /reasoning [on|off]"},
    {"reasoning.state_on", "on"},
    {"reasoning.state_off", "off"},
    // resume.
    {"resume.none", "No saved sessions in this workspace."},
    {"resume.title", "Saved sessions"},
    {"resume.choose", "Resume one with /resume N."},
    {"resume.usage", "usage: /resume [N]"},
    {"resume.loaded", "Resumed the selected session (%d messages)."},
    // sessions.
    {"sessions.messages", "%d messages"},
    {"sessions.no_preview", "(no prompt)"},
    // usageview.
    {"usageview.plan", "Plan: %s"},
    {"usageview.5h", "5 hours"},
    {"usageview.week", "one week"},
    {"usageview.window", "%s · %.0f%% used · %s / %s credits · %s remaining · resets %s"},
    {"usageview.unlimited", "%s · unlimited · %s credits used"},
    {"usageview.reset_pending", "after the next charge"},
    {"usageview.unavailable", "Usage details are unavailable on this server."},
    // theme. (slash commands)
    {"theme.usage", "Usage: /theme [NAME]"},
    {"theme.current", "Theme: %s (rendering %s)"},
    {"theme.auto", "follow terminal light/dark background"},
    // feature. (slash commands)
    {"feature.cost", "%d requests · %d prompt + %d completion = %d tokens this session"},
    // hooks.
    {"hooks.invalid", "The tool hook configuration is invalid; hooks are disabled."},
    {"hooks.failed", "Hook %s failed."},
    {"hooks.blocked", "Hook %s blocked %s."},
    {"hooks.output", "hook %s: %s"},
    {"hooks.output_truncated", "hook %s output (truncated): %s"},
    // init.
    {"init.usage", "Usage: pelk init"},
    {"init.created", "Created %s"},
    {"init.exists", "%s is already initialized; nothing was overwritten."},
    {"init.next",
     "Next: edit .pelk/settings.json or add .pelk/agents/<name>.md. `pelk init` manages .pelk; interactive `/init` "
     "writes PELK.md."},
    {"init.unsafe", "Refusing unsafe project path %s."},
    // sessions. (listing)
    {"sessions.header", "Sessions in %s:"},
    {"sessions.unknown_sub", "Unknown sessions subcommand: %s. Try `pelk sessions list`."},
    // tui.
    {"tui.hints",
     "Enter send/queue · Shift+Enter newline · Ctrl+R resume · arrows/PageUp/PageDown scroll · Ctrl+C interrupt · "
     "Ctrl+D exit"},
    {"tui.confirm_hint", "Esc declines · Ctrl+C interrupts the turn"},
    {"tui.placeholder", "Describe what you need"},
    {"tui.placeholder_busy", "Type the next request — Enter queues it"},
    {"tui.queue_status", "%d queued"},
    {"tui.queue_full", "The request queue is full (%d). Wait for a response or interrupt the current turn."},
    {"tui.you", "You"},
    {"tui.error", "Error"},
    {"tui.tool_running", "running"},
    {"tui.tool_done", "done"},
    {"tui.tool_failed", "failed"},
    {"tui.status", "%s · effort %s · %s · %d tokens · %s"},
    {"tui.run_failed", "The full-screen interface stopped unexpectedly."},
    {"tui.image_attached", "Image %s \u00b7 %s \u00b7 %s"},
    {"tui.size_bytes", "%d bytes"},
    {"tui.size_kib", "%.1f KiB"},
    {"tui.size_mib", "%.1f MiB"},
    // resume. (full screen)
    {"resume.cancelled", "Session browser closed."},
    {"resume.hint", "arrows/PageUp/PageDown move · Enter resume · Esc close"},
    {"resume.busy", "Finish or interrupt the current response before resuming a session."},
    {"resume.empty_hint", "Ctrl+R  Resume a saved conversation"},
    // checkpoint.
    {"checkpoint.store_failed", "Could not record a checkpoint: %s"},
    {"checkpoint.nothing", "Nothing to undo."},
    {"checkpoint.nothing_to_redo", "Nothing to redo."},
    {"checkpoint.unknown", "No checkpoint %d in this session."},
    {"checkpoint.changed_meanwhile", "changed since the restore was planned; left as it is"},
    {"checkpoint.damaged", "its saved content is missing or damaged"},
    {"checkpoint.not_empty", "the directory holds files the agent did not make; left in place"},
    {"checkpoint.too_large_one", "it was too large to keep"},

    // vision.
    {"vision.invalid", "The image attachment is invalid; attach one PNG, JPEG, or WebP image."},
    {"vision.too_large", "The image attachment exceeds the 8 MiB limit."},
    {"vision.unsupported", "The attachment is not a supported PNG, JPEG, or WebP image."},
    {"vision.read_failed", "The image attachment could not be read."},

    // proctree.
    {"proctree.supervisor_lost",
     "The command's own processes stopped or killed the process that watches over it: every process it started "
     "was ended, and its result is incomplete."},
    // sandbox.
    {"sandbox.invalid_mode", "Invalid sandbox mode %s. Choose workspace-write, read-only or off."},
    {"sandbox.unavailable", "The kernel cannot confine commands (%s): they run without the sandbox."},
    {"sandbox.unavailable_refused",
     "The %s sandbox cannot be enforced on this kernel (%s): commands are refused. Use --sandbox off to run them "
     "unconfined."},
    {"sandbox.reason_no_landlock", "it has no Landlock"},
    {"sandbox.reason_disabled", "Landlock is disabled at boot"},
    {"sandbox.reason_old_abi", "Landlock ABI %d lacks the truncate right, which needs ABI 3"},
    {"sandbox.reason_no_network_rules", "Landlock ABI %d has no network rules, which need ABI 4"},
    {"sandbox.root_invalid", "The sandbox's writable directory %s is not an existing absolute directory: ignored."},
    {"sandbox.workspace_wider", "The workspace settings cannot widen the command sandbox (%s): ignored."},
    {"sandbox.note", "sandbox: %s"},
    {"sandbox.note_refusing", "sandbox unavailable: commands refused"},
    {"sandbox.write_refused", "the sandbox refused a write"},
    {"sandbox.write_refused_notice", "The sandbox refused a write outside the directories this command may change."},
    {"sandbox.retry_question", "Run this command again without the sandbox?"},
    {"doctor.sandbox", "sandbox"},
    {"doctor.sandbox_on", "%s (Landlock ABI %d)"},
    {"doctor.sandbox_missing", "unavailable: %s"},
};

}  // namespace

// The span takes its length from the array, so a new entry needs no count to be updated. Array and
// literals both have static storage, which lets the lookup table keep views into them for the life
// of the program. That table is filled from this span once, on first use. English is also the last
// table searched in French mode, so a key missing from both catalogues reaches the user as the
// bare key.
std::span<const Entry> English() { return kEntries; }

}  // namespace pelk::i18n
