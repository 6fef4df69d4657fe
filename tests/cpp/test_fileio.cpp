// Files: a rewrite killed at any moment, the lock across processes and
// threads, creation races, undoing a change, and cache versions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"

#include "support.hpp"

namespace io = orlith::io;
using orlith::testing::in_processes;
using orlith::testing::TempDir;

namespace {

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  ::nanosleep(&ts, nullptr);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names = io::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// read, add one, write back: loses counts unless the lock excludes.
void bump(const std::string& counter) {
  const std::string old = io::read_file(counter);
  io::write_atomic(counter, std::to_string(std::stol(old) + 1));
}

}  // namespace

TEST_CASE("a rewrite killed at any moment leaves the old or the new file whole") {
  TempDir dir;
  const std::string target = dir / "memories.json";
  const std::string a(300000, 'A'), b(200000, 'B');
  io::write_atomic(target, a);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
      try {
        for (long i = 0;; ++i) io::write_atomic(target, i % 2 ? a : b);
      } catch (...) {
      }
      ::_exit(1);
    }
    sleep_us(2000 + 1500 * round);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = io::read_file(target);
    CAPTURE(round);
    CHECK((now == a || now == b));
  }
  // What a killed writer leaves beside the target is its hidden temporary
  // file, never a second visible name.
  for (const std::string& name : names_in(dir.path()))
    CHECK((name == "memories.json" || name.rfind(".memories.json.tmp-", 0) == 0));
}

TEST_CASE("the file lock excludes other processes") {
  TempDir dir;
  const std::string counter = dir / "counter";
  const std::string lock = dir / "counter.lock";
  io::write_atomic(counter, "0");
  constexpr int kProcs = 3, kEach = 30;
  const std::vector<int> codes = in_processes(kProcs, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      io::FileLock held(lock);
      bump(counter);
    }
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
  CHECK(io::read_file(counter) == std::to_string(kProcs * kEach));

  // A holder in this process keeps a child waiting until it lets go. The
  // child is forked while the lock is held, so it shares the holder's open
  // lock: letting go must release it for both.
  pid_t pid;
  {
    io::FileLock held(lock);
    pid = ::fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
      int code = 2;
      try {
        io::FileLock mine(lock);
        code = io::read_file(counter) == "released" ? 0 : 1;
      } catch (...) {
      }
      ::_exit(code);
    }
    sleep_us(100000);
    io::write_atomic(counter, "released");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 0);
}

TEST_CASE("the file lock excludes other threads of this process") {
  TempDir dir;
  const std::string lock = dir / "agent.lock";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        io::FileLock held(lock);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++total;  // unguarded but for the lock: the thread sanitizer's job, and the count's
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  CHECK(overlaps == 0);
  CHECK(total == 800);
}

TEST_CASE("a reentrant lock is taken again by its holder and waited for by others") {
  TempDir dir;
  const std::string lock = io::lock_path(dir.path(), io::kAgentLock, "a_b");
  std::atomic<bool> outer_released{false};
  std::atomic<bool> other_saw_release{false};
  std::thread other;
  {
    io::ReentrantFileLock outer(lock);
    {
      io::ReentrantFileLock inner(lock);  // same thread: no wait
      CHECK(io::ReentrantFileLock::held(lock));
    }
    CHECK(io::ReentrantFileLock::held(lock));  // the outer hold remains
    other = std::thread([&] {
      CHECK_FALSE(io::ReentrantFileLock::held(lock));
      io::ReentrantFileLock mine(lock);
      other_saw_release = outer_released.load();
    });
    sleep_us(50000);
    outer_released = true;
  }
  other.join();
  CHECK(other_saw_release);
  CHECK_FALSE(io::ReentrantFileLock::held(lock));
}

