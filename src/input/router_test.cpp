/*
 * Checks how Route classifies each kind of line, and which lines it offers to a resolver. The
 * Resolver helper plays all three answers a resolver can give: a request, an error and nullopt.
 */
#include "input/router.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelk::input {
namespace {

// A resolver that takes "/deploy ..." and refuses "/secret", recording every
// line it was offered.
struct Resolver {
  // Filled through the `this` that Get captures, so the object must outlive the functions it hands
  // out.
  std::vector<std::string> offered;
  SlashResolver Get() {
    return [this](std::string_view line) -> std::optional<Result<ResolvedCommand>> {
      offered.emplace_back(line);
      // Skips the 8 characters of "/deploy " with its blank, leaving "prod".
      if (line.starts_with("/deploy")) return ResolvedCommand{.text = "deploy it: " + std::string(line.substr(8))};
      if (line == "/secret") return std::unexpected(errdefs::New(errdefs::codes::kUsage, "refused"));
      return std::nullopt;
    };
  }
};

TEST(Router, EveryKindOfLine) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string text;
    std::string_view command;  // the built-in found, if any
  };
  // "explain /help" is a plain request because the slash is not in front. "/Help" differs from the
  // built-in by case, so it goes to the resolver, is declined, and ends as a command with no
  // entry.
  const Case cases[] = {
      {" \t ", LineKind::kEmpty, "", ""},
      {"  !ls -a ", LineKind::kBang, "ls -a", ""},
      {"#  a note", LineKind::kNote, "  a note", ""},
      {"explain /help", LineKind::kRequest, "explain /help", ""},
      {" /help ", LineKind::kCommand, "/help", "/help"},
      {"/resume 2", LineKind::kCommand, "/resume 2", "/resume"},
      {"/deploy prod", LineKind::kResolved, "/deploy prod", ""},
      {"/secret", LineKind::kRefused, "/secret", ""},
      {"/Help", LineKind::kCommand, "/Help", ""},
      {"/agents", LineKind::kCommand, "/agents", "/agents"},
      {"/frobnicate", LineKind::kCommand, "/frobnicate", ""},
  };
  Resolver resolver;
  for (const Case& c : cases) {
    // Get makes a new function each time, but all of them record into the same list.
    const Routed r = Route(c.line, resolver.Get());
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.command ? r.command->name : std::string_view(), c.command) << c.line;
  }
  // Built-in names never reach the resolver; everything else starting with
  // "/" does, once, trimmed.
  EXPECT_EQ(resolver.offered, (std::vector<std::string>{"/deploy prod", "/secret", "/Help", "/frobnicate"}));
  const Routed deploy = Route("/deploy prod", resolver.Get());
  EXPECT_EQ(deploy.resolved.text, "deploy it: prod");
  const Routed secret = Route("/secret", resolver.Get());
  // Must hold before the error is dereferenced below.
  ASSERT_TRUE(secret.error);
  EXPECT_EQ(secret.error->text(), "CODE1-0001 \u00b7 refused");
}

// The default resolver is an empty std::function, which would throw if called, so Route has to
// test it first.
TEST(Router, WithoutAResolverUnknownNamesAreCommands) {
  const Routed r = Route("/deploy prod");
  EXPECT_EQ(r.kind, LineKind::kCommand);
  EXPECT_EQ(r.command, nullptr);
}

}  // namespace
}  // namespace pelk::input
