#include "cli/features.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "i18n/i18n.hpp"

namespace pelk::cli {
namespace {

// White space as regular expressions count it: \t \n \f \r and blank.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words after an "@" that starts the text or follows white space.
std::vector<std::string> mentions(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@' || (i > 0 && !space(text[i - 1]))) continue;
    std::size_t end = i + 1;
    while (end < text.size() && !space(text[end]) && text[end] != '@') ++end;
    std::string m = text.substr(i + 1, end - i - 1);
    while (!m.empty() && std::string_view(".,;:)").find(m.back()) != std::string_view::npos) m.pop_back();
    if (!m.empty() && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    i = end - 1;
  }
  return out;
}

// At most limit + 1 bytes of a regular file; nothing for anything else, so a
// FIFO or device named in a request never blocks the run.
std::optional<std::string> readRegular(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    while (text.size() <= limit) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - text.size()));
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string expandMentions(const std::string& text, const tools::Workspace& workspace) {
  std::vector<std::string> blocks;
  for (const std::string& m : mentions(text)) {
    auto path = workspace.Resolve(m);
    if (!path) continue;
    auto content = readRegular(*path, kMentionLimit);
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

Result<std::string> prepareTurnInput(std::stop_token, agent::Agent&, const tools::Workspace& workspace,
                                     const std::string& text) {
  // Images named in the request are analysed here once that service exists.
  return expandMentions(text, workspace);
}

}  // namespace pelk::cli
