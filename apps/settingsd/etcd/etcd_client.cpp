/*
 * Talks to an etcd cluster over HTTP with JSON bodies: short requests through a pool of curl
 * handles, and long watches through a curl multi handle. A short request is encoded by the gateway
 * functions, sent by Post to one member after another within one deadline, and its answer decoded
 * on return. A watch runs its own loop, in which curl hands bytes to Receive, which cuts them into
 * lines and calls the caller back. Both start at the client's preferred member, a shared index
 * that moves on success and on a broken stream. Whether a failed write may go to another member
 * depends on whether any of it was sent or proposed.
 */
#include "etcd_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "gateway_codec.h"

namespace zeb::settingsd::etcd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connections kept open for later requests; more requests at once open more
// and close them afterwards.
constexpr size_t kPooledHandles = 8;
// etcd's gRPC status for "cannot serve now" (no leader, stopping); the
// member refused before proposing anything.
constexpr int kUnavailable = 14;
// How often a waiting watch looks at its cancel flag, at most.
constexpr int kWatchPollMs = 1000;
// Keep-alive probes on a watch's connection: first after 5 s of silence, then
// every 2 s; curl's default count (9 on Linux) would take 23 s, and the
// kernel gives up after the count the system sets. 5 + 5 x 2 = 15 s.
constexpr long kKeepAliveIdleSeconds = 5;
constexpr long kKeepAliveIntervalSeconds = 2;
// A watch message larger than this is refused: etcd's own limit on a request
// is 1.5 MiB by default, so a message of many events stays far below.
constexpr size_t kMaxWatchLineBytes = size_t{64} << 20;

// The static runs curl's set-up once, even with several threads arriving together, and keeps its
// result, so after a failure each later call throws too.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(rc));
}

// Returning less than curl offered makes the transfer fail with CURLE_WRITE_ERROR, which Post
// reports as kBadAnswer. The check comes before the append, so the body never grows past the
// limit.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxAnswerBytes) return 0;  // ends the transfer
  body->append(data, n);
  return n;
}

// Options every request of ours sets: plain HTTP(S) and nothing else, no
// signals (threads), no redirects, and JSON.
void SetCommonOptions(CURL* curl, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
}

// The caller owns the list. curl keeps only the pointer, so the list has to outlive every transfer
// that uses it; Handles and Transfer free theirs in their destructors.
curl_slist* JsonHeaders(bool require_leader) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "100 continue" round trip before a body of more than 1 KiB.
  headers = curl_slist_append(headers, "Expect:");
  // Passed on as gRPC metadata: the member ends the watch when it has no
  // leader instead of keeping it open and silent.
  if (require_leader) headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
  if (headers == nullptr) throw std::bad_alloc();
  return headers;
}

// True only when curl reports zero bytes for both the body and the request headers. If either
// figure cannot be read the answer is false, so a write counts as sent and is not repeated.
bool SentNothing(CURL* curl) {
  curl_off_t sent = 0;
  return curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent == 0 &&
         [&] {
           // Headers can leave before the first body byte, so a body count of zero alone does not
           // show that the member saw nothing.
           long header_bytes = 0;
           return curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &header_bytes) == CURLE_OK &&
                  header_bytes == 0;
         }();
}

// Of etcd's "unavailable" answers, those given before anything was proposed,
// after which a write may go to another member. The others ("request timed
// out", "leader changed") leave a proposal that may still commit.
bool NothingProposed(const EtcdError& error) {
  // The text has to decide, because both groups carry the same status code, 14.
  const std::string what = error.what();
  return what.find("etcdserver: no leader") != std::string::npos ||
         what.find("etcdserver: server stopped") != std::string::npos ||
         what.find("etcdserver: not capable") != std::string::npos;
}

