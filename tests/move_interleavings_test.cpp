// The moves for file systems without RENAME_NOREPLACE, run over every
// interleaving of their system calls with those of another instance or of
// another program, on a file system in memory behind the PosixCalls seam.
//
// Each actor runs on a thread of its own, but only one at a time: every
// call into the file system waits at a gate until the scheduler lets it
// through. The scheduler walks all schedules depth first, running each one
// from the start; a state reached before (the file system, and every
// actor's calls and their results so far) is not explored again, since
// what follows it is the same. After every call, at every "ok", and after
// a last run that finds the folder as the schedule left it, the rules of
// the moves are checked.
//
// Two steps of different actors that touch different entries give the
// same state in either order, so only one order is run (sleep sets): each
// call says which entries it reads and writes, and an actor whose pending
// call commutes with every step taken since a sibling schedule ran it
// first is not scheduled again until a step that it does not commute with
// wakes it. Every reachable state is still reached.
#include "moved_name.h"
#include "platform_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rawsort {
namespace {

// ---------------------------------------------------------------------------
// A file system in memory: directories, files and their names, handles.

struct Node {
  bool directory = false;
  std::string content;
  std::map<std::string, int> entries;  // of a directory
  std::string link;  // the target of a symbolic link; empty for any other node
  bool removed = false;  // a folder whose name was removed: nothing can be made in it
  uid_t owner = kUser;
  static constexpr uid_t kUser = 1000;  // the user running the tool
};

struct Stream {
  std::vector<std::string> names;  // read whole when opened
  std::size_t at = 0;
  dirent entry{};
};

// Handles are numbers no real descriptor can have, so that the platform's
// own close() of them does nothing.
constexpr int kFirstHandle = 1 << 29;

// What a call reads and writes: entries as "<folder node>/<name>", and a
// folder's list of names as "<folder node>/*". `everything`: a step that
// commutes with no other.
struct Footprint {
  std::set<std::string> reads, writes;
  bool everything = false;
};

bool Touches(const std::set<std::string>& writes, const Footprint& other) {
  for (const std::string& entry : writes) {
    if (other.reads.count(entry) != 0 || other.writes.count(entry) != 0) return true;
    // A change of any name of a folder changes its list of names.
    const std::string listing = entry.substr(0, entry.find('/')) + "/*";
    if (other.reads.count(listing) != 0) return true;
  }
  return false;
}

bool Commute(const Footprint& a, const Footprint& b) {
  return !a.everything && !b.everything && !Touches(a.writes, b) && !Touches(b.writes, a);
}

class MemoryFileSystem {
 public:
  MemoryFileSystem() { nodes_[0] = Folder(); }  // the working directory

  // Nodes and handles are numbered after who made them, the how-manyth of
  // theirs: the same step gives the same number in every schedule, so that
  // schedules that reach the same state are seen to.
  int NewFile(const std::string& content) {
    Node file;
    file.content = content;
    return Add(file);
  }
  int NewDirectory() { return Add(Folder()); }
  int NewLink(const std::string& target) {
    Node link;
    link.link = target;
    return Add(link);
  }
  static Node Folder() {
    Node folder;
    folder.directory = true;
    return folder;
  }
  Node& node(int id) { return nodes_.at(id); }

  // The node a path names, or -1 with errno set; a symbolic link at its
  // end is followed when `follow` says so. An empty path names `dir`
  // itself, as AT_EMPTY_PATH has it.
  int Find(int dir, const std::string& path, bool follow = false) {
    if (path.empty()) return DirectoryOf(dir);
    int parent;
    std::string last;
    if (!Parent(dir, path, parent, last)) return -1;
    if (last == ".") return parent;
    if (last == "..") return ParentOf(parent);
    const auto found = node(parent).entries.find(last);
    if (found == node(parent).entries.end()) return (errno = ENOENT, -1);
    if (follow && !node(found->second).link.empty()) return Resolve(parent, found->second, 0);
    return found->second;
  }

  // The entry a call on `path` in `dir` names, as a footprint has it;
  // empty where the path leads nowhere.
  std::string EntryKey(int dir, const std::string& path) {
    const int saved = errno;
    int parent;
    std::string last;
    const bool found = Parent(dir, path, parent, last);
    errno = saved;
    return found ? std::to_string(parent) + "/" + last : std::string();
  }
  // The folder that holds the node `id`.
  int FolderOf(int id) { return ParentOf(id); }
  // The list of names of the folder at `path` in `dir`.
  std::string ListingKey(int dir, const std::string& path) {
    const int saved = errno;
    const int id = Find(dir, path);
    errno = saved;
    return id < 0 ? std::string() : std::to_string(id) + "/*";
  }

  // Puts a symbolic link to `target` at `path` in one step, as an exchange
  // of the two would: what stood there goes aside, under its name and
  // ".aside". False when the folder it would stand in is missing.
  bool PlantLink(const std::string& path, const std::string& target) {
    int parent;
    std::string last;
    if (!Parent(AT_FDCWD, path, parent, last)) return false;
    auto& entries = node(parent).entries;
    const auto found = entries.find(last);
    if (found != entries.end()) {
      if (entries.count(last + ".aside") != 0) return false;
      entries[last + ".aside"] = found->second;
    }
    entries[last] = NewLink(target);
    return true;
  }

  // Every name of every node, as paths from the working directory.
  std::map<int, std::vector<std::string>> Names() {
    std::map<int, std::vector<std::string>> names;
    Walk(0, "", names);
    return names;
  }

  // The whole state, as the key of what the actors can still observe.
  std::string State() {
    std::ostringstream out;
    for (const auto& [actor, made] : made_) out << actor << '+' << made << '|';
    for (const auto& [id, paths] : Names()) {
      out << id << ':' << node(id).content.size() << ':' << node(id).content;
      for (const auto& path : paths) out << ',' << path;
      out << ';';
    }
    for (const auto& [fd, id] : handles_) out << 'h' << fd << '=' << id;
    for (const auto& [cookie, stream] : streams_) out << 's' << cookie << '@' << stream.at;
    return out.str();
  }

  // What a file system makes up: nodes shown under another's inode number,
  // as a union file system that passes inode numbers through from its
  // branches shows two files; and link counts answered from a cache, as
  // FUSE does, unless a look asks afresh. The cache holds the counts of
  // the files there at the start (CacheCounts), however they change: a
  // cache that never changes keeps the state small, and is as wrong as
  // one can be.
  std::map<int, int> shown_as;
  std::map<int, nlink_t> cached_counts;
  void CacheCounts() {
    for (const auto& [id, paths] : Names()) {
      cached_counts[id] = static_cast<nlink_t>(paths.size());
    }
  }

