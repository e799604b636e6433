#include "api/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cleanup.hpp"
#include "platform/fd.hpp"
#include "support/fake_chat.hpp"
#include "support/listener.hpp"
#include "support/threaded.hpp"
#include "support/wait.hpp"

namespace pelk::api {
namespace {

using testing::FakeChat;
using testing::kPatience;

// A body no other request of the test has: who sent it, which round, and
// enough bytes that an answer takes many reads.
std::string Body(int sender, int round) {
  std::string body = "sender " + std::to_string(sender) + " round " + std::to_string(round) + "\n";
  for (int i = 0; body.size() < 96 * 1024; ++i) body += std::to_string(sender * 1'000'000 + i) + (i % 16 ? " " : "\n");
  return body;
}

PELK_THREADED_SUITE(HttpTransport);
TEST(HttpTransport, TwoThreadsSendingAtOnceEachGetTheirOwnAnswerWhole) {
  constexpr int kSenders = 2;
  constexpr int kRounds = 8;
  FakeChat fake;
  // Each answer repeats its request's body in pieces. Neither answer of a
  // round starts before both requests of that round have arrived, so the two
  // transfers are always under way at the same time.
  std::mutex mu;  // guards arrived
  std::condition_variable both_in;
  std::map<std::string, int> arrived;  // by round
  fake.Respond([&](const FakeChat::Request& req) {
    const std::string round = req.Header("X-Round");
    {
      std::unique_lock lock(mu);
      ++arrived[round];
      both_in.notify_all();
      EXPECT_TRUE(both_in.wait_for(lock, kPatience, [&] { return arrived[round] == kSenders; })) << round;
    }
    FakeChat::Reply reply;
    for (std::size_t at = 0; at < req.body.size(); at += 7000) reply.chunks.push_back(req.body.substr(at, 7000));
    return reply;
  });

  HttpTransport transport;
  std::vector<std::vector<std::string>> received(kSenders);  // each written by its own sender only
  {
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
      senders.emplace_back([&, sender] {
        for (int round = 0; round < kRounds; ++round) {
          HttpRequest request{.method = "POST",
                              .url = fake.BaseUrl() + "/chat/completions",
                              .headers = {{"X-Round", std::to_string(round)}, {"Content-Type", "text/plain"}},
                              .body = Body(sender, round),
                              .has_body = true};
          auto response = transport.Send(request, {});
          if (!response) {
            ADD_FAILURE() << "sender " << sender << " round " << round << ": " << response.error().text();
            received[sender].emplace_back();
            continue;
          }
          EXPECT_EQ(response->status(), 200);
          std::string answer;
          auto read = response->Read(
              [&](std::string_view bytes) {
                answer.append(bytes);
                return true;
              },
              {});
          EXPECT_TRUE(read) << (read ? "" : read.error().text());
          received[sender].push_back(std::move(answer));
        }
      });
    }
  }

  for (int sender = 0; sender < kSenders; ++sender) {
    ASSERT_EQ(received[sender].size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      const std::string& got = received[sender][static_cast<std::size_t>(round)];
      EXPECT_TRUE(got == Body(sender, round)) << "sender " << sender << " round " << round << " got " << got.size()
                                              << " bytes starting " << got.substr(0, 40);
    }
  }
  // The service saw every body whole, each once.
  std::multiset<std::string> sent, seen;
  for (int sender = 0; sender < kSenders; ++sender) {
    for (int round = 0; round < kRounds; ++round) sent.insert(Body(sender, round));
  }
  for (const FakeChat::Request& req : fake.Requests()) seen.insert(req.body);
  EXPECT_TRUE(seen == sent) << fake.Requests().size() << " requests";
}

using namespace std::chrono_literals;

// A poll that fails at once (here: asked to watch more descriptors than the
// process may hold) ends the transfer with that failure; retried, it would
// spin until the response-header deadline.
TEST(HttpTransport, AFailingPollEndsTheTransfer) {
  // A listening socket completes the connection without any server behind it.
  testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);

  HttpTransport transport(HttpSettings{.connect_timeout = 20s, .header_timeout = 60s});
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The sending thread puts the limit back as soon as its transfer fails:
  // the sanitizers' checks as the thread ends need descriptors of their own.
  std::optional<Result<HttpResponse>> got;
  std::jthread sender([&] {
    got.emplace(transport.Send(request, {}));
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });

  // Once the whole request has arrived, the transfer waits in its poll.
  platform::Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos) {
    char buf[512];
    ssize_t n = ::read(peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<std::size_t>(n));
  }
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  platform::Cleanup restore([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });

  sender.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_FALSE(errdefs::HasKind(got->error(), errdefs::kind::kTimeout)) << got->error().message;
  EXPECT_TRUE(got->error().message.starts_with("curl_multi_poll: ")) << got->error().message;
}

}  // namespace
}  // namespace pelk::api