TEST_CASE("create_new makes a file once, whoever races for it") {
  TempDir dir;
  const std::string path = dir / "config.json";
  std::atomic<int> winners{0};
  std::atomic<int> winner_id{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (io::create_new(path, "writer " + std::to_string(t))) {
        ++winners;
        winner_id = t;
      }
    });
  for (auto& t : threads) t.join();
  CHECK(winners == 1);
  CHECK(io::read_file(path) == "writer " + std::to_string(winner_id.load()));
  CHECK(names_in(dir.path()) == std::vector<std::string>{"config.json"});

  // Processes as well: one of them, and the file holds its bytes whole.
  const std::string shared = dir / "shared.json";
  const std::vector<int> codes = in_processes(4, [&](int p) {
    return io::create_new(shared, std::string(100000, static_cast<char>('a' + p))) ? 10 : 20;
  });
  int created = 0;
  for (int code : codes) {
    CHECK((code == 10 || code == 20));
    created += code == 10;
  }
  CHECK(created == 1);
  const std::string bytes = io::read_file(shared);
  CHECK(bytes.size() == 100000);
  CHECK(std::count(bytes.begin(), bytes.end(), bytes[0]) == 100000);

  // Anything under the name counts, a dangling link too; nothing is followed.
  const std::string link = dir / "link.json";
  REQUIRE(::symlink("missing.json", link.c_str()) == 0);
  CHECK_FALSE(io::create_new(link, "x"));
  CHECK_FALSE(io::lexists(dir / "missing.json"));
  CHECK_FALSE(io::create_new(path, "again"));
  CHECK(io::read_file(path) == "writer " + std::to_string(winner_id.load()));
}

TEST_CASE("a backup puts back what the change replaced") {
  enum class Before { File, Nothing, Link };
  struct Case {
    Before before;
    bool change;
    bool restore;
  };
  const Case cases[] = {
      {Before::File, true, true},    {Before::File, true, false},    {Before::File, false, true},
      {Before::Nothing, true, true}, {Before::Nothing, true, false}, {Before::Link, true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.before));
    CAPTURE(c.change);
    CAPTURE(c.restore);
    TempDir dir;
    const std::string real = dir / "logs.json";
    std::string path = real;
    if (c.before != Before::Nothing) io::write_atomic(real, "old");
    if (c.before == Before::Link) {
      path = dir / "link.json";
      REQUIRE(::symlink("logs.json", path.c_str()) == 0);
    }
    const std::vector<std::string> names_before = names_in(dir.path());
    {
      io::FileBackup backup(path);
      // A change that replaces the file keeps the old one first.
      if (c.change) {
        backup.keep_old();
        io::write_atomic(path, "new content");
      }
      if (c.restore) backup.restore();
    }
    const bool expect_old = !c.change || c.restore;
    if (c.before == Before::Nothing && expect_old) {
      CHECK_FALSE(io::lexists(real));
    } else {
      CHECK(io::read_file(real) == (expect_old ? "old" : "new content"));
    }
    if (c.before == Before::Link) CHECK(io::is_symlink(path));
    // No hidden copy is left behind.
    std::vector<std::string> expected = names_before;
    if (c.before == Before::Nothing && !expect_old) expected = {"logs.json"};
    CHECK(names_in(dir.path()) == expected);
  }
}

TEST_CASE("a cached version is confirmed by its stamp, and by its bytes while racy") {
  TempDir dir;
  const std::string path = dir / "vectors.json";
  // Written in place: both times from the one coarse clock reading.
  {
    std::ofstream out(path, std::ios::binary);
    out << "[1]";
  }
  const io::FileStamp st = io::stamp_of(path);
  REQUIRE(st.mtime_ns == st.ctime_ns);
  REQUIRE(st.known);
  CHECK_FALSE(io::stamp_of(dir / "missing").known);

  // Just written: racy, so the bytes decide.
  io::FileVersion v = io::version_of(st, "[1]");
  CHECK(v.racy);
  int reads = 0;
  CHECK(io::still_current(v, st, [&] {
    ++reads;
    return std::string("[1]");
  }));
  CHECK(reads == 1);
  CHECK_FALSE(io::still_current(v, st, [&] {
    ++reads;
    return std::string("[2]");
  }));

  // A rewrite of the same size is a new file: the stamp differs.
  io::write_atomic(path, "[2]");
  CHECK(io::stamp_of(path) != st);
  CHECK_FALSE(io::still_current(v, io::stamp_of(path), [&] {
    ++reads;
    return std::string("[1]");
  }));

  // A version from long ago is never re-read.
  io::FileStamp old = st;
  old.ctime_ns = old.mtime_ns = 1'000'000'000LL;
  io::FileVersion settled = io::version_of(old, "[1]");
  CHECK_FALSE(settled.racy);
  reads = 0;
  CHECK(io::still_current(settled, old, [&] {
    ++reads;
    return std::string("other");
  }));
  CHECK(reads == 0);
  // A modification time set apart from the change time (as an append in
  // place does) is never racy: any later write sets both to one reading.
  io::FileStamp apart = st;
  apart.mtime_ns = st.ctime_ns - 1;
  CHECK_FALSE(io::version_of(apart, "[1]").racy);
  // Two missing files are alike.
  io::FileVersion none = io::version_of(io::FileStamp(), "");
  CHECK(io::still_current(none, io::stamp_of(dir / "missing"), [] { return std::string(); }));
}

