#include "permissions/permissions.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"
#include "jsonx/jsonx.hpp"
#include "permissions/shell_analysis.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

namespace pelk::permissions {
namespace {

// Beside the remembered rules: what a killed save left behind carries this prefix.
constexpr std::string_view kTempPrefix = ".permissions-";

using nlohmann::json;
using nlohmann::ordered_json;

Error Invalid(std::string detail) { return errdefs::Plain("invalid permissions: " + detail, kind::kInvalid); }

Error ReadFailed(const std::string& path, int errnum) {
  Error e = errdefs::Plain("permissions read failed: " + path + ": " + std::strerror(errnum), kind::kReadFailed);
  e.errnum = errnum;
  return e;
}

Error WriteFailed(const std::string& path, std::string cause, int errnum = 0) {
  Error e = errdefs::Plain("permissions write failed: " + path + ": " + cause, kind::kWriteFailed);
  e.errnum = errnum;
  return e;
}

// Patterns compiled in UTF-8 mode never match across a malformed byte, which
// would let "rm -rf /\xff" slip past a deny rule; each such byte is matched as
// U+FFFD instead, like any other single character.
std::string Matchable(std::string_view text) {
  return i18n::ValidUtf8(text) ? std::string(text) : i18n::RepairUtf8(text);
}

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);  // RE2 would otherwise write to standard error, under the screen
  return o;
}

// "*" any run of characters, "?" one character, the rest literal; the whole
// text must match.
Result<std::unique_ptr<RE2>> CompileGlob(std::string_view glob) {
  std::string re = "(?s)^";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= glob.size(); ++i) {
    if (i < glob.size() && glob[i] != '*' && glob[i] != '?') continue;
    re += RE2::QuoteMeta(re2::StringPiece(glob.data() + start, i - start));
    if (i < glob.size()) re += glob[i] == '*' ? ".*" : ".";
    start = i + 1;
  }
  re += '$';
  auto compiled = std::make_unique<RE2>(re, PatternOptions());
  if (!compiled->ok()) return std::unexpected(errdefs::Plain(compiled->error()));
  return compiled;
}

bool ValidToolChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_.:*?-").find(c) != std::string_view::npos;
}

