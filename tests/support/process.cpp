/*
 * Starts, watches and ends child processes for tests, with helpers for the environment, temporary
 * directories and polling. The ChildProcess constructor prepares everything, forks, and learns
 * through a pipe whether the program could be executed; Fork runs a function in the child instead.
 * After that pid_ and status_ hold the state: whichever of WaitFor, Wait or Suspend reaps the
 * child stores its wait status, and the other methods look at it before they touch the pid.
 * RunChildToEnd ties start, wait and output reading together.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorn/src/call_deadline.h"

extern char** environ;

namespace zeb_test {

namespace {

// Poll interval of the waits below: short against the timeouts tests use,
// long enough not to burn a core.
constexpr std::chrono::milliseconds kPollInterval{5};

// Inherited entries come first, without those that env replaces or unset_env names, so no variable
// from env appears beside its old value. With clear_env only the entries of env remain.
std::vector<std::string> MergedEnvironment(const ChildOptions& options) {
  std::vector<std::string> out;
  auto overridden = [&](const std::string& entry) {
    // "PATH=/bin" gives "PATH"; an entry without '=' is compared whole.
    const std::string name = entry.substr(0, entry.find('='));
    for (const auto& kv : options.env) {
      if (kv.first == name) return true;
    }
    for (const auto& n : options.unset_env) {
      if (n == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr && !options.clear_env; ++e) {
    if (!overridden(*e)) out.emplace_back(*e);
  }
  for (const auto& kv : options.env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is the end marker execve expects.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Returns -1 for an empty path, meaning no redirection. The descriptor is close-on-exec, but its
// dup2 copy is not, so the program keeps just the standard one.
int OpenOutput(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

// Returns 0 or an errno value. The uid goes last: once root is given up, the process may no longer
// change its groups or gid.
int BecomeUserInChild(const ChildUser& user) {
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    return errno;
  }
  return 0;
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over for /tmp. With TMPDIR=/var/tmp and prefix "a" the
  // template is /var/tmp/a-XXXXXX, whose X's mkdtemp replaces in place.
  std::string templ =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The runtime reads its process default of the call timeout once; a test that
// changes the variable wants the runtime of this process to see the change.
void Changed(const std::string& name) {
  if (name == "VORN_CALL_TIMEOUT_MS") brel::shelf::vorn::RereadProcessCallTimeoutForTesting();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // previous_ stays empty when the variable was unset, so the destructor can tell that from a
  // variable set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  Changed(name_);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  Changed(name_);
}

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = MergedEnvironment(options);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  const int out_fd = OpenOutput(options.stdout_path);
  const int err_fd = OpenOutput(options.stderr_path);
  int (*const before_exec)() = options.before_exec;
  int report[2];
  // Close-on-exec makes a successful execve close the child's write end, so the parent reads end
  // of file; a failure arrives as an errno value instead. The parent must close its own write end
  // before reading, or end of file would never come.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    // A stderr path takes precedence over stderr_fd.
    if (err_fd >= 0) {
      ::dup2(err_fd, STDERR_FILENO);
    } else if (options.stderr_fd >= 0) {
      ::dup2(options.stderr_fd, STDERR_FILENO);
    }
    int setup_error = options.user ? BecomeUserInChild(*options.user) : 0;
    // Runs with the new user's rights, when one is set; a nonzero result stops the exec and is
    // reported as the errno.
    if (setup_error == 0 && before_exec != nullptr) setup_error = before_exec();
    if (setup_error == 0) ::execve(argv[0], argv.data(), envp.data());
    const int err = setup_error != 0 ? setup_error : errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  pid_ = pid;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the child here, because the destructor does not run when a constructor throws.
    Wait();
    throw std::runtime_error("cannot execute " + options.argv[0] + ": " +
                             std::strerror(child_errno));
  }
}

// The result of body becomes the exit code, and an exception gives 1. _exit keeps the child from
// running the parent's exit handlers or flushing its copied stdio buffers.
ChildProcess ChildProcess::Fork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

// The source's pid_ becomes -1, so its destructor leaves the child alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

// A zero timeout makes one waitpid call, which also reaps a child that has ended.
bool ChildProcess::Running() { return pid_ > 0 && !WaitFor(std::chrono::milliseconds(0)); }

bool ChildProcess::WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto exists = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  WaitUntil([&] { return exists() || !Running(); }, timeout);
  // Looks once more, as the child may have created the file just before it ended.
  return exists();
}

void ChildProcess::Kill(int signal) {
  // After reaping, the kernel may give the pid to another process, so no signal is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool ChildProcess::Suspend(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return false;
  ::kill(pid_, SIGSTOP);
  // The parent hears of a stop only once the whole thread group has stopped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (r == pid_) {
      if (WIFSTOPPED(status)) return true;
      // The child ended instead of stopping; this waitpid has reaped it, so the status must be
      // kept for later waits.
      status_ = status;
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Gives the raw wait status, or nothing on timeout. The deadline is checked after waitpid, so even
// a zero timeout looks once.
std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int ChildProcess::Wait() {
  // -1 stands for an object without a child.
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = status;
  return status;
}

// On Linux an exit code of 3 arrives as 768 and gives "exited with 3"; a raw 9 gives "killed by
// signal 9".
std::string ChildProcess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// A file that cannot be opened yields an empty string.
std::string ReadFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition is evaluated at least once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

ChildOutcome RunChildToEnd(const ChildOptions& options, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  ChildOutcome outcome;
  const std::optional<int> status = child.WaitFor(timeout);
  if (!status) {
    // Kill does not reap; the destructor of child does that on return. exit_code keeps its initial
    // value here, as it does for a child ended by a signal.
    child.Kill(SIGKILL);
    outcome.status = "still running";
  } else {
    outcome.status = ChildProcess::DescribeStatus(*status);
    if (WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
  }
  outcome.out = ReadFileForTest(options.stdout_path);
  outcome.err = ReadFileForTest(options.stderr_path);
  return outcome;
}

}  // namespace zeb_test