namespace {

// Writes `data` over the file in place (same inode, as an editor that
// truncates and writes does).
void write_in_place(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace

TEST_CASE("an append is told from a replacement, and followed from its tail") {
  TempDir dir;
  const std::string path = dir / "list.json";
  // Big enough that the kept bytes reach past the edge that is checked.
  std::string first(3 * io::kEdgeBytes, 'a');
  const std::string body = "[\n\"" + first + "\"\n]";
  io::write_atomic(path, body);
  const io::FileStamp st = io::stamp_of(path);
  const io::AppendMark mark = io::mark_of(path, st, 2, body);
  REQUIRE(mark.followed());
  CHECK(mark.keep == body.size() - 2);
  // Marked from the file itself, the mark is the same.
  if (!mark.whole) CHECK(io::mark_of(path, st, 2).edge == mark.edge);

  SUBCASE("appends are followed one after another") {
    REQUIRE(io::append_before_tail(path, "\n]", ",\n1"));
    io::Appendix add;
    REQUIRE(io::grown_by_append(st, mark, io::stamp_of(path), path, 2, add));
    CHECK(add.from == body.size() - 2);
    CHECK(add.bytes == ",\n1\n]");
    const io::FileStamp st2 = io::stamp_of(path);
    REQUIRE(io::append_before_tail(path, "\n]", ",\n2"));
    io::Appendix add2;
    REQUIRE(io::grown_by_append(st2, add.next, io::stamp_of(path), path, 2, add2));
    CHECK(add2.bytes == ",\n2\n]");
    // Through a kept version: same while unchanged, then grown.
    io::FileVersion v = io::version_of(io::stamp_of(path), "");
    v.mark = io::mark_of(path, v.stamp, 2, io::read_file(path));
    io::Appendix none;
    auto read = [&] { return io::read_file(path); };
    CHECK(io::change_of(v, io::stamp_of(path), path, 2, none, read) == io::Change::Same);
    REQUIRE(io::append_before_tail(path, "\n]", ",\n3"));
    io::Appendix add3;
    CHECK(io::change_of(v, io::stamp_of(path), path, 2, add3, read) == io::Change::Grown);
    CHECK(add3.bytes == ",\n3\n]");
    CHECK(v.stamp == io::stamp_of(path));
  }

  struct Case {
    const char* name;
    std::string rewrite;  // written in place before the append ("" none)
    bool other_birth;     // the mark names another file born at another time
    bool replace;         // the file replaced by a longer one
  };
  std::string early = body;
  early[3] = 'b';  // far before the edge
  std::string late = body;
  late[body.size() - 10] = 'b';  // inside the edge
  const Case cases[] = {
      {"a file born at another time (an inode number reused)", "", true, false},
      {"kept bytes changed next to the tail", late, false, false},
      {"a replacement", "", false, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    io::write_atomic(path, body);
    const io::FileStamp was = io::stamp_of(path);
    io::AppendMark m = io::mark_of(path, was, 2, body);
    REQUIRE(m.followed());
    if (c.other_birth) m.birth += 1;
    if (!c.rewrite.empty()) write_in_place(path, c.rewrite);
    if (c.replace) io::write_atomic(path, body + "  ");
    (void)io::append_before_tail(path, "\n]", ",\n1");
    io::Appendix add;
    io::FileStamp now = io::stamp_of(path);
    if (!c.replace) now.ino = was.ino;  // as when the number comes back
    CHECK_FALSE(io::grown_by_append(was, m, now, path, 2, add));
  }

  SUBCASE("where birth times cannot tell, all the kept bytes must hold") {
    io::write_atomic(path, body);
    const io::FileStamp was = io::stamp_of(path);
    io::AppendMark m = io::mark_of(path, was, 2, body);
    REQUIRE(m.followed());
    // As for a file just made (one made in the same clock tick could share
    // its birth time) or a file system without birth times.
    m.whole = true;
    m.prefix = io::hash_bytes(std::string_view(body).substr(0, m.keep));
    write_in_place(path, early);
    REQUIRE(io::append_before_tail(path, "\n]", ",\n1"));
    io::Appendix add;
    CHECK_FALSE(io::grown_by_append(was, m, io::stamp_of(path), path, 2, add));
    // Without the change it is an append.
    write_in_place(path, body);
    const io::FileStamp was2 = io::stamp_of(path);
    m = io::mark_of(path, was2, 2, body);
    m.whole = true;
    m.prefix = io::hash_bytes(std::string_view(body).substr(0, m.keep));
    REQUIRE(io::append_before_tail(path, "\n]", ",\n1"));
    CHECK(io::grown_by_append(was2, m, io::stamp_of(path), path, 2, add));
  }
}

TEST_CASE("lock files live under .locks, long names by their hash") {
  TempDir dir;
  const std::string root = dir / "not/made";
  const std::string name200(200, 'n'), name201(201, 'n');
  CHECK(io::lock_path(root, io::kAgentLock, name200) == root + "/.locks/agent-" + name200 + ".lock");
  CHECK(io::lock_path(root, io::kVectorsLock, name201) ==
        root + "/.locks/vectors-" + orlith::ids::sha256_hex(name201) + ".lock");
  CHECK(io::is_dir(root + "/.locks"));
  io::FileLock taken(io::lock_path(root, io::kVectorsLock, name201));
  CHECK(io::is_file(root + "/.locks/vectors-" + orlith::ids::sha256_hex(name201) + ".lock"));
}

namespace {

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Appends to both files under one record in a child that dies before the
// operation completes (no destructor runs): the record stays behind.
void killed_pair(const std::string& a, const std::string& b) {
  pid_t pid = ::fork();
  if (pid == 0) {
    io::AppendGroup group({a, b}, 2);
    bool ok = io::append_before_tail(a, "\n]", ",\n  2") && io::append_before_tail(b, "]", "\n  9\n");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  REQUIRE(WIFEXITED(status));
  REQUIRE(WEXITSTATUS(status) == 0);
}

}  // namespace

TEST_CASE("one record undoes or keeps all the appends of an operation") {
  TempDir tmp;
  const std::string a = tmp.path() + "/a.json", b = tmp.path() + "/b.json";
  put(a, "[\n  1\n]");
  put(b, "[]");
  SUBCASE("completed") {
    {
      io::AppendGroup group({a, b}, 2);
      CHECK(io::append_before_tail(a, "\n]", ",\n  2"));
      CHECK(io::append_before_tail(b, "]", "\n  9\n"));
      CHECK_FALSE(io::append_pending(a));  // the thread's own record is not pending
      group.commit();
    }
    CHECK(io::read_file(a) == "[\n  1,\n  2\n]");
    CHECK(io::read_file(b) == "[\n  9\n]");
    CHECK(names_in(tmp.path()) == std::vector<std::string>{"a.json", "b.json"});
  }
  SUBCASE("failed: both come back") {
    {
      io::AppendGroup group({a, b}, 2);
      CHECK(io::append_before_tail(a, "\n]", ",\n  2"));
      CHECK(io::append_before_tail(b, "]", "\n  9\n"));
    }
    CHECK(io::read_file(a) == "[\n  1\n]");
    CHECK(io::read_file(b) == "[]");
    CHECK(names_in(tmp.path()) == std::vector<std::string>{"a.json", "b.json"});
  }
  SUBCASE("killed: the next writer puts both back, a reader that may not reads both as before") {
    killed_pair(a, b);
    CHECK(io::append_pending(a));
    CHECK(io::bytes_before_append(a, a) == std::optional<std::string>("[\n  1\n]"));
    CHECK(io::bytes_before_append(b, a) == std::optional<std::string>("[]"));
    CHECK(io::read_file(b) == "[\n  9\n]");  // reading as before changed nothing
    std::vector<std::string> notices;
    CHECK(io::recover_append(a, &notices));
    CHECK(notices.empty());
    CHECK(io::read_file(a) == "[\n  1\n]");
    CHECK(io::read_file(b) == "[]");
    CHECK_FALSE(io::append_pending(a));
  }
}

TEST_CASE("a file that joins before the first append is in the one record, written once") {
  TempDir tmp;
  const std::string a = tmp.path() + "/a.json", c = tmp.path() + "/c.json";
  const std::string lock = io::lock_path(tmp.path() + "/root", io::kVectorsLock, "c");
  put(a, "[\n  1\n]");
  put(c, "{}");
  auto record_size = [&] { return io::read_file(io::undo_path(a)).size(); };
  for (const bool commit : {true, false}) {
    {
      io::AppendGroup group({a}, 2);
      io::AppendGroup::join(c, lock);
      CHECK(io::ReentrantFileLock::held(lock));  // taken by the group, held until it ends
      REQUIRE(io::append_before_tail(a, "\n]", ",\n  2"));
      const std::size_t first = record_size();
      io::AppendGroup::join(c, lock);  // the writer's own join finds it covered
      REQUIRE(io::append_before_tail(c, "}", "\"k\": 1"));
      CHECK(record_size() == first);
      CHECK(io::bytes_before_append(c, a) == std::optional<std::string>("{}"));
      if (commit) group.commit();
    }
    CHECK_FALSE(io::ReentrantFileLock::held(lock));
    CHECK(names_in(tmp.path()) == std::vector<std::string>{"a.json", "c.json", "root"});
    if (commit) {
      CHECK(io::read_file(a) == "[\n  1,\n  2\n]");
      CHECK(io::read_file(c) == "{\"k\": 1}");
      put(a, "[\n  1\n]");
      put(c, "{}");
    } else {
      CHECK(io::read_file(a) == "[\n  1\n]");
      CHECK(io::read_file(c) == "{}");
    }
  }
}

TEST_CASE("recovery leaves alone a file that is not in the state a cut-short append leaves") {
  TempDir tmp;
  const std::string a = tmp.path() + "/a.json", b = tmp.path() + "/b.json";
  const std::string older = "[\n  0\n]";
  const std::string shorter = "[]";
  const std::string other_prefix = "[\n  7,\n  2\n]";
  for (const std::string& put_right : {older, shorter, other_prefix}) {
    put(a, "[\n  1\n]");
    put(b, "[]");
    killed_pair(a, b);
    struct stat before{};
    REQUIRE(::stat(a.c_str(), &before) == 0);
    put(a, put_right);  // in place: the same inode
    struct stat after{};
    REQUIRE(::stat(a.c_str(), &after) == 0);
    REQUIRE(before.st_ino == after.st_ino);
    std::vector<std::string> notices;
    CHECK(io::recover_append(a, &notices));
    CHECK(io::read_file(a) == put_right);
    CHECK(io::read_file(b) == "[]");  // the other file of the operation is put back
    CHECK(notices.size() == 1);
    CHECK_FALSE(io::append_pending(a));
  }
}

TEST_CASE("a journal grows by whole lines: a torn last line is left out and cut, a stale one starts afresh") {
  TempDir dir;
  const std::string j = dir / "j.log";
  const std::string h1 = "gen one\n", h2 = "gen two\n";
  CHECK(io::journal_read(j, h1).empty());
  io::journal_append(j, h1, "a\n");
  io::journal_append(j, h1, "b\nc\n");
  CHECK(io::read_file(j) == "gen one\na\nb\nc\n");
  CHECK(io::journal_read(j, h1) == "a\nb\nc\n");

  // A crash in the middle of an append: its line has no newline yet.
  {
    std::ofstream out(j, std::ios::app | std::ios::binary);
    out << "half a li";
  }
  CHECK(io::journal_read(j, h1) == "a\nb\nc\n");
  io::journal_append(j, h1, "d\n");
  CHECK(io::read_file(j) == "gen one\na\nb\nc\nd\n");
  // A last line with no newline at all, longer than one read step.
  {
    std::ofstream out(j, std::ios::app | std::ios::binary);
    out << std::string(200000, '\0');
  }
  CHECK(io::journal_read(j, h1) == "a\nb\nc\nd\n");
  io::journal_append(j, h1, "e\n");
  CHECK(io::journal_read(j, h1) == "a\nb\nc\nd\ne\n");

  // Another generation: the old lines read as nothing and are replaced.
  CHECK(io::journal_read(j, h2).empty());
  io::journal_append(j, h2, "x\n");
  CHECK(io::read_file(j) == "gen two\nx\n");
  // A file cut inside its header (or empty) is stale too.
  io::write_atomic(j, "gen t");
  CHECK(io::journal_read(j, h2).empty());
  io::journal_append(j, h2, "y\n");
  CHECK(io::read_file(j) == "gen two\ny\n");
  // Only lines after a whole header count.
  io::write_atomic(j, "gen two\nno newline");
  CHECK(io::journal_read(j, h2).empty());

  CHECK_THROWS_AS(io::journal_append(dir / "missing/j.log", h1, "a\n"), io::Error);
  CHECK_THROWS_AS(io::journal_append(dir.path(), h1, "a\n"), io::Error);
}

TEST_CASE("a journal's last whole line that does not check is cut before the next append") {
  TempDir dir;
  const std::string j = dir / "j.log";
  auto checks = [](std::string_view line) { return !line.empty() && line.front() == 'o'; };
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"h\nok1\n" + std::string(2, '\0') + "k2\n", "h\nok1\nok3\n"},   // torn at its start
      {"h\nok1\n" + std::string(70000, 'x') + "\n", "h\nok1\nok3\n"},  // longer than one read step
      {"h\nbad\nok1\n", "h\nbad\nok1\nok3\n"},                         // only the last line is checked
      {"h\nbad\n", "h\nok3\n"},                                        // the only line
      {"h\nok1\nbad", "h\nok1\nok3\n"},                                // no newline: cut as before
  };
  for (const Case& c : cases) {
    CAPTURE(c.before.size());
    io::write_atomic(j, c.before);
    io::journal_append(j, "h\n", "ok3\n", +checks);
    CHECK(io::read_file(j) == c.after);
  }
}

TEST_CASE("writers of one journal in several processes, under a lock, lose no line") {
  TempDir dir;
  const std::string j = dir / "j.log", lock = dir / "lock";
  constexpr int kProcs = 3, kEach = 20;
  const std::vector<int> codes = in_processes(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      io::FileLock hold(lock);
      io::journal_append(j, "h\n", std::to_string(p) + "-" + std::to_string(i) + "\n");
    }
    return 0;
  });
  CHECK(codes == std::vector<int>(kProcs, 0));
  const std::string text = io::journal_read(j, "h\n");
  CHECK(std::count(text.begin(), text.end(), '\n') == kProcs * kEach);
}