// Whether `r` writes (over or onto the end of) a regular file that exists
// now, or one named at run time. Relative paths are taken from the current
// directory, the workspace root.
bool WritesExistingFile(const ShellRedirection& r) {
  const std::string& op = r.op;
  const bool dup = (op == ">&" || op == "<&") &&
                   (r.target.text == "-" ||
                    (!r.target.text.empty() && r.target.text.find_first_not_of("0123456789") == std::string::npos));
  const bool write = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || (op == ">&" && !dup) ||
                     (op == "<>" && r.fd > 0);
  if (!write) return false;
  if (!r.target.literal) return true;
  struct stat st{};
  return ::stat(r.target.text.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rule together with its compiled patterns.
struct CompiledRule {
  Rule rule;
  std::shared_ptr<const RE2> tool;
  std::shared_ptr<const RE2> command;  // null: any call of the tool

  [[nodiscard]] bool MatchesTool(const std::string& tool_name) const { return RE2::FullMatch(tool_name, *tool); }
  [[nodiscard]] bool MatchesCommand(const std::string& text) const { return RE2::FullMatch(text, *command); }

  // A deny rule refuses the line when it matches the whole line or any
  // command in it, as written or normalised: `cd . && env /usr/bin/git push`
  // meets "git push*".
  [[nodiscard]] bool Refuses(const std::string& tool_name, const std::string& line, const ShellAnalysis* shell) const {
    if (!MatchesTool(tool_name)) return false;
    if (command == nullptr) return true;
    if (line.empty()) return false;
    if (MatchesCommand(line)) return true;
    return shell != nullptr && std::any_of(shell->commands.begin(), shell->commands.end(), [&](const ShellCommand& c) {
             return MatchesCommand(c.source) || MatchesCommand(c.literal) || MatchesCommand(c.normalized);
           });
  }

  // An allow rule with a command admits one command of the line, as written
  // or without its quotes; wrappers and assignments are part of both forms.
  // What a closing "*" stands for never holds a write the rule does not
  // spell: `git log*` admits `git log -p`, not `git log --output=src/a.c`
  // nor `git log > notes.md` over an existing file.
  [[nodiscard]] bool Admits(const ShellCommand& c) const {
    if (!MatchesCommand(c.source) && !MatchesCommand(c.literal)) return false;
    if (!rule.command.ends_with('*')) return true;
    for (const WrittenFile& w : WrittenFiles(c)) {
      if (!w.option.empty() && rule.command.find(w.option) == std::string::npos) return false;
    }
    for (const ShellRedirection& r : c.redirections) {
      if (WritesExistingFile(r) && rule.command.find(r.op + r.target.text) == std::string::npos &&
          rule.command.find(r.op + " " + r.target.text) == std::string::npos) {
        return false;
      }
    }
    return true;
  }
};

// Normalises and compiles one rule; the error's message is the reason without context.
Result<CompiledRule> Normalize(const Rule& in) {
  CompiledRule out;
  out.rule.tool = std::string(i18n::TrimUnicodeSpace(in.tool));
  out.rule.command = NormalizeCommand(in.command);
  const std::string& tool = out.rule.tool;
  if (tool.empty()) return std::unexpected(errdefs::Plain("tool pattern is required"));
  if (!std::all_of(tool.begin(), tool.end(), ValidToolChar)) {
    return std::unexpected(errdefs::Plain("invalid tool pattern " + i18n::Quote(tool)));
  }
  PELK_ASSIGN_OR_RETURN(out.tool, CompileGlob(tool), "invalid tool pattern " + i18n::Quote(tool));
  const std::string& cmd = out.rule.command;
  if (cmd.find('\0') != std::string::npos) {
    return std::unexpected(errdefs::Plain("command pattern contains a NUL byte"));
  }
  if (!cmd.empty()) {
    PELK_ASSIGN_OR_RETURN(out.command, CompileGlob(cmd), "invalid command pattern " + i18n::Quote(cmd));
  }
  return out;
}

// The first of each (tool, command) pair, sorted by tool then command.
void UniqueRules(std::vector<CompiledRule>& rules) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<CompiledRule> kept;
  kept.reserve(rules.size());
  for (CompiledRule& r : rules) {
    if (seen.emplace(r.rule.tool, r.rule.command).second) kept.push_back(std::move(r));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const CompiledRule& a, const CompiledRule& b) {
    return std::tie(a.rule.tool, a.rule.command) < std::tie(b.rule.tool, b.rule.command);
  });
  rules = std::move(kept);
}

std::vector<Rule> RulesOf(const std::vector<CompiledRule>& list) {
  std::vector<Rule> out;
  out.reserve(list.size());
  for (const CompiledRule& c : list) out.push_back(c.rule);
  return out;
}

struct Document {
  std::int64_t version = 0;
  std::vector<Rule> allow, deny;
};

Result<void> RequireKnownKeys(const json& object, std::initializer_list<std::string_view> known) {
  for (const auto& item : object.items()) {
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
      return std::unexpected(errdefs::Plain("unknown field " + i18n::Quote(item.key())));
    }
  }
  return {};
}

Result<std::vector<Rule>> RulesFrom(const json& list, const char* name) {
  std::vector<Rule> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return std::unexpected(errdefs::Plain(std::string(name) + " is not a list"));
  for (const json& item : list) {
    if (!item.is_object()) {
      return std::unexpected(errdefs::Plain(std::string(name) + " holds a value that is not a rule object"));
    }
    PELK_TRY(RequireKnownKeys(item, {"tool", "command"}));
    Rule r;
    for (auto [key, field] : {std::pair{"tool", &r.tool}, std::pair{"command", &r.command}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return std::unexpected(errdefs::Plain(std::string(name) + " rule " + key + " is not a string"));
      }
      *field = it->get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The document's fields, or the reason it is not one.
Result<Document> Decode(std::string_view data) {
  // The document is three levels deep; far deeper input is refused before a
  // tree of it is built. A byte order mark is tolerated, as it always was.
  PELK_ASSIGN_OR_RETURN(const json doc, jsonx::Parse(data, {.max_depth = 64, .allow_bom = true}));
  if (!doc.is_object()) return std::unexpected(errdefs::Plain("the document is not a JSON object"));
  PELK_TRY(RequireKnownKeys(doc, {"version", "allow", "deny"}));
  Document out;
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null()) {
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      return std::unexpected(errdefs::Plain("version is not an integer"));
    }
    out.version = v->get<std::int64_t>();
  }
  if (auto a = doc.find("allow"); a != doc.end()) {
    PELK_ASSIGN_OR_RETURN(out.allow, RulesFrom(*a, "allow"));
  }
  if (auto d = doc.find("deny"); d != doc.end()) {
    PELK_ASSIGN_OR_RETURN(out.deny, RulesFrom(*d, "deny"));
  }
  return out;
}

ordered_json DocumentOf(const Policy& p) {
  ordered_json doc = ordered_json::object();
  doc["version"] = 1;
  for (auto [key, list] : {std::pair{"allow", &p.Allow()}, std::pair{"deny", &p.Deny()}}) {
    if (list->empty()) continue;
    ordered_json rules = ordered_json::array();
    for (const Rule& r : *list) {
      ordered_json rule = {{"tool", r.tool}};
      if (!r.command.empty()) rule["command"] = r.command;
      rules.push_back(std::move(rule));
    }
    doc[key] = std::move(rules);
  }
  return doc;
}

}  // namespace

