/*
 * Runs a single request without a dialogue and turns its outcome into an exit status. CommandExec
 * parses the flags and passes the remaining words to RunExec, which settles the prompt, builds the
 * agent, prepares the text and runs it. With --json, ExecBackend sends progress to standard error,
 * and the exits after flag parsing go through EmitExecReport, so standard output carries one
 * report line on success and on failure alike. Without it, errors are shown as text and only the
 * exit status is left for a script to test.
 */
#include "cli/exec.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/features.hpp"
#include "cli/run.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "ui/ansi.hpp"
#include "ui/ui.hpp"

namespace pelk::cli {
namespace {

// Progress goes to standard error, made safe for a terminal; standard output
// is kept for the one report line. Nothing is ever asked. Each call is one
// write, so calls from several threads never interleave within a line.
class ExecBackend : public ui::Backend {
 public:
  ui::Answer Confirm(const ui::Source&, std::string_view, std::string_view) override { return ui::Answer::kNo; }
  // Streamed text is written as it arrives, without a line end, so the end of the stream has to
  // supply one.
  void EndStream(const ui::Source&) override { platform::WriteAll(STDERR_FILENO, "\n"); }
  void Error(const ui::Source&, const ::pelk::Error& e) override { Line(e.text()); }
  void Info(const ui::Source&, std::string_view t) override { Line(t); }
  void Notice(const ui::Source&, std::string_view t) override { Line(t); }
  void StartSpinner(const ui::Source&, std::string_view) override {}
  void StopSpinner(const ui::Source&) override {}
  void StreamText(const ui::Source&, std::string_view t) override {
    platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(t));
  }
  bool StreamReasoning(const ui::Source&, std::string_view t) override {
    platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(t));
    return true;
  }
  void ToolDone(const ui::Source&, std::string_view s) override {
    if (!s.empty()) Line(s);
  }
  void ToolError(const ui::Source&, std::string_view m) override { Line(m); }
  void ToolPreview(const ui::Source&, std::string_view) override {}
  void ToolStart(const ui::Source&, std::string_view name, std::string_view summary) override {
    Line(summary.empty() ? std::string(name) : std::string(name) + " " + std::string(summary));
  }

 private:
  // The newline is added after the stripping and in the same string, which keeps the line and its
  // end in a single write.
  static void Line(std::string_view t) { platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(t) + "\n"); }
};

// The report goes to a terminal as often as to a script: every character a
// terminal would act on is written as a \uXXXX escape, which JSON readers
// decode to the same text. (The encoder escapes C0 controls already.) So are
// the line and paragraph separators, which end a line for some readers of
// JSON lines and break the one-line report apart.
std::string TerminalSafeJson(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size();) {
    i18n::Decoded d = i18n::DecodeOne(std::string_view(encoded).substr(i));
    if (d.valid && (!ui::SafeTerminalRune(d.cp) || d.cp == 0x2028 || d.cp == 0x2029)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(d.cp));
      out += buf;
    } else {
      out.append(encoded, i, d.len);
    }
    i += d.len;
  }
  return out;
}

// Only the messages of this run count: a resumed conversation's older answers
// are not this request's result.
std::string FinalAssistantText(const std::vector<protocol::Message>& messages, std::size_t first) {
  // Walks from the newest message back to index first. With 7 messages and first = 4 it visits 6,
  // 5 and 4. The min keeps the end inside the vector: if there are now fewer messages than first,
  // the range is empty. Assistant messages without text are passed over, and no match gives an
  // empty string.
  for (auto it = messages.rbegin();
       it != messages.rend() - static_cast<std::ptrdiff_t>(std::min(first, messages.size())); ++it) {
    if (it->role == "assistant" && !it->ContentText().empty()) return it->ContentText();
  }
  return {};
}

// A null agent means the failure came before one was built; the result is then empty and the
// counters are zero. The ordered object keeps the keys in the order they are added, while
// "citations" and "error" appear only when there is something to report. Returns the exit status
// that fits the error, so callers can return it directly.
int EmitExecReport(const agent::Agent* a, std::size_t first, const std::optional<Error>& error) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["result"] = a ? FinalAssistantText(a->Messages(), first) : std::string();
  auto [usage, requests] = a ? a->UsageSnapshot() : std::pair<protocol::Usage, std::int64_t>{};
  report["requests"] = requests;
  report["usage"] = {{"prompt_tokens", usage.prompt_tokens},
                     {"completion_tokens", usage.completion_tokens},
                     {"total_tokens", usage.total_tokens}};
  if (std::vector<std::string> citations = a ? a->LastCitations() : std::vector<std::string>{}; !citations.empty()) {
    report["citations"] = citations;
  }
  if (error) report["error"] = {{"code", std::string(errdefs::CodeOf(*error))}, {"message", error->text()}};
  // An indent of -1 gives compact output on one line. The replace handler matters because the
  // default one throws on invalid UTF-8, which would lose the whole report.
  platform::WriteAll(
      STDOUT_FILENO,
      TerminalSafeJson(report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n");
  return ExecExitCode(error);
}

}  // namespace