TEST_CASE(
    "an own file's name holding a link or a special file is never followed, made through or waited on") {
  enum class Plant { LinkToFile, DanglingLink, Pipe, Folder };
  const char* const plant_names[] = {"link to a file", "dangling link", "named pipe", "folder"};
  // Each way the library opens its own files; `replaces` for those that
  // put a file of their own at the name rather than refuse.
  struct Use {
    const char* name;
    std::function<void(const std::string&)> run;
    bool replaces;
  };
  const Use uses[] = {
      {"read_own", [](const std::string& p) { (void)io::read_own(p); }, false},
      {"read_own_range", [](const std::string& p) { (void)io::read_own_range(p, 0, 4); }, false},
      {"open_own to create", [](const std::string& p) { ::close(io::open_own(p, O_RDWR | O_CREAT)); }, false},
      {"journal_append", [](const std::string& p) { io::journal_append(p, "head\n", "line\n"); }, false},
      {"journal_read", [](const std::string& p) { (void)io::journal_read(p, "head\n"); }, false},
      {"file lock", [](const std::string& p) { io::FileLock lock(p); }, false},
      {"write_own", [](const std::string& p) { io::write_own(p, "mine"); }, true},
  };
  for (const Use& use : uses) {
    for (Plant plant : {Plant::LinkToFile, Plant::DanglingLink, Plant::Pipe, Plant::Folder}) {
      CAPTURE(use.name);
      CAPTURE(plant_names[static_cast<int>(plant)]);
      TempDir dir;
      const std::string outside = dir / "outside";
      const std::string own = dir / "own";
      if (plant == Plant::LinkToFile) io::write_atomic(outside, "outside bytes\n");
      if (plant == Plant::LinkToFile || plant == Plant::DanglingLink)
        REQUIRE(::symlink(outside.c_str(), own.c_str()) == 0);
      if (plant == Plant::Pipe) REQUIRE(::mkfifo(own.c_str(), 0644) == 0);
      if (plant == Plant::Folder) REQUIRE(::mkdir(own.c_str(), 0755) == 0);
      int err = 0;
      std::string text;
      try {
        use.run(own);
      } catch (const io::Error& e) {
        err = e.err;
        text = e.what();
      }
      // Never written or made through the link.
      if (plant == Plant::LinkToFile) CHECK(io::read_file(outside) == "outside bytes\n");
      if (plant == Plant::DanglingLink) CHECK_FALSE(io::lexists(outside));
      if (use.replaces && plant != Plant::Folder) {
        CHECK(err == 0);
        CHECK(io::is_file(own, /*follow_symlinks=*/false));
        CHECK(io::read_own(own) == "mine");
        continue;
      }
      const int expected = plant == Plant::Folder ? EISDIR : plant == Plant::Pipe ? EINVAL : ELOOP;
      CHECK(err == expected);
      CHECK(text.find("'" + own + "'") != std::string::npos);
      if (plant != Plant::Folder) CHECK(text.find("store's own") != std::string::npos);
    }
  }
}

