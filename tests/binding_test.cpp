// The generic bindings: an interface described by a table and a thin proxy,
// served over both transports. Values and references end to end, refusals
// and failures as outcomes, answers given later, counts back to zero, and
// replies a broken server could send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/recording_connection.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "support/transports.h"
#include "vorn/binding.h"
#include "vorn/testing.h"

namespace vorn = brel::shelf::vorn;
using vorn::CallStatus;
using vorn::Later;
using vorn::Result;
using zeb_test::Bytes;

namespace {

// --- A test interface: a counter that can make children and answer later.

class ICounter {
 public:
  virtual ~ICounter() = default;
  virtual Result<int64_t> add(int64_t by) = 0;
  virtual Result<std::vector<std::string>> suffixed(const std::vector<std::string>& words,
                                                    const std::string& suffix) = 0;
  virtual Result<void> refuse(const std::string& reason) = 0;
  virtual Result<std::shared_ptr<ICounter>> child(const std::string& name) = 0;
  virtual Result<bool> toss() = 0;
  // Answers after `ms` milliseconds, from another thread.
  virtual Result<int32_t> wait(const int32_t& ms) = 0;
  // This default answers before returning, with whatever wait() gives. The server's table binds
  // kWait to this method and not to wait(), so an implementation that wants to answer later
  // overrides this one, as Counter does.
  virtual void startWait(const int32_t& ms, Later<int32_t> later) { later.Answer(wait(ms)); }
};

// These ids travel in requests: the proxy sends them and the table in Methods() maps them to
// handlers. The wire tests below spell out 1, 2 and 4 as raw bytes, so renumbering breaks them.
enum Methods : int32_t {
  kRoot = 0,
  kRelease = 1,
  kAdd = 2,
  kSuffixed = 3,
  kRefuse = 4,
  kChild = 5,
  kToss = 6,
  kWait = 7,
};

constexpr char kModule[] = "counter";
constexpr char kComponent[] = "BINDING";

// The client's side: a method passes its id and its arguments, in declared order, to Call, whose
// type argument says how the reply is read.
class CounterProxy final : public ICounter, public vorn::ProxyBase {
 public:
  // Defined after the InterfaceBinding specialization, because it uses Info() and a specialization
  // must be declared before its first use.
  CounterProxy(int32_t id, vorn::ConnectionPtr c);
  Result<int64_t> add(int64_t by) override { return Call<int64_t>(kAdd, by); }
  Result<std::vector<std::string>> suffixed(const std::vector<std::string>& words,
                                            const std::string& suffix) override {
    return Call<std::vector<std::string>>(kSuffixed, words, suffix);
  }
  Result<void> refuse(const std::string& reason) override { return Call<void>(kRefuse, reason); }
  Result<std::shared_ptr<ICounter>> child(const std::string& name) override {
    return Call<std::shared_ptr<ICounter>>(kChild, name);
  }
  Result<bool> toss() override { return Call<bool>(kToss); }
  Result<int32_t> wait(const int32_t& ms) override { return Call<int32_t>(kWait, ms); }
  // A method id the server does not know.
  Result<void> Unknown() { return Call<void>(42); }
};

// The root is no method of ICounter, so it has a handler of its own. It reads an empty argument
// list and answers with the implementation as a reference, which reaches the client as a proxy.
vorn::StreamPtr ServeRoot(const std::shared_ptr<ICounter>& impl, vorn::ServerCall& call) {
  call.Read<>();
  return call.Answer(Result<std::shared_ptr<ICounter>>(impl));
}

}  // namespace

// A specialization must stand in a namespace that encloses its template, so the unnamed namespace
// is closed before it and opened again after.
template <>
struct vorn::InterfaceBinding<ICounter> {
  static const InterfaceInfo& Info() {
    static const InterfaceInfo info{kModule, "Counter", kRelease};
    return info;
  }
  static const std::vector<Method<ICounter>>& Methods() {
    // Served answers with what the method returns, while ServedLater hands startWait a Later that
    // may outlive the call. kRelease has no row here; it is given through Info() instead.
    static const std::vector<Method<ICounter>> methods = {
        {kRoot, "root", &ServeRoot},
        {kAdd, "add", &Served<&ICounter::add>},
        {kSuffixed, "suffixed", &Served<&ICounter::suffixed>},
        {kRefuse, "refuse", &Served<&ICounter::refuse>},
        {kChild, "child", &Served<&ICounter::child>},
        {kToss, "toss", &Served<&ICounter::toss>},
        {kWait, "wait", &ServedLater<&ICounter::startWait>},
    };
    return methods;
  }
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr c) {
    return std::make_shared<CounterProxy>(id, std::move(c));
  }
};