  // The calls, with the errors the system gives.
  int Stat(int dir, const char* path, struct stat* status, int flags, bool afresh = false) {
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) == 0) return (errno = ENOENT, -1);
    const int id = Find(dir, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
    if (id < 0) return -1;
    std::memset(status, 0, sizeof *status);
    status->st_dev = 1;
    const auto shown = shown_as.find(id);
    status->st_ino = static_cast<ino_t>(shown == shown_as.end() ? id : shown->second);
    status->st_uid = node(id).owner;
    status->st_mode = node(id).directory       ? S_IFDIR | 0755
                      : !node(id).link.empty() ? S_IFLNK | 0777
                                               : S_IFREG | 0644;
    status->st_size = static_cast<off_t>(node(id).content.size());
    const auto cached = cached_counts.find(id);
    status->st_nlink = !afresh && cached != cached_counts.end()
                           ? cached->second
                           : static_cast<nlink_t>(Names()[id].size());
    return 0;
  }
  int Statx(int dir, const char* path, int flags, struct statx* out) {
    struct stat status;
    if (Stat(dir, path, &status, flags, (flags & AT_STATX_FORCE_SYNC) != 0) != 0) return -1;
    std::memset(out, 0, sizeof *out);
    out->stx_mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_SIZE | STATX_UID;
    out->stx_dev_major = 0;
    out->stx_dev_minor = static_cast<unsigned>(status.st_dev);
    out->stx_ino = status.st_ino;
    out->stx_mode = static_cast<uint16_t>(status.st_mode);
    out->stx_nlink = static_cast<uint32_t>(status.st_nlink);
    out->stx_size = static_cast<uint64_t>(status.st_size);
    out->stx_uid = status.st_uid;
    return 0;
  }
  int Link(int from_dir, const char* from, int to_dir, const char* to) {
    const int id = Find(from_dir, from);
    if (id < 0) return -1;
    if (node(id).directory) return (errno = EPERM, -1);
    int parent;
    std::string last;
    if (!FreeName(to_dir, to, parent, last)) return -1;
    node(parent).entries[last] = id;
    return 0;
  }
  int Rename(int from_dir, const char* from, int to_dir, const char* to) {
    int from_parent, to_parent;
    std::string from_last, to_last;
    if (!Parent(from_dir, from, from_parent, from_last)) return -1;
    const auto found = node(from_parent).entries.find(from_last);
    if (found == node(from_parent).entries.end()) return (errno = ENOENT, -1);
    const int id = found->second;
    if (!Parent(to_dir, to, to_parent, to_last)) return -1;
    if (node(to_parent).removed) return (errno = ENOENT, -1);
    const auto existing = node(to_parent).entries.find(to_last);
    if (existing != node(to_parent).entries.end()) {
      const int other = existing->second;
      if (other == id) return 0;  // two names of one file: nothing happens
      if (node(other).directory && !node(id).directory) return (errno = EISDIR, -1);
      if (!node(other).directory && node(id).directory) return (errno = ENOTDIR, -1);
      if (node(other).directory && !node(other).entries.empty()) return (errno = ENOTEMPTY, -1);
      if (node(other).directory) node(other).removed = true;
    }
    node(from_parent).entries.erase(from_last);
    node(to_parent).entries[to_last] = id;
    return 0;
  }
  int Unlink(int dir, const char* path, int flags) {
    int parent;
    std::string last;
    if (!Parent(dir, path, parent, last)) return -1;
    const auto found = node(parent).entries.find(last);
    if (found == node(parent).entries.end()) return (errno = ENOENT, -1);
    const Node& target = node(found->second);
    if ((flags & AT_REMOVEDIR) != 0) {
      if (!target.directory) return (errno = ENOTDIR, -1);
      if (!target.entries.empty()) return (errno = ENOTEMPTY, -1);
    } else if (target.directory) {
      return (errno = EISDIR, -1);
    }
    if (target.directory) node(found->second).removed = true;
    node(parent).entries.erase(found);
    return 0;
  }
  int MakeDirectory(int dir, const char* path) {
    int parent;
    std::string last;
    if (!FreeName(dir, path, parent, last)) return -1;
    const int id = NewDirectory();
    node(parent).entries[last] = id;
    return 0;
  }
  int OpenDirectory(int dir, const char* path, int flags) {
    const int id = Find(dir, path, (flags & O_NOFOLLOW) == 0);
    if (id < 0) return -1;
    if (!node(id).link.empty()) return (errno = ELOOP, -1);
    if (!node(id).directory) return (errno = ENOTDIR, -1);
    return NewHandle(id);
  }
  int Create(int dir, const char* name) {
    int parent;
    std::string last;
    if (!FreeName(dir, name, parent, last)) return -1;
    const int id = NewFile("");
    node(parent).entries[last] = id;
    return NewHandle(id);
  }
  int Close(int fd) {
    if (handles_.erase(fd) == 0) return (errno = EBADF, -1);
    return 0;
  }
  DIR* OpenStream(int dir, const char* path) {
    // As the platform opens it: never through a symbolic link at its end.
    const int id = Find(dir, path);
    if (id < 0) return nullptr;
    if (!node(id).link.empty()) return (errno = ELOOP, nullptr);
    if (!node(id).directory) return (errno = ENOTDIR, nullptr);
    const int handle = kFirstHandle + NextNumber();
    Stream& stream = streams_[handle];
    for (const auto& [name, ignored] : node(id).entries) stream.names.push_back(name);
    return reinterpret_cast<DIR*>(static_cast<std::intptr_t>(handle));
  }
  dirent* Read(DIR* directory) {
    Stream& stream = streams_.at(static_cast<int>(reinterpret_cast<std::intptr_t>(directory)));
    if (stream.at == stream.names.size()) return nullptr;
    std::snprintf(stream.entry.d_name, sizeof stream.entry.d_name, "%s",
                  stream.names[stream.at++].c_str());
    return &stream.entry;
  }
  int CloseStream(DIR* directory) {
    streams_.erase(static_cast<int>(reinterpret_cast<std::intptr_t>(directory)));
    return 0;
  }

