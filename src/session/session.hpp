#pragma once
// Saved conversations, one JSON file per session, kept per workspace under the
// state directory and rewritten whole after every message.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "errdefs/errdefs.hpp"
#include "protocol/protocol.hpp"

namespace pelk::session {

using Time = std::chrono::system_clock::time_point;
/// Where a store reads the time; the system clock unless a test sets another.
using Clock = std::function<Time()>;

/// A session file may hold at most this many bytes.
inline constexpr std::size_t kMaxSessionBytes = 16u << 20;

/// One session file's content.
struct Record {
  int version = 1;
  std::string workspace;
  Time started{};
  Time updated{};
  std::vector<protocol::Message> messages;
  /// Where the checkpoints of the session (named like its file) fall among
  /// `messages`.
  std::vector<checkpoint::Mark> checkpoints;
};

/// One listed session.
struct Summary {
  std::string file;  ///< the file name, without directory
  Time started{};
  Time updated{};
  std::size_t messages = 0;
  std::string preview;
};

/// The first 8 bytes of the SHA-256 of the canonical workspace root, as 16
/// lower-case hexadecimal digits.
[[nodiscard]] std::string WorkspaceKey(const std::string& workspace);
/// "<UTC stamp with nanoseconds>-<16 random hex digits>.json".
[[nodiscard]] std::string SessionFilename(Time started);

/// One session being recorded. Touches the disk only on Save.
class Store {
 public:
  /// `clock` stamps the start (and so the file name) and each save.
  Store(const std::string& state_dir, const std::string& workspace, Clock clock = {});
  /// Writes the whole conversation atomically (mode 0600). An empty list
  /// writes nothing. Fails with CODE2-0002 (CODE2-0001 when unencodable).
  /// Messages already encoded by an earlier save are not encoded again. One
  /// thread at a time.
  /// `checkpoints` say where the session's checkpoints fall among `messages`.
  [[nodiscard]] Result<void> Save(const std::string& workspace, const std::vector<protocol::Message>& messages,
                                  const std::vector<checkpoint::Mark>& checkpoints = {});
  [[nodiscard]] const std::string& file() const;
  [[nodiscard]] const std::string& dir() const;
  /// The file's name, without its directory.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void Place() const;

  Clock clock_;
  std::string state_dir_, workspace_;
  Time started_;
  std::string name_;
  mutable std::string dir_, file_;  // worked out on first use
  bool swept_ = false;              // stale temporaries of killed saves removed once per store
  // The messages of the last save with their JSON: messages never change once
  // appended, and trimming only drops them from the front, so most of a
  // conversation's encoding carries over from one save to the next.
  std::vector<std::pair<protocol::Message, std::string>> encoded_;
};

/// The workspace's readable sessions, newest first.
[[nodiscard]] Result<std::vector<Summary>> List(const std::string& state_dir, const std::string& workspace);
/// The newest readable session; CODE1-0006 when there is none.
[[nodiscard]] Result<Record> LoadLatest(const std::string& state_dir, const std::string& workspace);
/// One named session of this workspace: a plain ".json" name, a regular file
/// (not a link), at most 16 MiB, unchanged between examination and reading,
/// belonging to `workspace`. CODE1-0006 otherwise.
[[nodiscard]] Result<Record> LoadFile(const std::string& state_dir, const std::string& workspace,
                                      const std::string& name);
/// The first non-blank user prompt, white space collapsed, cut to 72 characters.
[[nodiscard]] std::string FirstPrompt(const std::vector<protocol::Message>& messages);

/// A cursor over a list of sessions for the resume view.
class Picker {
 public:
  explicit Picker(std::vector<Summary> items, int page_size = 10);
  [[nodiscard]] int Len() const { return static_cast<int>(items_.size()); }
  [[nodiscard]] int Cursor() const { return items_.empty() ? -1 : cursor_; }
  [[nodiscard]] int Top() const { return top_; }
  [[nodiscard]] int PageSize() const { return page_size_; }
  [[nodiscard]] const std::vector<Summary>& Items() const { return items_; }
  void Move(int delta);
  void Page(int direction) { Move(direction * page_size_); }
  void SetPageSize(int size);

 private:
  void KeepVisible();
  std::vector<Summary> items_;
  int cursor_ = 0, top_ = 0, page_size_ = 10;
};

}  // namespace pelk::session
