#include "api/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_chat.hpp"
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

}  // namespace
}  // namespace pelk::api