 private:
  int DirectoryOf(int dir) {
    if (dir == AT_FDCWD) return 0;
    const auto handle = handles_.find(dir);
    if (handle == handles_.end()) return (errno = EBADF, -1);
    return handle->second;
  }
  // The folder that holds `dir`; the working directory stands for the
  // root, and is its own.
  int ParentOf(int dir) {
    for (const auto& [id, n] : nodes_) {
      for (const auto& [name, child] : n.entries) {
        if (child == dir && n.directory) return id;
      }
    }
    return 0;
  }
  // Where the symbolic link `link`, in the folder `from`, leads, as the
  // system follows it: relative to `from`, or from the root for "/".
  int Resolve(int from, int link, int depth) {
    if (depth > 8) return (errno = ELOOP, -1);
    const std::string& target = node(link).link;
    int at = target[0] == '/' ? 0 : from;
    std::size_t start = target[0] == '/' ? 1 : 0;
    while (start <= target.size()) {
      std::size_t slash = target.find('/', start);
      if (slash == std::string::npos) slash = target.size();
      const std::string part = target.substr(start, slash - start);
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        at = ParentOf(at);
        continue;
      }
      if (!node(at).directory) return (errno = ENOTDIR, -1);
      const auto found = node(at).entries.find(part);
      if (found == node(at).entries.end()) return (errno = ENOENT, -1);
      const int next = found->second;
      at = node(next).link.empty() ? next : Resolve(at, next, depth + 1);
      if (at < 0) return -1;
    }
    return at;
  }
  // The folder and the name a new entry at `path` would take; false with
  // errno set where it cannot be made: the name is taken, or the folder's
  // own name was removed, so that nothing can be made in it.
  bool FreeName(int dir, const std::string& path, int& parent, std::string& last) {
    if (!Parent(dir, path, parent, last)) return false;
    if (node(parent).removed) return (errno = ENOENT, false);
    if (node(parent).entries.count(last) != 0) return (errno = EEXIST, false);
    return true;
  }
  int NewHandle(int id) {
    const int handle = kFirstHandle + NextNumber();
    handles_[handle] = id;
    return handle;
  }
  // Every level of a path but the last, symbolic links followed.
  bool Parent(int dir, const std::string& path, int& parent, std::string& last) {
    parent = DirectoryOf(dir);
    if (parent < 0) return false;
    std::size_t at = 0;
    for (std::size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
      const std::string part = path.substr(at, slash - at);
      if (part == ".") continue;
      if (part == "..") {
        parent = ParentOf(parent);
        continue;
      }
      const auto found = node(parent).entries.find(part);
      if (found == node(parent).entries.end()) return (errno = ENOENT, false);
      const int next = found->second;
      parent = node(next).link.empty() ? next : Resolve(parent, next, 0);
      if (parent < 0) return false;
      if (!node(parent).directory) return (errno = ENOTDIR, false);
    }
    last = path.substr(at);
    return true;
  }
  void Walk(int dir, const std::string& prefix, std::map<int, std::vector<std::string>>& names) {
    for (const auto& [name, id] : node(dir).entries) {
      names[id].push_back(prefix + name);
      if (node(id).directory) Walk(id, prefix + name + "/", names);
    }
  }

  int NextNumber();
  int Add(Node node) {
    const int id = NextNumber();
    nodes_[id] = std::move(node);
    return id;
  }

  std::map<int, Node> nodes_;
  std::map<int, int> made_;  // by actor (-1: the test itself), how many numbers taken
  std::map<int, int> handles_;
  std::map<int, Stream> streams_;
};

// ---------------------------------------------------------------------------
// The scheduler.

// Thrown at a gate to end an actor: a schedule cut short, or a kill.
struct Stopped {};

class Scheduler;
thread_local int current_actor = -1;

int MemoryFileSystem::NextNumber() { return 1 + (current_actor + 1) * 100000 + made_[current_actor]++; }
Scheduler* scheduler = nullptr;

class Scheduler {
 public:
  using Actor = std::function<void()>;

  // Runs every schedule of the actors that `make_actors` gives, each on a
  // file system that `set_up` makes afresh; `check_end` after each one that
  // ran to its end. Returns how many did.
  long ExploreAll(const std::function<std::vector<Actor>()>& make_actors,
                  const std::function<void()>& set_up, const std::function<void()>& check_end) {
    // Only one actor runs at a time, handing over to the next at every
    // call: on one processor a hand-over takes a third of the time it
    // takes between two.
    // The one it runs on now, so that suites run side by side spread.
    if (const int cpu = sched_getcpu(); cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<std::pair<int, int>> choices;  // taken, of how many
    visited_.clear();
    long complete = 0;
    for (;;) {
      set_up();
      ++runs_;
      if (RunOnce(make_actors(), choices)) {
        check_end();
        ++complete;
      }
      while (!choices.empty() && choices.back().first + 1 == choices.back().second) {
        choices.pop_back();
      }
      if (choices.empty()) return complete;
      ++choices.back().first;
    }
  }

  // Called by an actor before each call that another actor could see or
  // be seen by, with what the call will be: waits for its turn.
  void Gate(const std::string& call, std::function<Footprint()> footprint) {
    // Once a run is given up, an actor that calls on its way out (closing
    // a folder it read, say) is stopped again at once.
    if (stopping_) throw Stopped();
    Slot& me = slots_[static_cast<std::size_t>(current_actor)];
    me.pending = call;
    me.footprint = std::move(footprint);
    me.waiting = true;
    back_.release();
    me.go.acquire();
    me.waiting = false;
    if (stopping_) throw Stopped();
    Note(call);
  }
  // What a call was and gave, for the actor's history and the report.
  void Note(const std::string& text) {
    slots_[static_cast<std::size_t>(current_actor)].history += text;
    trace += std::to_string(current_actor) + " " + text;
    if (text.back() == ';') trace += '\n';
  }

  long runs() const { return runs_; }
  std::string trace;                   // the calls of the run so far, for a report
  std::function<std::string()> state;  // the file system's state
  std::function<void()> after_step;    // the checks after every call

 private:
  struct Slot {
    std::binary_semaphore go{0};
    bool waiting = false, done = false;
    std::string pending, history;
    // The pending call's, in the state as it is when asked.
    std::function<Footprint()> footprint;
  };

  // Runs the actors along `choices`, extending it where it ends; false
  // when the run reached a state explored before. One actor runs at a
  // time: the others wait at their gates, and the scheduler waits on
  // `back_` until the one running is at its next gate or done.
  bool RunOnce(std::vector<Actor> actors, std::vector<std::pair<int, int>>& choices) {
    const std::size_t n = actors.size();
    slots_ = std::vector<Slot>(n);
    stopping_ = false;
    trace.clear();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, i, actor = std::move(actors[i])] {
        current_actor = static_cast<int>(i);
        try {
          Gate("start;", [] { return Footprint{}; });
          actor();
        } catch (const Stopped&) {
        }
        slots_[i].done = true;
        back_.release();
      });
      back_.acquire();
    }
    bool fresh = true;
    // The actors asleep: each one's pending call commutes with every step
    // taken since a schedule that ran it first at that point.
    std::vector<int> asleep;
    const auto stop = [&](const std::vector<int>& ready) {
      fresh = false;
      stopping_ = true;
      for (const int i : ready) {
        slots_[static_cast<std::size_t>(i)].go.release();
        back_.acquire();
      }
    };
    for (std::size_t depth = 0;; ++depth) {
      if (after_step) after_step();
      std::vector<int> ready, candidates;
      for (std::size_t i = 0; i < n; ++i) {
        if (!slots_[i].waiting) continue;
        ready.push_back(static_cast<int>(i));
        if (std::find(asleep.begin(), asleep.end(), static_cast<int>(i)) == asleep.end()) {
          candidates.push_back(static_cast<int>(i));
        }
      }
      if (ready.empty()) break;
      // Every order from here was run from a sibling schedule.
      if (candidates.empty()) {
        stop(ready);
        break;
      }
      if (depth >= choices.size()) {
        std::string key = state();
        for (const Slot& slot : slots_) key += "#" + slot.history + "@" + slot.pending;
        // Reached before with no more actors asleep: everything that can
        // follow was run from there.
        std::set<int> sleeping(asleep.begin(), asleep.end());
        auto& before = visited_[std::move(key)];
        if (std::any_of(before.begin(), before.end(), [&](const std::set<int>& earlier) {
              return std::includes(sleeping.begin(), sleeping.end(), earlier.begin(),
                                   earlier.end());
            })) {
          stop(ready);
          break;
        }
        before.push_back(std::move(sleeping));
        choices.emplace_back(0, static_cast<int>(candidates.size()));
      }
      const std::size_t taken = static_cast<std::size_t>(choices[depth].first);
      const int chosen = candidates[taken];
      const auto footprint = [&](int i) { return slots_[static_cast<std::size_t>(i)].footprint(); };
      const Footprint step = footprint(chosen);
      std::vector<int> next;
      for (const int i : asleep) {
        if (Commute(footprint(i), step)) next.push_back(i);
      }
      for (std::size_t k = 0; k < taken; ++k) {
        if (Commute(footprint(candidates[k]), step)) next.push_back(candidates[k]);
      }
      asleep = std::move(next);
      slots_[static_cast<std::size_t>(chosen)].go.release();
      back_.acquire();
    }
    for (auto& thread : threads) thread.join();
    return fresh;
  }

  std::vector<Slot> slots_;
  std::binary_semaphore back_{0};
  bool stopping_ = false;
  // Each state reached, with the sets of actors asleep each time.
  std::unordered_map<std::string, std::vector<std::set<int>>> visited_;
  long runs_ = 0;
};

