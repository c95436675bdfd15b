// Helper process for the socket transport's cross-process tests. One program,
// the mode chosen by argv[1]:
//
//   serve COMPONENT [--modules a,b] [--no-unregister] [--every-uid]
//       Registers COMPONENT through the runtime with a control stub as its
//       root (see the ops below) and serves until SIGTERM/SIGINT; then
//       unregisters (unless --no-unregister: main just returns, leaving the
//       listener to the process's exit) and exits 0. --every-uid admits every
//       uid at the gate (vorn::PeerGate::kEveryUid). Exits 3 when the
//       registration fails, with the reason on stderr.
//   zeb
//       Registers a small IZebServer/ISettings implementation with the module's
//       own RegisterServer and serves until SIGTERM/SIGINT. The argument of a
//       call (the domain name, the first key or item key, the key of
//       getPossibleValues) may ask for a failure instead of the ordinary answer:
//         "die"         the process kills itself (SIGKILL) inside the call
//         "sleep:<ms>"  sleeps that long first
//         "throw"       throws kThrownText (which holds a newline and an
//                       escape sequence a reason must not pass on raw)
//         "big:<n>"     answers a value of n bytes (getSetting: one item with
//                       that value; getPossibleValues: one sub-key)
//   hold COMPONENT COUNT MARKER
//       Client: connects, has the server make COUNT child stubs for it, then
//       creates the file MARKER and sleeps until killed.
//   hammer COMPONENT THREADS CALLS
//       Client: THREADS threads make CALLS echo calls each with payloads unique
//       to the call; exits 0 when every reply was its own, 1 otherwise.
//   call COMPONENT TEXT
//       Client: one echo call of TEXT through the stock client; exits 0 when
//       it came back, 4 when connecting failed (the reason on stderr), 1 else.
//   caller COMPONENT
//       Client: one kCaller call through the stock client; prints the answer
//       on stdout and exits 0, or as `call` does.
//   keep-until-exit
//       Client of a zeb server: keeps a settings proxy in a static object,
//       makes a call that fails at the server (so the thread's outcome holds a
//       long reason), and returns from main; the proxy is released by the
//       static destructors, after the main thread's thread-local objects.
//
// The control stub reads [object id][op][arguments] and answers:
//   kEcho      the argument bytes, unchanged
//   kSleep     u32 milliseconds: sleeps, then answers the same 4 bytes
//   kThrow     throws from Receive (the client gets an error frame)
//   kHeldStubs u32: HeldStubCountForTesting() of this process
//   kMakeChild i32: the object id of a new child stub (echoes with "child:")
//   kUnregister unregisters from inside this call, then answers "bye"
//   kExit      calls exit(0) from inside this call
//   kOverlapProbe  the argument bytes, after a short sleep, prefixed with 1 if
//              another call of this connection ran meanwhile, else 0
//   kPark      u32 token: parks the call (answered by the next three ops)
//   kAnswerParked  u32 token, then bytes: another thread answers the parked
//              call with them; 1 byte: whether that answer went out
//   kFailParked    u32 token, then text: another thread fails it with that
//              reason; 1 byte as above
//   kParkedState   u32 token: 2 bytes: client still connected, told it is gone
//   kBigReply  u32 n: n bytes
//   kCaller    the caller of this call (vorn::CurrentCaller), as text:
//              "uid=U gid=G pid=P groups=A,B in_process=0|1"
//   kParkedCaller  u32 token: the caller of that parked call, the same way
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/plain_stub.h"
#include "support/test_connector.h"
#include "vorn/caller.h"
#include "vorn/deferred_reply.h"
#include "vorn/connector.h"
#include "vorn/marshallers.h"
#include "vorn/testing.h"
#include "zeb/zeb.h"

namespace vorn = brel::shelf::vorn;
namespace zeb = brel::iface::zeb;

