#include "permissions/store.hpp"

namespace pelk::permissions {

Store::Store(Parts parts)
    : save_(std::move(parts.save)),
      organisation_(std::move(parts.organisation)),
      allowed_(std::move(parts.allowed)),
      workspace_(std::move(parts.workspace)) {}

Evaluation Store::Evaluate(std::string_view tool, std::string_view command, bool mutating) const {
  // The organisation only ever refuses; what else it would say is left to the
  // workspace and the command line.
  if (organisation_ && organisation_->Evaluate(tool, command, mutating).decision == Decision::kDeny) {
    return {.decision = Decision::kDeny};
  }
  // Without workspace rules an empty policy still recognises destructive
  // commands, so they are asked about in every run.
  Evaluation result = Workspace().value_or(Policy::Empty()).Evaluate(tool, command, mutating);
  if (result.decision != Decision::kDeny && !result.destructive && allowed_) {
    Evaluation runtime = allowed_->Evaluate(tool, command, mutating);
    if (runtime.destructive || (runtime.decision == Decision::kAllow && result.decision != Decision::kAllow)) {
      result = std::move(runtime);
    }
  }
  return result;
}

std::optional<Policy> Store::Workspace() const {
  std::lock_guard lock(mu_);
  return workspace_;
}

bool Store::RememberedAlways(std::string_view tool) const {
  std::lock_guard lock(mu_);
  return always_.contains(tool);
}

Result<void> Store::RememberAlways(std::string_view tool) {
  std::lock_guard lock(mu_);
  always_.emplace(tool);
  if (!workspace_ || !save_) return {};
  auto next = workspace_->With(Decision::kAllow, tool, "");
  if (!next) return std::unexpected(std::move(next).error());
  if (*next == *workspace_) return {};
  if (Result<void> saved = save_(*next); !saved) return saved;
  workspace_ = std::move(*next);
  return {};
}

}  // namespace pelk::permissions
