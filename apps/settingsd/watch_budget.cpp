/*
 * Counts parked watches and their filter bytes against four limits, two for the whole server and
 * two for each client pointer, and words the refusal when one would be passed. The limits start
 * from their defaults and take values from the environment, where a bad value throws. Charge
 * checks the server's totals first, then the client's, and adds nothing until all four have
 * passed, so a refusal needs no Refund. Refund subtracts without checking, so it must follow an
 * accepted Charge with the same client and bytes.
 */
#include "watch_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "watch_index.h"

namespace zeb::settingsd {

namespace {

// An unset or empty variable leaves *value as it was, which is how the default survives.
void ReadLimit(const char* name, size_t most, size_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  uint64_t number = 0;
  const char* end = text + std::strlen(text);
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 5", "+5" and "-1" fail
  // here. "100k" parses as 100 but stops at the k, which the comparison with end catches, and a
  // number past 64 bits comes back as an error.
  const auto [stop, error] = std::from_chars(text, end, number);
  if (error != std::errc() || stop != end || number < 1 || number > most) {
    throw std::runtime_error(std::string(name) + "='" + text + "' is not a number from 1 to " +
                             std::to_string(most));
  }
  *value = static_cast<size_t>(number);
}

std::string Refusal(const std::string& holder, size_t held, const char* what, size_t limit,
                    const char* variable) {
  return holder + " " + std::to_string(held) + " " + what + " already; " +
         std::to_string(limit) + " is the most (" + variable + ")";
}

}  // namespace

WatchLimits WatchLimits::FromEnvironment() {
  WatchLimits limits;
  ReadLimit("ZEB_MAX_WATCHES", WatchIndex::kMostWatches, &limits.watches);
  ReadLimit("ZEB_MAX_WATCH_BYTES", SIZE_MAX, &limits.bytes);
  ReadLimit("ZEB_MAX_WATCHES_PER_CONNECTION", WatchIndex::kMostWatches,
            &limits.watches_per_connection);
  ReadLimit("ZEB_MAX_WATCH_BYTES_PER_CONNECTION", SIZE_MAX, &limits.bytes_per_connection);
  return limits;
}

std::optional<std::string> WatchBudget::Charge(const void* client, size_t bytes) {
  if (total_.watches >= limits_.watches) {
    return Refusal("the settings server holds", total_.watches, "parked watches",
                   limits_.watches, "ZEB_MAX_WATCHES");
  }
  // Subtracting from the limit cannot wrap, whereas total plus bytes could for a huge filter. With
  // a limit of 100 and 90 held, 10 bytes pass and 11 are refused.
  if (bytes > limits_.bytes - std::min(total_.bytes, limits_.bytes)) {
    return "a watch filter of " + std::to_string(bytes) + " bytes does not fit: the settings " +
           "server's parked watches hold " + std::to_string(total_.bytes) + " bytes of filters, " +
           std::to_string(limits_.bytes) + " is the most (ZEB_MAX_WATCH_BYTES)";
  }
  // This makes a zeroed entry for a client not seen before, which the refusal path below has to
  // take back.
  Use& use = clients_[client];
  std::optional<std::string> refused;
  if (use.watches >= limits_.watches_per_connection) {
    refused = Refusal("this connection has", use.watches, "parked watches",
                      limits_.watches_per_connection, "ZEB_MAX_WATCHES_PER_CONNECTION");
  } else if (bytes > limits_.bytes_per_connection -
                         std::min(use.bytes, limits_.bytes_per_connection)) {
    refused = "a watch filter of " + std::to_string(bytes) + " bytes does not fit: this " +
              "connection's parked watches hold " + std::to_string(use.bytes) +
              " bytes of filters, " + std::to_string(limits_.bytes_per_connection) +
              " is the most (ZEB_MAX_WATCH_BYTES_PER_CONNECTION)";
  }
  if (refused) {
    // A count of zero means the entry was made just above. Left in place it would stay in the map,
    // as no Refund would come for it.
    if (use.watches == 0) clients_.erase(client);
    return refused;
  }
  ++use.watches;
  use.bytes += bytes;
  ++total_.watches;
  total_.bytes += bytes;
  return std::nullopt;
}

void WatchBudget::Refund(const void* client, size_t bytes) {
  --total_.watches;
  total_.bytes -= bytes;
  const auto found = clients_.find(client);
  if (found == clients_.end()) return;
  found->second.bytes -= bytes;
  // The entry goes with the client's last watch, so the map does not grow with clients that have
  // come and gone.
  if (--found->second.watches == 0) clients_.erase(found);
}

}  // namespace zeb::settingsd
