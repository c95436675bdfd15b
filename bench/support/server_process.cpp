/*
 * Forks a child with its stdout on a pipe, execs the program in it and reads the pipe until the
 * ready line shows. The returned object owns the pid and the pipe's read end, and destroying it
 * ends and reaps the child. The directory class stands apart and ties a uniquely named directory
 * to an object's lifetime.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zeb_bench {

namespace {
// How long a stopped server may take to unregister and exit.
constexpr auto kStopGrace = std::chrono::seconds(5);
}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    int timeout_ms) {
  int out[2];
  // Both ends close on exec; the copy that dup2 puts on the child's stdout lacks the flag and
  // survives.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // The argument array is built before the fork, since allocating after it could deadlock in a
  // threaded process. Its pointers need argv_storage to stay unchanged.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may die before prctl takes effect, and then no signal would come; a changed
    // parent pid shows it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    const char message[] = "bench_server: exec failed\n";
    (void)!::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  // From here on a throw also stops and reaps the child, through the destructor.
  std::unique_ptr<ServerProcess> process(new ServerProcess(pid, out[0]));

  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searching all the text so far finds a ready line split over two reads.
    if (said.find(kServerReadyLine) != std::string::npos) return process;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;  // the child closed its stdout: it has gone
    said.append(chunk, static_cast<size_t>(got));
  }
  throw std::runtime_error("bench server " + program + " did not start; it said: " + said);
}

ServerProcess::~ServerProcess() {
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  int status = 0;
  // Zero means still running; the reaped pid or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(output_fd_);
}

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zeb-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zeb_bench
