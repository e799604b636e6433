/*
 * Writes a conversation to one JSON file, finds and checks such files again, and moves a cursor
 * over their listing. A Store fixes its start time and file name when built, so its saves replace
 * the same file, and it carries the encoded messages from one Save to the next. LoadLatest and
 * List both take names from Candidates and pass them to LoadFile, which examines and reads the
 * file and leaves the parsing to Decode. Load failures share one error code and differ in message:
 * nothing found, or found but unreadable.
 */
#include "session/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"
#include "platform/cleanup.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "protocol/protocol_json.hpp"

namespace pelk::session {
namespace {

// Beside the sessions: what a killed save left behind carries this prefix.
constexpr std::string_view kTempPrefix = ".session-";

using nlohmann::json;
namespace codes = errdefs::codes;

// The high half of a byte comes first, so 0xA7 becomes "a7" and n bytes give 2n digits.
std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Store and the loading functions all build the path here, so saves land where loads look.
std::string SessionDir(const std::string& state_dir, const std::string& workspace) {
  return state_dir + "/sessions/" + WorkspaceKey(workspace);
}

Error None(std::optional<Error> cause = std::nullopt) {
  return cause ? errdefs::Wrap(codes::kSession, T("session.none"), std::move(*cause))
               : errdefs::New(codes::kSession, T("session.none"));
}
Error Corrupt(std::optional<Error> cause = std::nullopt) {
  return cause ? errdefs::Wrap(codes::kSession, T("session.corrupt"), std::move(*cause))
               : errdefs::New(codes::kSession, T("session.corrupt"));
}

// A name a session file could have: a plain name ending in ".json".
bool SessionName(std::string_view name) {
  // The name is later joined to the session directory, so refusing separators keeps the path
  // inside it.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Only the text from the last dot counts, and case matters: "x.json.bak" yields ".bak" and ".."
  // yields ".", so both are refused.
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".json";
}

// Entries that could be sessions: not directories, not links.
Result<std::vector<std::string>> Candidates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // The errno stays in the error because List tells a missing directory from other failures by it.
  if (d == nullptr) return std::unexpected(errdefs::FromErrno(dir, errno));
  platform::Cleanup close_dir([d] { ::closedir(d); });
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!SessionName(name)) continue;
    struct stat st{};
    // An entry that vanished since it was read is skipped. Links are examined themselves, not
    // followed, or the link test below could never match.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// A missing or null time gives the epoch. A value that is not a string or not a valid time throws,
// and Decode turns that into an error.
Time TimeField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto t = i18n::ParseRFC3339(it->get<std::string>());
  if (!t) throw std::runtime_error(std::string("bad time in ") + key);
  return *t;
}

// Missing or null members keep the defaults of Record. Exceptions from the parser and from the
// checks here end in the catch below, so callers see just a Result.
Result<Record> Decode(const std::string& text) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("a session is a JSON object");
    Record r;
    if (auto v = j.find("version"); v != j.end() && !v->is_null()) r.version = v->get<int>();
    if (auto w = j.find("workspace"); w != j.end() && !w->is_null()) r.workspace = w->get<std::string>();
    r.started = TimeField(j, "started");
    r.updated = TimeField(j, "updated");
    if (auto m = j.find("messages"); m != j.end() && !m->is_null()) {
      // Throws if "messages" is not an array, which makes the whole file unreadable, unlike a
      // malformed "checkpoints".
      for (const json& item : m->get_ref<const json::array_t&>()) {
        auto msg = protocol::MessageFromJson(item);
        if (!msg) return std::unexpected(std::move(msg).error());
        r.messages.push_back(std::move(*msg));
      }
    }
    // Only a help for undoing: entries that make no sense are left out
    // rather than costing the conversation.
    if (auto c = j.find("checkpoints"); c != j.end() && c->is_array()) {
      for (const json& item : *c) {
        // On a value that is not an object find returns end(), so the lookups may come before the
        // is_object test.
        auto id = item.find("id");
        auto after = item.find("after");
        if (!item.is_object() || id == item.end() || after == item.end() || !id->is_number_unsigned() ||
            !after->is_number_unsigned() || after->get<std::size_t>() > r.messages.size()) {
          continue;
        }
        r.checkpoints.push_back({.checkpoint = id->get<std::uint64_t>(), .after = after->get<std::size_t>()});
      }
    }
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Plain(e.what()));
  }
}

}  // namespace

// Should two workspaces share these 16 digits they would share a directory; LoadFile still tells
// them apart by the workspace recorded in the file.
std::string WorkspaceKey(const std::string& workspace) { return platform::Sha256Hex(workspace).substr(0, 16); }

