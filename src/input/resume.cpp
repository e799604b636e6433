/*
 * Lists the saved sessions of the workspace or loads one of them into the agent, depending on
 * whether the line carries a number. Each call reads the sessions afresh, so a number counts in
 * the current list, which may differ from the one last printed.
 */
#include "input/resume.hpp"

#include <vector>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "ui/ansi.hpp"

namespace pelk::input {
namespace {

namespace codes = errdefs::codes;

// On a load error the agent keeps its present conversation, because Resume is called only with a
// complete record.
void LoadResume(Context& ctx, const std::string& data_dir, const session::Summary& summary) {
  auto record = session::LoadFile(data_dir, ctx.workspace.root, summary.file);
  if (!record) {
    ctx.ui.Error(record.error());
    return;
  }
  ctx.agent.Resume(record->messages);
  ctx.ui.Notice(T("resume.loaded", record->messages.size()));
}

}  // namespace

std::string FormatResumeRow(int number, const session::Summary& summary) {
  const std::string preview = summary.preview.empty() ? T("sessions.no_preview") : summary.preview;
  // The preview comes from saved text, so terminal control characters are stripped before it is
  // shown.
  return i18n::Format("%2d  %s  %s  %s", number, i18n::LocalMinute(summary.updated),
                      T("sessions.messages", summary.messages), ui::StripUnsafeTerminalRunes(preview));
}

void ResumeFromLine(Context& ctx, std::string_view line) {
  auto data = config::DataDir();
  if (!data) return ctx.ui.Error(data.error());
  auto sessions = session::List(*data, ctx.workspace.root);
  if (!sessions) return ctx.ui.Error(sessions.error());
  if (sessions->empty()) return ctx.ui.Notice(T("resume.none"));

  std::vector<std::string> words;
  // Trimming after each word swallows runs of blanks and tabs, so no empty words arise.
  for (std::string_view rest = i18n::TrimSpace(line); !rest.empty();) {
    std::size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : i18n::TrimSpace(rest.substr(end));
  }
  if (words.size() == 1) {
    std::string out = T("resume.title");
    for (std::size_t i = 0; i < sessions->size(); ++i) {
      out += "\n" + FormatResumeRow(static_cast<int>(i + 1), (*sessions)[i]);
    }
    return ctx.ui.Info(out + "\n" + T("resume.choose"));
  }
  const std::string& n = words[1];
  // The limit of six digits keeps std::stoul from throwing on overflow.
  const bool digits = !n.empty() && n.size() <= 6 && n.find_first_not_of("0123456789") == std::string::npos;
  // Zero stands for "not a number" and is refused by the range check below, as a typed 0 is.
  const std::size_t index = digits ? std::stoul(n) : 0;
  if (words.size() != 2 || index < 1 || index > sessions->size()) {
    return ctx.ui.Error(errdefs::New(codes::kUsage, T("resume.usage")));
  }
  // The list is numbered from 1, so N = 1 picks element 0.
  LoadResume(ctx, *data, (*sessions)[index - 1]);
}

}  // namespace pelk::input
