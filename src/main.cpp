#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/root.hpp"
#include "proctree/proctree.hpp"

namespace {

// A run that only prints its version or its help starts no job: it is spared
// the job server's fork, a good part of its whole start-up.
bool OnlyPrints(const std::vector<std::string>& args) {
  if (args.size() != 1) return false;
  const std::string_view a = args[0];
  return a == "--version" || a == "--help" || a == "-h";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Before any thread: the job server is a fork of this process. Without it
  // jobs still start, each by running this binary again.
  if (!OnlyPrints(args)) (void)pelk::proctree::StartJobServer();
  return pelk::cli::Main(std::move(args));
}