struct Policy::Compiled {
  std::vector<CompiledRule> allow, deny;
};

std::string NormalizeCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < command.size();) {
    if (std::size_t n = i18n::SpaceLength(command.substr(i)); n > 0) {
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += command[i++];
  }
  return out;
}

bool IsDestructive(std::string_view command) {
  const ShellAnalysis shell = AnalyzeShell(command);
  return shell.destructive || shell.complex;
}

Result<Policy> Policy::New(std::vector<Rule> allow, std::vector<Rule> deny) {
  auto compiled = std::make_shared<Compiled>();
  for (auto [name, in, out] :
       {std::tuple{"allow", &allow, &compiled->allow}, std::tuple{"deny", &deny, &compiled->deny}}) {
    out->reserve(in->size());
    for (std::size_t i = 0; i < in->size(); ++i) {
      auto rule = Normalize((*in)[i]);
      if (!rule) return std::unexpected(Invalid(i18n::Format("%s rule %d: %s", name, i + 1, rule.error().message)));
      out->push_back(std::move(*rule));
    }
    UniqueRules(*out);
  }
  Policy p;
  p.allow_ = RulesOf(compiled->allow);
  p.deny_ = RulesOf(compiled->deny);
  if (!p.allow_.empty() || !p.deny_.empty()) p.compiled_ = std::move(compiled);
  return p;
}

Evaluation Policy::Evaluate(std::string_view tool_name, std::string_view command, bool mutating) const {
  const std::string tool = Matchable(i18n::TrimUnicodeSpace(tool_name));
  if (tool.empty()) return {};
  const std::string line = Matchable(NormalizeCommand(command));
  std::optional<ShellAnalysis> shell;
  if (!line.empty()) shell = AnalyzeShell(command);
  const ShellAnalysis* analysis = shell ? &*shell : nullptr;
  if (compiled_) {
    for (const CompiledRule& r : compiled_->deny) {
      if (r.Refuses(tool, line, analysis)) return {Decision::kDeny, r.rule, false};
    }
    // A line whose commands cannot all be known may run what a deny rule
    // refuses: under one, it is refused rather than asked.
    if (shell && shell->complex) {
      for (const CompiledRule& r : compiled_->deny) {
        if (r.MatchesTool(tool)) return {Decision::kDeny, r.rule, false};
      }
    }
  }
  // A line whose commands cannot all be known is asked about like a
  // destructive one: nothing shows that it is not.
  if (shell && (shell->destructive || shell->complex)) return {Decision::kUndecided, std::nullopt, true};
  if (!mutating) return {Decision::kAllow, std::nullopt, false};
  if (!compiled_) return {};
  // A rule without a command admits every call of its tool. Rules with a
  // command must, between them, admit every command of the line, and a line
  // that computes any part of itself is never admitted. The rule reported is
  // the first in list order that took part.
  const auto& allow = compiled_->allow;
  std::size_t first = allow.size();
  for (std::size_t i = 0; i < allow.size(); ++i) {
    if (allow[i].command == nullptr && allow[i].MatchesTool(tool)) {
      first = i;
      break;
    }
  }
  // A bash-only construct ($'…', &>, brace patterns …) shows a person, or
  // sh, other commands than bash runs: rules written by reading the text do
  // not admit it. So does a compound command's write onto an existing file.
  const bool unclear =
      shell && (shell->bash_only || std::any_of(shell->compound_redirections.begin(),
                                                shell->compound_redirections.end(), WritesExistingFile));
  if (shell && !unclear && !shell->substitution && !shell->commands.empty()) {
    bool all = true;
    std::size_t used = allow.size();
    for (const ShellCommand& c : shell->commands) {
      if (c.possible) continue;
      std::size_t admitted = allow.size();
      for (std::size_t i = 0; i < allow.size() && admitted == allow.size(); ++i) {
        if (allow[i].command != nullptr && allow[i].MatchesTool(tool) && allow[i].Admits(c)) admitted = i;
      }
      if (admitted == allow.size()) {
        all = false;
        break;
      }
      used = std::min(used, admitted);
    }
    if (all) first = std::min(first, used);
  }
  if (first < allow.size()) return {Decision::kAllow, allow[first].rule, false};
  return {};
}

