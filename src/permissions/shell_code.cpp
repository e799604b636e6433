// Reading a program given to an interpreter on the command line.
//
// The test is deliberately coarse: it looks for the names through which code
// reaches files and processes, in every language at once, and for the ways a
// language lets code reach a name it does not spell. A name in a comment or a
// string counts too, except in Python and awk, whose strings can never become
// a call without one of the names that make the code unreadable.

#include "permissions/shell_code.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

namespace pelk::permissions::shell {
namespace {

struct Literal {
  std::size_t begin = 0, end = 0;  // the opening quote; just past the closing one
  std::string text;
  bool interpolated = false;  // holds code that runs when the string is built
};

// The code with the contents of its plain string literals removed, and the
// literals. Strings whose content runs (f-strings, templates, interpolating
// quotes) keep their content in `stripped`.
struct Scanned {
  std::string stripped;
  std::vector<Literal> literals;
};

bool Interpolates(Language lang, char quote, std::string_view code, std::size_t at) {
  switch (lang) {
    case Language::kPython: {
      std::size_t k = at;
      while (k > 0 && std::string_view("rRbBuU").find(code[k - 1]) != std::string_view::npos) --k;
      for (std::size_t j = k; j < at; ++j) {
        if (code[j] == 'f' || code[j] == 'F') return true;
      }
      return k > 0 && (code[k - 1] == 'f' || code[k - 1] == 'F');
    }
    case Language::kNode:
      return quote == '`';
    case Language::kPerl:
    case Language::kRuby:
    case Language::kPhp:
    case Language::kTcl:
      return quote == '"' || quote == '`';
    default:
      return false;
  }
}

Scanned Scan(Language lang, std::string_view code) {
  Scanned out;
  out.stripped.reserve(code.size());
  const std::string_view quotes = lang == Language::kAwk ? "\"" : lang == Language::kPython ? "'\"" : "'\"`";
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (quotes.find(c) == std::string_view::npos) {
      out.stripped += c;
      ++i;
      continue;
    }
    Literal lit;
    lit.begin = i;
    std::size_t j = i + 1;
    while (j < code.size() && code[j] != c) {
      if (code[j] == '\\' && j + 1 < code.size() && lang != Language::kTcl) {
        lit.text += code[j + 1];
        j += 2;
        continue;
      }
      lit.text += code[j++];
    }
    lit.end = std::min(j + 1, code.size());
    lit.interpolated = Interpolates(lang, c, code, i);
    out.stripped += c;
    if (lit.interpolated) out.stripped += code.substr(i + 1, lit.end - i - 1);
    if (!lit.interpolated && j < code.size()) out.stripped += c;
    const std::size_t end = lit.end;
    out.literals.push_back(std::move(lit));
    i = end;
  }
  return out;
}

std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) std::abort();  // a fixed pattern of ours is broken
  return re;
}

// Names through which code changes or removes files, in any of the languages.
const RE2& Destroys() {
  static const auto kRe = Compile(
      R"(\b(remove\w*|unlink\w*|rmdir\w*|rmtree|remove_tree|removedirs|rename\w*|truncate\w*|ftruncate\w*|chmod\w*|)"
      R"(chown\w*|lchown|fchmod|fchown|symlink\w*|link|linkSync|write_text|write_bytes|writeFile\w*|appendFile\w*|)"
      R"(createWriteStream|copyFile\w*|cpSync|rmSync|copy2|copyfile|copytree|file_put_contents|FileUtils|kill\w*|)"
      R"(mknod\w*|utime\w*|shutil|delete_file|writeLines|saveRDS|sink)\b|\bos\s*\.\s*replace\b|)"
      R"(\b(File|IO|Dir|Files)\s*(\.|::)\s*(write|binwrite|delete|unlink|rename|truncate|chmod|symlink|link|rmdir|move|copy)\b|)"
      R"(\.\s*rm\w*\s*\(|\b(move|copy|touch)\s*\(|\bfile\s*\.\s*\w+\s*\(|\bfile\s+(delete|rename|copy|link|attributes|mkdir)\b)");
  return *kRe;
}

// Names that start programs.
const RE2& Runs() {
  static const auto kRe =
      Compile(R"(\b(system|system2|popen|Popen|spawn\w*|exec\w*|shell_exec|passthru|proc_open|pcntl_exec|check_output|)"
              R"(check_call|getoutput|getstatusoutput|subprocess|child_process|Open3|qx|pty)\b|%x)");
  return *kRe;
}

