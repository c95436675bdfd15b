#ifndef ZEB_TESTS_SUPPORT_ETCD_ETCD_CLUSTER_H
#define ZEB_TESTS_SUPPORT_ETCD_ETCD_CLUSTER_H

// A real etcd cluster of its own for a test: `members` etcd processes on
// 127.0.0.1, on free ports picked for them (never etcd's usual 2379/2380, so
// that runs of several people on one machine do not meet), with their data
// directories in a temporary directory of the cluster's. Every process it
// started is killed and reaped when it goes, also when a test fails, and
// each one dies with the test process (PR_SET_PDEATHSIG), so a test killed by
// its time limit leaves no member behind.
//
// The etcd program is ZEB_ETCD_PROGRAM (found when the build was configured)
// or $ZEB_ETCD; scripts/install-deps installs Debian's etcd-server.
//
// Not thread-safe: drive a cluster from one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace zeb_test {

class EtcdCluster {
 public:
  // Starts the members and waits until the cluster has a leader. Throws
  // std::runtime_error (with the members' last log lines) when it does not
  // come up.
  explicit EtcdCluster(size_t members = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  size_t size() const { return members_.size(); }
  // "http://127.0.0.1:P,..." of every member, and of one.
  std::string Endpoints() const;
  std::string ClientUrl(size_t member) const { return members_[member].client_url; }

  // SIGKILLs a member (its data stays); Restart starts it again on the same
  // ports and data.
  void Kill(size_t member);
  void Restart(size_t member);
  bool Running(size_t member) const { return members_[member].process.has_value(); }
  // Whether `member` answers a linearizable read (so: has a leader) within
  // `timeout`.
  bool Serves(size_t member, std::chrono::milliseconds timeout) const;
  // Waits until every running member serves; false after `timeout`.
  bool WaitHealthy(std::chrono::milliseconds timeout) const;

  // The last lines of a member's log, for a failure message.
  std::string LogTail(size_t member) const;

  // The etcd program, or an empty string when none is found.
  static std::string Program();

 private:
  struct Member {
    std::string name;
    std::string client_url;
    std::string peer_url;
    std::string data_dir;
    std::string log_path;
    std::optional<ChildProcess> process;
  };
  void Start(size_t member, const std::string& state);

  ScopedTempDir dir_;
  std::string token_;
  std::string initial_cluster_;
  std::vector<Member> members_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_ETCD_ETCD_CLUSTER_H