// ---------------------------------------------------------------------------
// The seam: every call goes through the gate to the file system in memory.

MemoryFileSystem* files = nullptr;
// Calls left before the actor that counts them is killed; -1: no kill.
thread_local long calls_before_kill = -1;

// Before a call: a kill, if one is due, and the actor's turn. A call that
// no other actor can change the outcome of, nor see, needs no turn.
// `footprint` gives what the call reads and writes, in the state as it is
// when asked; without one, the call commutes with no other.
bool InOwnHoldingFolder(const Footprint& footprint);

void Gate(const char* call, const std::string& path, bool seen = true,
          std::function<Footprint()> footprint = [] { return Footprint{{}, {}, true}; }) {
  if (calls_before_kill == 0) throw Stopped();
  if (calls_before_kill > 0) --calls_before_kill;
  if (scheduler == nullptr) return;
  if (seen && !InOwnHoldingFolder(footprint())) {
    scheduler->Gate(std::string(call) + " " + path, std::move(footprint));
  } else {
    scheduler->Note(std::string(call) + " " + path);
  }
}

// Footprints of the calls, from the entries they name.
Footprint Reads(std::initializer_list<std::string> reads) {
  Footprint footprint;
  for (const std::string& entry : reads) {
    if (entry.empty()) footprint.everything = true;
    footprint.reads.insert(entry);
  }
  return footprint;
}
Footprint Writes(std::initializer_list<std::string> writes, Footprint also = {}) {
  for (const std::string& entry : writes) {
    if (entry.empty()) also.everything = true;
    also.writes.insert(entry);
  }
  return also;
}
long Done(long value) {
  if (scheduler != nullptr) {
    scheduler->Note("=" + std::to_string(value) + (value < 0 ? "/" + std::to_string(errno) : "") +
                    ";");
  }
  return value;
}

PosixCalls MemoryCalls() {
  PosixCalls calls = SystemCalls();
  calls.readdir = [](DIR* directory) {
    // From the names read when the folder was opened.
    Gate("readdir", "", true, [] { return Footprint{}; });
    dirent* entry = files->Read(directory);
    Done(entry != nullptr ? 1 : 0);
    return entry;
  };
  calls.opendirat = [](int dir, const char* path) {
    Gate("opendir", path, true, [dir, name = std::string(path)] {
      Footprint footprint = Reads({files->EntryKey(dir, name)});
      if (const std::string listing = files->ListingKey(dir, name); !listing.empty()) {
        footprint.reads.insert(listing);
      }
      return footprint;
    });
    DIR* directory = files->OpenStream(dir, path);
    Done(directory != nullptr ? 0 : -1);
    return directory;
  };
  calls.closedir = [](DIR* directory) {
    Gate("closedir", "", true, [] { return Footprint{}; });
    return static_cast<int>(Done(files->CloseStream(directory)));
  };
  // Only the target directory is opened by path, and no actor renames it.
  calls.open = [](const char* path, int flags) {
    Gate("open", path, false);
    return static_cast<int>(Done(files->OpenDirectory(AT_FDCWD, path, flags)));
  };
  calls.openat = [](int dir, const char* path, int flags) {
    Gate("openat", path, true,
         [dir, name = std::string(path)] { return Reads({files->EntryKey(dir, name)}); });
    return static_cast<int>(Done(files->OpenDirectory(dir, path, flags)));
  };
  calls.create = [](int dir, const char* name) {
    Gate("create", name, true,
         [dir, entry = std::string(name)] { return Writes({files->EntryKey(dir, entry)}); });
    return static_cast<int>(Done(files->Create(dir, name)));
  };
  // A handle is the process's own: no other actor sees it closed.
  calls.close = [](int fd) {
    Gate("close", "", false);
    return static_cast<int>(Done(files->Close(fd)));
  };
  calls.geteuid = [] { return Node::kUser; };
  calls.fstatat = [](int dir, const char* path, struct stat* status, int flags) {
    // A look at a handle's own folder sees nothing another actor can
    // change: a folder's owner stays.
    Gate("stat", path, path[0] != '\0',
         [dir, name = std::string(path)] { return Reads({files->EntryKey(dir, name)}); });
    const int result = files->Stat(dir, path, status, flags);
    Done(result == 0 ? static_cast<long>(status->st_ino) : -1);
    return result;
  };
  calls.statx = [](int dir, const char* path, int flags, unsigned, struct statx* status) {
    Gate("statx", path, path[0] != '\0',
         [dir, name = std::string(path)] { return Reads({files->EntryKey(dir, name)}); });
    const int result = files->Statx(dir, path, flags, status);
    Done(result == 0 ? static_cast<long>(status->stx_ino) : -1);
    return result;
  };
  calls.renameat2 = [](int, const char* from, int, const char*, unsigned) {
    Gate("renameat2", from, false);
    errno = EINVAL;  // as FUSE file systems answer RENAME_NOREPLACE
    return static_cast<int>(Done(-1));
  };
  calls.linkat = [](int from_dir, const char* from, int to_dir, const char* to, int) {
    Gate("link", std::string(from) + ">" + to, true,
         [from_dir, to_dir, a = std::string(from), b = std::string(to)] {
           return Writes({files->EntryKey(to_dir, b)}, Reads({files->EntryKey(from_dir, a)}));
         });
    return static_cast<int>(Done(files->Link(from_dir, from, to_dir, to)));
  };
  calls.renameat = [](int from_dir, const char* from, int to_dir, const char* to) {
    Gate("rename", std::string(from) + ">" + to, true,
         [from_dir, to_dir, a = std::string(from), b = std::string(to)] {
           return Writes({files->EntryKey(from_dir, a), files->EntryKey(to_dir, b)});
         });
    return static_cast<int>(Done(files->Rename(from_dir, from, to_dir, to)));
  };
  calls.unlinkat = [](int dir, const char* path, int flags) {
    // Removing a folder sees whether it is empty.
    Gate("unlink", path, true, [dir, flags, name = std::string(path)] {
      Footprint footprint = Writes({files->EntryKey(dir, name)});
      if ((flags & AT_REMOVEDIR) != 0) {
        if (const std::string listing = files->ListingKey(dir, name); !listing.empty()) {
          footprint.reads.insert(listing);
        }
      }
      return footprint;
    });
    return static_cast<int>(Done(files->Unlink(dir, path, flags)));
  };
  calls.mkdirat = [](int dir, const char* path, mode_t) {
    Gate("mkdir", path, true,
         [dir, name = std::string(path)] { return Writes({files->EntryKey(dir, name)}); });
    return static_cast<int>(Done(files->MakeDirectory(dir, path)));
  };
  // Each actor is a process of its own.
  calls.getpid = [] { return static_cast<pid_t>(100 + current_actor); };
  return calls;
}

