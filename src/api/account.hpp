#pragma once
// The account endpoints the chat client reaches with the user's token: the
// model list, the credit-usage report, the organisation policy and its audit
// log, and image analysis. Each is one blocking request-and-answer call that
// reuses the client's request building, transport and error mapping.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "errdefs/errdefs.hpp"

namespace pelk::api {

/// One window of the credit-usage report.
struct UsageWindow {
  std::int64_t used = 0;
  std::optional<std::int64_t> limit;      ///< absent: unlimited
  std::optional<std::int64_t> remaining;  ///< absent exactly when `limit` is
  std::optional<std::string> resets_at;   ///< as the service sent it
  std::int64_t window_seconds = 0;
};

/// The credit-usage report.
struct UsageReport {
  std::string plan;
  std::map<std::string, UsageWindow> windows;  ///< at least "5h" and "week"
};

/// The organisation policy.
struct PelkCodePolicy {
  std::optional<std::vector<std::string>> allowed_tools;  ///< absent: no restriction; empty: no tool at all
  std::vector<std::string> denied_commands;
  bool force_plan = false;
  std::int64_t max_turns = 0;
};

/// The model ids, in the service's order. Errors: the client's sending and
/// status errors; CODE9-0002 for an undecodable list.
[[nodiscard]] Result<std::vector<std::string>> Models(std::stop_token stop, const Client& client);

/// The credit-usage report; nullopt when the service offers none (404).
/// Errors: the client's; CODE9-0002 for an unreadable, undecodable or invalid
/// report.
[[nodiscard]] Result<std::optional<UsageReport>> CreditUsage(std::stop_token stop, const Client& client);

/// Whether a report is usable: a plan, and the "5h" and "week" windows each
/// with used ≥ 0, a positive length, and either no limit and no remainder or
/// a positive limit with 0 ≤ remaining ≤ limit.
[[nodiscard]] bool ValidUsageReport(const UsageReport& report);

/// What FetchPelkCodePolicy found: whether the service offers policies at all,
/// and the organisation's policy when it has one.
struct PolicyAnswer {
  bool available = false;
  std::optional<PelkCodePolicy> policy;
};

/// The organisation policy. A 404 is "not available", not an error. Errors:
/// the client's; CODE9-0002 for an unreadable or undecodable answer.
[[nodiscard]] Result<PolicyAnswer> FetchPelkCodePolicy(std::stop_token stop, const Client& client);

/// Posts audit events, each a flat table of texts. Errors: the client's;
/// CODE9-0002 (api.request_failed) for a status of 300 or more.
[[nodiscard]] Result<void> PostPelkCodeAudit(std::stop_token stop, const Client& client,
                                             const std::vector<std::map<std::string, std::string>>& events);

}  // namespace pelk::api
