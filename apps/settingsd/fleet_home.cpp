/*
 * Keeps a local copy of settings in step with an etcd cluster and sends writes to that cluster.
 * Reads are answered from the copy; a write is committed in etcd, comes back through the watch
 * into the copy, and the writer waits a while for that. One thread loads everything and then
 * follows changes, another probes whether the cluster still answers. They meet in fields under
 * mutex_: seen_ is the revision the copy has reached, resync_ asks for a full reload, and stream_
 * lets another thread cancel the running watch. Stop ends and joins both threads.
 */
#include "fleet_home.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "daemon_log.h"
#include "printable.h"

namespace zeb::settingsd {
namespace {

using std::chrono::milliseconds;

// Wall-clock time, because the moments it stamps are kept across restarts and shown to people as
// dates.
int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Milliseconds are dropped: 1500 gives "1970-01-01 00:00:01 UTC". A time whose year does not fit
// struct tm is given as the bare number.
std::string DescribeUtc(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return std::to_string(ms) + " ms after the epoch";
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

namespace {

// The history id as etcd keeps it: decimal, 1 to 2^63-1. Anything else is
// not ours (or damaged) and is replaced.
uint64_t ParseHistory(const std::string& text) {
  // The limit of 19 digits keeps std::stoull from throwing: the largest such number,
  // 9999999999999999999, still fits 64 unsigned bits. The comparison below then refuses what
  // exceeds 2^63-1. Zero stands for "no history id" throughout.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long long value = std::stoull(text);
  return value <= static_cast<unsigned long long>(INT64_MAX) ? value : 0;
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ must be declared
// before layout_ and client_, which read it.
FleetHome::FleetHome(FleetOptions options, std::shared_ptr<SettingsStore> copy)
    : options_(std::move(options)),
      layout_(options_.prefix),
      copy_(std::move(copy)),
      client_(etcd::ClientOptions{options_.endpoints, options_.request_timeout}) {
  // The first watch goes on from what the copy already holds, and the copy counts as last current
  // at the moment noted by an earlier run.
  seen_ = copy_->revision();
  confirmed_ms_ = kept_confirmed_ms_ = copy_->Mark(SettingsStore::kConfirmedMark);
}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// process, so both are joined first.
FleetHome::~FleetHome() { Stop(); }

// To be called once: assigning to a std::thread that is still running ends the process.
void FleetHome::Start() {
  watch_thread_ = std::thread([this] { WatchLoop(); });
  probe_thread_ = std::thread([this] { ProbeLoop(); });
}

void FleetHome::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call, such as the destructor's after an explicit Stop, has nothing left to do.
    if (stopping_ && !watch_thread_.joinable()) return;
    stopping_ = true;
    // stream_ points to a local variable of WatchLoop, which clears the pointer under this same
    // mutex before the stream is destroyed. Cancelling under the lock therefore cannot reach a
    // dead stream.
    if (stream_ != nullptr) stream_->Cancel();
  }
  changed_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (probe_thread_.joinable()) probe_thread_.join();
  // The next start says since when the copy may be behind: the last moment
  // it was known current, which the watch thread noted as it ended.
  int64_t confirmed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmed = confirmed_ms_;
  }
  // kept_confirmed_ms_ is the mark as read at construction, so nothing is written when this run
  // never found the copy current.
  if (confirmed > kept_confirmed_ms_) {
    try {
      copy_->SetMark(SettingsStore::kConfirmedMark, confirmed);
    } catch (const std::exception& e) {
      LogError(std::string("fleet: cannot note when the copy was current: ") + e.what());
    }
  }
}

void FleetHome::Sleep(milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The same condition variable also announces progress of the copy; the predicate makes such a
  // wake-up go back to waiting, so only Stop cuts the pause short.
  changed_.wait_for(lock, time, [this] { return stopping_; });
}

void FleetHome::NoteFailure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once when the trouble begins, then now and then while it lasts: a
  // cluster that is down fails every probe and every retry of the watch.
  const Clock::time_point now = Clock::now();
  if (last_failure_.empty() || now - failure_logged_ >= kFleetFailureLogEvery) {
    LogError("fleet: " + reason);
    failure_logged_ = now;
  }
  // Kept even when it is not logged, since Status reports the latest reason. A non-empty value
  // also means that the trouble lasts, until ProbeLoop clears it.
  last_failure_ = reason;
}

// Needs mutex_ held. The copy is current when the watch is established, no reload is due and a
// probe succeeded recently; a watch alone could hang silently on a dead connection. A positive
// answer also moves confirmed_ms_ to now, which is why some callers ignore the result.
bool FleetHome::ConfirmedLocked() const {
  const bool confirmed = watching_ && !resync_ && Clock::now() - probed_ok_ < kFleetStaleAfter;
  if (confirmed) confirmed_ms_ = NowMs();
  return confirmed;
}

// Takes mutex_, so it must not be called with it held.
FleetStatus FleetHome::Status() const {
  FleetStatus status;
  status.revision = copy_->revision();
  status.history_id = copy_->history_id();
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before confirmed_ms_ is read, because the call may bring that value up to date.
  status.stale = !ConfirmedLocked();
  status.confirmed_ms = confirmed_ms_;
  std::string endpoints;
  for (const std::string& e : options_.endpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
  status.detail = "etcd " + endpoints + ", prefix " + PrintableBytes(options_.prefix);
  if (status.stale) {
    status.detail += ": " + (last_failure_.empty() ? std::string("not yet in touch with the cluster")
                                                    : last_failure_);
  }
  return status;
}

void FleetHome::ProbeLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    try {
      // The request runs without the lock, so a slow cluster does not block Status or the writers.
      const etcd::RangeResponse answer = client_.Range(
          etcd::RangeRequest::Of(layout_.HistoryKey()), kFleetProbeTimeout);
      // A missing key becomes 0 and so differs from any id the copy has.
      const uint64_t history = answer.kvs.empty() ? 0 : ParseHistory(answer.kvs.front().value);
      std::lock_guard<std::mutex> lock(mutex_);
      probed_ok_ = Clock::now();
      // Only while a watch is up: before that WatchLoop may still be making the key or loading the
      // copy, and a difference is expected. Cancelling ends the stream's run, after which
      // WatchLoop sees resync_ and reads anew.
      if (history != copy_->history_id() && watching_) {
        // Another history than the copy's (the key was replaced or removed
        // by hand): read everything again.
        resync_ = true;
        if (stream_ != nullptr) stream_->Cancel();
      }
      if (ConfirmedLocked() && !last_failure_.empty()) {
        LogLine("fleet: the cluster answers again; the copy is current");
        last_failure_.clear();
      }
    } catch (const std::exception& e) {
      NoteFailure(std::string("the cluster does not answer: ") + e.what());
    }
    Sleep(kFleetProbeInterval);
  }
}

