// The daemon's etcd client: the JSON gateway's byte form (answers are a
// peer's input), the endpoint list, and the requests, failover, timeouts and
// watch streams against a real three-member cluster of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "etcd/etcd_client.h"
#include "etcd/gateway_codec.h"
#include "support/etcd/etcd_cluster.h"
#include "support/thrown.h"

namespace {

namespace etcd = zeb::settingsd::etcd;
namespace gateway = zeb::settingsd::etcd::gateway;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

TEST(GatewayBase64, RoundTripsEveryLengthAndRefusesWhatIsNotStrictBase64) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    std::string decoded;
    ASSERT_TRUE(gateway::DecodeBase64(gateway::EncodeBase64(bytes), &decoded)) << i;
    ASSERT_EQ(decoded, bytes) << i;
    bytes.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(gateway::EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(gateway::EncodeBase64(std::string("\0\xff", 2)), "AP8=");
  const char* refused[] = {"Zm9", "Zm9v=", "Zg=v", "Z===", "Zm 9", "Zm9v\n", "Zm-_", "=Zm9"};
  for (const char* text : refused) {
    std::string out;
    EXPECT_FALSE(gateway::DecodeBase64(text, &out)) << text;
  }
}

TEST(GatewayAnswers, DecodesWhatEtcdSendsWithNumbersAsStringsOrNumbers) {
  const etcd::RangeResponse range = gateway::DecodeRange(
      R"({"header":{"cluster_id":"15875391935852295136","member_id":"7","revision":"3","raft_term":"2"},)"
      R"("kvs":[{"key":"Zm9v","create_revision":"2","mod_revision":3,"version":"2","value":"YmF6"}],"count":"1"})");
  EXPECT_EQ(range.header.cluster_id, 15875391935852295136ull);
  EXPECT_EQ(range.header.revision, 3);
  ASSERT_EQ(range.kvs.size(), 1u);
  EXPECT_EQ(range.kvs[0].key, "foo");
  EXPECT_EQ(range.kvs[0].value, "baz");
  EXPECT_EQ(range.kvs[0].mod_revision, 3);

  const etcd::WatchResponse watch = gateway::DecodeWatchLine(
      R"({"result":{"header":{"revision":"9"},"events":[{"kv":{"key":"YQ==","mod_revision":"8"}},)"
      R"({"type":"DELETE","kv":{"key":"Yg==","mod_revision":"9"}}]}})");
  ASSERT_EQ(watch.events.size(), 2u);
  EXPECT_EQ(watch.events[0].type, etcd::Event::Type::kPut);
  EXPECT_EQ(watch.events[1].type, etcd::Event::Type::kDelete);
  EXPECT_EQ(watch.events[1].kv.key, "b");
  const etcd::WatchResponse compacted = gateway::DecodeWatchLine(
      R"({"result":{"header":{},"canceled":true,"compact_revision":"2"}})");
  EXPECT_TRUE(compacted.canceled);
  EXPECT_EQ(compacted.compact_revision, 2);
}

TEST(GatewayAnswers, RefusesMalformedAnswersWithAnErrorAndNoValue) {
  const struct {
    const char* what;
    const char* json;
  } kCases[] = {
      {"not JSON", "{\"header\":"},
      {"not an object", "[1,2]"},
      {"revision of the wrong type", R"({"header":{"revision":true}})"},
      {"revision that is not a number", R"({"header":{"revision":"12x"}})"},
      {"revision out of range", R"({"header":{"revision":"99999999999999999999"}})"},
      {"negative revision", R"({"header":{"revision":"-4"}})"},
      {"negative cluster id", R"({"header":{"cluster_id":-1}})"},
      {"key that is not base64", R"({"kvs":[{"key":"Zm9v!"}]})"},
      {"kvs not a list", R"({"kvs":{"key":"Zm9v"}})"},
      {"key-value not an object", R"({"kvs":["Zm9v"]})"},
      {"header not an object", R"({"header":"x"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      gateway::DecodeRange(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const etcd::EtcdError& e) {
      EXPECT_EQ(e.kind(), etcd::EtcdError::Kind::kBadAnswer);
    }
  }
  const char* bad_watch[] = {
      R"({"result":{"events":[{"type":"TOUCH","kv":{"key":"YQ==","mod_revision":"1"}}]}})",
      R"({"result":{"events":[{"kv":{"key":"YQ=="}}]}})",
      R"({"result":{"events":[7]}})",
  };
  for (const char* json : bad_watch) {
    EXPECT_THROW(gateway::DecodeWatchLine(json), etcd::EtcdError) << json;
  }
  try {
    gateway::DecodeWatchLine(R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader"}})");
    ADD_FAILURE() << "an error line was taken for an answer";
  } catch (const etcd::EtcdError& e) {
    EXPECT_EQ(e.kind(), etcd::EtcdError::Kind::kRefused);
    EXPECT_THAT(e.what(), HasSubstr("no leader"));
  }
  // A peer's bytes never reach a message raw.
  const etcd::EtcdError error = gateway::DecodeError(500, "\x1b[31mred\n");
  EXPECT_THAT(error.what(), HasSubstr("\\x1b[31mred\\x0a"));
}

TEST(EtcdEndpoints, TakesHttpUrlsOfHostAndPortAndRefusesTheRest) {
  EXPECT_EQ(etcd::ParseEndpoints("http://127.0.0.1:2379,https://etcd.example:443/"),
            (std::vector<std::string>{"http://127.0.0.1:2379", "https://etcd.example:443"}));
  const struct {
    const char* list;
    const char* says;
  } kCases[] = {
      {"", "empty endpoint"},
      {"http://a:1,,http://b:2", "empty endpoint"},
      {"127.0.0.1:2379", "not an http"},
      {"unix:///run/etcd.sock", "not an http"},
      {"http://user:secret@host:2379", "credentials"},
      {"http://host", "SCHEME://HOST:PORT"},
      {"http://host:0", "SCHEME://HOST:PORT"},
      {"http://host:70000", "SCHEME://HOST:PORT"},
      {"http://host:2379/v3", "SCHEME://HOST:PORT"},
      {"http://:2379", "SCHEME://HOST:PORT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    const std::string thrown = zeb_test::ThrownText([&] { etcd::ParseEndpoints(c.list); });
    EXPECT_THAT(thrown, HasSubstr(c.says));
    EXPECT_THAT(thrown, ::testing::Not(HasSubstr("secret")));
  }
}

// One cluster for the suite: a few seconds to start, and each test leaves
// every member running as it found it.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new zeb_test::EtcdCluster(3); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void TearDown() override {
    for (size_t i = 0; i < cluster_->size(); ++i) cluster_->Restart(i);
    ASSERT_TRUE(cluster_->WaitHealthy(milliseconds(20000)));
  }
  static etcd::Client MakeClient(milliseconds timeout = milliseconds(3000)) {
    return etcd::Client({etcd::ParseEndpoints(cluster_->Endpoints()), timeout});
  }
  // A prefix of the test's own, so tests never see each other's keys.
  static std::string Prefix() {
    return std::string("t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  static zeb_test::EtcdCluster* cluster_;
};
zeb_test::EtcdCluster* EtcdClientTest::cluster_ = nullptr;

TEST_F(EtcdClientTest, WritesAndReadsBytesInTransactionsThatCompareRevisions) {
  etcd::Client client = MakeClient();
  const std::string p = Prefix();
  const std::string odd_key = p + std::string("\0\xff\n=", 4);
  etcd::TxnResponse put = client.Txn({{}, {etcd::Operation::Put(p + "a", "1"),
                                           etcd::Operation::Put(odd_key, std::string("\0v", 2))}, {}});
  ASSERT_TRUE(put.succeeded);
  const int64_t written = put.header.revision;

  etcd::RangeResponse range = client.Range(etcd::RangeRequest::Of(p, etcd::PrefixEnd(p)));
  ASSERT_EQ(range.kvs.size(), 2u);
  EXPECT_EQ(range.kvs[0].key, odd_key);  // byte order: 0x00 first
  EXPECT_EQ(range.kvs[0].value, std::string("\0v", 2));
  EXPECT_EQ(range.kvs[1].mod_revision, written);

  // A compare on the revision: the write goes through only while nothing in
  // the range changed after it; otherwise the other branch answers.
  const etcd::Compare unchanged = etcd::Compare::Number(
      p, etcd::PrefixEnd(p), etcd::Compare::Target::kMod, etcd::Compare::Result::kLess, written + 1);
  etcd::TxnResponse checked = client.Txn(
      {{unchanged}, {etcd::Operation::Put(p + "a", "2"), etcd::Operation::Delete(p + "none"),
                     etcd::Operation::Delete(odd_key)}, {etcd::Operation::Range(p + "a")}});
  ASSERT_TRUE(checked.succeeded);
  ASSERT_EQ(checked.responses.size(), 3u);
  EXPECT_EQ(checked.responses[1].deleted, 0);
  EXPECT_EQ(checked.responses[2].deleted, 1);
  etcd::TxnResponse stale = client.Txn(
      {{unchanged}, {etcd::Operation::Put(p + "a", "3")}, {etcd::Operation::Range(p, etcd::PrefixEnd(p))}});
  EXPECT_FALSE(stale.succeeded);
  ASSERT_EQ(stale.responses.size(), 1u);
  ASSERT_EQ(stale.responses[0].kvs.size(), 1u);
  EXPECT_EQ(stale.responses[0].kvs[0].value, "2");

  // etcd's own refusals come back with its reason.
  const std::string refused = zeb_test::ThrownText([&] {
    client.Txn({{}, {etcd::Operation::Put(p + "x", "1"), etcd::Operation::Put(p + "x", "2")}, {}});
  });
  EXPECT_THAT(refused, HasSubstr("duplicate key"));
  const std::string future =
      zeb_test::ThrownText([&] {
        etcd::RangeRequest ahead = etcd::RangeRequest::Of(p, etcd::PrefixEnd(p));
        ahead.revision = written + 1000;
        client.Range(ahead);
      });
  EXPECT_THAT(future, HasSubstr("future revision"));
}

TEST_F(EtcdClientTest, GoesOnThroughOtherMembersWhenOneIsDownAndFailsInTimeWhenAllAre) {
  etcd::Client client = MakeClient();
  const std::string p = Prefix();
  client.Txn({{}, {etcd::Operation::Put(p + "k", "before")}, {}});
  cluster_->Kill(client.preferred());
  cluster_->Kill((client.preferred() + 1) % 3);
  // Two members down: no quorum. A write fails within its time with a
  // reason, and the client still answers (no hang).
  const etcd::Client quick = MakeClient(milliseconds(1500));
  const Clock::time_point start = Clock::now();
  try {
    quick.Txn({{}, {etcd::Operation::Put(p + "k", "lost")}, {}});
    ADD_FAILURE() << "a write without quorum succeeded";
  } catch (const etcd::EtcdError& e) {
    EXPECT_NE(e.kind(), etcd::EtcdError::Kind::kBadAnswer) << e.what();
    EXPECT_THAT(e.what(), ::testing::AnyOf(HasSubstr("timed out"), HasSubstr("did not answer"),
                                           HasSubstr("no leader"), HasSubstr("could serve"),
                                           HasSubstr("answered within")));
  }
  EXPECT_LT(Clock::now() - start, milliseconds(4000));

  // One member back: a quorum again, and the client finds it whichever
  // member it preferred.
  for (size_t i = 0; i < 3; ++i) {
    if (!cluster_->Running(i)) {
      cluster_->Restart(i);
      break;
    }
  }
  ASSERT_TRUE(cluster_->WaitHealthy(milliseconds(20000)));
  etcd::TxnResponse after;
  for (int i = 0; i < 50 && !after.succeeded; ++i) {
    try {
      after = client.Txn({{}, {etcd::Operation::Put(p + "k", "after")}, {}});
    } catch (const etcd::EtcdError&) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  ASSERT_TRUE(after.succeeded);
  EXPECT_EQ(client.Range(etcd::RangeRequest::Of(p + "k")).kvs.at(0).value, "after");

  // Nothing listens: unreachable, quickly.
  etcd::Client nowhere({{"http://127.0.0.1:1"}, milliseconds(2000)});
  try {
    nowhere.Range(etcd::RangeRequest::Of("k"));
    ADD_FAILURE() << "a read from nowhere succeeded";
  } catch (const etcd::EtcdError& e) {
    EXPECT_EQ(e.kind(), etcd::EtcdError::Kind::kUnreachable) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:1"));
  }
}

// Collects a watch stream's events on a thread of its own.
class StreamEvents {
 public:
  StreamEvents(const etcd::Client& client, const std::string& prefix, int64_t from)
      : stream_(client, prefix, etcd::PrefixEnd(prefix), from),
        thread_([this] {
          try {
            end_ = stream_.Run([this](const etcd::WatchResponse& r) {
              std::lock_guard<std::mutex> lock(mutex_);
              responses_.push_back(r);
            });
          } catch (const std::exception& e) {
            end_ = std::string("threw: ") + e.what();
          }
          ended_ = true;
        }) {}
  ~StreamEvents() {
    stream_.Cancel();
    thread_.join();
  }
  std::vector<etcd::Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<etcd::Event> out;
    for (const auto& r : responses_) out.insert(out.end(), r.events.begin(), r.events.end());
    return out;
  }
  std::vector<etcd::WatchResponse> Responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  bool ended() const { return ended_; }
  std::string end() const { return ended_ ? end_ : std::string(); }
  etcd::WatchStream& stream() { return stream_; }

 private:
  std::mutex mutex_;
  std::vector<etcd::WatchResponse> responses_;
  std::string end_;
  std::atomic<bool> ended_{false};
  etcd::WatchStream stream_;
  std::thread thread_;
};

TEST_F(EtcdClientTest, WatchesFromARevisionInCommitOrderAndEndsWhenItsMemberDies) {
  etcd::Client client = MakeClient();
  const std::string p = Prefix();
  const int64_t first = client.Txn({{}, {etcd::Operation::Put(p + "a", "1")}, {}}).header.revision;
  client.Txn({{}, {etcd::Operation::Put(p + "b", "2"), etcd::Operation::Delete(p + "a")}, {}});
  client.Txn({{}, {etcd::Operation::Put("elsewhere", "x")}, {}});

  StreamEvents events(client, p, first);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return events.Events().size() >= 3; }, milliseconds(10000)));
  client.Txn({{}, {etcd::Operation::Put(p + "c", "3")}, {}});
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return events.Events().size() >= 4; }, milliseconds(10000)));
  const std::vector<etcd::Event> seen = events.Events();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kv.key, p + "a");
  EXPECT_EQ(seen[0].kv.mod_revision, first);
  EXPECT_EQ(seen[2].type, etcd::Event::Type::kDelete);  // a, b, -a: the order of the txn's branch
  EXPECT_EQ(seen[3].kv.value, "3");
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].kv.mod_revision, seen[i].kv.mod_revision);

  // The member it streams from dies: the stream ends with a reason, and the
  // next one is opened on another member.
  const std::string on = events.stream().endpoint();
  size_t member = 0;
  while (cluster_->ClientUrl(member) != on) ++member;
  cluster_->Kill(member);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return events.ended(); }, milliseconds(10000)));
  EXPECT_THAT(events.end(), HasSubstr(on));
  EXPECT_NE(client.endpoints()[client.preferred()], on);
}