int ExecExitCode(const std::optional<Error>& error) {
  if (!error) return 0;
  // The numbers cross over: class 3 exits with 4 and class 4 with 3. Status 2 never comes from
  // here; RunExec and CommandExec return it themselves for usage errors.
  switch (errdefs::ClassOf(errdefs::CodeOf(*error))) {
    case 3:
      return 4;
    case 4:
      return 3;
    default:
      return 1;
  }
}

static int RunExec(config::Config& cfg, const std::vector<std::string>& words, bool json, const Options& options) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
  std::string prompt = std::string(i18n::TrimSpace(joined));
  const bool piped = !platform::IsTerminal(STDIN_FILENO);
  bool consumed = false;
  // Standard input becomes the prompt only when no words were given and it is not a terminal, so
  // an interactive call does not wait for typing. The consumed flag stops the later step from
  // reading the same input again.
  if (prompt.empty() && piped) {
    prompt = std::string(i18n::TrimSpace(ReadAttachedInput()));
    consumed = true;
  }
  if (prompt.empty()) {
    const Error usage = errdefs::New(errdefs::codes::kUsage, T("exec.no_prompt"));
    ui::Errorf(usage.message);
    // The report's own status is dropped on purpose, since a missing prompt exits with 2 whether
    // or not --json was given.
    if (json) (void)EmitExecReport(nullptr, 0, usage);
    return 2;
  }
  std::shared_ptr<ui::UI> interface = json ? ui::UI::NewHeadless(std::make_shared<ExecBackend>()) : nullptr;
  auto built = BuildAgentWithUI(cfg, interface, options);
  if (!built) {
    if (json) return EmitExecReport(nullptr, 0, built.error());
    ui::Errorf(built.error().text());
    return ExecExitCode(built.error());
  }
  agent::Agent& a = *built->agent;
  // Taken before the run, so that messages already in a resumed conversation are left out of the
  // report's result.
  const std::size_t first = a.MessageCount();
  platform::InterruptScope interrupt;

  auto prepared = PrepareTurnInput(interrupt.token(), a, *built->workspace, prompt);
  if (!prepared) {
    if (json) return EmitExecReport(&a, first, prepared.error());
    a.ui()->Error(prepared.error());
    return ExecExitCode(prepared.error());
  }
  std::string text = std::move(*prepared);
  // With a prompt on the command line, piped input is added below it: "explain" becomes "explain",
  // a blank line, "Attached input:" and the data. This follows PrepareTurnInput, so "@" words in
  // the piped data are not expanded as file mentions, and a failed preparation returns before the
  // input is read.
  if (!consumed && piped) {
    std::string attached = ReadAttachedInput();
    if (!attached.empty()) text += "\n\nAttached input:\n" + attached;
  }
  auto run = a.Run(interrupt.token(), text);
  std::optional<Error> error;
  if (!run) error = std::move(run).error();
  if (json) return EmitExecReport(&a, first, error);
  if (error) a.ui()->Error(*error);
  return ExecExitCode(error);
}

int CommandExec(config::Config& cfg, const std::vector<std::string>& args, const Options& options) {
  bool json = false;
  const Flag flags[] = {{"json", &json}};
  FlagParse parsed = ParseFlags(args, flags);
  if (parsed.status != FlagParse::Status::kOk) {
    // Help and a bad flag both print the usage text on standard error, but only the bad flag gets
    // a diagnostic first and exits with 2; help exits with 0.
    if (parsed.status == FlagParse::Status::kError) {
      platform::WriteAll(STDERR_FILENO, ui::StripUnsafeTerminalRunes(parsed.diagnostic) + "\n");
    }
    platform::WriteAll(STDERR_FILENO, T("exec.usage") + "\n");
    return parsed.status == FlagParse::Status::kHelp ? 0 : 2;
  }
  // parsed.consumed marks where the flags end; everything from there on is the prompt.
  std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(parsed.consumed), args.end());
  return RunExec(cfg, words, json, options);
}

}  // namespace pelk::cli