// ---------------------------------------------------------------------------
// The folder, the actors and the rules.

// The name that a move gives the entry `entry` of the sound `id` in RAW.
std::string NewName(std::string_view entry, int id, bool number_only = false) {
  std::string name;
  BuildNewName(entry, id, number_only, name);
  return name;
}

// The entry's name, its two names in RAW, and a bystander's.
std::string old_name, new_name, number_only_name;
const std::string kBystander = NewName("B.RAW", 2);

// What one instance moves: the new names in RAW it moves the entry to or
// from, in turn. Into RAW, a run has one form, the number with the old
// name or the number alone ("-n"); back out of it, the undo moves every
// name it lists there.
using Moves = std::vector<std::string>;
Moves plain_run, numbered_run;

// Gives the entry the name `name`, and its names in RAW with it.
void NameTheEntry(const std::string& name) {
  old_name = name;
  new_name = NewName(name, 1);
  number_only_name = NewName(name, 1, true);
  plain_run = {new_name};
  numbered_run = {number_only_name};
}
[[maybe_unused]] const bool named = (NameTheEntry("A.RAW"), true);

// Which way the instances move the entry: into RAW, as the tool does, or
// back out of it, as the undo does. The entry stands at its source at the
// start and is to end at its destination; the other programs act on those.
bool moving_back = false;
// Where the entry stands in RAW at the start of a move back: one name, or
// one of each form, as runs of both forms cut short can leave it.
Moves start_names = plain_run;
// The file system shows another program's file at the destination under
// the entry's own inode number, as a union file system can.
bool made_up_identity = false;
std::string Source(const std::string& raw = new_name) { return moving_back ? "RAW/" + raw : old_name; }
std::string Destination(const std::string& raw = new_name) {
  return moving_back ? old_name : "RAW/" + raw;
}
// Where another program puts the entry aside: beside its source.
std::string Aside() { return moving_back ? "RAW/A.aside" : "A.aside"; }

struct Folder {
  MemoryFileSystem fs;
  int original = -1;      // the entry the tool is to move
  std::set<int> entries;  // the files that stood at the old name: the original, a newcomer
  std::set<int> others;   // files another program made
  std::map<int, std::string> expected;  // every file's content, as its makers wrote it
  int theirs = -1;        // a file another program made at the new name
  // Files of the user's that no step may touch, by where they stand.
  std::map<std::string, int> bystanders;
  bool trapped = false;  // another program put a symbolic link among the holding folders
  std::set<int> cleared;  // the instances past their clear-up at start
  std::vector<std::string> faults;
  int oks = 0;  // how many times an instance said "ok"

  // Where each file ended, and how many "ok"s were said: what a schedule
  // came to, before the last run.
  std::string Outcome() {
    std::string outcome = std::to_string(oks) + " ok";
    auto names = fs.Names();
    for (const auto& [id, ignored] : expected) {
      outcome += id == original ? "; original:" : id == theirs ? "; theirs:" : "; newcomer:";
      for (const auto& name : names[id]) outcome += " " + name;
    }
    return outcome;
  }