TEST_CASE("an own file longer than its form allows is refused unread") {
  TempDir dir;
  const std::string path = dir / "record";
  io::write_atomic(path, std::string(256, 'x'));
  CHECK(io::read_own(path, 256) == std::string(256, 'x'));
  io::write_atomic(path, std::string(257, 'x'));
  try {
    (void)io::read_own(path, 256);
    FAIL("a file longer than allowed was read");
  } catch (const io::Error& e) {
    CHECK(e.err == EFBIG);
  }
  // A sparse file of a gigabyte: refused from its size, no byte read.
  {
    std::ofstream(path, std::ios::trunc).put('x');
  }
  REQUIRE(::truncate(path.c_str(), 1LL << 30) == 0);
  CHECK_THROWS_AS((void)io::read_own(path, 4096), io::Error);
}

TEST_CASE("an undo record is read as far as its form allows") {
  TempDir dir;
  const std::string list = dir / "memories.json";
  io::write_atomic(list, "[\n  1\n]");
  const std::string undo = io::undo_path(list);
  // A record's magic, then a gigabyte of nothing: no entry, and the list
  // is left as it is.
  {
    std::ofstream(undo, std::ios::trunc | std::ios::binary) << "ORLUNDO2";
  }
  REQUIRE(::truncate(undo.c_str(), 1LL << 30) == 0);
  CHECK(io::recover_append(list));
  CHECK_FALSE(io::lexists(undo));
  CHECK(io::read_file(list) == "[\n  1\n]");
  // A link or a named pipe at the record's name is refused, not followed.
  REQUIRE(::mkfifo(undo.c_str(), 0644) == 0);
  CHECK_THROWS_AS(io::recover_append(list), io::Error);
  CHECK_THROWS_AS((void)io::append_before_tail(list, "\n]", ",\n  2"), io::Error);
  CHECK(io::read_file(list) == "[\n  1\n]");
  CHECK(io::bytes_before_append(list, list) == std::nullopt);
}

