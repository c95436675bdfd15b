#ifndef ZEB_BENCH_SERVER_PROCESS_H
#define ZEB_BENCH_SERVER_PROCESS_H

// Starts the bench server as a child process and stops it again.
//
// The child inherits the environment (so VORN_RUNTIME_DIR set before Start
// reaches it), gets SIGTERM should this process die first, and signals that it
// serves by writing a line that starts with kServerReadyLine to its stdout.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zeb_bench {

constexpr const char* kServerReadyLine = "bench_server: ready";

class ServerProcess {
 public:
  // Runs `program` with `args` and waits up to `timeout_ms` for its ready
  // line. Throws std::runtime_error (with what the child said) when it exits
  // or stays silent.
  static std::unique_ptr<ServerProcess> Start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              int timeout_ms);
  // SIGTERM, then waits (SIGKILL if it lingers).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  ServerProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  pid_t pid_;
  int output_fd_;
};

// A fresh private directory (mode 0700) under $TMPDIR or /tmp, removed with
// everything in it when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zeb_bench

#endif  // ZEB_BENCH_SERVER_PROCESS_H
