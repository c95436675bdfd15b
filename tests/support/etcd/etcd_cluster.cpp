#include "support/etcd/etcd_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "etcd/etcd_client.h"

namespace zeb_test {
namespace {

using std::chrono::milliseconds;

// How long a new cluster may take to elect its first leader: three members
// on loopback take about a second, a loaded 2-core machine several.
constexpr milliseconds kStartTimeout{20000};
// Tries at starting a cluster: another program may take a port between our
// pick and etcd's bind.
constexpr int kStartTries = 3;
// Raft timing: beats every 50 ms, elections after 500 ms of silence (etcd's
// defaults are 100 and 1000). Loopback answers in microseconds, so a member
// killed by a test is replaced in about half a second, which keeps the fault
// tests short; still ten beats per election, as etcd advises.
constexpr const char* kHeartbeatMs = "50";
constexpr const char* kElectionMs = "500";
// Operations in one transaction: a write of a whole domain is one, and the
// daemon lets a call write 10,000 settings (etcd's default is 128).
constexpr const char* kMaxTxnOps = "10240";

int PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot pick a port: ") + std::strerror(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int DieWithParent() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The parent may have died between fork and prctl.
  if (::getppid() == 1) return ESRCH;
  return 0;
}

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string EtcdCluster::Program() {
  if (const char* own = std::getenv("ZEB_ETCD"); own != nullptr && *own != '\0') return own;
#ifdef ZEB_ETCD_PROGRAM
  return ZEB_ETCD_PROGRAM;
#else
  return std::string();
#endif
}

EtcdCluster::EtcdCluster(size_t members) : dir_("zeb-etcd") {
  if (Program().empty()) {
    throw std::runtime_error(
        "etcd was not found when the build was configured: scripts/install-deps installs "
        "Debian's etcd-server (or set ZEB_ETCD to the program)");
  }
  std::string failure;
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    members_.clear();
    token_ = "zeb-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    initial_cluster_.clear();
    for (size_t i = 0; i < members; ++i) {
      Member m;
      m.name = "m" + std::to_string(i);
      m.client_url = Url(PickFreePort());
      m.peer_url = Url(PickFreePort());
      m.data_dir = dir_.path() + "/try" + std::to_string(attempt) + "-" + m.name;
      m.log_path = m.data_dir + ".log";
      initial_cluster_ += (i == 0 ? "" : ",") + m.name + "=" + m.peer_url;
      members_.push_back(std::move(m));
    }
    for (size_t i = 0; i < members; ++i) Start(i, "new");
    if (WaitHealthy(kStartTimeout)) return;
    failure.clear();
    for (size_t i = 0; i < members; ++i) failure += "\n" + members_[i].name + ": " + LogTail(i);
    for (Member& m : members_) m.process.reset();  // kills and reaps
  }
  throw std::runtime_error("the etcd cluster did not come up:" + failure);
}

EtcdCluster::~EtcdCluster() {
  for (Member& m : members_) m.process.reset();
}

void EtcdCluster::Start(size_t member, const std::string& state) {
  Member& m = members_[member];
  ChildOptions options;
  options.argv = {Program(),
                  "--name", m.name,
                  "--data-dir", m.data_dir,
                  "--listen-client-urls", m.client_url,
                  "--advertise-client-urls", m.client_url,
                  "--listen-peer-urls", m.peer_url,
                  "--initial-advertise-peer-urls", m.peer_url,
                  "--initial-cluster", initial_cluster_,
                  "--initial-cluster-token", token_,
                  "--initial-cluster-state", state,
                  "--heartbeat-interval", kHeartbeatMs,
                  "--election-timeout", kElectionMs,
                  "--max-txn-ops", kMaxTxnOps,
                  "--log-level", "warn"};
  options.stdout_path = m.log_path + ".out";
  options.stderr_path = m.log_path;
  options.before_exec = DieWithParent;
  // A child's stderr file is truncated at start: keep the earlier runs' lines.
  if (m.process.has_value() || ::access(m.log_path.c_str(), F_OK) == 0) {
    options.stderr_path = m.log_path + "." + std::to_string(std::random_device{}());
  }
  m.process.emplace(options);
}

std::string EtcdCluster::Endpoints() const {
  std::string out;
  for (const Member& m : members_) out += (out.empty() ? "" : ",") + m.client_url;
  return out;
}

void EtcdCluster::Kill(size_t member) {
  Member& m = members_[member];
  if (!m.process) return;
  m.process->Kill(SIGKILL);
  m.process->Wait();
  m.process.reset();
}

void EtcdCluster::Restart(size_t member) {
  if (members_[member].process) return;
  Start(member, "existing");
}

bool EtcdCluster::Serves(size_t member, milliseconds timeout) const {
  try {
    zeb::settingsd::etcd::Client client({{members_[member].client_url}, timeout});
    client.Range(zeb::settingsd::etcd::RangeRequest::Of("zeb-test-health"));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool EtcdCluster::WaitHealthy(milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < members_.size(); ++i) {
    while (members_[i].process && !Serves(i, milliseconds(500))) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  return true;
}

std::string EtcdCluster::LogTail(size_t member) const {
  const std::string log = ReadFileForTest(members_[member].log_path);
  const size_t keep = 2000;
  return log.size() > keep ? "..." + log.substr(log.size() - keep) : log;
}

}  // namespace zeb_test