// Returns the cluster's history id, making the key if there is none, or 0 if the key holds
// something else. The key's revision goes out as well, so that CatchUp can later replace exactly
// this state of it.
uint64_t FleetHome::EnsureHistory(int64_t* mod_revision) {
  const std::string key = layout_.HistoryKey();
  // Read first: a write while the cluster is in trouble could time out and
  // leave it unknown whether it was made.
  const etcd::RangeResponse present = client_.Range(etcd::RangeRequest::Of(key));
  if (!present.kvs.empty()) {
    *mod_revision = present.kvs.front().mod_revision;
    return ParseHistory(present.kvs.front().value);
  }
  // One transaction answers either way: the key made now, or as another
  // daemon made it in between.
  etcd::TxnRequest request;
  // A creation revision of 0 means that the key does not exist, so the put happens only if no
  // other daemon was first.
  request.compare.push_back(etcd::Compare::Number(key, "", etcd::Compare::Target::kCreate,
                                                  etcd::Compare::Result::kEqual, 0));
  request.success.push_back(etcd::Operation::Put(key, std::to_string(NewHistoryId())));
  request.success.push_back(etcd::Operation::Range(key));
  request.failure.push_back(etcd::Operation::Range(key));
  const etcd::TxnResponse answer = client_.Txn(request);
  // Both branches end with the read: a success answers put and range, a failure the range alone.
  // The last response is therefore the key's current state either way.
  if (answer.responses.empty() || answer.responses.back().kind != etcd::Operation::Kind::kRange ||
      answer.responses.back().kvs.empty()) {
    throw etcd::EtcdError(etcd::EtcdError::Kind::kBadAnswer,
                          "etcd did not answer the fleet's history key");
  }
  const etcd::OperationResult& read = answer.responses.back();
  *mod_revision = read.kvs.front().mod_revision;
  return ParseHistory(read.kvs.front().value);
}

