#pragma once
// The fixture of the interactive end-to-end tests: pelk on a pseudo-terminal,
// in a fresh home and workspace, against the fake chat service.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/wait.hpp"

namespace pelk::testing {

struct PelkTerminal {
  FakeChat fake;
  TempDir home, ws;
  /// pelk's environment; change it before Start.
  std::map<std::string, std::string> env = PelkEnv(home.Path(), fake.BaseUrl());
  std::unique_ptr<PtyProcess> pelk;

  /// Starts pelk with `args` in the workspace and waits for each of `ready`
  /// in turn: by default the line mode's prompt.
  void Start(std::vector<std::string> args = {}, const std::vector<std::string>& ready = {"\u203a "}) {
    args.insert(args.begin(), PelkBinary());
    pelk = std::make_unique<PtyProcess>(PtySpec{.argv = args, .env = env, .cwd = ws.Path()});
    for (const std::string& text : ready) ASSERT_TRUE(pelk->WaitFor(text, kPatience)) << pelk->Output();
  }
};

}  // namespace pelk::testing
