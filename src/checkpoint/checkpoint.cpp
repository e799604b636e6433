/*
 * Records what changes in a workspace between two walks and can put earlier states back. Before
 * takes a walk as the baseline; After walks again, diffs the two trees, writes the changes as one
 * numbered JSON index and then prunes the store to its cap. File contents and link targets lie
 * compressed under their SHA-256, shared by the sessions of a workspace. The Plan methods read the
 * indexes and compare them with the disk; Apply carries a plan out and records the result as a
 * checkpoint of its own. The last walk, cache_, is at once the baseline, the shortcut that spares
 * unchanged files a read, and a guard against pruning contents still needed.
 */
#include "checkpoint/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "checkpoint/ignore.hpp"
#include "checkpoint/zstd.hpp"
#include "i18n/i18n.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace pelk::checkpoint {
namespace {

using i18n::T;
using nlohmann::json;
using platform::Fd;
using Kind = State::Kind;
namespace codes = errdefs::codes;

// Starts the temporary names a restore makes inside the workspace. WalkDir skips names with this
// prefix, so a leftover from an interrupted restore never enters a checkpoint.
constexpr std::string_view kRestorePrefix = ".pelk-restore-";
constexpr std::size_t kIgnoreFileLimit = 1u << 20;
// Entries modified this close to a walk may change again within the same
// timestamp tick: they are read again at the next walk rather than trusted.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// Wall-clock time, not a steady clock, because the results are compared with file timestamps and
// with start times written by other processes.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Error StoreError(Error cause) {
  // The message is built in its own statement because the next one moves cause away; inside a
  // single call the order of the two would not be fixed.
  std::string message = T("checkpoint.store_failed", cause.message);
  return errdefs::Wrap(codes::kCheckpointFailed, std::move(message), std::move(cause));
}

// Session names become directory names: anything but a plain name is hex.
std::string SafeName(std::string_view name) {
  // The length limit and the refusal of "." and ".." keep the result one usable directory name
  // below sessions/.
  bool plain = !name.empty() && name.size() <= 128 && name != "." && name != "..";
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) plain = false;
  }
  if (plain) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes at most 64 bytes, so the result has at most 129 characters. "a/b" becomes "x612f62", and
  // an empty name becomes "x".
  std::string out = "x";
  for (unsigned char c : name.substr(0, 64)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// --- what a walk sees ---------------------------------------------------------

struct Entry {
  // Only state is compared by Diff and written to an index. The other fields serve SameMetadata,
  // which decides whether the next walk may reuse this state without reading the file.
  State state;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool racy = false;  // read again next time whatever the metadata says
};

using Tree = std::unordered_map<std::string, Entry>;

// The change time is compared as well as the modification time: a program can set the latter back
// after an edit, but doing so moves the former. A racy entry never matches, so it is read again.
bool SameMetadata(const Entry& cached, const struct stat& st) {
  return !cached.racy && cached.device == st.st_dev && cached.inode == st.st_ino && cached.size == st.st_size &&
         cached.mtime_ns == Ns(st.st_mtim) && cached.ctime_ns == Ns(st.st_ctim) &&
         cached.state.mode == (st.st_mode & 07777);
}

Result<std::string> ReadAt(int dir, const char* name, std::size_t limit) {
  // The name may have been replaced since it was listed. O_NOFOLLOW makes a link fail to open, and
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errdefs::ErrnoFailure(name);
  return platform::ReadRegular(fd.get(), limit);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty dir stands for the workspace root, so recorded paths are relative and carry no
  // leading slash.
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

// --- the index of one checkpoint -----------------------------------------------

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kAbsent:
      return "absent";
    case Kind::kFile:
      return "file";
    case Kind::kLink:
      return "link";
    case Kind::kDirectory:
      return "dir";
    case Kind::kLarge:
      return "large";
  }
  return "absent";
}

Kind KindFrom(std::string_view s) {
  for (Kind k : {Kind::kFile, Kind::kLink, Kind::kDirectory, Kind::kLarge}) {
    if (KindName(k) == s) return k;
  }
  // "absent" and any unknown word both end here.
  return Kind::kAbsent;
}

std::string_view CheckpointKindName(Checkpoint::Kind k) {
  switch (k) {
    case Checkpoint::Kind::kTool:
      return "tool";
    case Checkpoint::Kind::kUndo:
      return "undo";
    case Checkpoint::Kind::kRedo:
      return "redo";
  }
  return "tool";
}

// An absent state is written as its kind alone. The modification time is kept just for a large
// file, which has no digest to tell one content from another.
json StateJson(const State& s) {
  json j = {{"kind", KindName(s.kind)}};
  if (!s.Present()) return j;
  j["mode"] = s.mode;
  j["size"] = s.size;
  if (!s.digest.empty()) j["digest"] = s.digest;
  if (s.kind == Kind::kLarge) j["mtime_ns"] = s.mtime_ns;
  return j;
}

// Missing fields take defaults, but a field of the wrong type throws, which Decode turns into a
// skipped index. The mask keeps a mode read from disk within the permission bits before a restore
// applies it.
State StateFrom(const json& j) {
  State s;
  s.kind = KindFrom(j.value("kind", ""));
  if (!s.Present()) return s;
  s.mode = j.value("mode", 0u) & 07777u;
  s.size = j.value("size", std::uint64_t{0});
  s.digest = j.value("digest", "");
  s.mtime_ns = j.value("mtime_ns", std::int64_t{0});
  return s;
}