// Names sort as text in order of start time because the date and fraction have fixed widths. A
// start 1.5 s after the epoch gives "19700101-000001500000000" before the dash. LoadLatest depends
// on this.
std::string SessionFilename(Time started) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(started.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string name = stamp + i18n::Format("%09d", ns % 1'000'000'000);
  unsigned char random[8];
  // GRND_NONBLOCK makes the call fail instead of waiting when the system has no randomness ready
  // yet. The name is then built from the process id and a counter.
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random))
    return name + "-" + Hex(random, sizeof random) + ".json";
  // The process id separates processes and the counter separates stores within one. It is atomic
  // so that stores may be created on several threads.
  static std::atomic<unsigned long long> counter{0};
  return i18n::Format("%s-%x-%x.json", name, static_cast<long long>(::getpid()), static_cast<long long>(++counter));
}

// The initialisers follow the order of the members and build on each other: the clock gives the
// start time, which gives the name.
Store::Store(const std::string& state_dir, const std::string& workspace, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      state_dir_(state_dir),
      workspace_(workspace),
      started_(clock_()),
      name_(SessionFilename(started_)) {}

// The directory's name is a digest of the workspace, and the digest library
// is loaded on first use: worked out when first needed, not at start-up.
void Store::Place() const {
  // An empty dir_ means not worked out yet. Nothing guards this write from a const method, so the
  // first use must not happen on two threads at once.
  if (!dir_.empty()) return;
  dir_ = SessionDir(state_dir_, workspace_);
  file_ = dir_ + "/" + name_;
}

const std::string& Store::file() const {
  Place();
  return file_;
}

const std::string& Store::dir() const {
  Place();
  return dir_;
}

Result<void> Store::Save(const std::string& workspace, const std::vector<protocol::Message>& messages,
                         const std::vector<checkpoint::Mark>& checkpoints) {
  // Returns before anything is created, so an unused session leaves no directory. A file from an
  // earlier save stays as it was.
  if (messages.empty()) return {};
  Place();
  if (auto made = platform::MakeDirs(dir_, 0700); !made) {
    return std::unexpected(
        errdefs::Wrap(codes::kWriteFailed, T("session.save_failed"), errdefs::FromErrno(dir_, made.error().errnum)));
  }
  // Runs after MakeDirs, when the directory is there to be searched, and is not repeated by later
  // saves of this store.
  if (!swept_) {
    platform::RemoveStaleTemporaries(dir_, kTempPrefix);
    swept_ = true;
  }
  // The record is assembled piece by piece: its members keep their order
  // and no whole-document tree is built for a long conversation.
  std::string text;
  try {
    // Invalid UTF-8 in a message is replaced by U+FFFD; the default handler would throw and the
    // save would fail.
    auto encode = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    text.reserve(4096);
    text += R"({"version":1,"workspace":)" + encode(workspace);
    text += R"(,"started":")" + i18n::RFC3339Nano(started_);
    // The start time is the same in each save, while the clock is read afresh for "updated".
    text += R"(","updated":")" + i18n::RFC3339Nano(clock_()) + R"(","messages":[)";
    std::vector<std::pair<protocol::Message, std::string>> encoded;
    encoded.reserve(messages.size());
    std::size_t next = 0;  // where the previous save's list is searched from
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Looks forward for an equal message from the last save. With [s, u, a, t] saved before and
      // [s, t, n] now, s matches at 0 and t at 3, and n is encoded anew. A miss leaves next alone,
      // so later messages can still match.
      std::size_t found = next;
      while (found < encoded_.size() && !(encoded_[found].first == messages[i])) ++found;
      if (found < encoded_.size()) {
        // The entry is moved out, and next steps past it, so it is not compared again and two
        // identical messages use two separate entries.
        encoded.push_back(std::move(encoded_[found]));
        next = found + 1;
      } else {
        json one;
        protocol::ToJson(one, messages[i]);
        encoded.emplace_back(messages[i], encode(one));
      }
      if (i > 0) text += ',';
      text += encoded.back().second;
    }
    text += ']';
    if (!checkpoints.empty()) {
      text += R"(,"checkpoints":[)";
      for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        if (i > 0) text += ',';
        text += R"({"id":)" + std::to_string(checkpoints[i].checkpoint) + R"(,"after":)" +
                std::to_string(checkpoints[i].after) + '}';
      }
      text += ']';
    }
    text += '}';
    // Kept even if the write below fails: it records how messages encode, not what is on disk, so
    // the next save can still use it.
    encoded_ = std::move(encoded);
  } catch (const std::exception& e) {
    return std::unexpected(errdefs::Wrap(codes::kInternal, T("session.save_failed"), errdefs::Plain(e.what())));
  }
  // The prefix must be the one given to RemoveStaleTemporaries, or leftovers would not be
  // recognised.
  if (auto w = platform::WriteFileAtomic(file_, text, kTempPrefix, 0600); !w) {
    return std::unexpected(
        errdefs::Wrap(codes::kWriteFailed, T("session.save_failed"), errdefs::FromErrno(file_, w.error().errnum)));
  }
  return {};
}

