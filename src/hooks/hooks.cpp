/*
 * Turns the JSON hooks section into a Config, picks the definitions that fit a tool call and runs
 * them one after another through a Runner. Decode checks only JSON shape and types; the limits on
 * values are enforced by Validate, which Select calls first and Execute therefore inherits. Tool
 * names are matched by a small glob matcher working on UTF-8 characters, where WellFormed must
 * accept a pattern before Match sees it. A hook that fails is recorded in its HookResult, while an
 * error returned by Execute means that no hook was run.
 */
#include "hooks/hooks.hpp"

#include <nlohmann/json.hpp>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"
#include "proctree/deadline.hpp"
#include "proctree/shell_run.hpp"

namespace pelk::hooks {
namespace {

using nlohmann::json;

// Head and tail add up to the limit, 81,920 + 20,480 = 102,400, so the two nominal cuts cannot
// overlap in text that exceeds it. Keep that sum when changing one of them.
constexpr std::size_t kOutputLimit = 102'400;
constexpr std::size_t kOutputHead = 81'920;
constexpr std::size_t kOutputTail = 20'480;

Error Invalid(std::string detail) {
  return errdefs::Plain("invalid hook configuration: " + std::move(detail), kInvalid);
}

// Check and Select both go through this, so the pattern that was validated is the one that gets
// matched.
std::string PatternOf(const Definition& d) {
  std::string pattern(i18n::TrimSpace(d.tool));
  return pattern.empty() ? "*" : pattern;
}

// The reason a definition is unusable, or nullopt.
std::optional<std::string> Check(const Definition& d) {
  if (i18n::TrimSpace(d.name).empty()) return "name is required";
  if (i18n::TrimSpace(d.command).empty()) return "command is required";
  // A NUL would end the command early wherever it is handled as a C string.
  if (d.command.find('\0') != std::string::npos) return "command contains a NUL byte";
  const std::string pattern = PatternOf(d);
  // Only the syntax matters here: the optional is empty for a malformed pattern, and whether
  // "probe" matches is ignored.
  if (!MatchPattern(pattern, "probe")) return i18n::Format("invalid tool pattern %q: syntax error in pattern", pattern);
  // Zero passes because Execute reads it as the default limit.
  if (d.timeout_seconds < 0 || d.timeout_seconds > kMaxTimeoutSeconds) {
    return i18n::Format("timeout_seconds must be between 0 and %d", kMaxTimeoutSeconds);
  }
  return std::nullopt;
}

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeadingNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

// One class "[...]" at the start of `pattern` against the character `c`;
// the length of the class, or 0 when it is not closed.
std::size_t MatchClass(std::string_view pattern, char32_t c, bool& matched) {
  // Index 0 holds the opening bracket, which the caller has already seen.
  std::size_t i = 1;
  bool negated = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negated = true;
    ++i;
  }
  bool hit = false;
  // A ']' in first place is a member, not the end: "[]a]" has length 4 and matches ']' or 'a'.
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    auto read = [&](char32_t& out) {
      // An escaped character is taken literally, so "\]" can be a member without closing the
      // class.
      if (pattern[i] == '\\') {
        if (++i >= pattern.size()) return false;
      }
      i18n::Decoded d = i18n::DecodeOne(pattern.substr(i));
      // An invalid byte stands for its own value. Match decodes the name by the same rule, so both
      // sides stay comparable.
      out = d.valid ? d.cp : static_cast<unsigned char>(pattern[i]);
      i += d.len;
      return true;
    };
    char32_t lo;
    if (!read(lo)) return 0;
    char32_t hi = lo;
    // A '-' makes a range only when a member follows it. In "[a-]" the next character is ']', so
    // the '-' is read as a member in the next round.
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      if (!read(hi)) return 0;
    }
    // The loop goes on after a hit because the caller also needs the length of the class.
    if (lo <= c && c <= hi) hit = true;
  }
  if (i >= pattern.size()) return 0;
  matched = hit != negated;
  return i + 1;
}

