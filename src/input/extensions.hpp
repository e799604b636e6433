#pragma once
// The "/name" lines no built-in command takes: a skill first, then a project
// command. Both interactive modes resolve through this one function.

#include <string>

#include "agent/agent.hpp"
#include "input/router.hpp"
#include "runtime/runtime.hpp"

namespace pelk::input {

/// Resolves "/skill NAME args", "/NAME args" for a skill of the run, then
/// "/NAME args" for a project command: the request to run (a command's model
/// for that turn only, in the options), an error to show, or nullopt when
/// neither knows the name. A skill or command with allowed-tools binds
/// `agent` to its scope until its next request ends. `agent` and `runtime`
/// must outlive the resolver.
[[nodiscard]] SlashResolver ExtensionResolver(agent::Agent& agent, const runtime::Runtime& runtime);

/// The lines /help adds after the built-in commands: the project commands,
/// then the skills, each with its argument hint and description; empty when
/// there are neither.
[[nodiscard]] std::string ExtensionHelp(const runtime::Runtime& runtime);

}  // namespace pelk::input