// Nothing in the copy changes until all pages have been read, so a failure halfway leaves it as it
// was. With `force` the copy is rewritten even if its history matches.
void FleetHome::CatchUp(bool force) {
  int64_t history_revision = 0;
  uint64_t history = EnsureHistory(&history_revision);
  // Read the whole fleet at one revision: the first page fixes it.
  std::vector<StoredChange> settings;
  int64_t at = 0;
  std::string from = layout_.prefix();
  const std::string end = etcd::PrefixEnd(layout_.prefix());
  for (;;) {
    etcd::RangeRequest page = etcd::RangeRequest::Of(from, end);
    page.revision = at;
    page.limit = kFleetPageKeys;
    const etcd::RangeResponse answer = client_.Range(page);
    // Later pages ask for this same revision, so writes made between two pages cannot mix into the
    // result. Revision 0 in the first request means the newest.
    if (at == 0) at = answer.header.revision;
    for (const etcd::KeyValue& kv : answer.kvs) {
      const std::optional<FleetLayout::Place> place = layout_.Parse(kv.key);
      // Keys that are not settings, or belong to a domain not held here, are passed over.
      if (!place || !Holds(place->domain)) continue;
      settings.push_back(StoredChange{place->domain, place->key, kv.value, false, kv.mod_revision});
    }
    // The test for an empty page also protects the call to back() below.
    if (!answer.more || answer.kvs.empty()) break;
    // The key followed by a zero byte is the smallest one that sorts after it, so the next page
    // neither repeats nor skips a key.
    from = answer.kvs.back().key + std::string(1, '\0');
  }
  const bool same_history = history != 0 && history == copy_->history_id();
  // With the copy at 500 and the cluster at 320, a watch from 501 would miss the new revisions 321
  // to 500, although the history id still matches.
  if (same_history && at < copy_->revision()) {
    // The cluster is behind the copy: restored from an older backup, so its
    // coming revisions are not the ones the copy had. A new history, made
    // by whichever daemon gets there first.
    etcd::TxnRequest renew;
    // The comparison lets one daemon win: once the key has changed, the others' transactions do
    // nothing. The exception below sends WatchLoop round again, where the new id no longer matches
    // the copy's and leads to the reset.
    renew.compare.push_back(etcd::Compare::Number(layout_.HistoryKey(), "",
                                                  etcd::Compare::Target::kMod,
                                                  etcd::Compare::Result::kEqual, history_revision));
    renew.success.push_back(etcd::Operation::Put(layout_.HistoryKey(), std::to_string(NewHistoryId())));
    client_.Txn(renew);
    throw etcd::EtcdError(etcd::EtcdError::Kind::kRefused,
                          "the cluster is at revision " + std::to_string(at) +
                              ", behind the copy's " + std::to_string(copy_->revision()) +
                              ": it was given a new history, the copy is read anew");
  }
  // Thrown before the reset, so a damaged key does not cost the copy its contents.
  if (history == 0) {
    throw etcd::EtcdError(etcd::EtcdError::Kind::kBadAnswer,
                          "the fleet's history key " + PrintableBytes(layout_.HistoryKey()) +
                              " does not hold a history id");
  }
  if (same_history && !force) return;  // the watch goes on from the copy's revision
  copy_->Reset(history, at, settings, NowMs());
  LogLine("fleet: read " + std::to_string(settings.size()) + " settings at revision " +
          std::to_string(at) + " into the copy");
  std::lock_guard<std::mutex> lock(mutex_);
  // Set after the reset, so that nobody is told of a revision the copy does not hold yet. Unlike
  // in Seen, the value may go down here, as a new history can have lower revisions. Clearing
  // resync_ loses no request from the probe, which sets it only while watching_ is true.
  seen_ = at;
  resync_ = false;
  changed_.notify_all();
}