// Whether every class is closed and no backslash ends the pattern.
bool WellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      bool ignored;
      // Only the length is wanted, so the character passed in is arbitrary.
      std::size_t len = MatchClass(p.substr(i), 0, ignored);
      if (len == 0) return false;
      i += len;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches a well-formed pattern against the whole of `n`.
bool Match(std::string_view p, std::string_view n) {
  while (!p.empty()) {
    if (p.front() == '*') {
      p.remove_prefix(1);
      // The star takes any run of characters up to the next '/'.
      for (std::size_t take = 0;;) {
        if (Match(p, n.substr(take))) return true;
        if (take >= n.size() || n[take] == '/') return false;
        take += i18n::DecodeOne(n.substr(take)).len;
      }
    }
    if (n.empty()) return false;
    const i18n::Decoded nc = i18n::DecodeOne(n);
    const char32_t c = nc.valid ? nc.cp : static_cast<unsigned char>(n.front());
    if (p.front() == '?') {
      if (c == '/') return false;
      p.remove_prefix(1);
    } else if (p.front() == '[') {
      bool matched = false;
      p.remove_prefix(MatchClass(p, c, matched));
      // Even a negated class such as "[^a]" refuses '/'.
      if (!matched || c == '/') return false;
    } else {
      // With the backslash gone, the next character is compared literally, so "\*" matches just a
      // star.
      if (p.front() == '\\') p.remove_prefix(1);
      const std::size_t len = i18n::DecodeOne(p).len;
      if (p.substr(0, len) != n.substr(0, nc.len)) return false;
      p.remove_prefix(len);
    }
    n.remove_prefix(nc.len);
  }
  // Leftover name means no match: "gre?" matches "grep" but not "greps".
  return n.empty();
}

// A missing or null key keeps the default from Definition. A value of the wrong type throws, and
// Decode turns that into an error.
Definition DecodeDefinition(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a hook is not a JSON object");
  Definition d;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("name", d.name);
  text("tool", d.tool);
  text("command", d.command);
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) d.enabled = it->get<bool>();
  if (auto it = j.find("timeout_seconds"); it != j.end() && !it->is_null()) {
    // Without this test the conversion would quietly turn 1.5 into 1.
    if (!it->is_number_integer()) throw std::runtime_error("timeout_seconds is not an integer");
    d.timeout_seconds = it->get<std::int64_t>();
  }
  if (auto it = j.find("block_on_failure"); it != j.end() && !it->is_null()) d.block_on_failure = it->get<bool>();
  return d;
}

}  // namespace

std::string_view PhaseName(Phase phase) { return phase == Phase::kPreToolUse ? "pre_tool_use" : "post_tool_use"; }

// Both phases are checked, disabled definitions included, so a bad post-use hook also makes Select
// fail for the pre-use phase. Positions are counted from 1.
Result<void> Config::Validate() const {
  for (Phase phase : {Phase::kPreToolUse, Phase::kPostToolUse}) {
    const auto& list = phase == Phase::kPreToolUse ? pre_tool_use : post_tool_use;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (auto reason = Check(list[i])) {
        return std::unexpected(Invalid(i18n::Format("%s hook %d: %s", PhaseName(phase), i + 1, *reason)));
      }
    }
  }
  return {};
}

Result<std::vector<Definition>> Config::Select(Phase phase, std::string_view tool) const {
  PELK_TRY(Validate());
  const std::string name(i18n::TrimSpace(tool));
  std::vector<Definition> out;
  for (const Definition& d : phase == Phase::kPreToolUse ? pre_tool_use : post_tool_use) {
    // After Validate the pattern is known to be well formed; value_or only unwraps the optional.
    if (d.enabled && MatchPattern(PatternOf(d), name).value_or(false)) out.push_back(d);
  }
  return out;
}