namespace {

using namespace zeb_test;

// Static so that --no-unregister leaves it to the exit-time destructors.
std::shared_ptr<TestConnector> g_connector;

std::shared_ptr<vorn::ByteStream> Reply(const std::shared_ptr<vorn::ConnectionHandler>& c,
                                        const void* data, size_t n) {
  auto reply = c->Allocate(static_cast<int>(n));
  reply->Write(data, static_cast<unsigned>(n));
  return reply;
}

std::shared_ptr<vorn::ByteStream> ReplyU32(const std::shared_ptr<vorn::ConnectionHandler>& c,
                                           uint32_t v) {
  auto reply = c->Allocate(4);
  vorn::IntMarshaller::Encode(reply, static_cast<int32_t>(v), c);
  return reply;
}

// A stub of its own for each child object, counted by the runtime's tables.
class ChildStub final : public zeb_test::CountedStub {
 public:
  ChildStub(std::shared_ptr<int> object, int32_t id)
      : CountedStub(id, object.get()), object_(std::move(object)) {}
  std::shared_ptr<vorn::ByteStream> Receive(
      std::shared_ptr<vorn::ByteStream> request,
      std::shared_ptr<vorn::ConnectionHandler> connection) override {
    std::string text = "child:";
    const size_t n = request->remaining();
    text.append(reinterpret_cast<const char*>(request->Read(static_cast<unsigned>(n))), n);
    return Reply(connection, text.data(), text.size());
  }

 private:
  std::shared_ptr<int> object_;  // what the stub stands for: its address is the object's
};

// Calls parked by kPark, by token, for the ops that answer them from elsewhere.
struct Parked {
  std::shared_ptr<vorn::DeferredReply> reply;
  std::shared_ptr<std::atomic<bool>> told_gone = std::make_shared<std::atomic<bool>>(false);
};
std::mutex g_parked_mutex;
std::map<uint32_t, Parked> g_parked;

Parked FindParked(uint32_t token) {
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  auto it = g_parked.find(token);
  return it != g_parked.end() ? it->second : Parked{};
}

std::string CallerText(const std::shared_ptr<const vorn::Caller>& caller) {
  if (!caller) return "no caller";
  std::string groups;
  for (const gid_t g : caller->groups()) {
    groups += (groups.empty() ? "" : ",") + std::to_string(g);
  }
  return "uid=" + std::to_string(caller->uid()) + " gid=" + std::to_string(caller->gid()) +
         " pid=" + std::to_string(caller->pid()) + " groups=" + groups +
         " in_process=" + (caller->in_process() ? "1" : "0");
}

std::string Rest(const std::shared_ptr<vorn::ByteStream>& request) {
  const size_t n = request->remaining();
  return std::string(reinterpret_cast<const char*>(request->Read(static_cast<unsigned>(n))), n);
}

// The root stays: its count never lets it go.
class ControlStub final : public zeb_test::PlainStub {
 public:
  explicit ControlStub(int32_t id) : PlainStub(id) {}

  std::shared_ptr<vorn::ByteStream> Receive(std::shared_ptr<vorn::ByteStream> request,
                                            std::shared_ptr<vorn::ConnectionHandler> c) override {
    const uint8_t op = *request->Read(1);
    switch (op) {
      case kEcho: {
        const size_t n = request->remaining();
        return Reply(c, request->Read(static_cast<unsigned>(n)), n);
      }
      case kSleep: {
        const uint32_t ms = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ReplyU32(c, ms);
      }
      case kThrow:
        throw std::runtime_error("thrown on purpose");
      case kHeldStubs:
        return ReplyU32(c, static_cast<uint32_t>(vorn::HeldStubCountForTesting()));
      case kMakeChild: {
        auto object = std::make_shared<int>(0);
        auto stub = c->GetOrCreateStub(
            object.get(), "Child",
            [object](void*, int32_t id, std::shared_ptr<vorn::ConnectionHandler>) {
              return std::make_shared<ChildStub>(object, id);
            });
        return ReplyU32(c, static_cast<uint32_t>(stub ? stub->GetObjectId() : -1));
      }
      case kUnregister:
        g_connector->UnregisterServerImpl();
        return Reply(c, "bye", 3);
      case kExit:
        std::exit(0);
      case kOverlapProbe: {
        const bool overlapped = active_.fetch_add(1) != 0;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const bool still = active_.fetch_sub(1) != 1;
        const std::string text = std::string(1, overlapped || still ? '1' : '0') + Rest(request);
        return Reply(c, text.data(), text.size());
      }
      case kPark: {
        const uint32_t token = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        Parked parked;
        parked.reply = vorn::ParkCurrentCall();
        if (!parked.reply) throw std::runtime_error("the call could not be parked");
        std::shared_ptr<std::atomic<bool>> told = parked.told_gone;
        parked.reply->OnClientGone([told] { told->store(true); });
        std::lock_guard<std::mutex> lock(g_parked_mutex);
        g_parked[token] = parked;
        return nullptr;  // dropped: the call is answered later
      }
      case kAnswerParked:
      case kFailParked: {
        const uint32_t token = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        const std::string text = Rest(request);
        Parked parked = FindParked(token);
        bool sent = false;
        std::thread answerer([&] {
          if (!parked.reply) return;
          if (op == kFailParked) {
            sent = parked.reply->Fail(text);
          } else {
            auto reply = parked.reply->connection()->Allocate(static_cast<int>(text.size()));
            reply->Write(text.data(), static_cast<unsigned>(text.size()));
            sent = parked.reply->Reply(reply);
          }
        });
        answerer.join();
        const char result = sent ? 1 : 0;
        return Reply(c, &result, 1);
      }
      case kParkedState: {
        const uint32_t token = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        Parked parked = FindParked(token);
        const char state[2] = {static_cast<char>(parked.reply && parked.reply->IsClientConnected()),
                               static_cast<char>(parked.told_gone->load())};
        return Reply(c, state, 2);
      }
      case kBigReply: {
        const uint32_t n = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        auto reply = c->Allocate(static_cast<int>(n));
        const std::string bytes(n, 'b');
        reply->Write(bytes.data(), n);
        return reply;
      }
      case kCaller: {
        const std::string text = CallerText(vorn::CurrentCaller());
        return Reply(c, text.data(), text.size());
      }
      case kParkedCaller: {
        const uint32_t token = static_cast<uint32_t>(vorn::IntMarshaller::Decode(request, c));
        Parked parked = FindParked(token);
        const std::string text = parked.reply ? CallerText(parked.reply->caller()) : "not parked";
        return Reply(c, text.data(), text.size());
      }
      default:
        throw std::runtime_error("unknown op " + std::to_string(op));
    }
  }