std::string Encode(const Checkpoint& c) {
  json paths = json::array();
  for (const PathChange& p : c.paths) {
    paths.push_back({{"path", p.path}, {"before", StateJson(p.before)}, {"after", StateJson(p.after)}});
  }
  json j = {{"id", c.id},     {"session", c.session}, {"time_ms", c.time_ms}, {"kind", CheckpointKindName(c.kind)},
            {"tool", c.tool}, {"summary", c.summary}, {"reverts", c.reverts}, {"paths", std::move(paths)}};
  // File names on Linux need not be valid UTF-8, and dump would throw on such bytes by default;
  // here they are replaced and the index is still written.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Checkpoint> Decode(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object and
  // so fails the next test.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Checkpoint c;
    // Every field read through at() is required: a missing one throws and the whole index counts
    // as damaged. An unknown kind word, however, reads as a tool checkpoint.
    c.id = j.at("id").get<std::uint64_t>();
    c.session = j.at("session").get<std::string>();
    c.time_ms = j.at("time_ms").get<std::int64_t>();
    std::string kind = j.at("kind").get<std::string>();
    c.kind = kind == "undo"   ? Checkpoint::Kind::kUndo
             : kind == "redo" ? Checkpoint::Kind::kRedo
                              : Checkpoint::Kind::kTool;
    c.tool = j.at("tool").get<std::string>();
    c.summary = j.at("summary").get<std::string>();
    c.reverts = j.at("reverts").get<std::vector<std::uint64_t>>();
    for (const json& p : j.at("paths")) {
      c.paths.push_back(
          PathChange{p.at("path").get<std::string>(), StateFrom(p.at("before")), StateFrom(p.at("after"))});
    }
    return c;
  } catch (const json::exception&) {
    return std::nullopt;  // a damaged index is passed over, never fatal
  }
}

// --- locks ------------------------------------------------------------------------

