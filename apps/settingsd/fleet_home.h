#ifndef ZEB_SETTINGSD_FLEET_HOME_H
#define ZEB_SETTINGSD_FLEET_HOME_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd/etcd_client.h"
#include "fleet_layout.h"
#include "settings_home.h"
#include "settings_store.h"

namespace zeb::settingsd {

// How often the daemon asks the cluster whether it is still there (a
// linearizable read, so only a member with a leader answers), and how long
// it waits for the answer. A copy not confirmed for kFleetStaleAfter is
// stale: a status says so within about a second of losing the quorum.
inline constexpr std::chrono::milliseconds kFleetProbeInterval{300};
inline constexpr std::chrono::milliseconds kFleetProbeTimeout{700};
inline constexpr std::chrono::milliseconds kFleetStaleAfter{1200};
// How long an acknowledged write waits for the watch to bring it into the
// copy, so that a read right after it sees it; a watch that is down does not
// make a committed write fail.
inline constexpr std::chrono::milliseconds kFleetCopyWait{2000};
// The watch is opened again after a failure, backing off from the first to
// the second.
inline constexpr std::chrono::milliseconds kFleetRetryFirst{100};
inline constexpr std::chrono::milliseconds kFleetRetryMost{2000};
// A failure that lasts is logged again after this, not at every retry.
inline constexpr std::chrono::seconds kFleetFailureLogEvery{30};
// Keys read per request when the whole fleet is read again.
inline constexpr int64_t kFleetPageKeys = 1000;

// "2026-12-31 19:40:01 UTC" for milliseconds since the epoch.
std::string DescribeUtc(int64_t ms);

struct FleetOptions {
  std::vector<std::string> endpoints;
  DomainPatterns patterns;
  std::string prefix = "/zeb/";
  std::chrono::milliseconds request_timeout = etcd::kDefaultRequestTimeout;
};

struct FleetStatus {
  bool stale = true;
  // The last moment the copy was known current (ms since the epoch; 0: never
  // in this daemon's life or its copy's).
  int64_t confirmed_ms = 0;
  int64_t revision = 0;
  uint64_t history_id = 0;
  std::string detail;
};

// Fleet domains: kept in an etcd cluster (see fleet_layout.h for the keys),
// read from a local copy (`copy`, a store of its own whose revisions and
// history id are the cluster's), which a watch from the copy's revision keeps
// current.
//
// A write, remove or replace is one etcd transaction, acknowledged once etcd
// has committed it (and, within kFleetCopyWait, once the copy has it); one
// that fails throws with etcd's reason, and nothing is queued. A replace
// compares the domain's revision in the same transaction and tries again
// when another writer came in between.
//
// The copy follows the cluster's commits in order. When the cluster has
// compacted past the copy's revision, holds another history, or is behind
// the copy (restored from an older backup), the copy is read anew whole
// (SettingsStore::Reset) and its watchers told to resync.
//
// Threads: two of its own (the watch, and the probe that tells whether the
// copy is current), started by Start and ended by Stop. Every other member
// may be called from any thread.
class FleetHome final : public SettingsHome {
 public:
  FleetHome(FleetOptions options, std::shared_ptr<SettingsStore> copy);
  ~FleetHome() override;
  FleetHome(const FleetHome&) = delete;
  FleetHome& operator=(const FleetHome&) = delete;

  void Start();
  // Ends both threads; the copy stays open (its owner closes it).
  void Stop();

  bool Holds(const std::string& domain) const { return options_.patterns.Matches(domain); }
  const DomainPatterns& patterns() const { return options_.patterns; }
  FleetStatus Status() const;

  std::vector<StoredSetting> Get(const std::string& domain, const std::vector<std::string>& keys,
                                 const AnswerBudget& budget, int64_t* at_revision) override;
  std::vector<std::string> ListKeys(const std::string& domain, const AnswerBudget& budget) override;
  std::vector<std::string> ListDomains(const AnswerBudget& budget) override;
  int64_t Set(const std::string& domain, size_t count,
              const std::function<StoredSetting(size_t)>& entry) override;
  int64_t Replace(const std::string& domain, size_t count,
                  const std::function<StoredSetting(size_t)>& entry) override;
  RemoveOutcome Remove(const std::string& domain, const std::vector<std::string>& keys) override;
  // One etcd transaction, as large as the cluster takes (its --max-txn-ops
  // and --max-request-bytes).
  int64_t Load(const std::string& domain, bool replace,
               const std::vector<StoredSetting>& entries) override;
  int64_t revision() const override { return copy_->revision(); }
  uint64_t history_id() const override { return copy_->history_id(); }
  SettingsStore& feed_source() override { return *copy_; }

 private:
  using Clock = std::chrono::steady_clock;

  void WatchLoop();
  void ProbeLoop();
  // Reads the whole fleet at one revision into the copy, when the copy
  // cannot go on from where it is (or `force`).
  void CatchUp(bool force);
  uint64_t EnsureHistory(int64_t* mod_revision);
  void OnWatchResponse(const etcd::WatchResponse& response);
  void Seen(int64_t revision);
  void WaitForCopy(int64_t revision);
  etcd::TxnResponse Commit(const char* what, const etcd::TxnRequest& request,
                           Clock::time_point deadline);
  [[noreturn]] void Fail(const char* what, const std::exception& e) const;
  void CheckCount(const char* verb, const char* done, size_t count) const;
  // The write and the replace of entries with one per key.
  int64_t Write(const std::string& domain, const std::vector<StoredSetting>& entries);
  int64_t ReplaceWith(const std::string& domain, const std::vector<StoredSetting>& entries);
  void NoteFailure(const std::string& reason);
  // Whether the copy is current now (mutex_ held); when it is, that moment
  // becomes the one a later stale status names.
  bool ConfirmedLocked() const;
  void Sleep(std::chrono::milliseconds time);

  const FleetOptions options_;
  const FleetLayout layout_;
  const std::shared_ptr<SettingsStore> copy_;
  const etcd::Client client_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;        // seen_, stopping_
  int64_t seen_ = 0;                       // guarded by mutex_: the watch has been through here
  bool stopping_ = false;                  // guarded by mutex_
  bool resync_ = false;                    // guarded by mutex_: the copy must be read anew
  bool watching_ = false;                  // guarded by mutex_: a stream is open and created
  etcd::WatchStream* stream_ = nullptr;    // guarded by mutex_
  Clock::time_point probed_ok_{};          // guarded by mutex_: last probe that answered
  mutable int64_t confirmed_ms_ = 0;       // guarded by mutex_
  int64_t kept_confirmed_ms_ = 0;          // what the copy held when opened
  std::string last_failure_;               // guarded by mutex_: empty while all is well
  Clock::time_point failure_logged_{};     // guarded by mutex_
  std::thread watch_thread_;
  std::thread probe_thread_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_FLEET_HOME_H