TEST_CASE("a file the operation replaces whole comes back with the files it appended to") {
  TempDir tmp;
  const std::string a = tmp.path() + "/a.json", b = tmp.path() + "/b.json";
  // A change: of `a` or `b`, to a new whole content, or an append ("").
  struct Step {
    bool of_a;
    const char* whole;
  };
  struct Order {
    std::vector<Step> steps;
    const char* a_after;
    const char* b_after;
  };
  const std::vector<Order> orders = {
      {{{true, "[\n  5\n]"}, {false, ""}}, "[\n  5\n]", "[\n  9\n]"},  // replaced, then the other appended to
      {{{true, ""}, {false, "[\n  8\n]"}},
       "[\n  1,\n  2\n]",
       "[\n  8\n]"},                                           // appended to, then the other replaced
      {{{true, ""}, {true, "[\n  6\n]"}}, "[\n  6\n]", "[]"},  // appended to, then replaced
      {{{true, "[\n  5\n]"}, {true, "[]"}}, "[]", "[]"},       // replaced twice
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      const std::string& file = s.of_a ? a : b;
      if (*s.whole == '\0') {
        REQUIRE(io::append_before_tail(file, s.of_a ? "\n]" : "]", s.of_a ? ",\n  2" : "\n  9\n"));
      } else {
        io::AppendGroup::keep_old(file);
        io::write_atomic(file, s.whole);
      }
    }
  };
  for (const Order& order : orders) {
    for (const std::string how : {"committed", "failed", "killed"}) {
      CAPTURE(how);
      CAPTURE(order.a_after);
      put(a, "[\n  1\n]");
      put(b, "[]");
      if (how == "killed") {
        pid_t pid = ::fork();
        if (pid == 0) {
          io::AppendGroup group({a, b}, 2);
          run(order.steps);
          ::_exit(0);  // no destructor: the record stays behind
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        REQUIRE((WIFEXITED(status) && WEXITSTATUS(status) == 0));
        CHECK(io::append_pending(a));
        // A reader that may not repair reads both as before.
        CHECK(io::bytes_before_append(a, a).value_or(io::read_file(a)) == "[\n  1\n]");
        CHECK(io::bytes_before_append(b, a).value_or(io::read_file(b)) == "[]");
        std::vector<std::string> notices;
        CHECK(io::recover_append(a, &notices));
        CHECK(notices.empty());
        CHECK_FALSE(io::recover_append(a));  // done once, for good
      } else {
        io::AppendGroup group({a, b}, 2);
        run(order.steps);
        if (how == "committed") group.commit();
      }
      const bool kept = how == "committed";
      CHECK(io::read_file(a) == (kept ? order.a_after : "[\n  1\n]"));
      CHECK(io::read_file(b) == (kept ? order.b_after : "[]"));
      // Nothing kept is left beside the files.
      CHECK(names_in(tmp.path()) == std::vector<std::string>{"a.json", "b.json"});
    }
  }
}