// Whole seconds read as such: 5000 gives "5 s", 1500 gives "1500 ms".
std::string DescribeMs(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

// Cuts the list at commas and checks each entry before keeping it, so one bad entry refuses the
// whole list. An empty list or a trailing comma yields an empty entry and throws.
std::vector<std::string> ParseEndpoints(const std::string& list) {
  std::vector<std::string> endpoints;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (entry.empty()) throw std::invalid_argument("an empty endpoint in \"" + list + "\"");
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    // An entry of slashes only is empty by now; it has no scheme and is refused below.
    const size_t scheme_end = entry.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : entry.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
      throw std::invalid_argument("endpoint \"" + entry + "\" is not an http:// or https:// URL");
    }
    const std::string authority = entry.substr(scheme_end + 3);
    // This message leaves the entry out, since it would repeat the password.
    if (authority.find('@') != std::string::npos) {
      throw std::invalid_argument("endpoint of " + scheme + "://...@... names a user: credentials do not belong on the command line");
    }
    // The last colon splits host from port, so "[::1]:2379" gives host "[::1]". At most five
    // digits reach stoi, which therefore cannot overflow; 65536 has five but fails the range
    // check.
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && colon + 1 < authority.size() &&
                          authority.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                          authority.size() - colon - 1 <= 5 &&
                          std::stoi(authority.substr(colon + 1)) > 0 &&
                          std::stoi(authority.substr(colon + 1)) <= 65535;
    const std::string host = has_port ? authority.substr(0, colon) : std::string();
    if (!has_port || host.empty() ||
        host.find_first_of("/?#%\\ \t") != std::string::npos) {
      throw std::invalid_argument("endpoint \"" + entry + "\" is not SCHEME://HOST:PORT");
    }
    endpoints.push_back(entry);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return endpoints;
}

// The pool of curl handles, each of which keeps its connection open between requests. A handle
// must not serve two threads at once, so Take removes it from the list and the caller has it alone
// until Give.
struct Client::Handles {
  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by mutex
  curl_slist* headers = nullptr;

  // Only idle handles are freed here, so no request may still be running when the client goes.
  ~Handles() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        // The handle given back last is taken first, as its connection is the likeliest to be
        // still open.
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::bad_alloc();
    return curl;
  }
  void Give(CURL* curl) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (idle.size() < kPooledHandles) {
        idle.push_back(curl);
        return;
      }
    }
    // Closing a connection can take time, so it happens after the mutex is released.
    curl_easy_cleanup(curl);
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  // Refusing an empty list here is what lets Prefer and Post divide by the number of endpoints.
  if (options_.endpoints.empty()) throw std::invalid_argument("no etcd endpoint given");
  GlobalInit();
  handles_->headers = JsonHeaders(false);
}

// Defined here because unique_ptr needs the complete Handles to delete it, and the header only
// declares it.
Client::~Client() = default;

// Wraps around, so callers may pass index + 1: with three members, 3 becomes 0. Relaxed order is
// enough because the index is a hint that guards no other data.
void Client::Prefer(size_t index) const {
  preferred_.store(index % options_.endpoints.size(), std::memory_order_relaxed);
}

