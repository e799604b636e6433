#pragma once
// The system message every conversation starts with.

#include <span>
#include <string>
#include <vector>

namespace pelk::agent {

/// Identity, date, platform, workspace facts, the working rules, the skills
/// listings (each non-empty one gets its own paragraph) and the project
/// guides. Built once per assembly.
[[nodiscard]] std::string BuildSystemPrompt(const std::string& root, std::span<const std::string> skill_listings = {});

/// The guide files in order: the user's global PELK.md (when the configuration
/// directory is known), then the workspace's.
[[nodiscard]] std::vector<std::string> ContextFiles(const std::string& root);
/// The branch named by the root's own .git/HEAD, "detached at <8 chars>", or empty.
[[nodiscard]] std::string GitBranch(const std::string& root);
/// Up to 40 names of the root's entries (directories with "/"), byte-sorted.
[[nodiscard]] std::string TopLevelListing(const std::string& root);

/// The most bytes of one guide file that go into the prompt.
inline constexpr std::size_t kGuideLimit = 20'480;

}  // namespace pelk::agent