namespace {

CounterProxy::CounterProxy(int32_t id, vorn::ConnectionPtr c)
    : ProxyBase(vorn::InterfaceBinding<ICounter>::Info(), id, std::move(c)) {}

class Counter final : public ICounter {
 public:
  Result<int64_t> add(int64_t by) override { return total_ += by; }
  Result<std::vector<std::string>> suffixed(const std::vector<std::string>& words,
                                            const std::string& suffix) override {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(w + suffix);
    return out;
  }
  Result<void> refuse(const std::string& reason) override { return vorn::Refuse(reason); }
  Result<std::shared_ptr<ICounter>> child(const std::string& name) override {
    // Thrown before the lock is taken and before an entry is made. The client gets the exception's
    // text as the reason of a failed outcome.
    if (name == "throw") throw std::runtime_error("no child today");
    std::lock_guard<std::mutex> lock(mutex_);
    // For a new name, operator[] inserts a null pointer that the next line fills; a known name
    // gives back the same Counter. That is why adding 5 twice to child "a" yields 5 and then 10.
    auto& c = children_[name];
    if (!c) c = std::make_shared<Counter>();
    return std::shared_ptr<ICounter>(c);
  }
  Result<bool> toss() override { return true; }
  Result<int32_t> wait(const int32_t& ms) override { return ms; }
  // Negative: dropped unanswered. Zero: answered before returning. Else from
  // a thread of its own after `ms`.
  void startWait(const int32_t& ms, Later<int32_t> later) override {
    // Returning lets go of the Later unanswered, which the client sees as "the call was dropped
    // without an answer".
    if (ms < 0) return;
    if (ms == 0) {
      later.Answer(0);
      return;
    }
    // Set before parked is raised: a test that has seen parked reach 1 can close the connection
    // knowing that this callback is in place.
    later.OnClientGone([this] { ++gone; });
    ++parked;
    // The captures are copies: ms refers to an argument that need not outlive this call, and the
    // thread needs its own Later to answer with.
    threads_.emplace_back([this, later, ms] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Ends after ms, or sooner once the destructor sets stopping_. The predicate also covers a
      // flag set before the wait began and wakeups without cause.
      stop_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
      later.Answer(ms);
    });
  }
  ~Counter() override {
    {
      // Setting the flag under the mutex keeps a thread from missing the notification between
      // testing the predicate and falling asleep. The lock is released before the joins, since a
      // waiting thread must take mutex_ again to finish.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    // The threads use mutex_ and stop_, so they must end before the members are destroyed;
    // destroying a std::thread that is still joinable would also end the process.
    for (auto& t : threads_) t.join();
  }
  // Both counters only go up, and are atomic because the test's thread polls them while other
  // threads raise them.
  std::atomic<int> gone{0};
  std::atomic<int> parked{0};

 private:
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mutex_
  int64_t total_ = 0;
  // Guards children_ as well as stopping_, and is the mutex that stop_ waits with.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Counter>> children_;
  std::vector<std::thread> threads_;
};

vorn::StubFactory RootFactory(std::shared_ptr<ICounter> impl) {
  // The captured shared_ptr keeps the implementation alive for as long as the factory exists.
  return [impl](void* address, int32_t id, vorn::ConnectionPtr c) {
    return vorn::MakeStub<ICounter>(address, id, std::move(c), impl);
  };
}

class Bindings : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  // Declared first, so it is built before the counter and the connector and destroyed after them.
  zeb_test::StubCounts stub_counts_;
  void SetUp() override {
    // The transport is chosen before anything registers or connects. The setting outlives the
    // fixture, so TearDown puts it back to kAuto.
    vorn::SetTransportForTesting(GetParam());
    connector_->RegisterServerImpl(kComponent, false, "Counter", counter_.get(),
                                   RootFactory(counter_), {kModule});
  }
  void TearDown() override {
    connector_->UnregisterServerImpl();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    // Checked last, when the test body's proxies are gone and the server is unregistered; stubs
    // still held by either would spoil the comparison.
    stub_counts_.ExpectBack();
  }

  // Gives null after recording a failure, so callers assert on the pointer before using it.
  std::shared_ptr<ICounter> Root() {
    auto connection = connector_->ConnectImpl(kComponent, "", {kModule});
    Result<std::shared_ptr<ICounter>> root = vorn::QueryRoot<std::shared_ptr<ICounter>>(connection, kModule);
    EXPECT_TRUE(root.ok()) << root.error();
    return root.ok() ? *root : nullptr;
  }

  // The order of these members matters: the variable needs the directory's path, and the connector
  // is made with the variable already set. Destruction runs the other way round.
  zeb_test::ScopedTempDir dir_{"zeb-binding"};
  zeb_test::ScopedEnv dir_env_{"VORN_RUNTIME_DIR", dir_.path()};
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  std::shared_ptr<zeb_test::TestConnector> connector_ = zeb_test::TestConnector::Make();
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, Bindings, zeb_test::EachTransport(),
                         zeb_test::TransportName);

