/*
 * Runs the account, image and device-login calls against a fake chat service and checks what they
 * send and how they read the answers. A test queues an answer for a path, makes the call, then
 * looks at the result or at the last recorded request. Answers must be queued before the call that
 * consumes them. Many cases pin the exact error text, because faults of quite different kinds must
 * reach the user as the same unreadable-response message.
 */
#include "api/account.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/device.hpp"
#include "api/image.hpp"
#include "support/fake_chat.hpp"
#include "support/threaded.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
using testing::FakeChat;

Client ClientOf(const FakeChat& fake) {
  return Client(ClientConfig{.base_url = fake.BaseUrl(), .token = "tok", .model = "m"});
}

// Builds one usage window as the service would send it; passing nullptr for limit and remaining
// gives the unlimited form. The default length of 18,000 seconds is five hours, and the null reset
// time must be accepted as absent.
json Window(json limit, json remaining, json used = 10, json seconds = 18000) {
  return {
      {"used", used}, {"limit", limit}, {"remaining", remaining}, {"resets_at", nullptr}, {"window_seconds", seconds}};
}

// Every invalid case departs from a valid report in one respect, so a failure points at a single
// rule. The "week" window reuses the five-hour length, which passes because validation asks only
// for a positive length.
TEST(CreditUsage, ValidatesTheReport) {
  struct Case {
    std::string what;
    json body;
    bool valid;
  };
  const json limited = Window(100, 90);
  const json unlimited = Window(nullptr, nullptr);
  const Case cases[] = {
      {"both windows limited", {{"plan", "pro"}, {"windows", {{"5h", limited}, {"week", limited}}}}, true},
      {"both windows unlimited", {{"plan", "pro"}, {"windows", {{"5h", unlimited}, {"week", unlimited}}}}, true},
      {"only the 5h window", {{"plan", "pro"}, {"windows", {{"5h", limited}}}}, false},
      {"a limit without a remainder",
       {{"plan", "pro"}, {"windows", {{"5h", Window(100, nullptr)}, {"week", limited}}}},
       false},
      {"more remaining than the limit",
       {{"plan", "pro"}, {"windows", {{"5h", Window(100, 101)}, {"week", limited}}}},
       false},
      {"a blank plan", {{"plan", "  "}, {"windows", {{"5h", limited}, {"week", limited}}}}, false},
      {"negative use", {{"plan", "pro"}, {"windows", {{"5h", Window(100, 90, -1)}, {"week", limited}}}}, false},
      {"a zero-length window",
       {{"plan", "pro"}, {"windows", {{"5h", Window(100, 90, 1, 0)}, {"week", limited}}}},
       false},
      {"a zero limit", {{"plan", "pro"}, {"windows", {{"5h", Window(0, 0)}, {"week", limited}}}}, false},
      {"two windows but not week", {{"plan", "pro"}, {"windows", {{"5h", limited}, {"day", limited}}}}, false},
  };
  // A new fake for each case keeps a leftover answer from reaching the next one.
  for (const Case& c : cases) {
    FakeChat fake;
    fake.EnqueueFor("/v1/usage", FakeChat::Json(200, c.body.dump()));
    auto report = CreditUsage({}, ClientOf(fake));
    if (c.valid) {
      ASSERT_TRUE(report) << c.what << ": " << report.error().text();
      EXPECT_TRUE(report->has_value()) << c.what;
    } else {
      ASSERT_FALSE(report) << c.what;
      EXPECT_EQ(report.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << c.what;
    }
  }
}

// A 404 is a successful call with an empty optional, while a 401 stays an error with the client's
// own code. The outer Result and the inner optional therefore have to be checked separately.
TEST(CreditUsage, NotFoundMeansUnavailableNotAnError) {
  FakeChat fake;
  fake.EnqueueFor("/v1/usage", FakeChat::Json(404, "{}"));
  auto report = CreditUsage({}, ClientOf(fake));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->has_value());
  fake.EnqueueFor("/v1/usage", FakeChat::Failure(401, "no"));
  EXPECT_EQ(errdefs::CodeOf(CreditUsage({}, ClientOf(fake)).error()), "CODE3-0002");
}

