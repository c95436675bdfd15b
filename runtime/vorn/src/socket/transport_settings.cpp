/*
 * Builds the transport's settings from the environment and sizes the server's thread pool from the
 * cores this process may use. ReadTransportSettings starts from the struct's defaults and
 * overwrites a field only with a value that passed its check. A malformed value throws, so a
 * caller gets a complete struct or none. The two noexcept functions at the end turn such a throw
 * into the built-in default.
 */
#include "transport_settings.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "../env_number.h"
#include "vorn/server_info.h"

namespace brel::shelf::vorn::uds {

namespace {

// A payload length travels as a 32-bit field and a stream size as an int.
constexpr uint64_t kMaxFrameBytesLimit = std::numeric_limits<int32_t>::max();
// (uid_t)-1 is the "no uid" marker of chown and setreuid, never a peer.
constexpr uint64_t kMaxUid = std::numeric_limits<uid_t>::max() - 1ULL;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  // A non-blank exists here, so e is valid and inclusive, hence the + 1: " 7 " has b = e = 1 and
  // yields one character.
  return s.substr(b, e - b + 1);
}

// Reads `name` as a strict decimal in [min, max] into `*out`; unset or empty
// leaves `*out` alone.
template <typename T>
void ReadCount(const char* name, uint64_t min, uint64_t max, T* out) {
  // The cast loses nothing as long as max fits T, as the ceilings passed below do.
  if (const auto n = ReadEnvNumber(name, min, max)) *out = static_cast<T>(*n);
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity call fails, as it does if the kernel's mask is larger than
  // cpu_set_t. This count ignores affinity.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned DefaultPoolMaximum() {
  const unsigned per_core = kDefaultPoolThreadsPerCore * UsableCores();
  // With 4 threads per core, 8 cores give 32, raised to 64; 32 cores give 128; 300 cores give
  // 1200, cut to 1024.
  return std::min(kMaxPoolThreads, std::max(kMinPoolMaximum, per_core));
}

TransportSettings ReadTransportSettings() {
  TransportSettings settings;
  if (const char* v = std::getenv("VORN_SHM"); v != nullptr && *v != '\0') {
    const std::string text = v;
    if (text != "0" && text != "1") {
      ThrowMalformedEnv("VORN_SHM", text, "0 (every call over the socket) or 1");
    }
    settings.shm = text == "1";
  }
  if (const char* v = std::getenv("VORN_MAX_FRAME_BYTES"); v != nullptr && *v != '\0') {
    const auto n = ParseDecimal(v, 1, kMaxFrameBytesLimit);
    if (!n) ThrowMalformedEnv("VORN_MAX_FRAME_BYTES", v, "a byte count between 1 and 2147483647");
    settings.max_frame_bytes = static_cast<uint32_t>(*n);
  }
  settings.call_timeout = ProcessCallTimeout();
  if (const char* v = std::getenv("VORN_ALLOW_UIDS"); v != nullptr) {
    const std::string list = v;
    size_t start = 0;
    // Start may equal the size, where substr still yields an empty item; the step past the final
    // comma then ends the loop. "1000, 1001" has size 10: start goes 0, 5, 11.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = Trim(list.substr(start, comma - start));
      // Empty items (a trailing comma, an empty variable) admit nobody.
      if (!item.empty()) {
        const auto uid = ParseDecimal(item, 0, kMaxUid);
        if (!uid) {
          ThrowMalformedEnv("VORN_ALLOW_UIDS", list, "a comma-separated list of numeric uids");
        }
        settings.allowed_uids.push_back(static_cast<uid_t>(*uid));
      }
      start = comma + 1;
    }
  }
  ReadCount("VORN_SERVER_THREADS", 1, kMaxPoolThreads, &settings.max_threads);
  ReadCount("VORN_MAX_CONNECTIONS", 1, kMaxConnectionsLimit, &settings.max_connections);
  ReadCount("VORN_MAX_CONNECTIONS_PER_UID", 1, kMaxConnectionsLimit,
            &settings.max_connections_per_uid);
  ReadCount("VORN_MAX_PENDING_HELLOS", 1, kMaxConnectionsLimit, &settings.max_pending_hellos);
  return settings;
}

}  // namespace brel::shelf::vorn::uds

namespace brel::shelf::vorn {

std::chrono::milliseconds CallTimeoutInForce() noexcept {
  try {
    return ProcessCallTimeout();
  } catch (...) {
    return kDefaultCallTimeout;
  }
}

uint32_t FrameLimitInForce() noexcept {
  try {
    // Reads all the knobs, so a malformed VORN_SHM also leads to the default below.
    return uds::ReadTransportSettings().max_frame_bytes;
  } catch (...) {
    return uds::kDefaultMaxFrameBytes;
  }
}

}  // namespace brel::shelf::vorn