TEST_P(Bindings, ValuesAndReferencesTravelAndCountsComeBackToZero) {
  {
    // The block ends the lives of the proxies before the counts are compared below.
    std::shared_ptr<ICounter> root = Root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->add(std::numeric_limits<int64_t>::max() - 1), INT64_MAX - 1);
    EXPECT_EQ(*root->add(1), INT64_MAX);
    // The total stands at INT64_MAX here, and INT64_MAX + INT64_MIN is -1, so the sums reach both
    // extremes without overflowing.
    EXPECT_EQ(*root->add(std::numeric_limits<int64_t>::min()), -1);
    // An empty string, one with a zero byte inside (hence the explicit length, as a plain literal
    // would stop there) and one that is not valid UTF-8: strings must travel by length, as raw
    // bytes.
    const std::vector<std::string> words = {"", std::string("a\0b", 3), "\xff\n"};
    EXPECT_EQ(*root->suffixed(words, "!"),
              (std::vector<std::string>{"!", std::string("a\0b!", 4), "\xff\n!"}));
    EXPECT_EQ(*root->suffixed({}, "x"), std::vector<std::string>{});
    EXPECT_TRUE(*root->toss());

    Result<std::shared_ptr<ICounter>> a = root->child("a");
    // A call may succeed and still carry a null reference, so both are checked.
    ASSERT_TRUE(a.ok() && *a);
    EXPECT_EQ(*(*a)->add(5), 5);
    EXPECT_EQ(*(*a)->add(5), 10) << "the child is one object on the server";
    EXPECT_EQ(root->child("a").value(), *a) << "one proxy per remote object";
    EXPECT_NE(root->child("b").value(), *a);
  }
  EXPECT_EQ(stub_counts_.Settled(), stub_counts_.before());
}

TEST_P(Bindings, FailuresAreOutcomesNotExceptions) {
  // In place before the first call, so that reports made while serving the refusal are recorded.
  rix::ScopedRecorderForTesting reports;
  std::shared_ptr<ICounter> root = Root();
  ASSERT_TRUE(root);

  Result<void> refused = root->refuse("no such domain\n\x1b[2J");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.outcome().status, CallStatus::kFailedAtServer);
  EXPECT_EQ(refused.outcome().reason, "no such domain\\x0a\\x1b[2J") << "escaped on the way";
  EXPECT_TRUE(reports.Fatals().empty()) << "a refusal is no fault of the server's";
  EXPECT_EQ(*root->add(1), 1) << "the connection goes on";

  Result<std::shared_ptr<ICounter>> thrown = root->child("throw");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.outcome().reason, "no child today");
  // Asking a failed result for its value throws; outcome() and error() can be read without that.
  EXPECT_THROW(thrown.value(), std::logic_error);

  // The cast holds because the root is a proxy from MakeProxy on either transport. Id 42 has no
  // row in Methods(), so the server must refuse it by name and number.
  Result<void> unknown = static_cast<CounterProxy&>(*root).Unknown();
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("Counter has no method 42"), std::string::npos)
      << unknown.error();
}

TEST_P(Bindings, AnswersMayComeLaterFromAnotherThreadOrNever) {
  std::shared_ptr<ICounter> root = Root();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root->wait(0), 0) << "answered before the method returned";
  EXPECT_EQ(*root->wait(30), 30);

  Result<int32_t> dropped = root->wait(-1);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.outcome().reason, "the call was dropped without an answer");

  // While one call of a connection waits, the others go on (on connections of
  // their own: a client end serialises its callers).
  std::shared_ptr<ICounter> other = Root();
  std::thread slow([&] { EXPECT_EQ(*root->wait(300), 300); });
  // Both roots lead to the same counter_, whose total is still 0, so adding 2 gives 2 even with
  // the other call parked.
  EXPECT_EQ(*other->add(2), 2);
  slow.join();
}

TEST_P(Bindings, AParkedCallLearnsThatItsClientLeft) {
  auto connection = connector_->ConnectImpl(kComponent, "", {kModule});
  auto root = vorn::QueryRoot<std::shared_ptr<ICounter>>(connection, kModule).value();
  std::thread waiting([root] { EXPECT_FALSE(root->wait(5000).ok()); });
  // Closing sooner could overtake the call, and then nothing would be parked at the server to be
  // told.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return counter_->parked == 1; }, std::chrono::seconds(5)));
  connection->Close();
  waiting.join();
  // Polled, because the server may learn of the close some time after the client's call has
  // failed.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return counter_->gone == 1; }, std::chrono::seconds(5)));
}

// --- What a broken server could answer.

struct BadReplyCase {
  const char* name;
  Bytes reply;
  // A piece of text that the error must contain.
  const char* problem;
};

