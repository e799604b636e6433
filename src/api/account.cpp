/*
 * Fetches the model list, the credit usage and the organisation policy, and posts audit events,
 * each as one exchange with the service. The fetching calls share a path: a failed exchange is
 * passed on, the status is judged, and only then is the body decoded. JSON exceptions are caught
 * inside each call and become a bad-response error, so callers see a Result. Usage reports must
 * also pass ValidUsageReport before they are handed out.
 */
#include "api/account.hpp"

#include <nlohmann/json.hpp>

#include "api/exchange.hpp"
#include "api/json_fields.hpp"
#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
namespace codes = errdefs::codes;
using detail::BadResponse;
using detail::Exchange;

// 1,048,576 bytes, or 1 MiB, for answers that are decoded; the audit limit below is 65,536 bytes.
constexpr std::size_t kAnswerLimit = 1u << 20;
constexpr std::size_t kAuditDrainLimit = 64u << 10;

// Throws on a wrong shape, so it must run inside the caller's try block. A missing plan throws,
// while a null one becomes an empty text that ValidUsageReport then rejects.
UsageReport DecodeUsageReport(const json& j) {
  UsageReport report;
  report.plan = j.at("plan").is_null() ? std::string() : j.at("plan").get<std::string>();
  if (const json* windows = detail::Field(j, "windows")) {
    // Without this check an array would be walked too, with its indexes taken as window names.
    if (!windows->is_object()) throw json::type_error::create(302, "windows is not an object", windows);
    for (const auto& [name, w] : windows->items()) {
      UsageWindow window;
      window.used = detail::IntegerField(w, "used").value_or(0);
      window.limit = detail::IntegerField(w, "limit");
      window.remaining = detail::IntegerField(w, "remaining");
      if (const json* at = detail::Field(w, "resets_at")) window.resets_at = at->get<std::string>();
      // The fallback of 0 makes a window without a length fail validation later, whereas a missing
      // "used" passes as 0.
      window.window_seconds = detail::IntegerField(w, "window_seconds").value_or(0);
      report.windows[name] = window;
    }
  }
  return report;
}

}  // namespace

Result<std::vector<std::string>> Models(std::stop_token stop, const Client& client) {
  auto answer = Exchange(stop, client, "GET", "/models", nullptr, kAnswerLimit, false);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->status != 200) return std::unexpected(MapHTTPError(answer->status, answer->body));
  try {
    const json parsed = json::parse(answer->body);
    std::vector<std::string> ids;
    // One entry without a text id fails the whole list; no partial list is returned.
    for (const json& model : parsed.at("data")) ids.push_back(model.at("id").get<std::string>());
    return ids;
  } catch (const std::exception& e) {
    return std::unexpected(BadResponse(e));
  }
}

bool ValidUsageReport(const UsageReport& report) {
  if (i18n::TrimSpace(report.plan).empty() || report.windows.size() < 2) return false;
  // Windows under other names are kept in the report but not checked.
  for (const char* name : {"5h", "week"}) {
    auto it = report.windows.find(name);
    if (it == report.windows.end()) return false;
    const UsageWindow& w = it->second;
    if (w.used < 0 || w.window_seconds <= 0) return false;
    if (!w.limit && !w.remaining) continue;
    // The presence tests come first so that neither optional is dereferenced while empty. With a
    // limit of 100, a remainder of 100 passes and 101 fails.
    if (!w.limit || !w.remaining || *w.limit <= 0 || *w.remaining < 0 || *w.remaining > *w.limit) return false;
  }
  return true;
}

Result<std::optional<UsageReport>> CreditUsage(std::stop_token stop, const Client& client) {
  auto answer = Exchange(stop, client, "GET", "/usage", nullptr, kAnswerLimit, true);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->status == 404) return std::optional<UsageReport>();
  if (answer->status != 200) return std::unexpected(MapHTTPError(answer->status, answer->body));
  UsageReport report;
  try {
    report = DecodeUsageReport(json::parse(answer->body));
  } catch (const std::exception& e) {
    return std::unexpected(BadResponse(e));
  }
  // Readable JSON that breaks the report rules gets the same kind of error as JSON that cannot be
  // decoded.
  if (!ValidUsageReport(report)) return std::unexpected(BadResponse());
  return std::optional<UsageReport>(std::move(report));
}

Result<PolicyAnswer> FetchPelkCodePolicy(std::stop_token stop, const Client& client) {
  auto answer = Exchange(stop, client, "GET", "/pelkcode/policy", nullptr, kAnswerLimit, true);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->status == 404) return PolicyAnswer{};
  if (answer->status != 200) return std::unexpected(MapHTTPError(answer->status, answer->body));
  try {
    const json j = json::parse(answer->body);
    PolicyAnswer out{.available = true};
    // An answer without `policy` is an organisation without one.
    const json* p = detail::Field(j, "policy");
    if (p == nullptr) return out;
    PelkCodePolicy policy;
    // An empty list still sets the optional, so "no tool at all" stays distinct from "no
    // restriction".
    if (const json* tools = detail::Field(*p, "allowed_tools")) {
      policy.allowed_tools = tools->get<std::vector<std::string>>();
    }
    if (const json* denied = detail::Field(*p, "denied_commands")) {
      policy.denied_commands = denied->get<std::vector<std::string>>();
    }
    if (const json* force = detail::Field(*p, "force_plan")) policy.force_plan = force->get<bool>();
    policy.max_turns = detail::IntegerField(*p, "max_turns").value_or(0);
    out.policy = std::move(policy);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(BadResponse(e));
  }
}

Result<void> PostPelkCodeAudit(std::stop_token stop, const Client& client,
                               const std::vector<std::map<std::string, std::string>>& events) {
  // Starting from an explicit array sends an empty list, not null, when there are no events.
  json body = {{"events", json::array()}};
  for (const auto& event : events) body["events"].push_back(event);
  // What the answer holds is read only so the connection can be reused.
  auto answer = Exchange(stop, client, "POST", "/pelkcode/audit", &body, kAuditDrainLimit, false);
  if (!answer) return std::unexpected(std::move(answer).error());
  // A status such as 204 counts as success, and the body is not parsed. Redirects count as
  // failures.
  if (answer->status >= 300) {
    return std::unexpected(
        errdefs::New(codes::kBadResponse, T("api.request_failed", "HTTP " + std::to_string(answer->status))));
  }
  return {};
}

}  // namespace pelk::api
