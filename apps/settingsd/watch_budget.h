#ifndef ZEB_SETTINGSD_WATCH_BUDGET_H
#define ZEB_SETTINGSD_WATCH_BUDGET_H

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace zeb::settingsd {

// How much the parked watches may hold: their number and the bytes of their
// filters (WatchSelection::charge), for the daemon and for each connection.
// An honest client parks one watch per connection (a watch call holds its
// connection's turn), so the per-connection figures only ever stop a client
// that pipelines calls; they leave it room for the largest filter a frame
// carries (10,000 keys, 4 MiB) several times over. The daemon's figures bound
// what all clients together cost: with each watch's fixed part (about 1 KiB
// with the runtime's share) 100,000 watches and 256 MiB of filters are a few
// hundred MiB at most.
struct WatchLimits {
  size_t watches = 100000;
  size_t bytes = size_t{256} << 20;
  size_t watches_per_connection = 10000;
  size_t bytes_per_connection = size_t{16} << 20;

  // The defaults above, each replaced by its environment variable when set
  // (ZEB_MAX_WATCHES, ZEB_MAX_WATCH_BYTES, ZEB_MAX_WATCHES_PER_CONNECTION,
  // ZEB_MAX_WATCH_BYTES_PER_CONNECTION: decimal, at least 1; the number of
  // watches at most 262,143). Throws std::runtime_error naming the variable
  // for any other value: a typo must not silently fall back to a default.
  static WatchLimits FromEnvironment();
};

// What the parked watches hold now, against WatchLimits.
//
// Thread-safety: none; the change feed calls it under its lock.
class WatchBudget final {
 public:
  explicit WatchBudget(WatchLimits limits) : limits_(limits) {}

  // Charges one watch of `bytes` to `client`; when that would pass a limit,
  // charges nothing and answers the refusal, which names the limit.
  std::optional<std::string> Charge(const void* client, size_t bytes);
  void Refund(const void* client, size_t bytes);

  size_t watches() const { return total_.watches; }
  const WatchLimits& limits() const { return limits_; }

 private:
  struct Use {
    size_t watches = 0;
    size_t bytes = 0;
  };
  const WatchLimits limits_;
  Use total_;
  std::unordered_map<const void*, Use> clients_;  // only those holding a watch
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_WATCH_BUDGET_H