  Folder() {
    original = NewFile("original");
    entries.insert(original);
    fs.node(0).entries["RAW"] = fs.NewDirectory();
    if (moving_back) {
      for (const std::string& name : start_names) Place("RAW/" + name, original);
    } else {
      Place(old_name, original);
    }
    if (made_up_identity) {
      theirs = NewFile("theirs");
      others.insert(theirs);
      Place(Destination(), theirs);
      fs.shown_as[theirs] = original;
    }
    fs.CacheCounts();
    // Beside it, a file of the working directory and one sorted before,
    // whose names have the forms of a held name and of its new name.
    for (const std::string& path : {std::string("B.RAW"), "RAW/" + kBystander}) {
      const int id = fs.NewFile(path);
      bystanders[path] = id;
      const std::string name(path);
      const std::size_t slash = name.rfind('/');
      const int parent = slash == std::string::npos ? 0 : At(name.substr(0, slash));
      fs.node(parent).entries[name.substr(slash + 1)] = id;
    }
  }
  int NewFile(const std::string& content) {
    const int id = fs.NewFile(content);
    expected[id] = content;
    return id;
  }
  int At(const std::string& path) { return fs.Find(AT_FDCWD, path); }
  // Puts `id` at `path`, a name of the working directory or of RAW.
  void Place(const std::string& path, int id) {
    const std::size_t slash = path.rfind('/');
    const int parent = slash == std::string::npos ? 0 : At(path.substr(0, slash));
    fs.node(parent).entries[path.substr(slash + 1)] = id;
  }
  void Fault(const std::string& what) {
    if (faults.size() < 5) {
      faults.push_back(what + " in " + fs.State() + "\n" + (scheduler ? scheduler->trace : ""));
    }
  }
  // After every call: the user's other files are where they were, and
  // nothing was made or moved outside the holding folders but the entry
  // and what other programs did.
  void CheckOutside() {
    for (const auto& [path, id] : bystanders) {
      if (At(path) != id) Fault(path + " was moved or removed");
    }
    const std::set<std::string> allowed[] = {
        {old_name, "RAW", "B.RAW", "A.aside"},
        {new_name, number_only_name, kBystander, ".rawsort-moves", ".rawsort-moves.aside",
         "A.aside"}};
    const int folders[] = {0, At("RAW")};
    for (int i = 0; i < 2; ++i) {
      for (const auto& [name, ignored] : fs.node(folders[i]).entries) {
        if (allowed[i].count(name) == 0) Fault("made outside the holding folders: " + name);
      }
    }
  }
  // After every call: no file of anyone's is without a name.
  void CheckNamed() {
    CheckOutside();
    auto names = fs.Names();
    for (const auto& [id, ignored] : expected) {
      if (names[id].empty()) Fault("file " + std::to_string(id) + " lost its last name");
    }
  }
  // At an "ok": the entry is at its destination and gone from its source.
  void CheckMoved(const std::string& raw) {
    ++oks;
    const int moved = At(Destination(raw));
    if (moved < 0) return Fault("ok without a file at the new name");
    if (entries.count(moved) == 0) Fault("ok for a file that never stood at the old name");
    if (At(Source(raw)) == moved) Fault("ok with the file still at its old name");
  }
  // The names of a file but those in the holding folders, and those that
  // another program gave it itself (putting it aside).
  std::vector<std::string> NamesOutside(int id) {
    std::vector<std::string> outside;
    const auto names = fs.Names();
    const auto found = names.find(id);
    if (found == names.end()) return outside;
    for (const std::string& path : found->second) {
      if (path.rfind("RAW/.rawsort-moves", 0) != 0 && path.find(".aside") == std::string::npos) {
        outside.push_back(path);
      }
    }
    return outside;
  }
  // After the last run: every file whole, none under both the old and the
  // new name, another program's file at the new name still there, and
  // nothing of the moves' own left.
  void CheckSettled() {
    CheckNamed();
    for (const auto& [id, content] : expected) {
      if (fs.node(id).content != content) Fault("file " + std::to_string(id) + " changed");
    }
    if (theirs >= 0 && At(Destination()) != theirs) {
      Fault("another program's file was replaced");
    }
    // Where a symbolic link stands among the holding folders, the next run
    // will not use them: what it would complete stays as it is.
    if (trapped) return;
    for (const auto& [id, ignored] : expected) {
      const auto names = NamesOutside(id);
      if (names.size() > 1) Fault("a file under " + names[0] + " and " + names[1]);
    }
    if (At("RAW/.rawsort-moves") >= 0) Fault("holding folders left");
  }
};

Folder* folder = nullptr;

// How many of the actors are instances of the tool (the first ones), and
// whether another program reaches into the holding folders.
int instance_count = 0;
bool others_reach_holding_folders = false;

// A step of an instance that touches only entries inside its own folder in
// the holding folders, once no other actor can ever reach them again, is
// taken without a turn: it commutes with every step any other actor will
// take, so every order of it among theirs comes to the same. Another
// instance reaches them only in the clear-up at its start; the other
// programs never do, but the one that plants links.
bool InOwnHoldingFolder(const Footprint& footprint) {
  if (footprint.everything || others_reach_holding_folders || current_actor < 0 ||
      current_actor >= instance_count || folder == nullptr) {
    return false;
  }
  for (int other = 0; other < instance_count; ++other) {
    if (other != current_actor && folder->cleared.count(other) == 0) return false;
  }
  const int own = folder->At("RAW/.rawsort-moves/" + std::to_string(100 + current_actor) + ".0");
  if (own < 0) return false;
  std::set<std::string> entries = footprint.reads;
  entries.insert(footprint.writes.begin(), footprint.writes.end());
  for (const std::string& entry : entries) {
    int at = std::stoi(entry.substr(0, entry.find('/')));
    while (at != own && at != 0) at = folder->fs.FolderOf(at);
    if (at != own) return false;
  }
  return true;
}

// One instance of the tool: a whole stage's calls on the platform. Once
// it is done, its own holding folder is gone, unless it keeps a file whose
// put-back was refused.
void RunInstance(const Moves& run = plain_run) {
  PosixPlatform platform(MemoryCalls());
  platform.OpenTargetDirectory("RAW", kMovedForms);
  folder->cleared.insert(current_actor);
  for (const std::string& raw : run) {
    const bool moved =
        moving_back ? platform.MoveOutOfTarget(raw.c_str(), old_name.c_str())
                    : platform.MoveIntoTarget(old_name.c_str(), raw.c_str());
    if (moved) folder->CheckMoved(raw);
  }
  platform.CloseTargetDirectory();
  const std::string own = "RAW/.rawsort-moves/" + std::to_string(100 + current_actor) + ".0";
  if (folder->trapped || folder->At(own) < 0) return;
  bool holds_a_file = false;
  for (const auto& [id, paths] : folder->fs.Names()) {
    for (const auto& path : paths) {
      if (path.rfind(own + "/", 0) == 0 && !folder->fs.node(id).directory) holds_a_file = true;
    }
  }
  if (!holds_a_file) folder->Fault("an instance left its holding folder behind");
}

// Another program's step, through the gate like the tool's calls. Without
// the entries it names, it commutes with no other step.
void OtherProgram(const char* what, const std::function<void()>& step,
                  std::initializer_list<std::string> writes = {},
                  std::initializer_list<std::string> reads = {}) {
  Gate(what, "", true,
       [written = std::vector<std::string>(writes), read = std::vector<std::string>(reads)] {
         Footprint footprint{{}, {}, written.empty() && read.empty()};
         for (const auto& path : written) footprint.writes.insert(files->EntryKey(AT_FDCWD, path));
         for (const auto& path : read) footprint.reads.insert(files->EntryKey(AT_FDCWD, path));
         return footprint;
       });
  step();
  Done(0);
}

// The last runs, alone and without kills, that a user would start next.
void RunAgain(const std::vector<Moves>& runs) {
  Scheduler* saved = scheduler;
  scheduler = nullptr;
  calls_before_kill = -1;
  for (const Moves& run : runs) RunInstance(run);
  scheduler = saved;
}

