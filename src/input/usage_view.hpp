#pragma once
// `/usage`: the credit-usage view.

#include <cstdint>
#include <stop_token>
#include <string>

#include "agent/agent.hpp"
#include "api/account.hpp"

namespace pelk::input {

/// The credit-usage report, with a 15-second limit.
void ShowCreditUsage(std::stop_token stop, agent::Agent& agent, ui::UI& ui);
/// The report as lines; a window with a tenth or less remaining is amber.
[[nodiscard]] std::string FormatCreditUsage(const api::UsageReport& report);
/// Digits grouped by three: "1,234,567" in English, with narrow no-break
/// spaces in French.
[[nodiscard]] std::string FormatCredits(std::int64_t n);

}  // namespace pelk::input
