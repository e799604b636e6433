/*
 * Fetches the credit usage and words it as a plan line followed by a line for each of two windows.
 * CreditUsageLines builds the text and decides which windows run low. ShowCreditUsage sends those
 * lines to the UI as warnings or information, while FormatCreditUsage joins them into one string
 * and colours the low ones, so both views share one threshold.
 */
#include "input/usage_view.hpp"

#include <ctime>
#include <optional>
#include <vector>

#include "i18n/gofmt.hpp"
#include "i18n/i18n.hpp"
#include "proctree/deadline.hpp"
#include "ui/ansi.hpp"

namespace pelk::input {
namespace {

constexpr std::chrono::seconds kUsageTimeout{15};

struct UsageLine {
  std::string text;
  bool warning = false;  // a tenth or less of the window remains
};

// The reset time in local time with the zone's abbreviation; as received
// when it cannot be read.
std::string ResetTime(const std::optional<std::string>& resets_at) {
  if (!resets_at) return T("usageview.reset_pending");
  auto parsed = i18n::ParseRFC3339(*resets_at);
  if (!parsed) return ui::StripUnsafeTerminalRunes(*resets_at);
  std::time_t secs = std::chrono::system_clock::to_time_t(*parsed);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &local);
  return buf;
}

std::vector<UsageLine> CreditUsageLines(const api::UsageReport& report) {
  std::vector<UsageLine> lines = {{T("usageview.plan", ui::StripUnsafeTerminalRunes(report.plan))}};
  // The fixed list sets the display order; other windows in the report are not shown.
  for (const char* name : {"5h", "week"}) {
    auto it = report.windows.find(name);
    const api::UsageWindow window = it == report.windows.end() ? api::UsageWindow{} : it->second;
    const std::string label = T(std::string("usageview.") + name);
    if (window.limit && window.remaining) {
      // Working in double keeps the fractions: 900 used of 1000 shows 90 percent, and the
      // remaining 100 gives 0.1, which already counts as low.
      const double limit = static_cast<double>(*window.limit);
      lines.push_back(
          {T("usageview.window", label, static_cast<double>(window.used) / limit * 100, FormatCredits(window.used),
             FormatCredits(*window.limit), FormatCredits(*window.remaining), ResetTime(window.resets_at)),
           static_cast<double>(*window.remaining) / limit <= 0.1});
    } else {
      lines.push_back({T("usageview.unlimited", label, FormatCredits(window.used))});
    }
  }
  return lines;
}

}  // namespace

std::string FormatCredits(std::int64_t n) {
  // Negating as unsigned also covers the smallest int64 value, whose magnitude does not fit the
  // signed type.
  const unsigned long long magnitude =
      n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  const std::string digits = std::to_string(magnitude);
  const std::string separator = i18n::Lang() == "fr" ? "\u202f" : ",";
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever a multiple of three digits is left: 1234567 gets one at i = 1
    // and i = 4. Testing i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string FormatCreditUsage(const api::UsageReport& report) {
  std::string out;
  for (const UsageLine& line : CreditUsageLines(report)) {
    if (!out.empty()) out += '\n';
    out += line.warning ? ui::Amber(line.text) : line.text;
  }
  return out;
}

void ShowCreditUsage(std::stop_token stop, agent::Agent& agent, ui::UI& ui) {
  proctree::Deadline deadline(std::move(stop), kUsageTimeout);
  auto report = api::CreditUsage(deadline.token(), *agent.client());
  if (!report) return ui.Error(report.error());
  // The outer result carries a failed request; an empty inner value means the request succeeded
  // without a report.
  if (!*report) return ui.Notice(T("usageview.unavailable"));
  for (const UsageLine& line : CreditUsageLines(**report)) {
    if (line.warning) {
      ui.Warning(line.text);
    } else {
      ui.Info(line.text);
    }
  }
}

}  // namespace pelk::input