class MoveInterleavings : public ::testing::Test {
 protected:
  // Explores every schedule of the tool's instances and `others`, checks
  // each, and returns what the schedules came to.
  std::set<std::string> Explore(int instances, std::vector<std::function<void()>> others) {
    return Explore(std::vector<Moves>(static_cast<std::size_t>(instances), plain_run),
                   std::move(others), {plain_run});
  }
  // The same with instances of the runs `runs`, followed by a last run of
  // each of `last`.
  std::set<std::string> Explore(const std::vector<Moves>& runs,
                                std::vector<std::function<void()>> others,
                                const std::vector<Moves>& last) {
    const int instances = static_cast<int>(runs.size());
    instance_count = instances;
    Scheduler schedules;
    scheduler = &schedules;
    schedules.state = [] { return folder->fs.State(); };
    schedules.after_step = [] { folder->CheckNamed(); };
    std::unique_ptr<Folder> current;
    std::vector<std::string> faults;
    std::set<std::string> outcomes;
    const long complete = schedules.ExploreAll(
        [&] {
          std::vector<Scheduler::Actor> actors;
          for (const Moves& run : runs) actors.emplace_back([run] { RunInstance(run); });
          for (const auto& other : others) actors.push_back(other);
          return actors;
        },
        [&] {
          current = std::make_unique<Folder>();
          folder = current.get();
          files = &current->fs;
        },
        [&] {
          outcomes.insert(folder->Outcome());
          RunAgain(last);
          folder->CheckSettled();
          for (const auto& fault : folder->faults) {
            if (faults.size() < 5) faults.push_back(fault);
          }
        });
    scheduler = nullptr;
    EXPECT_EQ(faults, std::vector<std::string>());
    std::printf("%ld runs, %ld of them to their end (the rest reached a state seen before)\n",
                schedules.runs(), complete);
    for (const auto& outcome : outcomes) std::printf("  %s\n", outcome.c_str());
    return outcomes;
  }
};

// Another program's steps.
void ReplaceTheEntry() {
  // The old file goes aside under a name of the program's own, and a new
  // file takes the old name, as an editor's safe save does.
  OtherProgram(
      "aside", [] { folder->fs.Rename(AT_FDCWD, Source().c_str(), AT_FDCWD, Aside().c_str()); },
      {Source(), Aside()});
  OtherProgram("create", [] {
    if (folder->At(Source()) >= 0) return;
    const int id = folder->NewFile("newcomer");
    folder->others.insert(id);
    folder->entries.insert(id);
    folder->Place(Source(), id);
  }, {Source()});
}

void AppendToTheEntry() {
  for (int i = 0; i < 2; ++i) {
    OtherProgram("append", [] {
      const int id = folder->At(Source());
      if (id < 0) return;
      folder->fs.node(id).content += "+";
      folder->expected[id] += "+";
    }, {}, {Source()});
  }
}

void CreateTheTarget() {
  OtherProgram("create target", [] {
    if (folder->At(Destination()) >= 0) return;
    const int id = folder->NewFile("theirs");
    folder->others.insert(id);
    folder->theirs = id;
    folder->Place(Destination(), id);
  }, {Destination()});
}

// Another program turns a holding folder, or a folder it lies in, into a
// symbolic link, at any moment: to the working directory ("/" here), or to
// the folder above the link's own.
std::function<void()> PlantLink(const std::string& path, const std::string& target) {
  return [path, target] {
    OtherProgram("plant link", [&] {
      if (folder->fs.PlantLink(path, target)) folder->trapped = true;
    });
  };
}

// Each test names what some schedules must come to, so that a scheduler
// that explored less would be seen to.
bool Has(const std::set<std::string>& outcomes, const std::string& outcome) {
  return outcomes.count(outcome) != 0;
}

TEST_F(MoveInterleavings, TwoInstancesMovingTheSameEntry) {
  const auto outcomes = Explore(2, {});
  // One "ok" or two, never the file anywhere but at its new name.
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW"));
  EXPECT_TRUE(Has(outcomes, "2 ok; original: RAW/0001 - A.RAW"));
}

TEST_F(MoveInterleavings, AProgramThatReplacesTheEntry) {
  const auto outcomes = Explore(1, {ReplaceTheEntry});
  // Moved before the program came: its new file takes the old name.
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW; newcomer: A.RAW"));
  // Replaced before the link: the newcomer is what moves.
  EXPECT_TRUE(Has(outcomes, "1 ok; original: A.aside; newcomer: RAW/0001 - A.RAW"));
  // Replaced after the link: the newcomer is put back, no "ok".
  EXPECT_TRUE(Has(outcomes, "0 ok; original: A.aside RAW/0001 - A.RAW; newcomer: A.RAW"));
}

TEST_F(MoveInterleavings, AProgramThatWritesToTheEntry) {
  const auto outcomes = Explore(1, {AppendToTheEntry});
  // A file written to while it moves still moves, whatever was written.
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW"));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.rfind("1 ok;", 0), 0u) << outcome;
}

TEST_F(MoveInterleavings, AProgramThatCreatesTheTarget) {
  const auto outcomes = Explore(1, {CreateTheTarget});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW"));
  EXPECT_TRUE(Has(outcomes, "0 ok; original: A.RAW; theirs: RAW/0001 - A.RAW"));
}

TEST_F(MoveInterleavings, TwoInstancesAndAProgramThatReplacesTheEntry) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "some 75000 runs take many minutes under the sanitizers; the release build runs them";
#endif
  const auto outcomes = Explore(2, {ReplaceTheEntry});
  EXPECT_TRUE(Has(outcomes, "2 ok; original: RAW/0001 - A.RAW; newcomer: A.RAW"));
  EXPECT_TRUE(Has(outcomes, "0 ok; original: A.aside RAW/0001 - A.RAW; newcomer: A.RAW"));
}

TEST_F(MoveInterleavings, ALinkPutAmongTheHoldingFoldersLeadsNowhere) {
  const std::string root = "RAW/.rawsort-moves";
  const std::string instance = root + "/100.0";
  for (const std::string& path : {root, instance, instance + "/" + new_name}) {
    for (const char* target : {"/", ".."}) {
      SCOPED_TRACE(path + " -> " + target);
      others_reach_holding_folders = true;
      const auto outcomes = Explore(1, {PlantLink(path, target)});
      others_reach_holding_folders = false;
      // Planted too late to matter, the move is made.
      EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW"));
    }
  }
}

