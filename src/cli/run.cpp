/*
 * Turns the parsed options into what a run mode works with. The options become runtime choices, a
 * runtime is built from those choices and the interface, and that runtime then makes the main
 * agent. Separately, a bounded amount of standard input can be read as a string, which keeps
 * whatever arrived before an error.
 */
#include "cli/run.hpp"

#include <unistd.h>

#include "platform/fd.hpp"

namespace pelk::cli {

runtime::Choices ChoicesFrom(const Options& o) {
  // Later checks win: with auto_edits and full_auto both set the mode ends as kAutoAll, and
  // bypass_asking overrides either.
  agent::Mode mode = agent::Mode::kAsk;
  if (o.auto_edits) mode = agent::Mode::kAutoEdits;
  if (o.full_auto) mode = agent::Mode::kAutoAll;
  if (o.bypass_asking) mode = agent::Mode::kBypassAsking;
  // A setting with a "set" flag travels as nullopt when it was not given, which keeps "not given"
  // apart from "given as false".
  return runtime::Choices{.anywhere = o.anywhere,
                          .model = o.model,
                          .reasoning_effort = o.effort_set ? std::optional(o.effort) : std::nullopt,
                          .web_search = o.web_set ? std::optional(o.web) : std::nullopt,
                          .show_reasoning = o.reasoning_set ? std::optional(o.reasoning) : std::nullopt,
                          .theme = o.theme,
                          .sandbox = o.sandbox,
                          .allowed_tools = o.allowed_tools,
                          .mode = mode,
                          .plan = o.plan,
                          .max_turns = o.max_turns,
                          .continue_last = o.continue_last};
}

std::string ReadAttachedInput() {
  std::string data;
  // A read error keeps what was read, and so does a non-blocking input with
  // nothing more to give.
  (void)platform::ReadBoundedInto(STDIN_FILENO, kAttachedInputLimit, data);
  return data;
}

Result<Assembly> BuildAgentWithUI(config::Config& cfg, std::shared_ptr<ui::UI> ui, const Options& options) {
  auto made = runtime::Runtime::New(cfg, std::move(ui), ChoicesFrom(options));
  if (!made) return std::unexpected(std::move(made).error());
  std::unique_ptr<runtime::Runtime> rt = std::move(*made);
  std::unique_ptr<agent::Agent> top = rt->MakeMainAgent();
  // Everything is read from the runtime before the return: braced initializers run left to right,
  // so after std::move(rt) the pointer would be null. The interface is asked for again because
  // `ui` was moved away above.
  std::shared_ptr<ui::UI> shown = rt->ui();
  std::shared_ptr<const tools::Workspace> ws = rt->workspace();
  std::string note = rt->sandbox_note();
  return Assembly{std::move(rt), std::move(top), std::move(shown), std::move(ws), std::move(note)};
}

}  // namespace pelk::cli