// Goes once round the members from the preferred one. A 200 returns the body; a failure either
// moves on, with its text added to `failures`, or throws when another try could apply a write
// twice or the error is not "unavailable".
std::string Client::Post(const char* path, const std::string& body, bool idempotent,
                         milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  const size_t members = options_.endpoints.size();
  const size_t first = preferred();
  std::string failures;
  for (size_t attempt = 0; attempt < members; ++attempt) {
    const size_t index = (first + attempt) % members;
    const std::string& endpoint = options_.endpoints[index];
    // Measured anew for each member. With 5000 ms and three members, a read gives the first about
    // 1666 ms; if that one hangs, about 3334 ms remain and the second gets half.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // A read shares its time among the members not tried yet, so that one
    // that hangs leaves time for the others; a write gives the first member
    // that gets it all the time there is, since it cannot go on elsewhere.
    const milliseconds share = idempotent ? left / static_cast<long>(members - attempt) : left;
    CURL* curl = handles_->Take();
    std::string answer;
    const std::string url = endpoint + path;
    // Clears the last request's options, including pointers to strings that no longer exist, but
    // keeps the open connection.
    curl_easy_reset(curl);
    SetCommonOptions(curl, handles_->headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl does not copy the body, which has to stay unchanged until the transfer ends. The
    // explicit size keeps it from measuring the body as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl takes 0 as its default, not as "at once", hence the minimum of 1: a read with 2 ms left
    // for three members gets a share of 2 / 3 = 0.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, share.count())));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long>(1, std::min(share, kConnectTimeout).count())));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Has to be read before Give, after which another thread may take the handle and reset it.
    const bool unsent = rc != CURLE_OK && SentNothing(curl);
    handles_->Give(curl);

    if (rc == CURLE_OK && status == 200) {
      Prefer(index);
      return answer;
    }
    if (rc == CURLE_OK) {
      EtcdError error = gateway::DecodeError(status, answer);
      // A read told "request timed out" with code 14 tries the next member, while a write told the
      // same throws here.
      if (error.code() != kUnavailable || (!idempotent && !NothingProposed(error))) throw error;
      failures += (failures.empty() ? "" : "; ") + endpoint + ": " + error.what();
      continue;
    }
    if (rc == CURLE_WRITE_ERROR) {
      throw EtcdError(EtcdError::Kind::kBadAnswer,
                      endpoint + " answered more than " + std::to_string(kMaxAnswerBytes >> 20) +
                          " MiB");
    }
    failures += (failures.empty() ? "" : "; ") + endpoint + ": " + curl_easy_strerror(rc);
    // A write goes on only if nothing left this host, as when the connection was refused. Once any
    // byte is out, the member may have the whole request.
    if (!unsent && !idempotent) {
      const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      throw EtcdError(timed_out ? EtcdError::Kind::kTimedOut : EtcdError::Kind::kUnreachable,
                      std::string("etcd ") +
                          (timed_out ? "did not answer within " + DescribeMs(timeout)
                                     : "lost the connection") +
                          " (" + failures +
                          "); the change may still be committed, and then shows in the watch");
    }
  }
  // Reached when each member has failed or the time ran out. A timeout of zero or less ends the
  // loop before the first try, hence "no member tried".
  const bool timed_out = Clock::now() >= deadline;
  throw EtcdError(timed_out ? EtcdError::Kind::kTimedOut : EtcdError::Kind::kUnreachable,
                  std::string("no etcd member ") +
                      (timed_out ? "answered within " + DescribeMs(timeout) : "could serve") +
                      " (" + (failures.empty() ? "no member tried" : failures) + ")");
}

RangeResponse Client::Range(const RangeRequest& request) const {
  return Range(request, options_.request_timeout);
}

RangeResponse Client::Range(const RangeRequest& request, milliseconds timeout) const {
  return gateway::DecodeRange(Post("/v3/kv/range", gateway::EncodeRange(request), true, timeout));
}

TxnResponse Client::Txn(const TxnRequest& request) const {
  return Txn(request, options_.request_timeout);
}

TxnResponse Client::Txn(const TxnRequest& request, milliseconds timeout) const {
  // A transaction that only reads may go anywhere.
  bool reads_only = true;
  // etcd picks the branch when it runs the transaction, so a single put or delete in either one
  // makes the whole a write.
  for (const auto* branch : {&request.success, &request.failure}) {
    for (const Operation& op : *branch) reads_only = reads_only && op.kind == Operation::Kind::kRange;
  }
  return gateway::DecodeTxn(Post("/v3/kv/txn", gateway::EncodeTxn(request), reads_only, timeout));
}

// Sent on to other members like a read, as compacting to the same revision again removes nothing
// more.
ResponseHeader Client::Compact(int64_t revision) const {
  return gateway::DecodeHeaderOnly(Post("/v3/kv/compaction", gateway::EncodeCompaction(revision),
                                        true, options_.request_timeout));
}

// What Run shares with curl's callbacks and with other threads. Cancel touches only the flag and
// the multi handle, and endpoint() only the string under the mutex; the rest belongs to the thread
// in Run.
struct WatchStream::Transfer {
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::atomic<bool> cancelled{false};
  mutable std::mutex mutex;
  std::string endpoint;  // guarded by mutex

  // Per open stream, on the Run thread.
  std::string pending;
  const OnResponse* on_response = nullptr;
  std::exception_ptr failure;
  bool received = false;
  bool ended_by_member = false;
  std::string end_reason;

  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Chunks end anywhere, so the unfinished tail waits in `pending`: after "A\nB" the line A is
  // delivered and B stays until its newline comes. An exception must not pass through curl's C
  // frames, so it is kept for Run to rethrow; returning 0 stops the transfer.
  static size_t Receive(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    self->received = true;
    try {
      self->pending.append(data, n);
      size_t start = 0;
      for (size_t newline; (newline = self->pending.find('\n', start)) != std::string::npos;
           start = newline + 1) {
        // The view points into `pending`, so nothing may change that string until the line is
        // decoded.
        const std::string_view line(self->pending.data() + start, newline - start);
        if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
        const WatchResponse response = gateway::DecodeWatchLine(line);
        (*self->on_response)(response);
        // The caller has already been given this message, so it can read compact_revision before
        // the stream ends.
        if (response.canceled) {
          self->ended_by_member = true;
          self->end_reason = "etcd canceled the watch" +
                             (response.cancel_reason.empty() ? std::string()
                                                             : ": " + response.cancel_reason);
          self->pending.clear();
          return 0;
        }
      }
      // Erasing once after the loop avoids moving the rest for each line. What remains is one
      // unfinished message, so the limit below applies to a message and not to the stream's total.
      self->pending.erase(0, start);
      if (self->pending.size() > kMaxWatchLineBytes) {
        throw EtcdError(EtcdError::Kind::kBadAnswer,
                        "a watch message of more than " +
                            std::to_string(kMaxWatchLineBytes >> 20) + " MiB");
      }
    } catch (...) {
      self->failure = std::current_exception();
      return 0;
    }
    return n;
  }

  // A nonzero result makes curl abort the transfer, which lets a cancel take effect while curl is
  // busy.
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
  }
};

