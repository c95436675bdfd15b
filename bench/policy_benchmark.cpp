// What an access policy costs a call: a small get (one key, through the zeb
// module, on the shared-memory path) on the real daemon with a policy of 1,000
// rules, beside the same get on the same daemon with no policy; and a get the
// policy refuses beside one it allows.
//
// The caller must be neither root nor the daemon's uid (both are never
// checked), so the daemons run as root and the calls come from a child that
// drops to uid 65534; the benchmark needs root for that. The daemon with no
// policy admits that uid with VORN_ALLOW_UIDS. The three kinds of call run in
// alternating blocks in the one child, so that the machine's drift falls on
// all of them; the child hands its medians and 99th percentiles back.
//
// Both daemons run on throw-away in-memory stores, so that the figures are the
// service's and not the disk's.

#include <benchmark/benchmark.h>
#include <grp.h>
#include <rix/rix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/latency.h"
#include "support/server_process.h"
#include "vorn/call_outcome.h"
#include "zeb/zebx.h"

#ifndef ZEB_SETTINGSD_PATH
#error "ZEB_SETTINGSD_PATH names the daemon to run"
#endif

namespace {

namespace zeb = brel::iface::zeb;
namespace zebx = brel::iface::zebx;
using zeb_bench::Clock;
using zeb_bench::LatencyRecorder;

constexpr uid_t kCaller = 65534;
constexpr int kRules = 1000;
constexpr int kWarmupCalls = 2000;
// Blocks of this many calls of each kind, in turn: a millisecond or two each.
constexpr int kBlockCalls = 500;

// 1,000 rules of every kind the format has (exact names, prefixes, keys,
// groups, ${user}), among them the two the calls meet: "bench", which everyone
// reads, and "closed", which only root does.
std::string ThousandRules() {
  std::string rules;
  auto add = [&](const std::string& rule) { rules += (rules.empty() ? "" : ",\n") + rule; };
  add(R"({"domain": "bench", "read": ["*"], "write": ["root"]})");
  add(R"({"domain": "closed", "read": ["root"]})");
  int n = 2;
  for (int i = 0; n < kRules; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 5) {
      case 0:
        add(R"({"domain": "app.)" + id + R"(", "read": ["*"], "write": ["root", "@100"]})");
        break;
      case 1:
        add(R"({"domain": "svc.)" + id + R"(.*", "read": ["*"]})");
        break;
      case 2:
        add(R"({"domain": "svc.)" + id + R"(.*", "keys": "locked.", "write": ["root"]})");
        break;
      case 3:
        add(R"({"domain": "home.${user}.)" + id +
            R"(", "read": ["${user}"], "write": ["${uid}"]})");
        break;
      default:
        add(R"({"domain": "b*", "keys": "k)" + id + R"(.", "read": ["@)" + id + R"("]})");
        break;
    }
    ++n;
  }
  return "{\"rules\": [\n" + rules + "\n]}\n";
}