// Each round loads the copy if needed, watches until the stream ends, and then decides between
// reading anew, stopping and pausing. `caught_up` stays true across broken watches, so these
// resume at seen_ + 1 without another full read.
void FleetHome::WatchLoop() {
  milliseconds retry = kFleetRetryFirst;
  bool caught_up = false;
  for (;;) {
    bool force = false;
    int64_t from = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      force = resync_;
      from = seen_ + 1;
    }
    try {
      if (!caught_up || force) {
        CatchUp(force);
        caught_up = true;
        std::lock_guard<std::mutex> lock(mutex_);
        // CatchUp may have moved seen_, so the starting point taken above is out of date.
        from = seen_ + 1;
      }
      etcd::WatchStream stream(client_, layout_.prefix(), etcd::PrefixEnd(layout_.prefix()), from);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A Stop that came before this point found no stream to cancel. Testing in the same locked
        // step that publishes stream_ closes that gap; otherwise the run could go on while Stop
        // waits to join.
        if (stopping_) return;
        stream_ = &stream;
      }
      std::string ended;
      try {
        ended = stream.Run([this](const etcd::WatchResponse& r) { OnWatchResponse(r); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        ConfirmedLocked();  // current up to this moment, if it was
        stream_ = nullptr;
        watching_ = false;
        throw;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ConfirmedLocked();
        stream_ = nullptr;
        watching_ = false;
        if (stopping_) return;
        if (resync_) continue;  // compacted or another history: read anew at once
      }
      if (!ended.empty()) NoteFailure("the watch ended: " + ended);
    } catch (const std::exception& e) {
      // A failed read of the whole leaves caught_up false, so it is read
      // again; a watch that broke goes on from where it was.
      NoteFailure(e.what());
      Sleep(retry);
      // The pause doubles with each failure up to kFleetRetryMost, which spares a cluster in
      // trouble.
      retry = std::min(retry * 2, kFleetRetryMost);
      continue;
    }
    retry = kFleetRetryFirst;
    // A watch that ended without an exception also pauses, so a server that keeps closing streams
    // does not cause a tight loop.
    Sleep(kFleetRetryFirst);
  }
}

void FleetHome::OnWatchResponse(const etcd::WatchResponse& response) {
  if (response.created) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until etcd confirms the watch, changes could go unseen, so the copy does not count as
    // current before this.
    watching_ = true;
    return;
  }
  if (response.canceled) {
    // Compacted past the copy: its changes are gone, the copy is read anew.
    std::lock_guard<std::mutex> lock(mutex_);
    // After a cancel for another reason the revisions are still to be had, and the next watch
    // simply goes on from seen_ + 1.
    if (response.compact_revision > 0) resync_ = true;
    return;
  }
  // One commit at a time: the events of one revision together, in order.
  size_t i = 0;
  // Events at revisions 7, 7, 9 make two commits to the copy, of two changes and one. Splitting a
  // revision would let readers see half a transaction.
  while (i < response.events.size()) {
    const int64_t revision = response.events[i].kv.mod_revision;
    std::vector<StoredChange> changes;
    for (; i < response.events.size() && response.events[i].kv.mod_revision == revision; ++i) {
      const etcd::Event& event = response.events[i];
      if (event.kv.key == layout_.HistoryKey()) {
        // The id the copy already has needs no action. A different or deleted one abandons this
        // revision without applying it, since the reload will read everything.
        if (event.type == etcd::Event::Type::kDelete ||
            ParseHistory(event.kv.value) != copy_->history_id()) {
          std::lock_guard<std::mutex> lock(mutex_);
          resync_ = true;
          if (stream_ != nullptr) stream_->Cancel();
          return;
        }
        continue;
      }
      const std::optional<FleetLayout::Place> place = layout_.Parse(event.kv.key);
      if (!place || !Holds(place->domain)) continue;
      const bool removed = event.type == etcd::Event::Type::kDelete;
      changes.push_back(StoredChange{place->domain, place->key, removed ? std::string() : event.kv.value,
                                     removed, revision});
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The inner loop has already moved past this revision's events, so the outer one goes on
      // with the next revision.
      if (revision <= seen_) continue;  // a member that answers from further back
    }
    // The copy comes before Seen, so a writer woken by Seen finds its change there. If applying
    // throws, seen_ stays put and the next watch delivers the revision again.
    if (!changes.empty()) copy_->Apply(revision, changes, NowMs());
    // Also called when no change concerned this copy, so that the position moves past revisions of
    // other domains.
    Seen(revision);
  }
}

void FleetHome::Seen(int64_t revision) {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = std::max(seen_, revision);
  changed_.notify_all();
}

// Lets a client read its own write from the copy. Running out of time is logged and not thrown,
// because the write is already committed and an error would suggest otherwise.
void FleetHome::WaitForCopy(int64_t revision) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kFleetCopyWait, [&] { return seen_ >= revision || stopping_; })) {
    LogLine("fleet: revision " + std::to_string(revision) +
            " is committed; the copy has not caught up with it yet");
  }
}