PELK_THREADED_SUITE(Account);
TEST(Account, ModelsPolicyAndAudit) {
  FakeChat fake;
  // The ids are deliberately out of alphabetical order, so a sorted result would be noticed.
  fake.EnqueueFor("/v1/models", FakeChat::Json(200, R"({"data":[{"id":"b"},{"id":"a"}]})"));
  auto models = Models({}, ClientOf(fake));
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(*models, (std::vector<std::string>{"b", "a"})) << "the service's order";

  // A null policy means the service offers policies but this organisation has none; the 404 below
  // means it offers none at all.
  fake.EnqueueFor("/v1/pelkcode/policy", FakeChat::Json(200, R"({"policy":null})"));
  auto none = FetchPelkCodePolicy({}, ClientOf(fake));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->available);
  EXPECT_FALSE(none->policy);
  fake.EnqueueFor("/v1/pelkcode/policy", FakeChat::Json(404, ""));
  EXPECT_FALSE(FetchPelkCodePolicy({}, ClientOf(fake))->available);
  fake.EnqueueFor("/v1/pelkcode/policy",
                  FakeChat::Json(200, R"({"policy":{"allowed_tools":[],"denied_commands":["git push"],
                                          "force_plan":true,"max_turns":5}})"));
  auto policy = FetchPelkCodePolicy({}, ClientOf(fake));
  ASSERT_TRUE(policy && policy->policy);
  // An optional without a value never equals a vector, even an empty one, so this comparison also
  // proves that the list is present.
  EXPECT_EQ(policy->policy->allowed_tools, std::vector<std::string>{}) << "an empty list is present";
  EXPECT_EQ(policy->policy->denied_commands, std::vector<std::string>{"git push"});
  EXPECT_TRUE(policy->policy->force_plan);
  EXPECT_EQ(policy->policy->max_turns, 5);

  // An empty 204 answer must succeed, which shows that the audit call does not try to parse a
  // body.
  fake.EnqueueFor("/v1/pelkcode/audit", FakeChat::Json(204, ""));
  ASSERT_TRUE(PostPelkCodeAudit({}, ClientOf(fake), {{{"kind", "session_start"}, {"summary", "ws"}}}));
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(fake.Requests().back().body),
            json::parse(R"({"events":[{"kind":"session_start","summary":"ws"}]})"));
  fake.EnqueueFor("/v1/pelkcode/audit", FakeChat::Json(403, ""));
  // Even a post without events goes to the service, and the 403 makes it fail.
  EXPECT_FALSE(PostPelkCodeAudit({}, ClientOf(fake), {}));
}

// Separates wrong types from absent data. A policy that is a text or an array, a turn limit
// written as a text and a bare number are all unreadable. An empty object is a valid answer
// without a policy.
TEST(Account, PolicyAnswersOfTheWrongShapeAreUnreadableAndNoPolicyKeyIsNoPolicy) {
  struct Case {
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"policy":"x"})", false},
      {R"({"policy":[]})", false},
      {R"({"policy":{"max_turns":"3"}})", false},
      {R"(5)", false},
      {R"({})", true},
  };
  for (const Case& c : cases) {
    FakeChat fake;
    fake.EnqueueFor("/v1/pelkcode/policy", FakeChat::Json(200, c.body));
    auto answer = FetchPelkCodePolicy({}, ClientOf(fake));
    if (c.readable) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error().text();
      EXPECT_TRUE(answer->available) << c.body;
      EXPECT_FALSE(answer->policy) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << c.body;
    }
  }
}

TEST(Account, ImageAnalysis) {
  FakeChat fake;
  fake.EnqueueFor("/v1/tools/vision", FakeChat::Json(200, R"({"data":{"text":" a cat "}})"));
  auto text = AnalyzeImage({}, ClientOf(fake), "data:image/png;base64,AAAA", "  ");
  ASSERT_TRUE(text) << text.error().text();
  // Spaces around the text are kept, although a text made only of white space is rejected further
  // down.
  EXPECT_EQ(*text, " a cat ");
  EXPECT_FALSE(json::parse(fake.Requests().back().body).contains("prompt")) << "a blank prompt is left out";

  fake.EnqueueFor("/v1/tools/vision", FakeChat::Json(200, R"({"data":{"text":" \n"}})"));
  EXPECT_EQ(AnalyzeImage({}, ClientOf(fake), "x", "").error().code, "CODE9-0002");
  // The error is chosen from the reason in the body of the 429 answer.
  fake.EnqueueFor("/v1/tools/vision",
                  FakeChat::Json(429, R"({"error":{"reason":"quota_exhausted","message":"used up"}})"));
  EXPECT_EQ(AnalyzeImage({}, ClientOf(fake), "x", "what").error().code, "CODE4-0002")
      << "an exhausted quota reads like a chat quota";
  // 2u << 20 is 2,097,152 spaces placed before the closing object, so the body is a little over 2
  // MiB.
  fake.EnqueueFor("/v1/tools/vision", FakeChat::Json(200, std::string(2u << 20, ' ') + "{}"));
  EXPECT_EQ(AnalyzeImage({}, ClientOf(fake), "x", "").error().code, "CODE9-0002") << "an oversized answer";
}