 private:
  int32_t id_;
  std::atomic<int> active_{0};
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Blocks the termination signals in every thread (the runtime's inherit the
// mask) so that the main thread can wait for them.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Serve(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string component = argv[2];
  std::vector<std::string> modules = {"test"};
  bool unregister = true;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--modules" && i + 1 < argc) {
      modules = SplitComma(argv[++i]);
    } else if (arg == "--no-unregister") {
      unregister = false;
    } else if (arg == "--every-uid") {
      vorn::SetPeerGate(vorn::PeerGate::kEveryUid);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const sigset_t signals = BlockTerminationSignals();
  g_connector = TestConnector::Make();
  try {
    g_connector->SetProtocolChecksum("TESTCHECKSUM");
    g_connector->RegisterServerImpl(
        component, false, "Control", nullptr,
        [](void*, int32_t id, std::shared_ptr<vorn::ConnectionHandler>) {
          return std::make_shared<ControlStub>(id);
        },
        modules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registration failed: %s\n", e.what());
    return 3;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  if (unregister) g_connector->UnregisterServerImpl();
  // Handles still parked would fail their calls on a connection that is gone.
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  g_parked.clear();
  return 0;
}

// --- zeb mode ---------------------------------------------------------------

// What the argument of a call asks for (see the top of this file). Answers the
// size of the value "big:<n>" asks for, else 0.
size_t Misbehave(const std::string& argument) {
  if (argument == "die") ::kill(::getpid(), SIGKILL);
  if (argument == "throw") throw std::runtime_error(kThrownText);
  if (argument.rfind("sleep:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str() + 6)));
  }
  if (argument.rfind("big:", 0) == 0) return static_cast<size_t>(std::atol(argument.c_str() + 4));
  return 0;
}

class MemorySettings final : public zeb::ISettings {
 public:
  std::vector<zeb::SettingItem> getSetting(const zeb::SettingKeys& keys) override {
    if (!keys.empty()) {
      if (const size_t big = Misbehave(keys.front())) {
        return {zeb::SettingItem(keys.front(), std::string(big, 'b'))};
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<zeb::SettingItem> out;
    if (keys.empty()) {
      for (const auto& kv : values_) out.emplace_back(kv.first, kv.second);
      return out;
    }
    for (const auto& k : keys) {
      auto it = values_.find(k);
      if (it != values_.end()) out.emplace_back(it->first, it->second);
    }
    return out;
  }
  void setSetting(const std::vector<zeb::SettingItem>& items) override {
    if (!items.empty()) Misbehave(items.front().getKey());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items) values_[item.getKey()] = item.getValue();
  }
  zeb::PossibleValues getPossibleValues(const std::string& key) override {
    if (const size_t big = Misbehave(key)) {
      return zeb::PossibleValues(zeb::SettingKeys{std::string(big, 'b')}, {});
    }
    return zeb::PossibleValues(zeb::SettingKeys{key + ".a", key + ".b"},
                               {zeb::SettingValues{"1", "2"}, zeb::SettingValues{"x"}});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

class MemoryZebServer final : public zeb::IZebServer {
 public:
  std::shared_ptr<zeb::ISettings> getSettingsServer(const std::string& name) override {
    Misbehave(name);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = domains_[name];
    if (!slot) slot = std::make_shared<MemorySettings>();
    return slot;
  }
  static void Publish(std::shared_ptr<MemoryZebServer> server) {
    RegisterServer(std::move(server));
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<zeb::ISettings>> domains_;
};

int ServeZeb() {
  const sigset_t signals = BlockTerminationSignals();
  try {
    MemoryZebServer::Publish(std::make_shared<MemoryZebServer>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registration failed: %s\n", e.what());
    return 3;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  MemoryZebServer::Withdraw();
  return 0;
}

// --- client modes -----------------------------------------------------------

std::shared_ptr<vorn::ByteStream> Call(const std::shared_ptr<vorn::ConnectionHandler>& c,
                                       int32_t object, uint8_t op, const std::string& args) {
  auto request = c->Allocate(static_cast<int>(5 + args.size()));
  vorn::IntMarshaller::Encode(request, object, c);
  vorn::ByteMarshaller::Encode(request, op, c);
  request->Write(args.data(), static_cast<unsigned>(args.size()));
  return c->Send(request, true);
}

int Hold(int argc, char** argv) {
  if (argc < 5) return 2;
  auto connector = TestConnector::Make();
  auto c = connector->ConnectImpl(argv[2], "", {"test"});
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    if (!Call(c, 0, kMakeChild, "")) return 1;
  }
  std::ofstream(argv[4]) << "held\n";
  for (;;) pause();
}

int Hammer(int argc, char** argv) {
  if (argc < 5) return 2;
  auto connector = TestConnector::Make();
  auto c = connector->ConnectImpl(argv[2], "", {"test"});
  const int threads = std::atoi(argv[3]);
  const int calls = std::atoi(argv[4]);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string payload = "pid" + std::to_string(getpid()) + "-t" + std::to_string(t) +
                                    "-c" + std::to_string(i) + std::string(i % 300, 'p');
        auto reply = Call(c, 0, kEcho, payload);
        if (!reply ||
            std::string(reinterpret_cast<const char*>(reply->data()), reply->size()) != payload) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d replies were wrong or missing\n", failures.load());
    return 1;
  }
  return 0;
}

// Static, so that its release call runs among the static destructors.
std::shared_ptr<zeb::ISettings> g_kept;

int KeepUntilExit() {
  auto root = zeb::IZebServer::Connect();
  if (!root) return 1;
  g_kept = root->getSettingsServer("kept");
  if (!g_kept) return 1;
  g_kept->getSetting(zeb::SettingKeys{"throw"});
  return vorn::LastCallOutcome().status == vorn::CallStatus::kFailedAtServer ? 0 : 1;
}

}  // namespace

// A connection through the stock client, or empty with the reason on stderr.
std::shared_ptr<vorn::ConnectionHandler> ConnectOrSay(
    const std::shared_ptr<TestConnector>& connector, const char* component) {
  try {
    return connector->ConnectImpl(component, "", {"test"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return nullptr;
  }
}

int PrintCaller(int argc, char** argv) {
  if (argc < 3) return 2;
  auto connector = TestConnector::Make();
  std::shared_ptr<vorn::ConnectionHandler> c = ConnectOrSay(connector, argv[2]);
  if (!c) return 4;
  auto reply = Call(c, 0, kCaller, "");
  if (!reply) return 1;
  std::printf("%.*s\n", static_cast<int>(reply->size()),
              reinterpret_cast<const char*>(reply->data()));
  return 0;
}

int CallOnce(int argc, char** argv) {
  if (argc < 4) return 2;
  auto connector = TestConnector::Make();
  std::shared_ptr<vorn::ConnectionHandler> c = ConnectOrSay(connector, argv[2]);
  if (!c) return 4;
  const std::string text = argv[3];
  auto reply = Call(c, 0, kEcho, text);
  if (!reply || std::string(reinterpret_cast<const char*>(reply->data()), reply->size()) != text) {
    std::fprintf(stderr, "the echo did not come back\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s serve|zeb|hold|hammer ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "serve") return Serve(argc, argv);
    if (mode == "zeb") return ServeZeb();
    if (mode == "hold") return Hold(argc, argv);
    if (mode == "hammer") return Hammer(argc, argv);
    if (mode == "call") return CallOnce(argc, argv);
    if (mode == "caller") return PrintCaller(argc, argv);
    if (mode == "keep-until-exit") return KeepUntilExit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