// An exclusive lock on a file of the store, held while the object lives.
class FileLock {
 public:
  // With wait false a lock held elsewhere is an error at once instead of a wait. The lock belongs
  // to this open of the file, so a second Take of the same path conflicts even within one process.
  // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor and holding the lock
  // on.
  static Result<FileLock> Take(const std::string& path, bool wait) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errdefs::ErrnoFailure(path);
    while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      // A signal can interrupt a waiting flock, and that is no refusal, so the call is repeated.
      if (errno != EINTR) return errdefs::ErrnoFailure(path);
    }
    return FileLock(std::move(fd));
  }
  [[nodiscard]] int Descriptor() const { return fd_.get(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Adds up file sizes below dir, without following links. What cannot be opened or examined counts
// as 0, so a store that does not exist yet has size 0.
std::uint64_t DirectoryBytes(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), ::closedir);
  if (!d) return 0;
  // fdopendir owns the descriptor once it succeeds. Releasing it here leaves closedir to close it
  // once; on the failure path above, fd still closes it.
  const int dfd = fd.release();
  std::uint64_t total = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += DirectoryBytes(JoinPath(dir, name));
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// The names without "." and "..", sorted because readdir gives no fixed order. A directory that is
// missing or unreadable gives an empty list, so callers need no separate check.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// --- the recorder ---------------------------------------------------------------------

class Recorder::Impl {
 public:
  // The initializers depend on the order in which the fields are declared: StoreDir reads
  // workspace_ after the parameter was moved from, and session_dir_ needs both store_ and
  // session_.
  Impl(std::string store_root, std::string workspace, std::string session, Limits limits)
      : workspace_(std::move(workspace)),
        store_(StoreDir(store_root, workspace_)),
        session_(std::move(session)),
        session_dir_(store_ + "/sessions/" + SafeName(session_)),
        limits_(limits),
        start_ns_(NowNs()) {}

  // Sets the baseline for the next After. A failed or cancelled walk leaves the earlier baseline
  // in place, because cache_ is replaced only by a complete tree.
  Result<void> Before(std::stop_token stop) {
    if (auto ready = Ready(); !ready) return ready;
    auto tree = Walk(stop);
    if (!tree) return std::unexpected(tree.error());
    cache_ = std::move(*tree);
    return {};
  }

  Result<std::optional<Checkpoint>> After(std::string_view tool, std::string_view summary, Checkpoint::Kind kind,
                                          std::vector<std::uint64_t> reverts, std::stop_token stop) {
    if (auto ready = Ready(); !ready) return std::unexpected(ready.error());
    auto tree = Walk(stop);
    if (!tree) return std::unexpected(tree.error());
    std::vector<PathChange> changes = Diff(cache_, *tree);
    // The new tree becomes the baseline before the index is written, so a further After compares
    // with this point and changes are not reported twice. Diff must run first, as it needs the old
    // tree.
    cache_ = std::move(*tree);
    // No change means no index file and no id used up; the caller gets an empty optional, which is
    // not an error.
    if (changes.empty()) return std::optional<Checkpoint>();
    Checkpoint c;
    c.session = session_;
    c.time_ms = NowNs() / 1'000'000;
    c.kind = kind;
    c.tool = std::string(tool);
    c.summary = std::string(summary);
    c.reverts = std::move(reverts);
    c.paths = std::move(changes);
    // WriteIndex gives c its id. Prune follows, so that the new index is counted when the store is
    // measured against the cap and its contents are among those referenced.
    if (auto w = WriteIndex(c); !w) return std::unexpected(w.error());
    if (auto p = Prune(); !p) return std::unexpected(p.error());
    return std::optional<Checkpoint>(std::move(c));
  }

  Result<std::vector<Checkpoint>> List() const {
    std::vector<Checkpoint> out;
    for (const std::string& name : ListNames(session_dir_)) {
      if (!name.ends_with(".json")) continue;
      auto text = platform::ReadFile(session_dir_ + "/" + name);
      if (!text) continue;
      if (auto c = Decode(*text)) out.push_back(std::move(*c));
    }
    // Names are padded to eight digits, so their text order fails beyond that: "100000000.json"
    // sorts before "99999999.json". Undone and the Plan methods rely on order by id.
    std::sort(out.begin(), out.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.id < b.id; });
    return out;
  }

  // Takes the newest count tool checkpoints that are not already undone. With tools 1, 2 and 3 and
  // an undo 4 that reverted 3, a count of 1 chooses 2, so repeated undos go further back. A count
  // of zero or less chooses nothing and gives the "nothing" error.
  Result<RestorePlan> PlanUndo(int count) {
    auto all = List();
    if (!all) return std::unexpected(all.error());
    std::set<std::uint64_t> undone = Undone(*all);
    // The pointers lead into all, which must stay alive and unchanged until Plan returns.
    std::vector<const Checkpoint*> chosen;
    for (auto it = all->rbegin(); it != all->rend() && static_cast<int>(chosen.size()) < count; ++it) {
      if (it->kind == Checkpoint::Kind::kTool && !undone.contains(it->id)) chosen.push_back(&*it);
    }
    if (chosen.empty()) return std::unexpected(errdefs::New(codes::kCheckpointNone, T("checkpoint.nothing")));
    return Plan(chosen, Checkpoint::Kind::kUndo);
  }

  // Finds the newest undo not yet redone and plans the reversal of that undo. With tools 1 and 2,
  // undo 3 of 2 and undo 4 of 1, the first redo reverts 4 and is recorded as 5. The next one sees
  // 5, skips 4 and reverts 3.
  Result<RestorePlan> PlanRedo() {
    auto all = List();
    if (!all) return std::unexpected(all.error());
    std::set<std::uint64_t> redone;
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (it->kind == Checkpoint::Kind::kRedo) {
        redone.insert(it->reverts.begin(), it->reverts.end());
        continue;
      }
      // A tool checkpoint newer than the undo ends the search: once new work was recorded, earlier
      // undos can no longer be redone.
      if (it->kind == Checkpoint::Kind::kTool) break;
      if (!redone.contains(it->id)) return Plan({&*it}, Checkpoint::Kind::kRedo);
    }
    return std::unexpected(errdefs::New(codes::kCheckpointNone, T("checkpoint.nothing_to_redo")));
  }

  // Reverts the named checkpoint and all later ones still in effect, so the workspace returns to
  // its state before id. With tools 3 and 4 and undo 5 of 4, going back to 3 chooses only 3. An id
  // without an index is an error of its own, distinct from having nothing left to undo.
  Result<RestorePlan> PlanBackTo(std::uint64_t id) {
    auto all = List();
    if (!all) return std::unexpected(all.error());
    auto found = std::find_if(all->begin(), all->end(), [&](const Checkpoint& c) { return c.id == id; });
    if (found == all->end()) {
      return std::unexpected(errdefs::New(codes::kCheckpointUnknown, T("checkpoint.unknown", id)));
    }
    std::set<std::uint64_t> undone = Undone(*all);
    std::vector<const Checkpoint*> chosen;
    for (auto it = all->rbegin(); it != all->rend() && it->id >= id; ++it) {
      if (it->kind == Checkpoint::Kind::kTool && !undone.contains(it->id)) chosen.push_back(&*it);
    }
    if (chosen.empty()) return std::unexpected(errdefs::New(codes::kCheckpointNone, T("checkpoint.nothing")));
    return Plan(chosen, Checkpoint::Kind::kUndo);
  }

  Result<RestoreReport> Apply(const RestorePlan& plan, bool overwrite_conflicts) {
    // A fresh baseline keeps the user's own edits out of the checkpoint recorded at the end, and
    // stores the contents about to be overwritten so that this restore can itself be reverted. The
    // empty stop token means the walk cannot be cancelled.
    if (auto before = Before({}); !before) return std::unexpected(before.error());

    std::vector<std::pair<PathChange, bool>> work;  // the change, and whether it was a conflict
    for (const PathChange& p : plan.ready) work.emplace_back(p, false);
    if (overwrite_conflicts) {
      for (const PathChange& p : plan.conflicts) work.emplace_back(p, true);
    }
    // A path sorts before the paths below it, "a" before "a/b". Going through the list forwards
    // therefore meets parents first, and backwards it meets contents first.
    std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first.path < b.first.path; });

    RestoreReport report;
    Fd root(::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(StoreError(errdefs::FromErrno(workspace_, errno)));

    // What each path holds now must still be what the plan saw, or the user
    // changed it meanwhile and it is left alone.
    std::vector<const std::pair<PathChange, bool>*> go;
    for (const auto& w : work) {
      State now = Current(root.get(), w.first.path);
      // A conflict the caller chose to overwrite is exempt: it already differed from the expected
      // state when the plan was made.
      if (!w.second && now != w.first.after) {
        report.failed.emplace_back(w.first.path, T("checkpoint.changed_meanwhile"));
        continue;
      }
      go.push_back(&w);
    }
    // Removals deepest first, so a directory is empty when its turn comes.
    for (auto it = go.rbegin(); it != go.rend(); ++it) {
      const PathChange& p = (*it)->first;
      State now = Current(root.get(), p.path);
      // Removes a path that was absent before, or whose kind differs, such as a directory standing
      // where a file was. The same kind stays in place for Put to replace, so a directory that
      // remains keeps its contents.
      if (!now.Present() || (p.before.Present() && p.before.kind == now.kind)) continue;
      if (auto r = Remove(root.get(), p.path, now); !r) report.failed.emplace_back(p.path, r.error().message);
    }
    // Then what was there, parents before their contents.
    for (const auto* w : go) {
      const PathChange& p = w->first;
      if (!p.before.Present()) {
        // Absence is checked on disk rather than assumed. If the path is still there, its failed
        // removal was already reported above.
        if (!Current(root.get(), p.path).Present()) report.restored.push_back(p.path);
        continue;
      }
      if (auto r = Put(root.get(), p.path, p.before); !r) {
        report.failed.emplace_back(p.path, r.error().message);
      } else {
        report.restored.push_back(p.path);
      }
    }
    // Walks again and records what really changed, even when some paths failed. plan.reverts goes
    // into the index, where Undone and PlanRedo later read it. If nothing changed,
    // report.checkpoint stays empty.
    auto recorded = After(plan.kind == Checkpoint::Kind::kRedo ? "redo" : "undo", "", plan.kind, plan.reverts, {});
    if (!recorded) return std::unexpected(recorded.error());
    report.checkpoint = std::move(*recorded);
    return report;
  }

  // Measures the directory once; afterwards Keep, WriteIndex, Prune and DropObject adjust the
  // figure, which spares a walk of the store at each checkpoint.
  Result<std::uint64_t> StoreBytes() {
    if (!size_known_) {
      store_bytes_ = DirectoryBytes(store_);
      size_known_ = true;
    }
    return store_bytes_;
  }

 private:
  // Creates the store's directories and takes this session's liveness lock.
  Result<void> Ready() {
    // Set only at the end, so a failure to make the directories is tried again at the next call.
    if (ready_) return {};
    for (const std::string& dir : {store_ + "/objects", session_dir_}) {
      if (auto made = platform::MakeDirs(dir, 0700); !made) return std::unexpected(StoreError(made.error()));
    }
    (void)platform::WriteFileAtomic(store_ + "/workspace", workspace_ + "\n", ".workspace-");
    // Held while this process records the session: a store that finds it
    // free knows the session ended and its checkpoints may go first.
    auto live = FileLock::Take(session_dir_ + "/live", false);
    // If another recorder holds this session's lock, recording goes on without it. Otherwise the
    // start time is written as decimal text, which Prune in other processes reads to know which
    // objects to spare, and live_ keeps the lock until this object is destroyed.
    if (live) {
      std::string start = std::to_string(start_ns_);
      if (::ftruncate(live->Descriptor(), 0) == 0) (void)::pwrite(live->Descriptor(), start.data(), start.size(), 0);
      live_.emplace(std::move(*live));
    }
    ready_ = true;
    return {};
  }

  // --- walking -------------------------------------------------------------------

  Result<Tree> Walk(const std::stop_token& stop) {
    Fd root(::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(StoreError(errdefs::FromErrno(workspace_, errno)));
    Tree tree;
    tree.reserve(cache_.size() + 16);
    std::vector<IgnoreRules> ignores;
    // Taken before the first entry is read, so a file modified during the walk counts as recent
    // and is marked racy.
    walk_start_ns_ = NowNs();
    std::string rel;
    if (auto w = WalkDir(std::move(root), rel, ignores, tree, stop); !w) return std::unexpected(w.error());
    return tree;
  }

  bool Ignored(const std::vector<IgnoreRules>& ignores, const std::string& path, bool is_dir) const {
    // Goes from the deepest ignore file to the one at the root, and the first with a verdict
    // decides. A nested file can thus take back what a parent ignores.
    for (auto it = ignores.rbegin(); it != ignores.rend(); ++it) {
      Verdict v = it->Match(path, is_dir);
      if (v != Verdict::kNone) return v == Verdict::kIgnored;
    }
    return false;
  }

  Result<void> WalkDir(Fd fd, std::string& rel, std::vector<IgnoreRules>& ignores, Tree& tree,
                       const std::stop_token& stop) {
    // dfd stays valid after the release below because dir now owns it; it must not be used once
    // dir is gone.
    const int dfd = fd.get();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dfd), ::closedir);
    if (!dir) return {};  // unreadable: passed over, as the search tools do
    (void)fd.release();
    bool pushed = false;
    // Read before the listing starts, since readdir may return other entries ahead of .gitignore.
    if (auto text = ReadAt(dfd, ".gitignore", kIgnoreFileLimit); text) {
      IgnoreRules rules = IgnoreRules::Parse(rel, *text);
      if (!rules.empty()) {
        ignores.push_back(std::move(rules));
        pushed = true;
      }
    }
    Result<void> result;
    while (dirent* e = ::readdir(dir.get())) {
      if (stop.stop_requested()) {
        result = std::unexpected(errdefs::Plain("checkpoint cancelled", errdefs::kind::kCancelled));
        // Leaves the loop rather than the function, so that the rules pushed for this directory
        // are popped below.
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".git" || name.starts_with(kRestorePrefix)) continue;
      struct stat st{};
      // An entry can vanish between listing and examination; it is then treated as not there.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = JoinPath(rel, name);
      const bool is_dir = S_ISDIR(st.st_mode);
      // An ignored directory is not entered, so nothing below it is recorded either.
      if (!ignores.empty() && Ignored(ignores, path, is_dir)) continue;
      if (!is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      Entry entry = Observe(dfd, e->d_name, path, st);
      tree.emplace(path, std::move(entry));
      if (is_dir) {
        Fd child(::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) continue;
        // rel is one buffer shared by the recursion. From "src" it becomes "src/api" for the
        // child, and cutting it back to 3 characters gives "src" again. That happens before the
        // result is checked, so it is restored on failure too.
        std::size_t mark = rel.size();
        rel = path;
        result = WalkDir(std::move(child), rel, ignores, tree, stop);
        rel.resize(mark);
        if (!result) break;
      }
    }
    if (pushed) ignores.pop_back();
    return result;
  }

  // The entry for one path: from the previous walk when nothing about it
  // changed, otherwise read (and its content kept in the store).
  Entry Observe(int dfd, const char* name, const std::string& path, const struct stat& st) {
    Entry e;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.size = st.st_size;
    e.mtime_ns = Ns(st.st_mtim);
    e.ctime_ns = Ns(st.st_ctim);
    e.state.mode = st.st_mode & 07777;
    // With a walk starting at 10.0 s, a file changed at 9.0 s is racy and one changed at 7.0 s is
    // not. A timestamp in the future gives a negative difference and so counts as racy.
    e.racy = walk_start_ns_ - std::max(e.mtime_ns, e.ctime_ns) < kRacyWindowNs;
    // A match copies the whole recorded state, digest included, without opening the file. This is
    // what makes a walk of an unchanged tree cheap.
    if (auto it = cache_.find(path); it != cache_.end() && SameMetadata(it->second, st)) {
      e.state = it->second.state;
      return e;
    }
    if (S_ISDIR(st.st_mode)) {
      // A directory's own size is left out of its state, as it can vary with the entries inside;
      // those are recorded under their own paths.
      e.state.kind = Kind::kDirectory;
      return e;
    }
    e.state.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlinkat(dfd, name, target, sizeof target);
      if (n < 0) {
        e.racy = true;
        e.state.kind = Kind::kAbsent;
        return e;
      }
      e.state.kind = Kind::kLink;
      e.state.mode = 0;
      // The target text is stored as an object just like file content. readlinkat adds no
      // terminating zero, so the length must come from n.
      e.state.digest = Keep(std::string_view(target, static_cast<std::size_t>(n)));
      if (e.state.digest.empty()) e.racy = true;
      return e;
    }
    // A file of exactly max_file_bytes is still stored. Above that only size, mode and time are
    // noted: a change is noticed, but the earlier content cannot be restored.
    if (static_cast<std::uint64_t>(st.st_size) > limits_.max_file_bytes) {
      e.state.kind = Kind::kLarge;
      e.state.mtime_ns = e.mtime_ns;
      return e;
    }
    // The file may have grown since it was examined. The extra byte of room lets the test below
    // tell a file exactly at the limit from one beyond it.
    auto content = ReadAt(dfd, name, limits_.max_file_bytes + 1);
    if (!content || content->size() > limits_.max_file_bytes) {
      // Unreadable or grown past the limit while read: noted as large, read again next time.
      e.racy = true;
      e.state.kind = Kind::kLarge;
      e.state.mtime_ns = e.mtime_ns;
      return e;
    }
    e.state.kind = Kind::kFile;
    // The size of what was read replaces the one from stat, so that size and digest describe the
    // same bytes.
    e.state.size = content->size();
    e.state.digest = Keep(*content);
    // Without a stored object the content could not be restored, so the entry is marked as large
    // instead of as a file lacking a digest.
    if (e.state.digest.empty()) {
      e.racy = true;
      e.state.kind = Kind::kLarge;
    }
    return e;
  }

  // The first two digits name a subdirectory, which spreads the objects over up to 256 of them:
  // "ab12..." lies at objects/ab/12.... The digest must have at least two characters.
  std::string ObjectPath(std::string_view digest) const {
    return store_ + "/objects/" + std::string(digest.substr(0, 2)) + "/" + std::string(digest.substr(2));
  }

  // Stores `content` unless the store has it; its digest, empty on failure
  // (the entry is then read again at the next walk).
  std::string Keep(std::string_view content) {
    std::string digest = platform::Sha256Hex(content);
    // kept_ spares a system call for contents this process has already stored or touched.
    // DropObject takes removed digests out again, without which this line would report an object
    // that is gone.
    if (kept_.contains(digest)) return digest;
    const std::string path = ObjectPath(digest);
    // A present object is touched, so that the collection of another process
    // sees it as in use by a session that started before it.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) {
      kept_.insert(digest);
      return digest;
    }
    const std::string dir = store_ + "/objects/" + digest.substr(0, 2);
    // One mkdir per fan-out directory and process, not one per object: the
    // first checkpoint of a large tree stores thousands.
    const auto fan = static_cast<std::size_t>(std::stoul(digest.substr(0, 2), nullptr, 16));
    if (!fan_made_[fan]) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
      fan_made_[fan] = true;
    }
    // Written beside its final place, so that the rename stays on one file system and readers see
    // either no object or a complete one. An interrupted write leaves a name that Prune does not
    // take for an object.
    std::string tmp = dir + "/.tmp-XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
      fan_made_[fan] = false;  // removed behind our back: made again next time
      return {};
    }
    auto written = compressor_.CompressTo(fd.get(), content);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return {};
    }
    // Before the first measurement nothing is added, since StoreBytes will then find this file on
    // disk; adding it now would be pointless and the total is overwritten anyway.
    if (size_known_) store_bytes_ += *written;
    kept_.insert(digest);
    return digest;
  }

  Result<std::string> Load(const State& s) const {
    auto frame = platform::ReadFile(ObjectPath(s.digest));
    if (!frame) return std::unexpected(errdefs::Plain(T("checkpoint.damaged")));
    // The recorded size raises the limit, so that content stored while max_file_bytes was higher
    // can still be unpacked.
    auto content = detail::Decompress(*frame, std::max<std::uint64_t>(limits_.max_file_bytes, s.size));
    // The hash is checked after unpacking, so damaged content is reported and not written into the
    // workspace.
    if (!content || platform::Sha256Hex(*content) != s.digest) {
      return std::unexpected(errdefs::Plain(T("checkpoint.damaged")));
    }
    return content;
  }

  // A path missing on one side gets a default State, which stands for absent; creation and
  // deletion thus need no separate record. The result is sorted because the trees have no order of
  // their own.
  static std::vector<PathChange> Diff(const Tree& before, const Tree& after) {
    std::vector<PathChange> out;
    for (const auto& [path, a] : after) {
      auto b = before.find(path);
      State prior = b == before.end() ? State{} : b->second.state;
      if (prior != a.state) out.push_back(PathChange{path, prior, a.state});
    }
    for (const auto& [path, b] : before) {
      if (!after.contains(path)) out.push_back(PathChange{path, b.state, State{}});
    }
    std::sort(out.begin(), out.end(), [](const PathChange& x, const PathChange& y) { return x.path < y.path; });
    return out;
  }

  // --- restoring -------------------------------------------------------------------

  // The directory holding `path`, opened component by component without
  // following a link, so a restore never writes outside the workspace.
  // Missing parents are made when `create`.
  static Result<Fd> OpenParent(int root, std::string_view path, bool create) {
    Fd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) return dir;
      std::string part(path.substr(start, slash - start));
      // Paths come from index files on disk. A leading slash yields an empty first part, so an
      // absolute path is refused here along with parent steps such as "../".
      if (part.empty() || part == "." || part == "..") return errdefs::ErrnoFailure(std::string(path), EINVAL);
      Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next && errno == ENOENT && create) {
        // Another process may create the directory first, so EEXIST is accepted. The open that
        // follows still refuses a link in its place.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
          return errdefs::ErrnoFailure(std::string(path));
        }
        next.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next) return errdefs::ErrnoFailure(std::string(path));
      dir = std::move(next);
      start = slash + 1;
    }
  }

  static std::string BaseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }

  // What `path` holds now, read as a walk would.
  State Current(int root, const std::string& path) {
    auto parent = OpenParent(root, path, false);
    // A missing or unopenable parent reads as absent, since the path cannot be reached there as a
    // recorded entry.
    if (!parent) return {};
    const std::string name = BaseName(path);
    struct stat st{};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      State other;
      other.kind = Kind::kLarge;  // a device or socket: never what a checkpoint holds
      return other;
    }
    // Observe may answer from cache_ or read the file anew, and then it also stores the content.
    // Callers should expect writes to the store even when only planning.
    return Observe(parent->get(), name.c_str(), path, st).state;
  }

  static Result<void> Remove(int root, const std::string& path, const State& now) {
    auto parent = OpenParent(root, path, false);
    if (!parent) return std::unexpected(parent.error());
    const std::string name = BaseName(path);
    int flags = now.kind == Kind::kDirectory ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent->get(), name.c_str(), flags) != 0) {
      // Systems may report a directory that is not empty with either code. It holds entries this
      // restore did not remove, such as ignored files, so it is left standing and reported.
      if (errno == ENOTEMPTY || errno == EEXIST) return std::unexpected(errdefs::Plain(T("checkpoint.not_empty")));
      return errdefs::ErrnoFailure(path);
    }
    return {};
  }

  Result<void> Put(int root, const std::string& path, const State& target) {
    // Refused before OpenParent, so that no parent directories are created for a restore that
    // cannot succeed.
    if (target.kind == Kind::kLarge) return std::unexpected(errdefs::Plain(T("checkpoint.too_large_one")));
    auto parent = OpenParent(root, path, true);
    if (!parent) return std::unexpected(parent.error());
    const std::string name = BaseName(path);
    const int dfd = parent->get();
    switch (target.kind) {
      case Kind::kDirectory:
        if (::mkdirat(dfd, name.c_str(), target.mode) != 0 && errno != EEXIST) return errdefs::ErrnoFailure(path);
        // mkdirat applies the process umask, so the mode is set again exactly. This also corrects
        // a directory that already existed.
        if (::fchmodat(dfd, name.c_str(), target.mode, 0) != 0) return errdefs::ErrnoFailure(path);
        return {};
      case Kind::kFile: {
        // The content is loaded and verified before the existing file is touched; a damaged object
        // leaves that file as it is.
        auto content = Load(target);
        if (!content) return std::unexpected(content.error());
        return platform::WriteFileAtomicAt(dfd, name, *content, kRestorePrefix, target.mode);
      }
      case Kind::kLink: {
        auto to = Load(target);
        if (!to) return std::unexpected(to.error());
        // symlinkat cannot replace an existing name, so the link is made under a temporary name
        // and renamed over the old one. The unlink clears a leftover of the same name, which would
        // make symlinkat fail.
        std::string tmp = std::string(kRestorePrefix) + std::to_string(::getpid()) + "-" + name;
        ::unlinkat(dfd, tmp.c_str(), 0);
        if (::symlinkat(to->c_str(), dfd, tmp.c_str()) != 0) return errdefs::ErrnoFailure(path);
        if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
          // The cleanup below may change errno, so the reason for the failed rename is saved
          // first.
          int err = errno;
          ::unlinkat(dfd, tmp.c_str(), 0);
          return errdefs::ErrnoFailure(path, err);
        }
        return {};
      }
      case Kind::kAbsent:
      case Kind::kLarge:
        break;
    }
    return {};
  }

  // The tool checkpoints undone as things stand: an undo adds what it
  // reverted, a redo takes its undo's back out.
  static std::set<std::uint64_t> Undone(const std::vector<Checkpoint>& all) {
    // Expects all in id order, as List returns it, because a redo looks up its undo among the
    // checkpoints already passed. For tool 1, undo 2 of 1 and redo 3 of 2, the set is {1} after 2
    // and empty after 3. An undo whose index is gone is skipped.
    std::map<std::uint64_t, const Checkpoint*> by_id;
    std::set<std::uint64_t> undone;
    for (const Checkpoint& c : all) {
      by_id[c.id] = &c;
      if (c.kind == Checkpoint::Kind::kUndo) undone.insert(c.reverts.begin(), c.reverts.end());
      if (c.kind == Checkpoint::Kind::kRedo) {
        for (std::uint64_t u : c.reverts) {
          if (auto it = by_id.find(u); it != by_id.end()) {
            for (std::uint64_t t : it->second->reverts) undone.erase(t);
          }
        }
      }
    }
    return undone;
  }

  // Reverting `chosen` (newest first): each path goes back to its state before
  // the oldest of them and must hold what the newest left.
  Result<RestorePlan> Plan(const std::vector<const Checkpoint*>& chosen, Checkpoint::Kind kind) {
    std::map<std::string, PathChange> merged;
    for (const Checkpoint* c : chosen) {
      for (const PathChange& p : c->paths) {
        // try_emplace keeps the change of the newest checkpoint, and older ones then replace only
        // its before. If 3 took a file from B to C and 2 took it from A to B, the merged change is
        // A to C, so chosen must be ordered newest first.
        auto [it, fresh] = merged.try_emplace(p.path, p);
        if (!fresh) it->second.before = p.before;
      }
    }
    RestorePlan plan;
    plan.kind = kind;
    for (const Checkpoint* c : chosen) plan.reverts.push_back(c->id);
    Fd root(::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(StoreError(errdefs::FromErrno(workspace_, errno)));
    for (auto& [path, change] : merged) {
      State now = Current(root.get(), path);
      // A path already in its target state needs no work, and is no conflict even if the recorded
      // after differs.
      if (now == change.before) continue;
      // Tested ahead of the other cases because no content was stored for such a state, so even
      // overwriting conflicts could not bring it back.
      if (change.before.kind == Kind::kLarge) {
        plan.too_large.push_back(path);
      } else if (now == change.after) {
        plan.ready.push_back(change);
      } else {
        plan.conflicts.push_back(change);
      }
    }
    return plan;
  }

  // --- the index files and the cap ----------------------------------------------------

  Result<void> WriteIndex(Checkpoint& c) {
    // Held from reading the last id until the file is written, so two processes recording the same
    // session cannot pick the same number.
    auto lock = FileLock::Take(store_ + "/lock", true);
    if (!lock) return std::unexpected(StoreError(lock.error()));
    std::uint64_t last = 0;
    for (const std::string& name : ListNames(session_dir_)) {
      // strtoull stops at the dot, so "00000012.json" gives 12 and the new checkpoint becomes 13.
      // The first in an empty session is 1.
      if (name.ends_with(".json")) last = std::max<std::uint64_t>(last, std::strtoull(name.c_str(), nullptr, 10));
    }
    c.id = last + 1;
    char file[32];
    std::snprintf(file, sizeof file, "%08llu.json", static_cast<unsigned long long>(c.id));
    const std::string text = Encode(c);
    if (auto w = platform::WriteFileAtomic(session_dir_ + "/" + file, text, ".index-"); !w) {
      return std::unexpected(StoreError(w.error()));
    }
    if (size_known_) store_bytes_ += text.size();
    return {};
  }

  struct Indexed {
    std::string file;
    Checkpoint checkpoint;
    bool live = false;  // its session is still being recorded
  };

  // Brings the store under its cap. Objects touched since the start of the
  // earliest other live session may be in its use, whatever the indexes say,
  // and stay; so do the contents the last walk of this one refers to.
  Result<void> Prune() {
    auto bytes = StoreBytes();
    // Leaves before taking the lock or reading an index, so a store within its cap costs almost
    // nothing here.
    if (!bytes || *bytes <= limits_.cap_bytes) return {};
    auto lock = FileLock::Take(store_ + "/lock", true);
    if (!lock) return std::unexpected(StoreError(lock.error()));

    std::vector<Indexed> all;
    // The largest value means no other live session was found, and then no object is kept on
    // account of its age.
    std::int64_t protect_ns = std::numeric_limits<std::int64_t>::max();
    const std::string sessions = store_ + "/sessions";
    for (const std::string& s : ListNames(sessions)) {
      const std::string dir = sessions + "/" + s;
      // Recognised by path, not by probing the lock. The own start time does not lower protect_ns;
      // this session's needs are covered by in_use instead.
      bool live = dir == session_dir_;
      if (!live) {
        // Failing to take the lock for whatever reason counts as live, the choice that deletes
        // less. A lock that is obtained is released when probe goes out of scope.
        auto probe = FileLock::Take(dir + "/live", false);
        live = !probe;
        if (live) {
          auto text = platform::ReadFile(dir + "/live");
          // An unreadable or empty start time gives 0, which makes DropObject keep objects of any
          // ordinary age.
          std::int64_t started = text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
          protect_ns = std::min(protect_ns, started);
        }
      }
      for (const std::string& name : ListNames(dir)) {
        if (!name.ends_with(".json")) continue;
        auto text = platform::ReadFile(dir + "/" + name);
        if (!text) continue;
        if (auto c = Decode(*text)) all.push_back(Indexed{dir + "/" + name, std::move(*c), live});
      }
    }
    // Ended sessions' checkpoints go first, oldest first; then live ones'.
    std::stable_sort(all.begin(), all.end(), [](const Indexed& a, const Indexed& b) {
      if (a.live != b.live) return !a.live;
      return a.checkpoint.time_ms < b.checkpoint.time_ms;
    });
    // Counts each mention, before and after separately. If checkpoint 1 goes from content X to Y
    // and 2 from Y to Z, Y has two references; deleting 1 frees X but keeps Y.
    std::unordered_map<std::string, int> refs;
    for (const Indexed& i : all) {
      for (const PathChange& p : i.checkpoint.paths) {
        for (const State* s : {&p.before, &p.after}) {
          if (!s->digest.empty()) ++refs[s->digest];
        }
      }
    }
    // The baseline's contents may be in no index yet, but the next After will name them as the
    // state before a change, so they must outlive this pass.
    std::unordered_set<std::string> in_use;
    for (const auto& [path, e] : cache_) {
      if (!e.state.digest.empty()) in_use.insert(e.state.digest);
    }
    // Contents no index names any more (what changed between calls and was
    // changed again) go before any checkpoint does.
    const std::string objects = store_ + "/objects";
    for (const std::string& fan : ListNames(objects)) {
      if (fan.size() != 2) continue;
      for (const std::string& rest : ListNames(objects + "/" + fan)) {
        std::string digest = fan + rest;
        // A SHA-256 in hex has 64 characters, so temporary files, with their shorter names, are
        // passed over.
        if (digest.size() != 64 || refs.contains(digest) || in_use.contains(digest)) continue;
        DropObject(digest, protect_ns);
      }
    }
    for (const Indexed& i : all) {
      // Tested before each checkpoint, so deletion stops as soon as the store fits and newer
      // history survives.
      if (store_bytes_ <= limits_.cap_bytes) break;
      struct stat st{};
      // The size has to be read before the file is unlinked, and is subtracted only if the removal
      // worked.
      if (::stat(i.file.c_str(), &st) == 0 && ::unlink(i.file.c_str()) == 0) {
        store_bytes_ -= std::min<std::uint64_t>(store_bytes_, static_cast<std::uint64_t>(st.st_size));
      }
      for (const PathChange& p : i.checkpoint.paths) {
        for (const State* s : {&p.before, &p.after}) {
          // The order of the tests matters: the count must go down before in_use can end the test,
          // or a later checkpoint would see too many references.
          if (s->digest.empty() || --refs[s->digest] > 0 || in_use.contains(s->digest)) continue;
          DropObject(s->digest, protect_ns);
        }
      }
    }
    return {};
  }

  void DropObject(const std::string& digest, std::int64_t protect_ns) {
    const std::string path = ObjectPath(digest);
    struct stat st{};
    // Keep sets the modification time when it stores or touches an object. One at or after
    // protect_ns may thus be in use by another live session that has not written its index yet.
    if (::stat(path.c_str(), &st) != 0 || Ns(st.st_mtim) >= protect_ns) return;
    if (::unlink(path.c_str()) == 0) {
      // The total is this process's own figure, and others may have changed the store since it was
      // measured. The minimum stops the unsigned value from wrapping below zero.
      store_bytes_ -= std::min<std::uint64_t>(store_bytes_, static_cast<std::uint64_t>(st.st_size));
      kept_.erase(digest);
    }
  }

  // The constructor relies on the order of workspace_, store_, session_ and session_dir_, since
  // members are initialized in the order declared here.
  const std::string workspace_;
  const std::string store_;
  const std::string session_;
  const std::string session_dir_;
  const Limits limits_;
  const std::int64_t start_ns_;
  bool ready_ = false;
  // Empty when another recorder holds this session's lock. Destroying it ends the session in the
  // eyes of other processes.
  std::optional<FileLock> live_;
  Tree cache_;                            // the last walk
  std::unordered_set<std::string> kept_;  // objects present and touched by this process
  std::bitset<256> fan_made_;             // objects/xx directories known to exist
  detail::Compressor compressor_;
  std::int64_t walk_start_ns_ = 0;
  bool size_known_ = false;
  std::uint64_t store_bytes_ = 0;
};

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Recorder::~Recorder() = default;