PELK_THREADED_SUITE(DeviceLogin);
TEST(DeviceLogin, EnvelopeAnswers) {
  FakeChat fake;
  HttpTransport http;
  // The trailing slash is there on purpose: joining it with the endpoint path must not give two
  // slashes.
  const std::string base = fake.BaseUrl() + "/";
  // The body carries login data, but the status is 200, so the call has to refuse it on the status
  // alone.
  fake.EnqueueFor("/v1/auth/device/authorize",
                  FakeChat::Json(200, R"({"data":{"device_code":"d","user_code":"U","interval":1}})"));
  auto refused = DeviceAuthorize({}, http, base, kClientId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CODE3-0002 \u00b7 Could not start the browser login.") << "only 201 starts";

  fake.EnqueueFor("/v1/auth/device/authorize",
                  FakeChat::Json(201, R"({"data":{"device_code":"d","user_code":"U","verification_uri":"https://v",
                                          "verification_uri_complete":"https://v?c=U","expires_in":600,"interval":2}})"));
  auto auth = DeviceAuthorize({}, http, base, kClientId);
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_EQ(auth->interval, 2);
  auto request = fake.Requests().back();
  EXPECT_EQ(request.path, "/v1/auth/device/authorize") << "no doubled slash";
  // No token exists before the login finishes, so the request must go out without credentials.
  EXPECT_EQ(request.Header("Authorization"), "");
  EXPECT_EQ(request.Header("User-Agent"), "pelk-code/1.4.0");
  EXPECT_EQ(json::parse(request.body), json::parse(R"({"client_id":"pelkcode"})"));

  struct Case {
    std::string body;
    std::string kind, text;
  };
  // The first four reasons come back unchanged as both kind and text, so a caller can branch on
  // the kind. Any other reason, or none, leaves the kind empty and gives a coded message, with the
  // reason in brackets when there is one.
  const Case cases[] = {
      {R"({"error":{"reason":"slow_down"}})", "slow_down", "slow_down"},
      {R"({"error":{"reason":"access_denied"}})", "access_denied", "access_denied"},
      {R"({"error":{"reason":"device_code_expired"}})", "device_code_expired", "device_code_expired"},
      {R"({"error":{"reason":"authorization_pending"}})", "authorization_pending", "authorization_pending"},
      {R"({"error":{"reason":"server_error"}})", "", "CODE3-0002 \u00b7 The login failed. (server_error)"},
      {R"({})", "", "CODE3-0002 \u00b7 The login failed."},
  };
  for (const Case& c : cases) {
    fake.EnqueueFor("/v1/auth/device/token", FakeChat::Json(400, c.body));
    auto polled = DeviceTokenPoll({}, http, base, kClientId, "d");
    ASSERT_FALSE(polled) << c.body;
    EXPECT_EQ(polled.error().kind, c.kind) << c.body;
    EXPECT_EQ(polled.error().text(), c.text) << c.body;
  }
  fake.EnqueueFor("/v1/auth/device/token", FakeChat::Json(200, R"({"data":{"access_token":"ts_x","scopes":["a"]}})"));
  auto token = DeviceTokenPoll({}, http, base, kClientId, "d");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->access_token, "ts_x");
}