// The two forms of the verb complete one message, such as "asked to write 600 settings in one
// call; at most 500 are written at a time".
void FleetHome::CheckCount(const char* verb, const char* done, size_t count) const {
  const size_t most = copy_->limits().max_entries;
  if (count > most) {
    throw StoreError(std::string("asked to ") + verb + " " + std::to_string(count) +
                     " settings in one call; at most " + std::to_string(most) + " are " + done +
                     " at a time");
  }
}

// Ends in a throw on every path, so callers need no return after it. It calls Status, so mutex_
// must not be held.
void FleetHome::Fail(const char* what, const std::exception& e) const {
  std::string reason = std::string("the fleet's etcd cluster did not ") + what + ": " + e.what();
  const FleetStatus status = Status();
  if (status.stale) {
    reason += " (the fleet domains are stale";
    if (status.confirmed_ms > 0) reason += " since " + DescribeUtc(status.confirmed_ms);
    reason += ")";
  }
  throw StoreError(reason);
}

etcd::TxnResponse FleetHome::Commit(const char* what, const etcd::TxnRequest& request,
                                    Clock::time_point deadline) {
  // Rounds down to whole milliseconds: 0.7 ms left counts as none, and the call is refused before
  // anything is sent. Otherwise the request gets the smaller of the time left and its usual
  // timeout.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    throw StoreError(std::string("the fleet's etcd cluster did not ") + what + " within " +
                     std::to_string(copy_->limits().call_time.count()) + " ms");
  }
  try {
    return client_.Txn(request, std::min(left, options_.request_timeout));
  } catch (const etcd::EtcdError& e) {
    Fail(what, e);
  }
}

// Answered from the copy without asking the cluster, so it works while etcd is down and may then
// give older values.
std::vector<StoredSetting> FleetHome::Get(const std::string& domain,
                                          const std::vector<std::string>& keys,
                                          const AnswerBudget& budget, int64_t* at_revision) {
  return copy_->Get(domain, keys, budget, at_revision);
}

std::vector<std::string> FleetHome::ListKeys(const std::string& domain, const AnswerBudget& budget) {
  return copy_->ListKeys(domain, budget);
}

std::vector<std::string> FleetHome::ListDomains(const AnswerBudget& budget) {
  return copy_->ListDomains(budget);
}