// Each test ends with the stubs it made let go.
using BindingReplies = zeb_test::StubCountsTest;
using BindingServer = zeb_test::StubCountsTest;
using BindingWire = zeb_test::StubCountsTest;

TEST_F(BindingReplies, ABrokenAnswerIsAFailedCallNeverACrash) {
  // An int64_t answer takes 8 bytes. The first reply ends after 3, where the first read wants 4;
  // the second holds a whole value of 2 and one byte too many.
  const BadReplyCase kCases[] = {
      {"short", {1, 2, 3}, "asked for 4"},
      {"extra bytes", {2, 0, 0, 0, 0, 0, 0, 0, 9}, "1 bytes more than the answer holds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_shared<zeb_test::RecordingConnection>(
        vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{kModule});
    CounterProxy proxy(3, connection);
    connection->ScriptReply(c.reply);
    Result<int64_t> result = proxy.add(1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.outcome().status, CallStatus::kFailedAtServer);
    EXPECT_NE(result.error().find(c.problem), std::string::npos) << result.error();
    EXPECT_EQ(connection->Freed().size(), 1u) << "the reply is given back";
  }
  // A list starts with a 4-byte count, least significant byte first: ff ff ff ff is -1, and ff ff
  // ff 7f is 2147483647 with just 4 bytes behind it. The last reply announces one string of 9
  // bytes but holds one.
  const BadReplyCase kLists[] = {
      {"negative count", {0xff, 0xff, 0xff, 0xff}, "a list of -1 elements"},
      {"count beyond the bytes", {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}, "2147483647 elements"},
      {"string beyond the bytes", {1, 0, 0, 0, 9, 0, 0, 0, 'a'}, "asked for 9"},
  };
  for (const auto& c : kLists) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_shared<zeb_test::RecordingConnection>(
        vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{kModule});
    CounterProxy proxy(3, connection);
    connection->ScriptReply(c.reply);
    Result<std::vector<std::string>> result = proxy.suffixed({"a"}, "b");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find(c.problem), std::string::npos) << result.error();
  }
  auto connection = std::make_shared<zeb_test::RecordingConnection>(
      vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{kModule});
  CounterProxy proxy(3, connection);
  // A flag is one byte, and 2 is neither false nor true.
  connection->ScriptReply({2});
  EXPECT_NE(proxy.toss().error().find("a flag of 2"), std::string::npos);
}

TEST_F(BindingWire, RequestsAndReleaseCallsHaveTheCallHeaderLayout) {
  // Module ids count from 1 in the order of this list, so with "other" in front "counter" becomes
  // 2 in the requests below.
  auto connection = std::make_shared<zeb_test::RecordingConnection>(
      vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{"other", kModule});
  {
    CounterProxy proxy(7, connection);
    // Read least significant byte first this is 0x8000000000000001, which is INT64_MIN + 1; a
    // wrong byte order would show.
    connection->ScriptReply({0x01, 0, 0, 0, 0, 0, 0, 0x80});
    EXPECT_EQ(*proxy.add(-2), INT64_MIN + 1);
    connection->ScriptReply({});
    ASSERT_TRUE(proxy.refuse("ab").ok());
    // The proxy starts with a count of 1 and now holds 2. Its destructor, at the end of the block,
    // gives both back in one release call, so the reply to that call is scripted beforehand.
    proxy.IncreaseReferenceCount();
    connection->ScriptReply({});
  }
  const std::vector<Bytes> requests = connection->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // object 7, module id 2, method 2, then -2 as 8 bytes, least significant first
  EXPECT_EQ(zeb_test::Hex(requests[0]),
            "07 00 00 00 02 02 00 00 00 fe ff ff ff ff ff ff ff");
  // Object 7, module 2, method 4, then the string as its length 2 and the bytes of "ab".
  EXPECT_EQ(zeb_test::Hex(requests[1]), "07 00 00 00 02 04 00 00 00 02 00 00 00 61 62");
  // the release call: method 1, the count (raised once)
  EXPECT_EQ(zeb_test::Hex(requests[2]), "07 00 00 00 02 01 00 00 00 02 00 00 00");
  EXPECT_EQ(connection->RemovedProxies(), std::vector<int>{7});
}

TEST_F(BindingServer, ARequestWithBytesLeftOverIsRefused) {
  auto server = std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kServer,
                                                          std::vector<std::string>{kModule});
  auto counter = std::make_shared<Counter>();
  auto stub = vorn::MakeStub<ICounter>(counter.get(), 1, server, counter);
  // add(1) and one stray byte
  auto request = zeb_test::StreamOf({1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9});
  // Receive expects the stream to stand just past the object id. What is left is module 1, method
  // 2, eight bytes for the argument and the stray 9.
  request->Read(4);  // the object id, as the runtime reads it
  EXPECT_THROW(stub->Receive(request, server), std::runtime_error);
  server->Close();
}

}  // namespace
