/*
 * Works on paths as text; only CurrentDirectory asks the system. The splitting loops share one
 * scheme: a missing separator counts as one at the end of the text, and start then moves past the
 * end, which stops the loop. CleanPath keeps its components as views in a stack and joins them at
 * the end.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelk::platform {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(start, slash - start);
    start = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." removes the component before it unless that is itself a kept "..": "a/../../b"
      // becomes "../b", while "/../b" drops it and becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(comp);
      }
      continue;
    }
    kept.push_back(comp);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::string DirName(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::vector<std::string_view> PathComponents(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsBeneath(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  // path is longer than root here, so the index is in range. The separator test keeps "/ab" from
  // counting as below "/a".
  return root.ends_with('/') || path[root.size()] == '/';
}

bool HasGitComponent(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    // Setting bit 0x20 folds ASCII capitals: 'G' (0x47) becomes 'g' (0x67).
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't') {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

Result<std::string> CurrentDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer is too small, so 4096 bytes grow to 8192 and so on.
    if (errno != ERANGE) return errdefs::ErrnoFailure("current directory");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pelk::platform
