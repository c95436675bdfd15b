#ifndef ZEB_TESTS_SUPPORT_PROCESS_H
#define ZEB_TESTS_SUPPORT_PROCESS_H

// Child processes and scratch state for cross-process tests:
//
//  ScopedTempDir - a fresh mkdtemp directory (mode 0700), removed with its
//                  contents on destruction; use it as a runtime dir.
//  ScopedEnv     - sets or unsets one environment variable, restores it after.
//  ChildProcess  - fork+exec of a helper binary with extra environment and
//                  optional stdout/stderr files; waits for a file (a socket, a
//                  marker) to appear, kills, reaps. A child still running when
//                  the object dies is SIGKILLed and reaped, so a failing test
//                  never leaves a server behind.
//
// Not thread-safe: drive one ChildProcess from one thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb_test {

class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "zeb-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  // An empty optional unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Who a child runs as, when not as we do (root only: see other_uid.h).
struct ChildUser {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::vector<gid_t> groups;  // supplementary
};

// In a child between fork and exec (async-signal-safe): takes `user`'s
// groups, gid and uid. 0, or the errno of the call that failed.
int BecomeUserInChild(const ChildUser& user);

struct ChildOptions {
  std::vector<std::string> argv;                         // argv[0] is the program's path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  std::vector<std::string> unset_env;
  bool clear_env = false;  // start from no environment at all: only `env`
  // Set: the child takes these groups, gid and uid (real, effective and
  // saved) before exec; a failure is reported like a failed exec.
  std::optional<ChildUser> user;
  std::string stdout_path;  // empty: inherit ours
  std::string stderr_path;  // empty: inherit ours
  int stderr_fd = -1;       // if set (and no stderr_path), the child's stderr
  // Runs in the child just before exec (async-signal-safe calls only); a
  // nonzero result is taken as an errno, reported like a failed exec.
  int (*before_exec)() = nullptr;
};

class ChildProcess {
 public:
  // Starts the program. Throws std::runtime_error when fork fails or the
  // program cannot be executed (the child's exec errno is reported back).
  explicit ChildProcess(const ChildOptions& options);
  // Runs `body` in a forked child without exec and _exits with what it returns
  // (1 if it throws). The parent may have threads: let `body` use only plain
  // system calls (async-signal-safe ones), and prepare its data before.
  static ChildProcess Fork(const std::function<int()>& body);

  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once `path` exists; false when the child exits first or the timeout
  // passes.
  bool WaitForFile(const std::string& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill(int signal);
  // SIGSTOP, and true once every thread of the child has stopped. A stop
  // takes effect thread by thread: until the last one stops, a thread the
  // signal has not reached yet may still answer a peer, and on a loaded
  // machine it may go on for a while. False when the child ends first or the
  // timeout passes.
  bool Suspend(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The wait status once the child has ended, else nullopt after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // Blocks until the child ends; its wait status.
  int Wait();
  bool Running();

  // "exited with 3", "killed by signal 9".
  static std::string DescribeStatus(int status);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole content of a file ("" if it cannot be read).
std::string ReadFileForTest(const std::string& path);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// How a child run to its end went: its exit code (-1 when it did not exit
// normally, see `status`) and what it wrote to the files named in its options.
struct ChildOutcome {
  int exit_code = -1;
  std::string status;
  std::string out;
  std::string err;
};

// Starts a child and waits for it at most `timeout`; one still running then is
// killed and reported as "still running".
ChildOutcome RunChildToEnd(const ChildOptions& options, std::chrono::milliseconds timeout);

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_PROCESS_H