Result<std::unique_ptr<Recorder>> Recorder::Open(std::string store_root, std::string workspace, std::string session,
                                                 Limits limits) {
  // Only checks its arguments and builds the object; the store's directories are made by Ready at
  // the first Before or After. The workspace must be absolute, as its text alone selects the
  // store.
  if (store_root.empty() || workspace.empty() || workspace.front() != '/') {
    return std::unexpected(StoreError(errdefs::Plain("no state directory or workspace")));
  }
  return std::unique_ptr<Recorder>(
      new Recorder(std::make_unique<Impl>(std::move(store_root), std::move(workspace), std::move(session), limits)));
}

Result<void> Recorder::Before(std::stop_token stop) { return impl_->Before(std::move(stop)); }

Result<std::optional<Checkpoint>> Recorder::After(std::string_view tool, std::string_view summary,
                                                  std::stop_token stop) {
  // Callers can record only tool checkpoints; undo and redo entries come from Apply, which fills
  // in what they revert.
  return impl_->After(tool, summary, Checkpoint::Kind::kTool, {}, std::move(stop));
}

Result<std::vector<Checkpoint>> Recorder::List() const { return impl_->List(); }
Result<RestorePlan> Recorder::PlanUndo(int count) { return impl_->PlanUndo(count); }
Result<RestorePlan> Recorder::PlanRedo() { return impl_->PlanRedo(); }
Result<RestorePlan> Recorder::PlanBackTo(std::uint64_t id) { return impl_->PlanBackTo(id); }
// Returns directory names as SafeName made them, so a session called "a/b" appears as "x612f62". A
// workspace without a store gives an empty list.
std::vector<std::string> Sessions(const std::string& store_root, const std::string& workspace) {
  return ListNames(StoreDir(store_root, workspace) + "/sessions");
}

Result<RestoreReport> Recorder::Apply(const RestorePlan& plan, bool overwrite_conflicts) {
  return impl_->Apply(plan, overwrite_conflicts);
}
Result<std::uint64_t> Recorder::StoreBytes() { return impl_->StoreBytes(); }

std::string StoreDir(const std::string& store_root, const std::string& workspace) {
  // The path is hashed as written, without resolving links or trailing slashes, so "/w" and "/w/"
  // get different stores. The first 24 hex digits, 96 bits, keep the name short.
  return store_root + "/" + platform::Sha256Hex(workspace).substr(0, 24);
}

// Covers the stores of all workspaces under this root and measures afresh at each call, unlike
// Recorder::StoreBytes.
std::uint64_t TotalBytes(const std::string& store_root) { return DirectoryBytes(store_root); }

}  // namespace pelk::checkpoint
