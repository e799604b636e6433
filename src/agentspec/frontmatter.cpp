#include "agentspec/agentspec.hpp"

namespace pelk::agentspec {

// Until the strict YAML reader joins the tree every frontmatter is refused,
// so no project agent is ever read half-checked.
Result<Frontmatter> DecodeFrontmatter(std::string_view) {
  return std::unexpected(errdefs::Plain("no YAML reader in this build"));
}

}  // namespace pelk::agentspec