Result<Policy> Policy::With(Decision decision, std::string_view tool, std::string_view command) const {
  if (decision != Decision::kAllow && decision != Decision::kDeny) {
    return std::unexpected(Invalid("only allow or deny rules can be stored"));
  }
  std::vector<Rule> allow = allow_, deny = deny_;
  (decision == Decision::kAllow ? allow : deny).push_back(Rule{std::string(tool), std::string(command)});
  return New(std::move(allow), std::move(deny));
}

std::string Policy::MarshalJSON() const {
  return DocumentOf(*this).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Policy> Policy::UnmarshalJSON(std::string_view data) {
  auto doc = Decode(data);
  if (!doc) return std::unexpected(Invalid(doc.error().message));
  if (doc->version != 0 && doc->version != 1) {
    return std::unexpected(Invalid(i18n::Format("unsupported version %d", doc->version)));
  }
  return New(std::move(doc->allow), std::move(doc->deny));
}

std::string WorkspacePath(std::string_view config_dir, std::string_view workspace_root) {
  const std::string root = platform::CleanPath(workspace_root);
  return std::string(config_dir) + "/permissions/" + platform::Sha256Hex(root).substr(0, 16) + ".json";
}

Result<Policy> Load(const std::string& path) {
  platform::RemoveStaleTemporaries(platform::DirName(path), kTempPrefix);
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Policy::Empty();
    return std::unexpected(ReadFailed(path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailed(path, errno));
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) {
    return std::unexpected(Invalid(i18n::Format("%s exceeds %d bytes", path, kMaxFileSize)));
  }
  // The file may grow after the check: one byte past the limit is enough to
  // make an over-long document fail to decode.
  auto data = platform::ReadBounded(fd.get(), kMaxFileSize + 1);
  if (!data) return std::unexpected(Invalid(path + ": " + std::strerror(data.error().errnum)));
  auto doc = Decode(*data);
  if (!doc) return std::unexpected(Invalid(path + ": " + doc.error().message));
  if (doc->version != 0 && doc->version != 1) {
    return std::unexpected(Invalid(i18n::Format("%s: unsupported version %d", path, doc->version)));
  }
  return Policy::New(std::move(doc->allow), std::move(doc->deny));
}

Result<void> Save(const std::string& path, const Policy& policy) {
  std::string text;
  try {
    text = DocumentOf(policy).dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(WriteFailed(path, e.what()));
  }
  if (auto made = platform::MakeDirs(platform::DirName(path), 0700); !made) {
    return std::unexpected(WriteFailed(path, std::strerror(made.error().errnum), made.error().errnum));
  }
  if (auto written = platform::WriteFileAtomic(path, text, kTempPrefix, 0600); !written) {
    return std::unexpected(WriteFailed(path, std::strerror(written.error().errnum), written.error().errnum));
  }
  return {};
}

Result<std::vector<Rule>> ParseAllowedTools(std::span<const std::string> values) {
  std::vector<CompiledRule> rules;
  for (const std::string& value : values) {
    for (std::size_t i = 0; i < value.size();) {
      std::size_t end = std::min(value.find_first_of(", \t\r\n", i), value.size());
      if (end > i) {
        auto rule = Normalize(Rule{value.substr(i, end - i), {}});
        if (!rule) return std::unexpected(Invalid("--allowed-tools: " + rule.error().message));
        rules.push_back(std::move(*rule));
      }
      i = end + 1;
    }
  }
  UniqueRules(rules);
  return RulesOf(rules);
}

}  // namespace pelk::permissions