// A kill after every call of a run `killed`, and then the last runs
// `last` that a user starts next: the entry ends under one name, one of
// `ends`.
void KillAfterEachStep(const Moves& killed_run, const std::vector<Moves>& last,
                       const std::set<std::string>& ends) {
  long kills = 0;
  for (long calls = 0;; ++calls, ++kills) {
    Folder killed;
    folder = &killed;
    files = &killed.fs;
    calls_before_kill = calls;
    bool finished = true;
    try {
      RunInstance(killed_run);
    } catch (const Stopped&) {
      finished = false;
    }
    calls_before_kill = -1;
    killed.CheckNamed();
    RunAgain(last);
    killed.CheckSettled();
    const auto names = killed.NamesOutside(killed.original);
    EXPECT_TRUE(names.size() == 1 && ends.count(names[0]) != 0)
        << "killed after " << calls << " calls: " << killed.Outcome();
    EXPECT_EQ(killed.faults, std::vector<std::string>()) << "killed after " << calls << " calls";
    if (finished) break;
  }
  std::printf("killed after each of %ld calls\n", kills);
}
void KillAfterEachStep() { KillAfterEachStep(plain_run, {plain_run}, {Destination()}); }

TEST_F(MoveInterleavings, AKillAfterAnyStepIsCompletedByTheNextRun) { KillAfterEachStep(); }

// Runs of both forms: "-n" cut short after its link leaves the file under
// its old name and the number alone, and a plain run then finds it there,
// or the other way round; or both run at once. Every file ends under one
// name in RAW, of either form.
TEST_F(MoveInterleavings, AKillOfEitherFormIsCompletedByARunOfTheOther) {
  const std::set<std::string> either = {Destination(new_name), Destination(number_only_name)};
  KillAfterEachStep(numbered_run, {plain_run, numbered_run}, either);
  KillAfterEachStep(plain_run, {numbered_run, plain_run}, either);
}

TEST_F(MoveInterleavings, TwoInstancesOfEitherFormAtOnce) {
  const auto outcomes = Explore({plain_run, numbered_run}, {}, {plain_run, numbered_run});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001 - A.RAW"));
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001.RAW"));
}

// A union file system shows another program's file at the new name under
// the entry's inode number, each with one link: they look like one file,
// but neither may lose its name.
class MadeUpIdentities : public MoveInterleavings {
 protected:
  void SetUp() override { made_up_identity = true; }
  void TearDown() override { made_up_identity = false; }
};

TEST_F(MadeUpIdentities, AKillAtAnyStepLeavesBothUnderTheirNames) {
  KillAfterEachStep(plain_run, {plain_run}, {old_name});
}

TEST_F(MadeUpIdentities, TwoInstancesLeaveBothUnderTheirNames) {
  EXPECT_EQ(Explore(2, {}), std::set<std::string>{"0 ok; original: A.RAW; theirs: RAW/0001 - A.RAW"});
}

// The same moves back out of RAW, as the undo makes them.
class MoveBackInterleavings : public MoveInterleavings {
 protected:
  void SetUp() override { moving_back = true; }
  void TearDown() override { moving_back = false; }
};

TEST_F(MoveBackInterleavings, TwoInstancesMovingTheSameEntryBack) {
  const auto outcomes = Explore(2, {});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: A.RAW"));
  EXPECT_TRUE(Has(outcomes, "2 ok; original: A.RAW"));
}

TEST_F(MoveBackInterleavings, AProgramThatReplacesTheEntryInRaw) {
  const auto outcomes = Explore(1, {ReplaceTheEntry});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: A.RAW; newcomer: RAW/0001 - A.RAW"));
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/A.aside; newcomer: A.RAW"));
  EXPECT_TRUE(Has(outcomes, "0 ok; original: A.RAW RAW/A.aside; newcomer: RAW/0001 - A.RAW"));
}

TEST_F(MoveBackInterleavings, AProgramThatMakesAFileAtTheOldName) {
  const auto outcomes = Explore(1, {CreateTheTarget, AppendToTheEntry});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: A.RAW"));
  EXPECT_TRUE(Has(outcomes, "0 ok; original: RAW/0001 - A.RAW; theirs: A.RAW"));
}

TEST_F(MoveBackInterleavings, AKillAfterAnyStepIsCompletedByTheNextRun) { KillAfterEachStep(); }

TEST_F(MoveBackInterleavings, TwoNamesInRawOfOneFileGoBackAsOne) {
  // As runs of both forms can leave it: the undo lists both names, and
  // moves the file back once, however it is cut short or joined.
  start_names = {new_name, number_only_name};
  const Moves both = start_names;
  KillAfterEachStep(both, {both}, {old_name});
  const auto outcomes = Explore({both}, {}, {both});
  start_names = plain_run;
  EXPECT_TRUE(Has(outcomes, "1 ok; original: A.RAW"));
}

class MadeUpIdentitiesBack : public MoveBackInterleavings {
 protected:
  void SetUp() override {
    moving_back = true;
    made_up_identity = true;
  }
  void TearDown() override {
    moving_back = false;
    made_up_identity = false;
  }
};

TEST_F(MadeUpIdentitiesBack, AKillAtAnyStepLeavesBothUnderTheirNames) {
  KillAfterEachStep(plain_run, {plain_run}, {"RAW/0001 - A.RAW"});
}

TEST_F(MadeUpIdentitiesBack, TwoInstancesLeaveBothUnderTheirNames) {
  EXPECT_EQ(Explore(2, {}), std::set<std::string>{"0 ok; original: RAW/0001 - A.RAW; theirs: A.RAW"});
}

// An entry whose name is so long that the name of its pair with the
// number in front ("NNNN - <name>") is longer than a name can be: a move
// of the number alone holds it in a folder of the move's own instead,
// under the same rules, both ways.
class LongNames : public MoveInterleavings {
 protected:
  void SetUp() override { NameTheEntry(std::string(246, 'L') + ".RAW"); }
  void TearDown() override {
    NameTheEntry("A.RAW");
    moving_back = false;
    start_names = plain_run;
  }
};

TEST_F(LongNames, AKillAfterAnyStepOfTheNumberAloneIsCompletedByTheNextRun) {
  KillAfterEachStep(numbered_run, {numbered_run}, {Destination(number_only_name)});
}

TEST_F(LongNames, TwoInstancesOfTheNumberAlone) {
  const auto outcomes = Explore({numbered_run, numbered_run}, {}, {numbered_run});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: RAW/0001.RAW"));
  EXPECT_TRUE(Has(outcomes, "2 ok; original: RAW/0001.RAW"));
}

TEST_F(LongNames, MovedBackAKillAfterAnyStepIsCompletedByTheNextRun) {
  moving_back = true;
  start_names = numbered_run;
  KillAfterEachStep(numbered_run, {numbered_run}, {old_name});
}

TEST_F(LongNames, TwoInstancesMovingTheNumberAloneBack) {
  moving_back = true;
  start_names = numbered_run;
  const auto outcomes = Explore({numbered_run, numbered_run}, {}, {numbered_run});
  EXPECT_TRUE(Has(outcomes, "1 ok; original: " + old_name));
  EXPECT_TRUE(Has(outcomes, "2 ok; original: " + old_name));
}

}  // namespace
}  // namespace rawsort
