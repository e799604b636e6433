#pragma once
// Image attachments: one PNG, JPEG or WebP image named in a request (an "@"
// mention, or the whole request a pasted path) is read from the workspace,
// analysed by the service, and the request rewritten to carry the analysis
// as untrusted text. The model never receives image bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errdefs/errdefs.hpp"

namespace pelk::api {
class Client;
}
namespace pelk::tools {
struct Workspace;
}

namespace pelk::vision {

/// The largest image file an attachment may be, as read.
inline constexpr std::uint64_t kMaxImageBytes = 8u << 20;
/// The most characters of an analysis the request carries.
inline constexpr std::size_t kAnalysisLimit = 65'536;

/// Error::kind tags of attachment failures (plain errors, "invalid image
/// attachment %q" and the like, naming the path as the user wrote it).
/// CatalogVisionError gives them their codes.
namespace kind {
inline constexpr std::string_view kInvalid = "vision.invalid";          ///< not a usable image, or a second one
inline constexpr std::string_view kTooLarge = "vision.too_large";       ///< over kMaxImageBytes, before or while read
inline constexpr std::string_view kUnsupported = "vision.unsupported";  ///< not PNG, JPEG or WebP by content
inline constexpr std::string_view kReadFailed = "vision.read_failed";   ///< could not be opened, examined or read
}  // namespace kind

/// An image ready to be sent.
struct Attachment {
  std::string path;               ///< the real path, links resolved
  std::string display;            ///< the same relative to the workspace root
  std::string mime;               ///< "image/png", "image/jpeg" or "image/webp"
  std::string data_url;           ///< "data:<mime>;base64,<the upload's bytes>"
  std::uint64_t file_size = 0;    ///< bytes of the file as read
  std::uint64_t upload_size = 0;  ///< bytes sent, after metadata removal and scaling
  int width = 0;                  ///< as sent, upright
  int height = 0;
};

/// A request with its image taken out.
struct Prepared {
  std::string text;  ///< the request without the mention; empty for a pasted path
  std::optional<Attachment> attachment;
};

/// Finds the image a request names and reads it. A request without one comes
/// back unchanged with no attachment. Errors: kind kInvalid (no workspace,
/// a second image, a file that is empty, not regular or does not decode),
/// kTooLarge, kUnsupported, kReadFailed; the workspace's own errors for a
/// path outside it. Mentions of files that are not images are left alone.
[[nodiscard]] Result<Prepared> Prepare(std::string_view request, const tools::Workspace* workspace);

/// What a request would attach, for showing before the request runs: the
/// request without the mention and the image's display path, type and size.
/// Only examines the file (no full read, no decoding); nullopt when the
/// request names no image or naming it fails (the run reports that).
struct Preview {
  std::string text;
  std::string display;
  std::string mime;
  std::uint64_t size = 0;
};
[[nodiscard]] std::optional<Preview> PreviewAttachment(std::string_view request, const tools::Workspace& workspace);

/// The request as the agent receives it: with an image, the service's
/// analysis of it (cut to kAnalysisLimit characters) and the user's words,
/// marked as untrusted; without one, the request unchanged. `words`, when
/// given, rewrites the user's own words (their file mentions expanded) and
/// never the analysis: text that came back from the service must not pick
/// files to attach. Errors: those of Prepare, kInvalid without a client, and
/// the service's errors as they are.
struct Analysed {
  std::string text;
  bool analysed = false;
};
using WordsRewrite = std::function<std::string(const std::string& words)>;
[[nodiscard]] Result<Analysed> AnalyzeInput(std::stop_token stop, const api::Client* client,
                                            const tools::Workspace* workspace, std::string_view request,
                                            const WordsRewrite& words = {});

/// An attachment failure (the error or one it wraps) as the coded error a user
/// sees (CODE1-0080 to CODE1-0083), wrapping it; any other error unchanged.
[[nodiscard]] Error CatalogVisionError(Error err);

namespace detail {

/// A possible attachment: the path as written, where the mention lies in the
/// request ("@" included), whether it was an "@" mention and whether the
/// name looks like an image.
struct Candidate {
  std::string path;
  std::size_t start = 0;
  std::size_t end = 0;
  bool explicit_mention = false;
  bool image_named = false;
};

[[nodiscard]] bool ImageExtension(std::string_view path);
[[nodiscard]] std::vector<Candidate> MentionedCandidates(std::string_view request);
[[nodiscard]] std::optional<Candidate> PastedCandidate(std::string_view request, const tools::Workspace& workspace);
[[nodiscard]] Result<Attachment> PreparePath(std::string_view path, const tools::Workspace& workspace);
[[nodiscard]] std::string RemoveToken(std::string_view request, std::size_t start, std::size_t end);
/// Standard base64 with padding.
[[nodiscard]] std::string Base64(std::string_view bytes);
/// The analysis as the request carries it: at most kAnalysisLimit characters,
/// then a note when it was longer.
[[nodiscard]] std::string CutAnalysis(std::string analysis);

}  // namespace detail

}  // namespace pelk::vision
