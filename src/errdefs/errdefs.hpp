#pragma once
// Coded errors: every failure a user sees carries a stable code ("CODE" + class
// digit + "-" + four digits) and a message rendered in the language current when
// the error was made.
//
// The ground floor, with i18n: errdefs links no other module of ours and i18n
// only this one, so that every module above them, platform included, reports
// failures as Result values with coded errors and catalogue texts.
// cmake/check_includes.cmake holds the floor to that.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pelk {

/// An error code such as "CODE1-0004". Empty for plain (uncoded) errors.
using Code = std::string_view;

/// One error value. Plain errors (operating-system, network, decoding) have an
/// empty code; coded errors are what users see. Cheap to copy: the cause is shared.
struct Error {
  std::string code;                    ///< empty for plain errors
  std::string message;                 ///< already rendered; never re-translated
  std::string kind;                    ///< optional tag that callers test (see errdefs::kind)
  int errnum = 0;                      ///< errno of an operating-system error, 0 otherwise
  std::shared_ptr<const Error> cause;  ///< kept for inspection, never shown

  /// "CODE · message" for coded errors, the message alone for plain ones.
  [[nodiscard]] std::string text() const;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace pelk

namespace pelk::errdefs {

/// Tags for errors that callers recognise by kind rather than by code.
namespace kind {
inline constexpr std::string_view kCancelled = "cancelled";  ///< a cancellation token fired
inline constexpr std::string_view kTimeout = "timeout";      ///< a deadline passed
}  // namespace kind

/// A coded error without a cause. The message must already be rendered with T.
[[nodiscard]] Error New(Code code, std::string message);
/// A coded error wrapping an underlying error.
[[nodiscard]] Error Wrap(Code code, std::string message, Error cause);
/// A plain error: no code, shown only through the coded error that wraps it.
[[nodiscard]] Error Plain(std::string message, std::string_view kind = {});
/// A plain error from errno, with strerror's text after the context.
[[nodiscard]] Error FromErrno(std::string_view context, int errnum);
/// FromErrno as the failure of a Result: `return ErrnoFailure("open " + path);`.
[[nodiscard]] inline std::unexpected<Error> ErrnoFailure(std::string_view context, int errnum = errno) {
  return std::unexpected(FromErrno(context, errnum));
}
/// `cause` behind a context: a plain error "<context>: <cause's message>"
/// wrapping it, so its code, kind and errno are still found along the chain.
/// The errno is also kept on the wrapper itself.
[[nodiscard]] Error WithContext(std::string_view context, Error cause);

/// The code of the first coded error along the cause chain; kInternal when none.
[[nodiscard]] Code CodeOf(const Error& err);
/// True when any error along the chain has the given kind.
[[nodiscard]] bool HasKind(const Error& err, std::string_view kind);
/// The first errno along the chain, or 0.
[[nodiscard]] int ErrnoOf(const Error& err);

/// The code table. Callers decide on codes (exit statuses, hints), so a code
/// never changes meaning once given out.
namespace codes {
// Class 1: bad input or bad local content.
inline constexpr Code kUsage = "CODE1-0001";
inline constexpr Code kConfig = "CODE1-0002";
inline constexpr Code kNoTty = "CODE1-0003";
inline constexpr Code kBadArgs = "CODE1-0004";
inline constexpr Code kSession = "CODE1-0006";
inline constexpr Code kMcpConfig = "CODE1-0020";
inline constexpr Code kSkillInvalid = "CODE1-0030";
inline constexpr Code kSkillNotFound = "CODE1-0031";
inline constexpr Code kSkillExists = "CODE1-0032";
inline constexpr Code kSkillRead = "CODE1-0033";
inline constexpr Code kEffortInvalid = "CODE1-0040";
inline constexpr Code kWebInvalid = "CODE1-0041";
inline constexpr Code kCommandsInvalid = "CODE1-0050";
inline constexpr Code kCommandsRead = "CODE1-0052";
inline constexpr Code kPermissionsInvalid = "CODE1-0060";
inline constexpr Code kHooksInvalid = "CODE1-0070";
inline constexpr Code kVisionInvalid = "CODE1-0080";
inline constexpr Code kVisionTooLarge = "CODE1-0081";
inline constexpr Code kVisionUnsupported = "CODE1-0082";
inline constexpr Code kVisionRead = "CODE1-0083";
inline constexpr Code kSandboxInvalid = "CODE1-0090";
inline constexpr Code kCheckpointNone = "CODE1-0095";
inline constexpr Code kCheckpointUnknown = "CODE1-0096";
inline constexpr Code kNotFound = "CODE1-0101";
inline constexpr Code kEditNoMatch = "CODE1-0102";
inline constexpr Code kEditAmbiguous = "CODE1-0103";
inline constexpr Code kOutsideWorkspace = "CODE1-0104";
inline constexpr Code kTooLarge = "CODE1-0105";
inline constexpr Code kUnknownTool = "CODE1-0107";
// Class 2: local operation failures. kInternal is also the code of uncoded errors.
inline constexpr Code kInternal = "CODE2-0001";
inline constexpr Code kWriteFailed = "CODE2-0002";
inline constexpr Code kSandboxUnavailable = "CODE2-0090";
inline constexpr Code kCheckpointFailed = "CODE2-0095";
inline constexpr Code kJobSupervisorLost = "CODE2-0091";
// Class 3: authentication and authorisation.
inline constexpr Code kAuthRequired = "CODE3-0001";
inline constexpr Code kAuthInvalid = "CODE3-0002";
inline constexpr Code kPlanBlocked = "CODE3-0003";
inline constexpr Code kMcpTrust = "CODE3-0020";
inline constexpr Code kPermissionDenied = "CODE3-0060";
// Class 4: service limits.
inline constexpr Code kRateLimited = "CODE4-0001";
inline constexpr Code kQuota = "CODE4-0002";
// Class 5: access restricted. Class 6: maintenance.
inline constexpr Code kRestricted = "CODE5-0001";
inline constexpr Code kMaintenance = "CODE6-0001";
// Class 7: self-update. Class 8: no build for this platform.
inline constexpr Code kUpdateFailed = "CODE7-0002";
inline constexpr Code kUpdateNone = "CODE7-0003";
inline constexpr Code kNoArtifact = "CODE8-0001";
// Class 9: network and protocol.
inline constexpr Code kUnreachable = "CODE9-0001";
inline constexpr Code kBadResponse = "CODE9-0002";
inline constexpr Code kInterrupted = "CODE9-0003";
inline constexpr Code kMcpUnreachable = "CODE9-0020";
inline constexpr Code kMcpProtocol = "CODE9-0021";
inline constexpr Code kMcpToolFailed = "CODE9-0022";
inline constexpr Code kHookFailed = "CODE9-0070";

/// Every code above, for the table's own checks.
inline constexpr Code kAll[] = {kUsage,
                                kConfig,
                                kNoTty,
                                kBadArgs,
                                kSession,
                                kMcpConfig,
                                kSkillInvalid,
                                kSkillNotFound,
                                kSkillExists,
                                kSkillRead,
                                kEffortInvalid,
                                kWebInvalid,
                                kCommandsInvalid,
                                kCommandsRead,
                                kPermissionsInvalid,
                                kHooksInvalid,
                                kVisionInvalid,
                                kVisionTooLarge,
                                kVisionUnsupported,
                                kVisionRead,
                                kSandboxInvalid,
                                kNotFound,
                                kEditNoMatch,
                                kEditAmbiguous,
                                kOutsideWorkspace,
                                kTooLarge,
                                kUnknownTool,
                                kInternal,
                                kWriteFailed,
                                kSandboxUnavailable,
                                kAuthRequired,
                                kAuthInvalid,
                                kPlanBlocked,
                                kMcpTrust,
                                kPermissionDenied,
                                kRateLimited,
                                kQuota,
                                kRestricted,
                                kMaintenance,
                                kUpdateFailed,
                                kUpdateNone,
                                kNoArtifact,
                                kUnreachable,
                                kBadResponse,
                                kInterrupted,
                                kMcpUnreachable,
                                kMcpProtocol,
                                kMcpToolFailed,
                                kHookFailed,
                                kJobSupervisorLost,
                                kCheckpointNone,
                                kCheckpointUnknown,
                                kCheckpointFailed};
}  // namespace codes

/// The class digit of a code (1–9), or 0 when the code is malformed.
[[nodiscard]] int ClassOf(Code code);

}  // namespace pelk::errdefs

namespace pelk::errdefs::detail {
inline Error Contextual(Error e) { return e; }
inline Error Contextual(Error e, std::string_view context) { return WithContext(context, std::move(e)); }
}  // namespace pelk::errdefs::detail

/// Returns early from a function returning Result<...> when `expr` (a Result)
/// failed: `PELK_TRY(Write(x))`. A second argument puts a context in front of
/// the error (errdefs::WithContext): `PELK_TRY(Write(x), "saving " + path)`.
#define PELK_TRY(expr, ...)                                                                                \
  do {                                                                                                     \
    if (auto pelk_try_r_ = (expr); !pelk_try_r_) {                                                         \
      return std::unexpected(                                                                              \
          ::pelk::errdefs::detail::Contextual(std::move(pelk_try_r_).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                      \
  } while (0)

/// Evaluates `expr` (a Result<T>) and moves its value into `lhs` (a
/// declaration such as `auto x`, or a variable), or returns its error early as
/// PELK_TRY does, a context argument included:
/// `PELK_ASSIGN_OR_RETURN(auto text, ReadFile(path), "reading " + path);`.
/// `lhs` must not hold a comma outside parentheses (no structured bindings).
#define PELK_ASSIGN_OR_RETURN(lhs, expr, ...) \
  PELK_ASSIGN_OR_RETURN_IMPL_(PELK_CONCAT_(pelk_assign_r_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define PELK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                                            \
  auto tmp = (expr);                                                                                                \
  if (!tmp) {                                                                                                       \
    return std::unexpected(::pelk::errdefs::detail::Contextual(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                                                 \
  lhs = std::move(*tmp)
#define PELK_CONCAT_(a, b) PELK_CONCAT_INNER_(a, b)
#define PELK_CONCAT_INNER_(a, b) a##b
