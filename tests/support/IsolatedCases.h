// Test support: runs many cases in forked children, so that a crash, a sanitizer report or a
// hang in one case is a result of that case and not the end of the test program.
//
// The cases run one after another in a child process, which reports the start and the answer
// of each case through a pipe. The parent waits at most `perCase` for each answer. When the
// child dies or stops answering, the case it was in is recorded as crashed or timed out, run once
// more alone in a fresh child (to tell a fault of the case itself from damage left by an earlier
// case), and a new child goes on with the next case. A run without faults thus costs one fork.
//
// The case function runs in the child: it must not use gtest assertions, and returns its
// verdict as text; an exception it throws becomes the text "exception: " + what().
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace isolated {

struct CaseResult {
  enum class Status { Finished, Crashed, TimedOut };
  Status status = Status::Finished;
  std::string text;              // Finished: the verdict the case returned
  std::string ending;            // Crashed or TimedOut: how the child ended
  bool reproducedAlone = false;  // Crashed or TimedOut: the same when run alone

  bool finished() const { return status == Status::Finished; }
  std::string describe() const {
    if (finished()) return text;
    return (status == Status::Crashed ? "crashed (" : "timed out (") + ending + ")" +
           (reproducedAlone ? ", also when run alone" : ", but not when run alone: damage from an earlier case");
  }
};

using CaseFn = std::function<std::string(size_t index)>;

namespace detail {

enum Phase : uint32_t { kStart = 0, kDone = 1 };
struct Record {
  uint32_t index;
  uint32_t phase;
  uint32_t length;  // bytes of text that follow a kDone record
};

inline void writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) ::_exit(3);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] inline void childMain(int fd, size_t first, size_t end, const CaseFn& runCase) {
  for (size_t i = first; i < end; ++i) {
    const Record start{static_cast<uint32_t>(i), kStart, 0};
    writeAll(fd, &start, sizeof start);
    std::string text;
    try {
      text = runCase(i);
    } catch (const std::exception& error) {
      text = std::string("exception: ") + error.what();
    } catch (...) {
      text = "exception of unknown type";
    }
    const Record done{static_cast<uint32_t>(i), kDone, static_cast<uint32_t>(text.size())};
    writeAll(fd, &done, sizeof done);
    writeAll(fd, text.data(), text.size());
  }
  ::close(fd);
  // No exit handlers: the child must not run the test program's teardown.
  ::_exit(0);
}

// Reads exactly size bytes, waiting until the deadline; false on end of file or timeout.
inline bool readAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      return false;
    }
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline std::string endingOf(int status) {
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " " + ::strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Runs cases [first, end) in one child; fills results until the child stops. Returns the index
// after the last case answered or the one that failed.
inline size_t runChild(size_t first, size_t end, const CaseFn& runCase, std::chrono::milliseconds perCase,
                       std::vector<CaseResult>& results) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    childMain(fds[1], first, end, runCase);
  }
  ::close(fds[1]);
  size_t next = first;
  bool timedOut = false;
  bool inCase = false;
  while (next < end) {
    Record record{};
    // The first record of a case (its start) comes at once; its answer within perCase.
    const auto deadline = std::chrono::steady_clock::now() + perCase;
    if (!readAll(fds[0], &record, sizeof record, deadline, timedOut)) break;
    if (record.phase == kStart) {
      inCase = true;
      continue;
    }
    std::string text(record.length, '\0');
    if (!readAll(fds[0], text.data(), text.size(), deadline, timedOut)) break;
    results[record.index].text = std::move(text);
    inCase = false;
    next = record.index + 1;
  }
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  if (next < end) {
    CaseResult& failed = results[next];
    failed.status = timedOut ? CaseResult::Status::TimedOut : CaseResult::Status::Crashed;
    failed.ending = timedOut ? "no answer within " + std::to_string(perCase.count()) + " ms" : endingOf(status);
    if (!inCase && !timedOut) failed.ending += ", before the case started";
    ++next;
  }
  return next;
}

}  // namespace detail

inline std::vector<CaseResult> runIsolated(size_t count, const CaseFn& runCase,
                                           std::chrono::milliseconds perCase = std::chrono::seconds(10)) {
  std::vector<CaseResult> results(count);
  size_t next = 0;
  while (next < count) {
    const size_t after = detail::runChild(next, count, runCase, perCase, results);
    const size_t failed = after - 1;
    if (!results[failed].finished()) {
      std::vector<CaseResult> alone(count);
      detail::runChild(failed, failed + 1, runCase, perCase, alone);
      results[failed].reproducedAlone = !alone[failed].finished();
    }
    next = after;
  }
  return results;
}

// One case alone.
inline CaseResult runIsolated(const std::function<std::string()>& runCase,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return runIsolated(
      1, [&](size_t) { return runCase(); }, limit)[0];
}

}  // namespace isolated