namespace {

// The entries of a write with one per key, the later winning, as a local
// write does: etcd refuses a transaction that names a key twice.
std::vector<StoredSetting> LastOfEachKey(size_t count,
                                         const std::function<StoredSetting(size_t)>& entry_at) {
  std::vector<StoredSetting> entries;
  entries.reserve(count);
  std::map<std::string, size_t> where;
  for (size_t i = 0; i < count; ++i) {
    StoredSetting entry = entry_at(i);
    auto it = where.find(entry.key);
    if (it != where.end()) {
      // The entry keeps the place of its first mention and takes the last value: a=1, b=2, a=3
      // becomes a=3, b=2.
      entries[it->second].value = std::move(entry.value);
      continue;
    }
    where.emplace(entry.key, entries.size());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

int64_t FleetHome::Set(const std::string& domain, size_t count,
                       const std::function<StoredSetting(size_t)>& entry_at) {
  // Checked before LastOfEachKey runs, so an excessive count is refused without fetching the
  // entries.
  CheckCount("write", "written", count);
  return Write(domain, LastOfEachKey(count, entry_at));
}

int64_t FleetHome::Load(const std::string& domain, bool replace,
                        const std::vector<StoredSetting>& entries) {
  const std::vector<StoredSetting> unique =
      LastOfEachKey(entries.size(), [&](size_t i) { return entries[i]; });
  return replace ? ReplaceWith(domain, unique) : Write(domain, unique);
}

int64_t FleetHome::Write(const std::string& domain, const std::vector<StoredSetting>& entries) {
  const Clock::time_point deadline = Clock::now() + copy_->limits().call_time;
  // An empty write leaves etcd alone and reports the revision already reached.
  if (entries.empty()) return revision();
  etcd::TxnRequest request;
  for (const StoredSetting& e : entries) {
    request.success.push_back(etcd::Operation::Put(layout_.SettingKey(domain, e.key), e.value));
  }
  // Without comparisons etcd takes the success branch, so there is no `succeeded` to look at. The
  // header carries the revision this transaction made.
  const int64_t committed = Commit("commit the write", request, deadline).header.revision;
  WaitForCopy(committed);
  return committed;
}

RemoveOutcome FleetHome::Remove(const std::string& domain, const std::vector<std::string>& keys) {
  const Clock::time_point deadline = Clock::now() + copy_->limits().call_time;
  CheckCount("remove", "removed", keys.size());
  // Each key is named once, in the order first given, so that the answers below can be matched to
  // the keys by position.
  const std::vector<std::string> unique = [&] {
    std::vector<std::string> out;
    std::set<std::string> named;
    for (const std::string& key : keys) {
      if (named.insert(key).second) out.push_back(key);
    }
    return out;
  }();
  RemoveOutcome outcome;
  if (unique.empty()) {
    outcome.revision = revision();
    return outcome;
  }
  etcd::TxnRequest request;
  for (const std::string& key : unique) {
    request.success.push_back(etcd::Operation::Delete(layout_.SettingKey(domain, key)));
  }
  const etcd::TxnResponse answer = Commit("commit the removal", request, deadline);
  // Has to hold before responses are indexed by the position of a key.
  if (answer.responses.size() != unique.size()) {
    throw StoreError("etcd answered " + std::to_string(answer.responses.size()) +
                     " results for a removal of " + std::to_string(unique.size()) + " keys");
  }
  for (size_t i = 0; i < unique.size(); ++i) {
    // A count of zero means the key was not set, and it is left out of the outcome.
    if (answer.responses[i].deleted > 0) outcome.removed.push_back(unique[i]);
  }
  if (outcome.removed.empty()) {
    // Nothing was set: nothing committed (etcd's revision may be another
    // domain's, or outside the fleet's keys).
    outcome.revision = revision();
    return outcome;
  }
  outcome.revision = answer.header.revision;
  WaitForCopy(outcome.revision);
  return outcome;
}

int64_t FleetHome::Replace(const std::string& domain, size_t count,
                           const std::function<StoredSetting(size_t)>& entry_at) {
  CheckCount("write", "written", count);
  return ReplaceWith(domain, LastOfEachKey(count, entry_at));
}

int64_t FleetHome::ReplaceWith(const std::string& domain,
                               const std::vector<StoredSetting>& entries) {
  // One deadline covers all attempts, so writers that keep changing the domain cannot hold the
  // loop for ever: Commit throws once the time is up.
  const Clock::time_point deadline = Clock::now() + copy_->limits().call_time;
  std::set<std::string> kept;
  for (const StoredSetting& e : entries) kept.insert(e.key);
  const std::string prefix = layout_.DomainPrefix(domain);
  const std::string end = etcd::PrefixEnd(prefix);
  // The keys to remove are read first; the transaction goes through only if
  // no key of the domain changed after that read (a key removed meanwhile
  // needs no removal), and is tried again otherwise.
  for (;;) {
    etcd::RangeRequest read = etcd::RangeRequest::Of(prefix, end);
    read.keys_only = true;
    etcd::RangeResponse present;
    try {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // At least 1 ms, so the timeout passed on is never zero or negative when the deadline has
      // gone by.
      present = client_.Range(read, std::max(milliseconds(1), std::min(left, options_.request_timeout)));
    } catch (const etcd::EtcdError& e) {
      Fail("answer the replace's read", e);
    }
    etcd::TxnRequest request;
    // Says that no key in the range is newer than the read. After a read at revision 40 every key
    // must have been changed before 41; a write at 41 fails the comparison and the loop reads
    // again.
    request.compare.push_back(etcd::Compare::Number(prefix, end, etcd::Compare::Target::kMod,
                                                    etcd::Compare::Result::kLess,
                                                    present.header.revision + 1));
    for (const etcd::KeyValue& kv : present.kvs) {
      const std::string key = kv.key.substr(prefix.size());
      // Keys that are about to be written are not deleted as well, as etcd refuses a transaction
      // that touches a key twice. The lookup relies on a setting's key being the domain's prefix
      // followed by its name.
      if (kept.count(key) == 0) request.success.push_back(etcd::Operation::Delete(kv.key));
    }
    for (const StoredSetting& e : entries) {
      request.success.push_back(etcd::Operation::Put(layout_.SettingKey(domain, e.key), e.value));
    }
    // Nothing to write and nothing to remove: the domain is already empty.
    if (request.success.empty()) return revision();
    const etcd::TxnResponse answer = Commit("commit the replace", request, deadline);
    if (answer.succeeded) {
      WaitForCopy(answer.header.revision);
      return answer.header.revision;
    }
  }
}

}  // namespace zeb::settingsd