// A success status is not enough. The data must be an object, and the access token must be a text
// that is more than white space: null, empty and blank tokens are refused like a missing one.
TEST(DeviceLogin, AnswersWithoutARecordOrWithoutATokenAreUnreadable) {
  FakeChat fake;
  HttpTransport http;
  for (std::string data : {"5", R"("x")", "[]"}) {
    fake.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, R"({"data":)" + data + "}"));
    auto auth = DeviceAuthorize({}, http, fake.BaseUrl(), kClientId);
    ASSERT_FALSE(auth) << data;
    EXPECT_EQ(auth.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << data;
  }
  for (std::string data :
       {"5", "[]", "{}", R"({"access_token":null})", R"({"access_token":""})", R"({"access_token":" \t"})"}) {
    fake.EnqueueFor("/v1/auth/device/token", FakeChat::Json(200, R"({"data":)" + data + "}"));
    auto token = DeviceTokenPoll({}, http, fake.BaseUrl(), kClientId, "d");
    ASSERT_FALSE(token) << data;
    EXPECT_EQ(token.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << data;
  }
}

TEST(DeviceLogin, TextsToPrintOrOpenAreBoundedAndPrintable) {
  FakeChat fake;
  HttpTransport http;
  // Fills three fields exactly to their limits to show that the bounds are inclusive. The user
  // code is 9 characters plus 55, making 64 bytes, and the address is 10 plus 2,038, making 2,048.
  // The user code also contains a space, which has to be allowed there.
  const json fit = {{"device_code", std::string(kMaxDeviceCode, 'd')},
                    {"user_code", "ABCD EFGH" + std::string(kMaxUserCode - 9, 'X')},
                    {"verification_uri", "https://v/" + std::string(kMaxVerificationUri - 10, 'p')},
                    {"verification_uri_complete", "https://v/?c=ABCD-EFGH"}};
  fake.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, json{{"data", fit}}.dump()));
  auto accepted = DeviceAuthorize({}, http, fake.BaseUrl(), kClientId);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->user_code, fit["user_code"].get<std::string>());

  struct Case {
    std::string key, value, cause;
  };
  // The first case is one byte over the limit. The others hold a terminal escape sequence, a
  // right-to-left override, a line break, an overlong address, a space inside an address and a
  // Unicode line separator. The space is refused in an address though it is accepted in a user
  // code.
  const Case cases[] = {
      {"user_code", std::string(kMaxUserCode + 1, 'X'), "user_code longer than 64 bytes"},
      {"user_code", "AB\x1b[2JCD", "user_code holds a character that is not printable ASCII"},
      {"user_code", "AB\u202eCD", "user_code holds a character that is not printable ASCII"},
      {"verification_uri", "https://v/\nhttps://evil/",
       "verification_uri holds a character that is not printable ASCII"},
      {"verification_uri_complete", "https://v/" + std::string(kMaxVerificationUri, 'p'),
       "verification_uri_complete longer than 2048 bytes"},
      {"verification_uri_complete", "https://v/ --new-window",
       "verification_uri_complete holds a character that is not printable ASCII"},
      {"device_code", "d\u2028", "device_code holds a character that is not printable ASCII"},
  };
  for (const Case& c : cases) {
    json data = fit;
    // Only one field of the valid answer is replaced, so the cause must name that field.
    data[c.key] = c.value;
    fake.EnqueueFor("/v1/auth/device/authorize", FakeChat::Json(201, json{{"data", data}}.dump()));
    auto auth = DeviceAuthorize({}, http, fake.BaseUrl(), kClientId);
    ASSERT_FALSE(auth) << c.cause;
    EXPECT_EQ(auth.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << c.cause;
    // Asserted first because the next line dereferences the cause. The public text is the same for
    // every case, so only the cause tells which rule was broken.
    ASSERT_TRUE(auth.error().cause) << c.cause;
    EXPECT_EQ(auth.error().cause->message, c.cause);
  }

  // The token must be printable ASCII without spaces: line breaks, an escape sequence, a Unicode
  // separator, a plain space and an accented letter each make the answer unreadable.
  for (std::string token : {"ts_a\nb", "ts_a\r\nX-Injected: 1", "ts_\x1b[31m", "ts_\u2028x", "ts_a b", "ts_\u00e9"}) {
    fake.EnqueueFor("/v1/auth/device/token", FakeChat::Json(200, json{{"data", {{"access_token", token}}}}.dump()));
    auto polled = DeviceTokenPoll({}, http, fake.BaseUrl(), kClientId, "d");
    ASSERT_FALSE(polled) << token;
    EXPECT_EQ(polled.error().text(), "CODE9-0002 \u00b7 The API sent an unreadable response.") << token;
  }
}

}  // namespace
}  // namespace pelk::api