// The body, start revision included, is fixed here, so each Run asks for the same start; going on
// from a later revision takes a new stream. The client is held by reference and has to outlive
// this object.
WatchStream::WatchStream(const Client& client, std::string key, std::string range_end,
                         int64_t start_revision)
    : client_(client),
      body_(gateway::EncodeWatchCreate(key, range_end, start_revision)),
      transfer_(std::make_unique<Transfer>()) {
  GlobalInit();
  transfer_->multi = curl_multi_init();
  if (transfer_->multi == nullptr) throw std::bad_alloc();
  transfer_->headers = JsonHeaders(true);
}

WatchStream::~WatchStream() = default;

// The flag is set before the wake-up, so the thread that wakes finds it. Nothing clears it: a Run
// called after Cancel returns an empty reason at once.
void WatchStream::Cancel() {
  transfer_->cancelled.store(true);
  curl_multi_wakeup(transfer_->multi);
}

std::string WatchStream::endpoint() const {
  std::lock_guard<std::mutex> lock(transfer_->mutex);
  return transfer_->endpoint;
}

// Tries each member at most once until one sends data. From then on the end of the stream ends
// Run, and reopening is left to the caller.
std::string WatchStream::Run(const OnResponse& on_response) {
  Transfer& t = *transfer_;
  const std::vector<std::string>& endpoints = client_.endpoints();
  const size_t first = client_.preferred();
  std::string failures;
  for (size_t attempt = 0; attempt < endpoints.size() && !t.cancelled.load(); ++attempt) {
    const size_t index = (first + attempt) % endpoints.size();
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.endpoint = endpoints[index];
    }
    // The state of the previous member's attempt must not leak into this one. `end_reason` can
    // stay, as it is read only when ended_by_member is set.
    t.pending.clear();
    t.on_response = &on_response;
    t.failure = nullptr;
    t.received = false;
    t.ended_by_member = false;
    const std::string url = endpoints[index] + "/v3/watch";
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::bad_alloc();
    SetCommonOptions(curl, t.headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    // Only connecting has a limit. A total timeout would cut off a healthy watch that has no
    // events.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_multi_add_handle(t.multi, curl);

    CURLcode rc = CURLE_OK;
    bool done = false;
    // Each round lets curl work, collects a finished result, then sleeps until there is traffic, a
    // wake-up from Cancel or the poll time has passed. The result comes only through the message
    // queue, not from curl_multi_perform.
    while (!done) {
      int running = 0;
      if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          rc = message->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (t.cancelled.load()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(t.multi, nullptr, 0, kWatchPollMs, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool unsent = SentNothing(curl);
    // The handle has to leave the multi handle before it is freed. Both steps come before any
    // throw or return below, so no outcome leaks it.
    curl_multi_remove_handle(t.multi, curl);
    curl_easy_cleanup(curl);

    // The order matters: a stored exception, a cancel and a canceled watch each make curl report
    // an abort of its own, so their real cause is checked before `rc`.
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.cancelled.load()) return std::string();
    if (t.ended_by_member) return endpoints[index] + ": " + t.end_reason;
    // Comes before the `received` test, since the body of an error answer sets that flag too.
    if (status != 0 && status != 200) {
      throw gateway::DecodeError(status, t.pending);
    }
    const std::string why = endpoints[index] + ": " +
                            (rc == CURLE_OK ? std::string("the member ended the watch")
                                            : std::string(curl_easy_strerror(rc)));
    if (t.received) {
      // The stream was open and broke: the next one starts elsewhere.
      client_.Prefer(index + 1);
      return why;
    }
    failures += (failures.empty() ? "" : "; ") + why;
    // The member took the request and closed without an error or any data, so no other is tried.
    // Connection errors do go on to the next one, as repeating a watch changes nothing in etcd.
    if (!unsent && rc == CURLE_OK) break;
  }
  if (t.cancelled.load()) return std::string();
  // The next attempt starts one member further: with three members and `first` at 2, that is 0.
  client_.Prefer(first + 1);
  throw EtcdError(EtcdError::Kind::kUnreachable,
                  "no etcd member took the watch (" + failures + ")");
}

}  // namespace zeb::settingsd::etcd