TEST_CASE("the edit generation moves on only when a writer finds the file otherwise than it was left") {
  TempDir tmp;
  const std::string f = tmp.path() + "/f.json", lock = tmp.path() + "/f.lock";
  io::EditSlot slot{lock, 64};
  put(f, "[]");
  CHECK(io::edit_generation(slot) == 0);
  std::uint64_t first = 0;
  {
    io::ReentrantFileLock held(lock);
    const io::FileStamp s0 = io::stamp_of(f);
    first = io::note_own_write(slot, s0, s0);
    CHECK(first != 0);  // no record: a generation nobody holds
    put(f, "[\n  1\n]");
    const io::FileStamp s1 = io::stamp_of(f);
    CHECK(io::note_own_write(slot, s0, s1) == first);  // the writer found it as left
    CHECK(io::edit_generation(slot) == first);
    put(f, "[\n  2\n]");  // another tool's edit, same length
    const io::FileStamp s2 = io::stamp_of(f);
    REQUIRE(s2 != s1);
    CHECK(io::note_own_write(slot, s2, s2) == first + 1);
  }
  CHECK(io::edit_generation(slot) == first + 1);  // read without the lock held as a writer
  // A damaged record reads as none, and the next write starts anew.
  std::fstream(lock, std::ios::in | std::ios::out | std::ios::binary).seekp(64 + 9).put('\x55');
  CHECK(io::edit_generation(slot) == 0);
  io::ReentrantFileLock held(lock);
  const io::FileStamp s = io::stamp_of(f);
  CHECK(io::note_own_write(slot, s, s) != 0);
  // Only a writer that holds the lock notes.
  CHECK(io::note_own_write(io::EditSlot{tmp.path() + "/other.lock", 0}, s, s) == 0);
}