// A daemon as a child process, on a runtime dir of its own; it gets SIGTERM
// should the benchmark die first.
class Daemon {
 public:
  Daemon(const std::string& dir, const std::vector<std::string>& args,
         const std::vector<std::string>& env)
      : run_dir_(dir + "/run") {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("VORN_RUNTIME_DIR", run_dir_.c_str(), 1);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      if (std::freopen((dir + "/daemon.err").c_str(), "w", stderr) == nullptr) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(ZEB_SETTINGSD_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZEB_SETTINGSD_PATH, argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      struct stat st {};
      if (::stat((run_dir_ + "/ZEB.sock").c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("zeb-settingsd did not start (see " + dir + "/daemon.err)");
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& run_dir() const { return run_dir_; }

 private:
  std::string run_dir_;
  pid_t pid_ = -1;
};

// The settings of `domain` at the daemon in `run_dir`, through the zeb module
// as any client gets them.
std::shared_ptr<zeb::ISettings> Open(const std::string& run_dir, const std::string& domain) {
  ::setenv("VORN_RUNTIME_DIR", run_dir.c_str(), 1);
  std::shared_ptr<zeb::IZebServer> root = zeb::IZebServer::Connect();
  if (!root) throw std::runtime_error("cannot connect to " + run_dir);
  std::shared_ptr<zeb::ISettings> settings = root->getSettingsServer(domain);
  if (!settings) throw std::runtime_error("no settings for " + domain);
  return settings;
}

struct Figures {
  double open_p50 = 0, open_p99 = 0;        // no policy
  double allowed_p50 = 0, allowed_p99 = 0;  // 1,000 rules, allowed
  double refused_p50 = 0, refused_p99 = 0;  // 1,000 rules, refused
  char error[256] = {};
};

void Fail(Figures* f, const std::string& what) {
  std::snprintf(f->error, sizeof f->error, "%s", what.c_str());
}

// In the child, as uid 65534: the three kinds of get in turn.
Figures Measure(const std::string& open_dir, const std::string& policy_dir, int rounds) {
  Figures f;
  // The module reports every refused call; what it would print is not the
  // call's cost.
  rix_set_handler([](const rix_event*, void*) {}, nullptr);
  try {
    auto open = Open(open_dir, "bench");
    auto allowed = Open(policy_dir, "bench");
    auto refused = Open(policy_dir, "closed");
    const zeb::SettingKeys keys{"k"};
    auto get_open = [&] { return open->getSetting(keys).size() == 1; };
    auto get_allowed = [&] { return allowed->getSetting(keys).size() == 1; };
    auto get_refused = [&] {
      return refused->getSetting(keys).empty() &&
             brel::shelf::vorn::LastCallOutcome().status ==
                 brel::shelf::vorn::CallStatus::kFailedAtServer;
    };
    for (int i = 0; i < kWarmupCalls; ++i) {
      if (!get_open() || !get_allowed() || !get_refused()) {
        Fail(&f, "a warm-up call did not answer as expected: " +
                     brel::shelf::vorn::LastCallOutcome().reason);
        return f;
      }
    }
    LatencyRecorder open_times, allowed_times, refused_times;
    for (LatencyRecorder* r : {&open_times, &allowed_times, &refused_times}) {
      r->Reserve(static_cast<size_t>(rounds) * kBlockCalls);
    }
    struct Side {
      const std::function<bool()> call;
      LatencyRecorder* times;
    };
    const Side sides[] = {
        {get_open, &open_times}, {get_allowed, &allowed_times}, {get_refused, &refused_times}};
    for (int round = 0; round < rounds; ++round) {
      for (int s = 0; s < 3; ++s) {
        const Side& side = sides[(round + s) % 3];  // each goes first in turn
        for (int i = 0; i < kBlockCalls; ++i) {
          const Clock::time_point start = Clock::now();
          const bool ok = side.call();
          side.times->Add(Clock::now() - start);
          if (!ok) {
            Fail(&f, "a timed call did not answer as expected");
            return f;
          }
        }
      }
    }
    f.open_p50 = open_times.PercentileMicros(0.5);
    f.open_p99 = open_times.PercentileMicros(0.99);
    f.allowed_p50 = allowed_times.PercentileMicros(0.5);
    f.allowed_p99 = allowed_times.PercentileMicros(0.99);
    f.refused_p50 = refused_times.PercentileMicros(0.5);
    f.refused_p99 = refused_times.PercentileMicros(0.99);
  } catch (const std::exception& e) {
    Fail(&f, e.what());
  }
  return f;
}

// Runs Measure in a child that drops to kCaller; its figures.
Figures MeasureAsCaller(const std::string& open_dir, const std::string& policy_dir, int rounds) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Figures f;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kCaller, kCaller, kCaller) != 0 ||
        ::setresuid(kCaller, kCaller, kCaller) != 0) {
      Fail(&f, "cannot drop to uid 65534");
    } else {
      f = Measure(open_dir, policy_dir, rounds);
    }
    const ssize_t written = ::write(pipe_fds[1], &f, sizeof f);
    ::_exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Figures f;
  size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof f) Fail(&f, "the measuring child ended without its figures");
  return f;
}

void Seed(const std::string& run_dir, const std::vector<std::string>& domains) {
  for (const std::string& domain : domains) {
    Open(run_dir, domain)->setSetting({zeb::SettingItem("k", std::string(32, 'v'))});
    if (!brel::shelf::vorn::LastCallOutcome().ok()) throw std::runtime_error("seeding failed");
  }
}

void BM_PolicyGetSmall(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the calls come from a child that drops to uid 65534");
    return;
  }
  zeb_bench::TemporaryDirectory dir;
  // Passable for the caller, down to the daemons' runtime dirs (made 0711).
  ::chmod(dir.path().c_str(), 0711);
  const std::string policy = dir.path() + "/policy.json";
  std::ofstream(policy) << ThousandRules();
  ::chmod(policy.c_str(), 0644);
  for (const char* sub : {"/open", "/policy"}) ::mkdir((dir.path() + sub).c_str(), 0711);
  // 40 rounds of the three blocks: 60,000 calls, about a second.
  constexpr int kRounds = 40;
  Figures f;
  {
    const std::string allow = "VORN_ALLOW_UIDS=" + std::to_string(kCaller);
    Daemon open(dir.path() + "/open", {"--db", ":memory:"}, {allow});
    Daemon with_policy(dir.path() + "/policy", {"--db", ":memory:", "--policy", policy}, {});
    Seed(open.run_dir(), {"bench"});
    Seed(with_policy.run_dir(), {"bench", "closed"});
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      f = MeasureAsCaller(open.run_dir(), with_policy.run_dir(), kRounds);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      if (f.error[0] != '\0') break;
    }
  }
  if (f.error[0] != '\0') {
    state.SkipWithError(f.error);
    return;
  }
  state.counters["open_p50_us"] = f.open_p50;
  state.counters["open_p99_us"] = f.open_p99;
  state.counters["allowed_p50_us"] = f.allowed_p50;
  state.counters["allowed_p99_us"] = f.allowed_p99;
  state.counters["refused_p50_us"] = f.refused_p50;
  state.counters["refused_p99_us"] = f.refused_p99;
}

}  // namespace

BENCHMARK(BM_PolicyGetSmall)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
