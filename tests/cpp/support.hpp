// Small helpers shared by the core's C++ tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"

namespace orlith::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlith-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw io::Error(errno, tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    try {
      io::remove_tree(path_);
    } catch (...) {
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return io::join(path_, name); }

 private:
  std::string path_;
};

// The bytes of `s` in a heap block of exactly that size, so that the address
// sanitizer reports any read past the end (a std::string has room after it).
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view s) : n_(s.size()), p_(new char[s.size() ? s.size() : 1]) {
    if (n_) std::memcpy(p_.get(), s.data(), n_);
  }
  std::string_view view() const noexcept { return {p_.get(), n_}; }

 private:
  std::size_t n_;
  std::unique_ptr<char[]> p_;
};

inline std::uint64_t bits_of(double d) noexcept {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

inline double from_bits(std::uint64_t b) noexcept {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The value of a JSON text that must read (read from a block of its exact
// size).
inline json::Value parsed(std::string_view text) {
  json::Value v;
  json::ParseError err;
  const ExactBytes bytes(text);
  INFO("text: " << text);
  REQUIRE_MESSAGE(json::parse(bytes.view(), v, err), err.message);
  return v;
}

// Runs body(p) in `procs` child processes at once, p = 0 .. procs-1, and
// returns their exit codes: what body returned, 99 when it threw, 128 plus
// the signal when one ended it. A child leaves with _exit, so nothing of the
// test runner runs twice.
template <class Body>
std::vector<int> in_processes(int procs, Body&& body) {
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = ::fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
      int code = 99;
      try {
        code = body(p);
      } catch (...) {
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}

}  // namespace orlith::testing
