#include "cli/features.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "vision/vision.hpp"

namespace pelk::cli {
namespace {

// White space as regular expressions count it: \t \n \f \r and blank.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words after an "@" that starts the text or follows white space.
std::vector<std::string> Mentions(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@' || (i > 0 && !Space(text[i - 1]))) continue;
    std::size_t end = i + 1;
    while (end < text.size() && !Space(text[end]) && text[end] != '@') ++end;
    std::string m = text.substr(i + 1, end - i - 1);
    while (!m.empty() && std::string_view(".,;:)").find(m.back()) != std::string_view::npos) m.pop_back();
    if (!m.empty() && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    i = end - 1;
  }
  return out;
}

}  // namespace

std::string ExpandMentions(const std::string& text, const tools::Workspace& workspace) {
  std::vector<std::string> blocks;
  for (const std::string& m : Mentions(text)) {
    auto path = workspace.Resolve(m);
    if (!path) continue;
    // Opened beneath the workspace: the check above named the file, this is
    // what is read, whatever was swapped in between.
    auto fd = workspace.Open(*path, O_RDONLY | O_NONBLOCK);
    if (!fd) continue;
    // One byte more than the limit tells whether the file was longer.
    auto content = platform::ReadRegular(fd->get(), kMentionLimit + 1);
    if (!content) continue;
    if (content->size() > kMentionLimit) {
      content->resize(kMentionLimit);
      *content += "\n\u2026 (truncated)";
    }
    blocks.push_back(i18n::Format("--- %s ---\n%s", workspace.Rel(*path), *content));
  }
  if (blocks.empty()) return text;
  std::string out = text + "\n\n" + T("feature.attached_files") + "\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

Result<std::string> PrepareRequestText(std::stop_token stop, const api::Client* client,
                                       const tools::Workspace& workspace, const std::string& text) {
  // The image goes first: its mention must not be attached as a file, and
  // mentions in the user's own words still are.
  auto analysed =
      vision::AnalyzeInput(std::move(stop), client, &workspace, text,
                           [&workspace](const std::string& words) { return ExpandMentions(words, workspace); });
  if (!analysed) return std::unexpected(vision::CatalogVisionError(std::move(analysed).error()));
  return analysed->text;
}

Result<std::string> PrepareTurnInput(std::stop_token stop, agent::Agent& agent, const tools::Workspace& workspace,
                                     const std::string& text) {
  // A skill handed to a sub-agent: only the request after the marker line is
  // the user's (its image and mentions are prepared), and the marker line
  // goes back in front unchanged.
  if (std::optional<agent::SubagentPrompt> marker = agent::ParseSubagentPrompt(text)) {
    const std::size_t head = text.find('\n') + 1;
    PELK_ASSIGN_OR_RETURN(std::string inner,
                          PrepareRequestText(std::move(stop), agent.client().get(), workspace, marker->request));
    return text.substr(0, head) + inner;
  }
  return PrepareRequestText(std::move(stop), agent.client().get(), workspace, text);
}

}  // namespace pelk::cli