Result<Record> LoadFile(const std::string& state_dir, const std::string& workspace, const std::string& name) {
  if (!SessionName(name)) return std::unexpected(None());
  const std::string path = SessionDir(state_dir, workspace) + "/" + name;
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(None(errdefs::FromErrno(path, errno)));
  // The test for zero or less comes before the cast, which would turn a negative size into a huge
  // one. A link fails the regular-file test because lstat describes the link itself.
  if (!S_ISREG(before.st_mode) || before.st_size <= 0 || static_cast<std::size_t>(before.st_size) > kMaxSessionBytes) {
    return std::unexpected(Corrupt());
  }
  // O_NOFOLLOW refuses a link put there since the lstat, and O_NONBLOCK keeps the open from
  // hanging if the name has become a FIFO.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(None(errdefs::FromErrno(path, errno)));
  // The file read must be the file examined: nothing swapped in between.
  struct stat after{};
  if (::fstat(fd.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      !S_ISREG(after.st_mode)) {
    return std::unexpected(Corrupt());
  }
  // Asking for one byte over the limit tells a file of exactly 16 MiB, which is accepted, from one
  // that has grown past it since it was examined.
  auto text = platform::ReadBounded(fd.get(), kMaxSessionBytes + 1);
  if (!text) return std::unexpected(Corrupt(errdefs::FromErrno(path, text.error().errnum)));
  if (text->size() > kMaxSessionBytes) return std::unexpected(Corrupt());
  auto record = Decode(*text);
  if (!record) return std::unexpected(Corrupt(std::move(record).error()));
  if (record->workspace != workspace || record->messages.empty()) return std::unexpected(Corrupt());
  return record;
}

Result<Record> LoadLatest(const std::string& state_dir, const std::string& workspace) {
  auto names = Candidates(SessionDir(state_dir, workspace));
  if (!names) return std::unexpected(None(std::move(names).error()));
  if (names->empty()) return std::unexpected(None());
  // Descending name order puts the latest start first without opening any file.
  std::sort(names->begin(), names->end(), std::greater<>());
  for (const std::string& name : *names) {
    if (auto r = LoadFile(state_dir, workspace, name)) return r;
  }
  // Files were there but none could be loaded, hence a different message from an empty directory.
  return std::unexpected(Corrupt());
}

Result<std::vector<Summary>> List(const std::string& state_dir, const std::string& workspace) {
  auto names = Candidates(SessionDir(state_dir, workspace));
  if (!names) {
    // The directory first appears with a save, so its absence means no sessions yet and not a
    // failure.
    if (errdefs::ErrnoOf(names.error()) == ENOENT) return std::vector<Summary>{};
    return std::unexpected(None(std::move(names).error()));
  }
  std::vector<Summary> out;
  for (const std::string& name : *names) {
    auto r = LoadFile(state_dir, workspace, name);
    if (!r) continue;
    out.push_back(Summary{name, r->started, r->updated, r->messages.size(), FirstPrompt(r->messages)});
  }
  // Sorts by the start time recorded in the file, not by its name, so a renamed file still falls
  // into place.
  std::stable_sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) { return a.started > b.started; });
  return out;
}

std::string FirstPrompt(const std::vector<protocol::Message>& messages) {
  for (const protocol::Message& m : messages) {
    if (m.role != "user") continue;
    std::string collapsed;
    bool space = false;
    for (char c : m.ContentText()) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        // White space is only remembered here and written as one blank before the next character,
        // so it vanishes at both ends: " b " becomes "b".
        space = true;
        continue;
      }
      if (space && !collapsed.empty()) collapsed += ' ';
      space = false;
      collapsed += c;
    }
    if (collapsed.empty()) continue;
    std::size_t chars = 0, cut = 0;
    for (std::size_t i = 0; i < collapsed.size();) {
      std::size_t len = i18n::DecodeOne(std::string_view(collapsed).substr(i)).len;
      // Marks the byte where the 72nd character starts. Text of 72 characters is kept whole; 73 or
      // more become 71 and an ellipsis, again 72.
      if (chars == 71) cut = i;
      ++chars;
      i += len;
    }
    if (chars > 72) collapsed = collapsed.substr(0, cut) + "\u2026";
    return collapsed;
  }
  return {};
}

Picker::Picker(std::vector<Summary> items, int page_size) : items_(std::move(items)) { SetPageSize(page_size); }

void Picker::KeepVisible() {
  if (items_.empty()) {
    cursor_ = top_ = 0;
    return;
  }
  if (cursor_ < top_) top_ = cursor_;
  if (cursor_ >= top_ + page_size_) top_ = cursor_ - page_size_ + 1;
  // Pulls the view back when the page grows: with 10 items, top 7 and a page of 5, top becomes 5
  // and no rows stay empty.
  top_ = std::clamp(top_, 0, std::max(Len() - page_size_, 0));
}

void Picker::Move(int delta) {
  if (items_.empty()) return;
  cursor_ = std::clamp(cursor_ + delta, 0, Len() - 1);
  KeepVisible();
}

void Picker::SetPageSize(int size) {
  // The floor of 3 also keeps the page size positive, which the arithmetic in KeepVisible relies
  // on.
  page_size_ = std::max(size, 3);
  KeepVisible();
}

}  // namespace pelk::session