// Call sites whose first argument is the command they run.
const RE2& CallSite() {
  static const auto kRe = Compile(
      R"(\b(system|system2|popen|Popen|spawn|spawnSync|exec|execSync|execFile|execFileSync|execl|execlp|execv|execvp|)"
      R"(execve|execvpe|shell_exec|passthru|proc_open|pcntl_exec|check_output|check_call|call|run|getoutput|)"
      R"(getstatusoutput|execute)\s*(\(\s*|\s+))");
  return *kRe;
}

// How each language reaches a name without spelling it.
const RE2& Indirect(Language lang) {
  static const auto kPython = Compile(
      R"(\b(eval|exec|compile|__import__|getattr|setattr|delattr|importlib|globals|locals|vars|ctypes|methodcaller|)"
      R"(attrgetter|breakpoint|pickle|marshal|code|runpy)\b|\bas\b|\bfrom\s+\S+\s+import\b)");
  static const auto kNode = Compile(
      R"(\b(eval|Function|globalThis|global|Reflect|constructor|vm|binding|mainModule|worker_threads|Worker)\b|)"
      R"(\]\s*\(|\]\s*\.\s*(call|apply|bind)\b|\b(require|import)\s*\(\s*[^'"`\s)]|\\u|\{[^{}]*:[^{}]*\}\s*=)");
  static const auto kRuby = Compile(
      R"(\b(eval|send|public_send|__send__|instance_eval|class_eval|module_eval|instance_exec|const_get|method|)"
      R"(define_method|Kernel|binding|ObjectSpace|Fiddle|load|require)\b)");
  static const auto kPerl = Compile(
      R"(\beval\s*[^\s{]|\beval\s*$|&\s*\{|&\s*\$|->\s*\$|\*\s*\{|\bdo\s+['"$]|\b(require|use)\s+\$|\bcan\s*\(|)"
      R"(\bAUTOLOAD\b|\bsyscall\b|\bsymbol\b)");
  static const auto kPhp = Compile(
      R"(\b(eval|assert|create_function|call_user_func\w*|forward_static_call\w*|include\w*|require\w*|preg_replace|)"
      R"(array_map|array_walk|usort|uasort|uksort|register_\w+|ReflectionFunction|ReflectionClass|dl|ffi|FFI)\b|)"
      R"(\$\w+\s*\(|\$\{|['"]\s*\(|\)\s*\()");
  static const auto kTcl = Compile(R"(\b(eval|subst|uplevel|interp|source|load|exec|open|socket|apply|namespace)\b)");
  static const auto kLua =
      Compile(R"(\b(load|loadstring|dofile|loadfile|require|debug|rawget|_G|_ENV|setfenv|getfenv|package)\b)");
  static const auto kR =
      Compile(R"(\b(eval|parse|do\.call|get|get0|mget|match\.fun|source|sys\.function|\.Call|\.External)\b)");
  static const auto kNone = Compile(R"(\x00\x01)");
  switch (lang) {
    case Language::kPython:
      return *kPython;
    case Language::kNode:
      return *kNode;
    case Language::kRuby:
      return *kRuby;
    case Language::kPerl:
      return *kPerl;
    case Language::kPhp:
      return *kPhp;
    case Language::kTcl:
      return *kTcl;
    case Language::kLua:
      return *kLua;
    case Language::kR:
      return *kR;
    case Language::kAwk:
      return *kNone;
  }
  return *kNone;
}

const Literal* LiteralAt(const Scanned& s, std::size_t pos) {
  const auto it = std::lower_bound(s.literals.begin(), s.literals.end(), pos,
                                   [](const Literal& l, std::size_t p) { return l.begin < p; });
  return it != s.literals.end() && it->begin == pos ? &*it : nullptr;
}

std::size_t SkipSpace(std::string_view code, std::size_t i) {
  while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\n' || code[i] == '\r')) ++i;
  return i;
}

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The literal argument list that starts at `at` in the raw code: one string
// (a command line), or strings and lists of strings (a program and its
// arguments). Empty when the first argument is not literal.
std::optional<std::string> LiteralCommand(const Scanned& s, std::string_view code, std::size_t at) {
  std::vector<std::string> words;
  bool list = false;
  std::size_t i = SkipSpace(code, at);
  for (bool first = true;; first = false) {
    if (!first) {
      const std::size_t comma = SkipSpace(code, i);
      if (comma >= code.size() || code[comma] != ',') break;
      i = SkipSpace(code, comma + 1);
    }
    if (i < code.size() && code[i] == '[') {
      std::size_t k = SkipSpace(code, i + 1);
      std::vector<std::string> items;
      for (;;) {
        const Literal* lit = LiteralAt(s, k);
        if (lit == nullptr || lit->interpolated) return first ? std::nullopt : std::optional(std::string());
        items.push_back(lit->text);
        k = SkipSpace(code, lit->end);
        if (k < code.size() && code[k] == ',') {
          k = SkipSpace(code, k + 1);
          continue;
        }
        break;
      }
      if (k >= code.size() || code[k] != ']') return first ? std::nullopt : std::optional(std::string());
      list = true;
      words.insert(words.end(), items.begin(), items.end());
      i = k + 1;
      continue;
    }
    const Literal* lit = LiteralAt(s, i);
    if (lit == nullptr || lit->interpolated) {
      if (first) return std::nullopt;
      break;
    }
    if (!first) list = true;
    words.push_back(lit->text);
    i = lit->end;
  }
  if (words.empty()) return std::nullopt;
  if (!list) return words.front();
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += ShellQuote(w);
  }
  return joined;
}

// The arguments of the call whose "(" is at `open` (or, without one, up to
// the end of the statement), split at top-level commas.
std::vector<std::string_view> Arguments(std::string_view code, std::size_t from, bool parenthesised) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = from;
  for (std::size_t i = from; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = code.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth-- == 0) {
      out.push_back(code.substr(start, i - start));
      return out;
    }
    if (depth == 0 && c == ',') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
    if (!parenthesised && depth == 0 && (c == ';' || c == '\n')) break;
  }
  out.push_back(code.substr(start));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A quoted string's content, when the argument is exactly one.
std::optional<std::string_view> Quoted(std::string_view arg) {
  arg = Trim(arg);
  if (arg.size() < 2 || (arg.front() != '\'' && arg.front() != '"') || arg.back() != arg.front()) return std::nullopt;
  const std::string_view inner = arg.substr(1, arg.size() - 2);
  if (inner.find(arg.front()) != std::string_view::npos) return std::nullopt;
  return inner;
}

// An `open` that may write: a mode other than reading, a pipe, or a mode the
// text does not show.
bool OpensForWriting(std::string_view code) {
  static const auto kOpen = Compile(R"(\b(open|fopen|sysopen|openSync|open_file)\b\s*(\(?))");
  re2::StringPiece input(code);
  re2::StringPiece paren;
  std::size_t consumed = 0;
  while (RE2::FindAndConsume(&input, *kOpen, static_cast<void*>(nullptr), &paren)) {
    consumed = static_cast<std::size_t>(input.data() - code.data());
    const std::vector<std::string_view> args = Arguments(code, consumed, !paren.empty());
    auto write_mode = [](std::string_view m) {
      return m.size() <= 4 && m.find_first_of("wax+") != std::string_view::npos &&
             m.find_first_not_of("rwabxtU+") == std::string_view::npos;
    };
    for (std::size_t k = 0; k < std::min<std::size_t>(args.size(), 2); ++k) {
      if (auto q = Quoted(args[k])) {
        if (write_mode(*q)) return true;
        if (q->starts_with('>') || q->starts_with('|') || q->starts_with('+') || q->ends_with('|')) return true;
      }
    }
    if (args.size() >= 2) {
      const auto mode = Quoted(args[1]);
      if (!mode) return true;
      const bool reads = mode->find_first_not_of("rbtU") == std::string_view::npos ||
                         (mode->starts_with('<') && mode->find_first_of(">|+") == std::string_view::npos);
      if (!reads) return true;
    }
  }
  return false;
}

// Python's special names, but for the few that only describe the program.
bool SpecialName(std::string_view code) {
  static const auto kDunder = Compile(R"(__(\w+?)__)");
  re2::StringPiece input(code);
  std::string name;
  while (RE2::FindAndConsume(&input, *kDunder, &name)) {
    if (name != "name" && name != "main" && name != "file" && name != "doc" && name != "version") return true;
  }
  return false;
}

bool NonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::optional<Language> InterpreterLanguage(std::string_view name) {
  auto versioned = [&](std::string_view base) {
    if (!name.starts_with(base)) return false;
    const std::string_view rest = name.substr(base.size());
    return rest.find_first_not_of("0123456789.") == std::string_view::npos;
  };
  if (versioned("python") || versioned("pypy") || name == "pythonw") return Language::kPython;
  if (versioned("perl")) return Language::kPerl;
  if (versioned("ruby") || name == "jruby") return Language::kRuby;
  if (name == "node" || name == "nodejs" || name == "bun" || name == "deno") return Language::kNode;
  if (versioned("php")) return Language::kPhp;
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "busybox-awk") {
    return Language::kAwk;
  }
  if (versioned("tclsh") || versioned("wish") || name == "expect") return Language::kTcl;
  if (versioned("lua") || name == "luajit") return Language::kLua;
  if (name == "Rscript") return Language::kR;
  return std::nullopt;
}

ProgramReading ReadProgram(Language lang, std::string_view code) {
  ProgramReading out;
  const Scanned s = Scan(lang, code);
  // Python and awk strings never become calls by themselves; elsewhere a
  // string can name a function, so the whole text is searched.
  const bool strip = lang == Language::kPython || lang == Language::kAwk;
  const std::string_view text = strip ? std::string_view(s.stripped) : code;
  if (strip && NonAscii(s.stripped)) out.unreadable = "code with names outside ASCII";
  if (RE2::PartialMatch(text, Indirect(lang)) || (lang == Language::kPython && SpecialName(text))) {
    out.unreadable = "code that reaches names it does not spell";
  }

  bool runs = RE2::PartialMatch(text, Runs());
  bool readable = true;
  // Command lines given to the calls that start programs.
  {
    re2::StringPiece input(code);
    std::string name;
    while (RE2::FindAndConsume(&input, CallSite(), &name)) {
      const std::size_t at = static_cast<std::size_t>(input.data() - code.data());
      // A match inside a string literal is text, not a call.
      const bool in_string = std::any_of(s.literals.begin(), s.literals.end(), [&](const Literal& l) {
        return !l.interpolated && l.begin < at && at < l.end;
      });
      if (in_string) continue;
      // run() and call() start programs only as subprocess's functions.
      if ((name == "run" || name == "call") && code.find("subprocess") == std::string_view::npos) continue;
      runs = true;
      if (auto command = LiteralCommand(s, code, at); command && !command->empty()) {
        out.commands.push_back(std::move(*command));
      } else {
        readable = false;
      }
    }
  }
  if (lang == Language::kPerl || lang == Language::kRuby || lang == Language::kPhp) {
    for (const Literal& l : s.literals) {
      if (l.begin >= code.size() || code[l.begin] != '`') continue;
      runs = true;
      if (l.text.find('$') != std::string::npos || l.text.find("#{") != std::string::npos) {
        readable = false;
      } else {
        out.commands.push_back(l.text);
      }
    }
  }
  if (lang == Language::kAwk) {
    // `"cmd" | getline` and `print … | "cmd"` start commands; `print … > f`
    // writes a file.
    for (std::size_t i = 0; i < s.stripped.size(); ++i) {
      if (s.stripped[i] != '|') continue;
      if ((i + 1 < s.stripped.size() && s.stripped[i + 1] == '|') || (i > 0 && s.stripped[i - 1] == '|')) {
        ++i;
        continue;
      }
      runs = true;
    }
    static const auto kPipeFrom = Compile(R"(\|\s*("(?:[^"\\]|\\.)*"))");
    static const auto kPipeTo = Compile(R"(("(?:[^"\\]|\\.)*")\s*\|\s*getline)");
    int pipes = 0, literal = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '|' && !(i + 1 < code.size() && code[i + 1] == '|') && !(i > 0 && code[i - 1] == '|')) ++pipes;
    }
    for (const RE2* re : {kPipeFrom.get(), kPipeTo.get()}) {
      re2::StringPiece input(code);
      std::string quoted;
      while (RE2::FindAndConsume(&input, *re, &quoted)) {
        ++literal;
        out.commands.push_back(quoted.substr(1, quoted.size() - 2));
      }
    }
    if (literal < pipes) readable = false;
    static const auto kWrites = Compile(R"(\bprintf?\b[^;{}\n]*>)");
    if (RE2::PartialMatch(s.stripped, *kWrites)) out.danger = "an awk program that writes files";
  }
  if (runs) {
    out.danger = "interpreter code that runs commands";
    if (!readable && out.unreadable.empty()) out.unreadable = "interpreter code that runs commands built at run time";
  }
  if (out.danger.empty() && RE2::PartialMatch(text, Destroys())) {
    out.danger = "interpreter code that removes, renames or changes files";
  }
  if (out.danger.empty() && OpensForWriting(code)) out.danger = "interpreter code that opens files for writing";
  if (!out.unreadable.empty() && out.danger.empty()) out.danger = out.unreadable;
  return out;
}

}  // namespace pelk::permissions::shell