Result<Config> Decode(std::string_view text) {
  Config config;
  // Blank text and a JSON null both mean that no hooks are configured, which is not an error.
  if (i18n::TrimSpace(text).empty()) return config;
  try {
    const json j = json::parse(text);
    if (j.is_null()) return config;
    if (!j.is_object()) throw std::runtime_error("hooks is not a JSON object");
    for (auto [key, list] :
         {std::pair{"pre_tool_use", &config.pre_tool_use}, std::pair{"post_tool_use", &config.post_tool_use}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_array()) throw std::runtime_error(std::string(key) + " is not a list");
      for (const json& item : *it) list->push_back(DecodeDefinition(item));
    }
  } catch (const std::exception& e) {
    // Parse errors, wrong types and the throws above all end here, and the partly filled config is
    // dropped.
    return std::unexpected(Invalid(e.what()));
  }
  return config;
}

Runner ShellRunner() {
  return [](std::stop_token stop, const std::string& dir, const std::string& command) {
    proctree::ShellRun run = proctree::RunShell(std::move(stop), dir, command);
    return RunOutput{std::move(run.output), run.exit_code, std::move(run.error)};
  };
}

Result<Execution> Execute(const Config& config, Phase phase, std::string_view tool, std::stop_token stop,
                          const std::string& dir, const Runner& runner) {
  auto selected = config.Select(phase, tool);
  if (!selected) return std::unexpected(std::move(selected).error());
  Execution out;
  if (selected->empty()) return out;
  // This comes after the empty check, so a caller without a runner succeeds as long as no hook is
  // selected.
  if (!runner) return std::unexpected(errdefs::Plain("hook runner is required"));
  for (const Definition& d : *selected) {
    const auto limit = std::chrono::seconds(d.timeout_seconds > 0 ? d.timeout_seconds : kDefaultTimeoutSeconds);
    // A new deadline for each hook means a slow one does not use up the time of the next, while
    // `stop` reaches them all.
    proctree::Deadline deadline(stop, limit);
    const auto started = std::chrono::steady_clock::now();
    RunOutput run = runner(deadline.token(), dir, d.command);
    HookResult result{.name = d.name,
                      .phase = phase,
                      .exit_code = run.exit_code,
                      .elapsed = std::chrono::steady_clock::now() - started,
                      .error = std::move(run.error),
                      .blocking = phase == Phase::kPreToolUse && d.block_on_failure};
    // A stop that has fired makes the run a failure even if the command returned 0. An error from
    // the runner stays in front, as in "<text>; timed out after 2m0s", but the kind becomes
    // timeout or cancelled.
    if (deadline.token().stop_requested()) {
      const std::string reason = deadline.Expired() ? "timed out after " + i18n::Duration(limit) : "cancelled";
      std::string message = result.error ? result.error->text() + "; " + reason : reason;
      result.error =
          errdefs::Plain(std::move(message), deadline.Expired() ? errdefs::kind::kTimeout : errdefs::kind::kCancelled);
    }
    std::tie(result.output, result.output_truncated) = CapOutput(run.output);
    // Worked out before the result is moved into the list on the next line.
    const bool stop_here = result.blocking && !result.ok();
    out.results.push_back(std::move(result));
    if (stop_here) {
      out.blocked = true;
      break;
    }
  }
  return out;
}

std::pair<std::string, bool> CapOutput(std::string_view raw) {
  // Repair comes first because it can lengthen the text: one bad byte becomes a three-byte
  // replacement character. The limit applies to the repaired size.
  const std::string repaired = i18n::RepairUtf8(raw);
  std::string_view text = TrimTrailingNewlines(repaired);
  if (text.size() <= kOutputLimit) return {std::string(text), false};
  const std::size_t head = i18n::Utf8CutBefore(text, kOutputHead);
  const std::size_t tail = i18n::Utf8CutAfter(text, text.size() - kOutputTail);
  // Line breaks on both sides of the cut are dropped, so the ellipsis stands on a line of its own
  // without blank lines around it.
  std::string out(TrimTrailingNewlines(text.substr(0, head)));
  out += "\n\u2026\n";
  out += TrimLeadingNewlines(text.substr(tail));
  return {std::move(out), true};
}

std::optional<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  if (!WellFormed(pattern)) return std::nullopt;
  return Match(pattern, name);
}

}  // namespace pelk::hooks
