// The cost of a delegated task's child agent. Against the fake chat service:
//   - building the top-level agent (the anchor), and the time from its Run to
//     its first request arriving at the service;
//   - a child's assembly and start to its first request arriving;
//   - the resident memory while two children wait on their first answers,
//     against the same process before they started.
// Printed, never asserted.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/prompt.hpp"
#include "runtime/children.hpp"
#include "runtime/runtime.hpp"
#include "subagent/manager.hpp"
#include "support/fake_chat.hpp"
#include "support/process.hpp"
#include "support/recording_backend.hpp"
#include "tools/workspace.hpp"

namespace {

using namespace pelk;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Resident set size in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::unique_ptr<runtime::Runtime> MakeRuntime(const pelk::testing::FakeChat& fake, const std::string& root) {
  auto ws = std::make_shared<const tools::Workspace>(tools::Workspace{.root = root});
  runtime::Parts parts{.client = std::make_shared<api::Client>(
                           api::ClientConfig{.base_url = fake.BaseUrl(), .token = "t", .model = "m"}),
                       .ui = ui::UI::NewHeadless(std::make_shared<pelk::testing::RecordingBackend>()),
                       .workspace = ws};
  parts.main = runtime::AgentSpec{.system_prompt = agent::BuildSystemPrompt(root), .tools = tools::Registry(ws)};
  return std::make_unique<runtime::Runtime>(std::move(parts));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 41;
  pelk::testing::FakeChat fake;
  pelk::testing::TempDir dir;
  auto rt = MakeRuntime(fake, dir.Path());

  // The responder notes when each request arrives: the moment it left the
  // agent, give or take the loopback.
  std::mutex arrived_mu;
  Clock::time_point arrived;
  fake.Respond([&](const pelk::testing::FakeChat::Request&) {
    {
      std::lock_guard lock(arrived_mu);
      arrived = Clock::now();
    }
    return pelk::testing::FakeChat::Stream("done");
  });
  auto arrival = [&] {
    std::lock_guard lock(arrived_mu);
    return arrived;
  };
  std::vector<double> build, parent_first, child_first;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    std::unique_ptr<agent::Agent> parent = rt->MakeMainAgent();
    const auto t1 = Clock::now();
    (void)parent->Run({}, "hello");
    const auto parent_arrived = arrival();
    subagent::Task task{.id = "agent-001", .prompt = "hello", .allowed_tools = {"read_file", "grep"}, .depth = 1};
    const auto t2 = Clock::now();
    (void)runtime::RunChildAgent(*rt, *parent, {}, task);
    const auto child_arrived = arrival();
    build.push_back(Micros(t1 - t0));
    parent_first.push_back(Micros(parent_arrived - t1));
    child_first.push_back(Micros(child_arrived - t2));
  }
  const double anchor = Median(build), request = Median(parent_first), child = Median(child_first);
  std::printf("parent agent build (anchor)                     %9.1f us\n", anchor);
  std::printf("parent: Run to its first request arriving       %9.1f us\n", request);
  std::printf(
      "child: assembly and start to its first request  %9.1f us: ratio %.2fx the parent's build, %.2fx its start\n",
      child, child / anchor, child / request);

  // Two children wait on their first answers; the responder lines them up.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  fake.Respond([&](const pelk::testing::FakeChat::Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    (void)cv.wait_for(lock, pelk::testing::kPatience, [&] { return release; });
    return pelk::testing::FakeChat::Stream("done");
  });
  std::unique_ptr<agent::Agent> parent = rt->MakeMainAgent();
  std::shared_ptr<subagent::Manager> manager = subagent::ManagerFor(parent.get());
  const long before = ResidentKiB();
  auto run = [&](const char* prompt) { return manager->RunAgent({}, 0, "", prompt, "", std::nullopt).has_value(); };
  auto a = std::async(std::launch::async, run, "first");
  auto b = std::async(std::launch::async, run, "second");
  long during = 0;
  {
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, pelk::testing::kPatience, [&] { return waiting >= 2; });
    during = ResidentKiB();
    release = true;
    cv.notify_all();
  }
  const bool ok = a.get() && b.get();
  std::printf("resident memory, 2 children waiting      %9ld KiB against %ld KiB before: %+.1f KiB per child%s\n",
              during, before, static_cast<double>(during - before) / 2, ok ? "" : " (a child failed)");
  return 0;
}
