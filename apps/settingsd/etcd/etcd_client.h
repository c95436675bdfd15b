#ifndef ZEB_SETTINGSD_ETCD_ETCD_CLIENT_H
#define ZEB_SETTINGSD_ETCD_ETCD_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcd_types.h"

namespace zeb::settingsd::etcd {

// How long a request may take, all members tried included, unless the caller
// gives its own time. etcd commits on loopback or a LAN in milliseconds and
// gives up on a proposal itself after about 7 s (its own request timeout);
// 5 s leaves a write's caller room within the daemon's 10 s per call.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};
// The longest a connection to one member may take to open. A member that is
// down refuses at once on a live host; one on a dead host should not eat the
// whole request's time before the next member is tried.
inline constexpr std::chrono::milliseconds kConnectTimeout{500};
// The largest answer read from a member: a range is read in pages far below
// this, so only a broken or hostile peer reaches it.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// "http://host:port,http://host:port" as a list. Only http and https URLs of
// a host and a port, with no path, user or password (credentials do not go on
// a command line): anything else throws std::invalid_argument naming the entry.
std::vector<std::string> ParseEndpoints(const std::string& list);

struct ClientOptions {
  std::vector<std::string> endpoints;
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
};

// A client of one etcd cluster through its JSON gateway (the v3 API over
// HTTP), over libcurl.
//
// A request goes to the member that answered last, and on to the next one
// when a member cannot be reached or says it cannot serve (no leader). A read
// is tried on every member within its time; a transaction is sent on to the
// next member only when the one before it surely did not get it (nothing was
// sent, or the member refused before proposing), so it is never applied twice:
// one that timed out or lost its connection after it was sent fails with
// EtcdError kTimedOut, whose text says it may still have been committed.
//
// Thread-safety: every member may be called from any thread; requests run in
// parallel, each on a connection of its own from a small pool.
class Client final {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  RangeResponse Range(const RangeRequest& request) const;
  RangeResponse Range(const RangeRequest& request, std::chrono::milliseconds timeout) const;
  TxnResponse Txn(const TxnRequest& request) const;
  TxnResponse Txn(const TxnRequest& request, std::chrono::milliseconds timeout) const;
  // Compacts the history up to `revision` (physically, before answering).
  ResponseHeader Compact(int64_t revision) const;

  const std::vector<std::string>& endpoints() const { return options_.endpoints; }
  std::chrono::milliseconds request_timeout() const { return options_.request_timeout; }
  // The index of the member requests go to first; WatchStream moves it too.
  size_t preferred() const { return preferred_.load(std::memory_order_relaxed); }
  void Prefer(size_t index) const;

 private:
  struct Handles;
  std::string Post(const char* path, const std::string& body, bool idempotent,
                   std::chrono::milliseconds timeout) const;

  const ClientOptions options_;
  mutable std::atomic<size_t> preferred_{0};
  const std::unique_ptr<Handles> handles_;
};

// One watch stream of [key, range_end) from `start_revision`, opened on the
// client's preferred member (the next ones when it cannot be reached).
// Run delivers every message of the stream, in order, to `on_response` on the
// calling thread, and returns when the stream ends: Cancel was called (an
// empty reason), or the member closed it, went away or lost its leader (the
// reason). The stream asks the member to end it once it has no leader, so a
// member cut off from its cluster does not keep a watch that hears nothing.
// A keep-alive probe on the connection notices a member that died without
// closing it within about 15 s.
//
// Thread-safety: Run on one thread; Cancel from any.
class WatchStream final {
 public:
  using OnResponse = std::function<void(const WatchResponse&)>;
  WatchStream(const Client& client, std::string key, std::string range_end, int64_t start_revision);
  ~WatchStream();
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // Throws what `on_response` throws, after closing the stream.
  std::string Run(const OnResponse& on_response);
  void Cancel();
  // The member the stream was opened on (empty before).
  std::string endpoint() const;

 private:
  struct Transfer;
  const Client& client_;
  const std::string body_;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace zeb::settingsd::etcd

#endif  // ZEB_SETTINGSD_ETCD_ETCD_CLIENT_H