TEST_F(EtcdClientTest, AWatchFromACompactedRevisionIsCanceledWithTheCompactionPoint) {
  etcd::Client client = MakeClient();
  const std::string p = Prefix();
  const int64_t old = client.Txn({{}, {etcd::Operation::Put(p + "a", "1")}, {}}).header.revision;
  const int64_t now = client.Txn({{}, {etcd::Operation::Put(p + "a", "2")}, {}}).header.revision;
  client.Compact(now);
  StreamEvents events(client, p, old);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return events.ended(); }, milliseconds(10000)));
  const std::vector<etcd::WatchResponse> responses = events.Responses();
  ASSERT_FALSE(responses.empty());
  EXPECT_TRUE(responses.back().canceled);
  EXPECT_EQ(responses.back().compact_revision, now);
  EXPECT_TRUE(events.Events().empty());
  EXPECT_THAT(events.end(), HasSubstr("canceled"));
}

TEST_F(EtcdClientTest, CancelEndsAnIdleWatchAtOnce) {
  etcd::Client client = MakeClient();
  auto events = std::make_unique<StreamEvents>(client, Prefix(), 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !events->Responses().empty(); }, milliseconds(10000)));
  EXPECT_TRUE(events->Responses().front().created);
  const Clock::time_point start = Clock::now();
  events.reset();  // cancels and joins
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

}  // namespace
