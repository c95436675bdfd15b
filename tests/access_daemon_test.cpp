// The real daemon with a policy (--policy), its callers real processes of
// other uids and groups: every operation of both modules decided as the
// policy says, with the reason a refusal gives; nothing written by a refused
// call (looked up in the database); the domains listed filtered; a reload
// that reaches connected clients, and a bad policy refused at start and on
// reload; the command-line client's exit codes and messages.
//
// The callers are made by setgroups/setresgid/setresuid in forked children,
// which needs root (as CI runs); without it the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "support/etcd/etcd_cluster.h"
#include "support/other_uid.h"
#include "support/process.h"

#if defined(ZEB_SETTINGSD_PROGRAM) && defined(ZEB_SETTINGS_PROGRAM)

namespace {

using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ChildUser;
using zeb_test::ReadFileForTest;

constexpr std::chrono::seconds kTimeout{10};
constexpr const char* kProbeProgram = ZEB_TEST_BINARY_DIR "/access_probe";

// The callers. "nobody" has a name (for ${user}); 4001 has none, and is in
// group 4242.
const ChildUser kRoot{0, 0, {}};
const ChildUser kNobody{65534, 65534, {}};
const ChildUser kMember{4001, 4001, {4242}};

constexpr const char* kPolicy = R"({"rules": [
  {"domain": "network", "read": ["*"], "write": ["root", "@4242"]},
  {"domain": "user.${user}", "read": ["${user}"], "write": ["${user}"]},
  {"domain": "display.*", "keys": "locked.", "read": ["*"], "write": ["root"]},
  {"domain": "display.*", "read": ["*"], "write": ["*"]},
  {"domain": "secrets", "keys": "public.", "read": ["*"]},
  {"domain": "secrets", "read": ["root"], "write": ["4001"]}
]})";

// One client process of the daemon, run as `user`, driven a line at a time
// (tests/servers/access_probe.cpp).
class Probe {
 public:
  Probe(const std::string& program, const ChildUser& user, const std::vector<std::string>& env,
        const std::string& err_path) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    // Everything the child needs is made before fork.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child_.emplace(ChildProcess::Fork([&] {
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)) {
        return 126;
      }
      if (zeb_test::BecomeUserInChild(user) != 0) return 125;
      ::execve(argv[0], argv, envp.data());
      return 127;
    }));
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    to_ = in[1];
    from_ = out[0];
  }
  ~Probe() {
    ::close(to_);  // the probe ends at the end of its input
    if (!child_->WaitFor(kTimeout)) child_->Kill(SIGKILL);
    ::close(from_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The answer line to `line` ("<no answer>" when none came in time).
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // Sends `line` without waiting for its answer (ReadLine then).
  void Send(const std::string& line) {
    const std::string sent = line + "\n";
    EXPECT_EQ(::write(to_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  }
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string answer = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "<no answer>";
      }
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "<no answer>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<ChildProcess> child_;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

class PolicyDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the callers are children given other uids and groups";
    }
    // Other uids pass through to the runtime dir and the copies of the programs.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_FALSE(copy_.dir().empty()) << "cannot copy the programs where other uids reach them";
  }
  void TearDown() override {
    if (daemon_ && daemon_->Running()) {
      daemon_->Kill(SIGTERM);
      EXPECT_TRUE(daemon_->WaitFor(kTimeout).has_value()) << "the daemon did not stop";
    }
  }

  void WritePolicy(const std::string& text) {
    zeb_test::WriteFile(policy_, text);
    ASSERT_EQ(::chmod(policy_.c_str(), 0644), 0);
  }

  // Starts the daemon with `policy` (the file's text); false when it exited,
  // its log saying why.
  // `more` are further options of the daemon's.
  bool StartDaemon(const std::string& policy, const std::vector<std::string>& more = {}) {
    WritePolicy(policy);
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", db_, "--policy", policy_};
    options.argv.insert(options.argv.end(), more.begin(), more.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stderr_path = daemon_log_;
    daemon_.emplace(options);
    return zeb_test::LoggedWhileRunning(*daemon_, daemon_log_, "listening on", kTimeout);
  }
  std::string DaemonLog() const { return ReadFileForTest(daemon_log_); }

  // SIGHUP, then waits for the log line that says how it went.
  bool Reload(const std::string& expected_line) {
    const size_t before = Count(expected_line);
    daemon_->Kill(SIGHUP);
    return zeb_test::WaitUntil([&] { return Count(expected_line) > before; }, kTimeout);
  }
  size_t Count(const std::string& text) const {
    const std::string log = DaemonLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::vector<std::string> ClientEnv() const {
    return {"VORN_RUNTIME_DIR=" + run_dir_, "LD_LIBRARY_PATH=" + copy_.dir()};
  }
  std::unique_ptr<Probe> ProbeAs(const ChildUser& user) {
    const std::string err = dir_.path() + "/probe-" + std::to_string(probes_++) + ".err";
    return std::make_unique<Probe>(copy_.Of(kProbeProgram), user, ClientEnv(), err);
  }

  // The command-line client as `user`, with only the client's environment.
  zeb_test::ChildOutcome Cli(const ChildUser& user, std::vector<std::string> args) const {
    ChildOptions options;
    options.argv = {copy_.Of(ZEB_SETTINGS_PROGRAM)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.clear_env = true;
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}, {"LD_LIBRARY_PATH", copy_.dir()}};
    options.user = user;
    options.stdout_path = dir_.path() + "/cli.out";
    options.stderr_path = dir_.path() + "/cli.err";
    return zeb_test::RunChildToEnd(options, kTimeout);
  }

  // Runs `script` (bash) in a mount namespace of its own, with the programs'
  // places in its environment: DAEMON, CLI (the build's), COPY and COPY_CLI
  // (where other uids reach them), POLICY, DAEMON_LOG, and `env`.
  zeb_test::ChildOutcome RunScript(const std::string& script,
                                   const std::vector<std::string>& env = {}) const {
    ChildOptions options;
    options.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                    "/bin/bash",        "-c",      script,          "bash"};
    options.clear_env = true;
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                   {"DAEMON", ZEB_SETTINGSD_PROGRAM},
                   {"CLI", ZEB_SETTINGS_PROGRAM},
                   {"COPY", copy_.dir()},
                   {"COPY_CLI", copy_.Of(ZEB_SETTINGS_PROGRAM)},
                   {"POLICY", policy_},
                   {"DAEMON_LOG", daemon_log_}};
    for (const std::string& e : env) {
      options.env.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    }
    options.stdout_path = dir_.path() + "/script.out";
    options.stderr_path = dir_.path() + "/script.err";
    return zeb_test::RunChildToEnd(options, std::chrono::seconds(30));
  }

  // Every setting in the database, "domain/key=value" in order, ';' between.
  std::string Stored() const {
    return zeb_test::QueryOne(db_,
                              "SELECT group_concat(domain || '/' || key || '=' || value, ';') FROM "
                              "(SELECT domain, key, value FROM settings ORDER BY domain, key)",
                              SQLITE_OPEN_READONLY);
  }

  zeb_test::ScopedTempDir dir_{"zeb-policy"};
  const std::string run_dir_ = dir_.path() + "/run";
  const std::string db_ = dir_.path() + "/settings.db";
  const std::string policy_ = dir_.path() + "/policy.json";
  const std::string daemon_log_ = dir_.path() + "/daemon.err";
  const zeb_test::ReachableCopy copy_{{kProbeProgram, ZEB_SETTINGS_PROGRAM}};
  std::optional<ChildProcess> daemon_;
  int probes_ = 0;
};

std::string Denied(uid_t uid, const char* right, const char* domain, const char* key = nullptr) {
  return std::string("failed: permission denied: uid ") + std::to_string(uid) + " may not " +
         right + " " + (key != nullptr ? std::string("key \"") + key + "\" of " : "") +
         "domain \"" + domain + "\"";
}

TEST_F(PolicyDaemon, DecidesEveryOperationForItsCallerAndWritesNothingItRefuses) {
  ASSERT_TRUE(StartDaemon(kPolicy)) << DaemonLog();
  {
    auto root = ProbeAs(kRoot);
    for (const char* seed :
         {"set network wifi=on", "set display.main theme=light locked.size=1",
          "set secrets public.motd=hi private.key=s3cret", "set user.root x=1"}) {
      ASSERT_EQ(root->Ask(seed), "ok ") << seed;
    }
  }
  auto nobody = ProbeAs(kNobody);
  auto member = ProbeAs(kMember);
  struct Case {
    Probe* who;
    const char* line;
    std::string answer;
  };
  const std::string every_key =
      "failed: permission denied: uid 65534 may not write every key of domain \"display.main\", "
      "which replacing it needs";
  const Case kCases[] = {
      {nobody.get(), "get network wifi", "ok wifi=on"},
      {nobody.get(), "set network wifi=off", Denied(65534, "write", "network")},
      {nobody.get(), "write network wifi=off", Denied(65534, "write", "network")},
      {nobody.get(), "remove network wifi", Denied(65534, "write", "network")},
      {nobody.get(), "replace network wifi=off", Denied(65534, "write", "network")},
      {nobody.get(), "set display.main theme=dark", "ok "},
      {nobody.get(), "write display.main theme=dark locked.size=2",
       Denied(65534, "write", "display.main", "locked.size")},
      {nobody.get(), "replace display.main theme=dark", every_key},
      // The bulk forms are decided as the base's write, replace and read.
      {nobody.get(), "bwrite network wifi=off", Denied(65534, "write", "network")},
      {nobody.get(), "bwrite display.main theme=dark locked.size=2",
       Denied(65534, "write", "display.main", "locked.size")},
      {nobody.get(), "breplace display.main theme=dark", every_key},
      {nobody.get(), "bwrite user.nobody bulk=1", "ok "},
      // A load's beginning needs some writable key, its commit every key it gathered.
      {nobody.get(), "load network wifi=off", Denied(65534, "write", "network")},
      {nobody.get(), "load display.main theme=loaded locked.size=3",
       Denied(65534, "write", "display.main", "locked.size")},
      {nobody.get(), "get secrets", "ok public.motd=hi"},
      {nobody.get(), "read secrets", "ok public.motd=hi"},
      {nobody.get(), "keys secrets", "ok public.motd"},
      // Each part of a read in parts leaves out what the caller may not read.
      {nobody.get(), "bread secrets", "ok public.motd=hi"},
      {nobody.get(), "bread secrets public.motd private.key",
       Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "bread user.root", Denied(65534, "read", "user.root")},
      {nobody.get(), "get secrets private.key", Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "read secrets public.motd private.key",
       Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "possible secrets private.key",
       Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "describe secrets private.key",
       Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "describe secrets public.motd", "ok public.motd=undeclared"},
      {nobody.get(), "watch secrets private.key", Denied(65534, "read", "secrets", "private.key")},
      {nobody.get(), "write secrets public.x=1", Denied(65534, "write", "secrets")},
      {nobody.get(), "set user.nobody mine=1", "ok "},
      {nobody.get(), "get user.root", Denied(65534, "read", "user.root")},
      {nobody.get(), "watch user.root", Denied(65534, "read", "user.root")},
      {nobody.get(), "domains", "ok display.main,network,secrets,user.nobody"},
      {member.get(), "set network wifi=member", "ok "},
      {member.get(), "write secrets private.key=new", "ok "},
      {member.get(), "replace secrets private.key=x",
       "failed: permission denied: uid 4001 may not write every key of domain \"secrets\", which "
       "replacing it needs"},
      {member.get(), "get user.nobody", Denied(4001, "read", "user.nobody")},
      {member.get(), "domains", "ok display.main,network,secrets"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.who->Ask(c.line), c.answer);
  }
  // Only the writes allowed above reached the store.
  EXPECT_EQ(Stored(),
            "display.main/locked.size=1;display.main/theme=dark;network/wifi=member;"
            "secrets/private.key=new;secrets/public.motd=hi;user.nobody/bulk=1;user.nobody/mine=1;"
            "user.root/x=1");
  // Each refused write is in the log once, with uid, pid and the number of keys.
  EXPECT_EQ(Count("refused write: uid 65534, pid "), 12u) << DaemonLog();
  EXPECT_NE(DaemonLog().find("domain \"display.main\", 2 keys: permission denied: uid 65534 may "
                             "not write key \"locked.size\" of domain \"display.main\""),
            std::string::npos)
      << DaemonLog();
}

// A parked watch is told only of what its caller may read: a commit of keys it
// may not see neither answers it nor wakes it.
TEST_F(PolicyDaemon, AWatcherSeesOnlyTheChangesItMayRead) {
  ASSERT_TRUE(StartDaemon(kPolicy)) << DaemonLog();
  auto root = ProbeAs(kRoot);
  auto nobody = ProbeAs(kNobody);
  ASSERT_EQ(root->Ask("set secrets public.motd=hi private.key=s3cret"), "ok ");
  ASSERT_EQ(nobody->Ask("get secrets"), "ok public.motd=hi");  // connected before it parks
  nobody->Send("park secrets");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
  ASSERT_EQ(root->Ask("set secrets private.key=changed"), "ok ");
  ASSERT_EQ(root->Ask("set secrets private.key=again public.motd=news"), "ok ");
  EXPECT_EQ(nobody->ReadLine(), "ok public.motd=news");
  // And nothing at all of a domain it may not read.
  EXPECT_EQ(nobody->Ask("park user.root"), Denied(65534, "read", "user.root"));
}

// A watch set of several domains is decided watch by watch as a watch is:
// refused for a domain its caller may read nothing of, told only of what it
// may read, and a watch whose right a reload took away ends with the reason
// while the others go on.
TEST_F(PolicyDaemon, AWatchSetIsDecidedWatchByWatch) {
  ASSERT_TRUE(StartDaemon(R"({"rules": [
    {"domain": "d", "read": ["*"]},
    {"domain": "secrets", "keys": "public.", "read": ["*"]}
  ]})")) << DaemonLog();
  auto root = ProbeAs(kRoot);
  auto nobody = ProbeAs(kNobody);
  EXPECT_EQ(nobody->Ask("setadd d user.root"), Denied(65534, "read", "user.root"));
  ASSERT_EQ(nobody->Ask("setadd d secrets"), "ok ");
  nobody->Send("setnext");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
  ASSERT_EQ(root->Ask("set secrets private.key=s3cret"), "ok ");
  ASSERT_EQ(root->Ask("set secrets private.key=again public.motd=hi"), "ok ");
  EXPECT_EQ(nobody->ReadLine(), "ok secrets/public.motd=hi");

  WritePolicy(R"({"rules": [{"domain": "secrets", "keys": "public.", "read": ["*"]}]})");
  nobody->Send("setnext");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Reload("SIGHUP: reloaded policy " + policy_)) << DaemonLog();
  EXPECT_EQ(nobody->ReadLine(),
            "ok ended d: permission denied: uid 65534 may not read domain \"d\"");
  ASSERT_EQ(root->Ask("set d k=1"), "ok ");
  ASSERT_EQ(root->Ask("set secrets public.motd=news"), "ok ");
  EXPECT_EQ(nobody->Ask("setnext"), "ok secrets/public.motd=news");
}

// The watch helper over a set: a watch a reload ends is told so, with the
// reason, while the others go on; once the policy allows it again it is added
// back from where it was, and nothing it may read is lost meanwhile.
TEST_F(PolicyDaemon, AHelpersWatchEndedByAReloadComesBackWhenAllowedAgain) {
  const char* both = R"({"rules": [{"domain": "d", "read": ["*"]}, {"domain": "e", "read": ["*"]}]})";
  ASSERT_TRUE(StartDaemon(both)) << DaemonLog();
  auto root = ProbeAs(kRoot);
  auto nobody = ProbeAs(kNobody);
  ASSERT_EQ(nobody->Ask("helper d e"), "ok ");
  ASSERT_EQ(root->Ask("set d k=1"), "ok ");
  EXPECT_EQ(nobody->ReadLine(), "event d set k=1");

  WritePolicy(R"({"rules": [{"domain": "e", "read": ["*"]}]})");
  ASSERT_TRUE(Reload("SIGHUP: reloaded policy " + policy_)) << DaemonLog();
  EXPECT_EQ(nobody->ReadLine(),
            "event d interrupted: permission denied: uid 65534 may not read domain \"d\"");
  ASSERT_EQ(root->Ask("set d k=2"), "ok ");
  ASSERT_EQ(root->Ask("set e k=3"), "ok ");
  EXPECT_EQ(nobody->ReadLine(), "event e set k=3");

  WritePolicy(both);
  ASSERT_TRUE(Reload("SIGHUP: reloaded policy " + policy_)) << DaemonLog();
  EXPECT_EQ(nobody->ReadLine(), "event d set k=2");
}

// The stored values a new schema no longer takes are the settings' own: a
// caller is shown those it may read.
TEST_F(PolicyDaemon, TheMisfitsAreShownToThoseWhoMayReadThem) {
  const std::string schema = dir_.path() + "/schema.json";
  zeb_test::WriteFile(schema, "{}");
  ASSERT_TRUE(StartDaemon(kPolicy, {"--schema", schema})) << DaemonLog();
  auto root = ProbeAs(kRoot);
  auto nobody = ProbeAs(kNobody);
  ASSERT_EQ(root->Ask("set secrets public.n=abc private.key=s3cret"), "ok ");
  zeb_test::WriteFile(schema,
                      R"({"secrets": {"public.n": {"type": "int"}, "private.key": {"type": "int"}}})");
  ASSERT_TRUE(Reload("SIGHUP: reloaded schema " + schema)) << DaemonLog();
  EXPECT_EQ(root->Ask("check"), "ok secrets/private.key=s3cret,secrets/public.n=abc");
  EXPECT_EQ(nobody->Ask("check"), "ok secrets/public.n=abc");
}

// Domains kept in a fleet's etcd cluster are decided as local ones are.
TEST_F(PolicyDaemon, FleetDomainsAreDecidedAsLocalOnesAre) {
  zeb_test::EtcdCluster cluster(1);
  ASSERT_TRUE(StartDaemon(R"({"rules": [{"domain": "fleet.*", "read": ["*"], "write": ["root"]}]})",
                          {"--etcd", cluster.Endpoints(), "--etcd-domains", "fleet.*"}))
      << DaemonLog();
  auto root = ProbeAs(kRoot);
  auto nobody = ProbeAs(kNobody);
  ASSERT_EQ(root->Ask("write fleet.net mtu=1500"), "ok ");
  EXPECT_EQ(nobody->Ask("write fleet.net mtu=9000"), Denied(65534, "write", "fleet.net"));
  EXPECT_EQ(nobody->Ask("read fleet.net"), "ok mtu=1500");
  EXPECT_EQ(nobody->Ask("domains"), "ok fleet.net");
}

// A reload reaches a client that is already connected, and its parked watch;
// a policy that does not load changes nothing, at start or on SIGHUP.
TEST_F(PolicyDaemon, AReloadReachesConnectedClientsAndABadPolicyIsRefused) {
  EXPECT_FALSE(StartDaemon(R"({"rules": [{"domain": "d", "write": ["nosuchuser"]}]})"));
  EXPECT_NE(DaemonLog().find("zeb-settingsd: policy " + policy_ +
                             ": rules[0].write[0]: unknown user \"nosuchuser\""),
            std::string::npos)
      << DaemonLog();
  EXPECT_EQ(daemon_->Wait(), 1 << 8);  // exit status 1

  ASSERT_TRUE(StartDaemon(R"({"rules": [{"domain": "d", "read": ["*"]}]})")) << DaemonLog();
  auto nobody = ProbeAs(kNobody);
  auto watcher = ProbeAs(kNobody);
  EXPECT_EQ(nobody->Ask("set d k=1"), Denied(65534, "write", "d"));
  ASSERT_EQ(watcher->Ask("get d"), "ok ");  // connected and served before it parks
  watcher->Send("park d");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
  WritePolicy(R"({"rules": [{"domain": "d", "write": ["*"]})");
  ASSERT_TRUE(Reload("SIGHUP: refused the new policy, keeping the one in force: policy " + policy_ +
                     ": not valid JSON: parse error at line 1"))
      << DaemonLog();
  EXPECT_EQ(nobody->Ask("set d k=1"), Denied(65534, "write", "d"));
  EXPECT_EQ(nobody->Ask("get d"), "ok ");
  WritePolicy(R"({"rules": [{"domain": "d", "write": ["*"]}]})");
  ASSERT_TRUE(Reload("SIGHUP: reloaded policy " + policy_)) << DaemonLog();
  EXPECT_EQ(watcher->ReadLine(), Denied(65534, "read", "d"));
  EXPECT_NE(DaemonLog().find("SIGHUP: ended 1 parked watch(es)"), std::string::npos) << DaemonLog();
  EXPECT_EQ(nobody->Ask("set d k=1"), "ok ");
  EXPECT_EQ(nobody->Ask("get d"), Denied(65534, "read", "d"));
}

// The client says what was refused and exits 1; 3 stays "no server answers".
TEST_F(PolicyDaemon, TheClientExitsWithTheRefusalsReason) {
  ASSERT_TRUE(StartDaemon(kPolicy)) << DaemonLog();
  ASSERT_EQ(Cli(kRoot, {"--domain", "user.root", "set", "x=1"}).exit_code, 0);
  const std::string dump_file = dir_.path() + "/dump.txt";
  zeb_test::WriteFile(dump_file, "[user.nobody]\nloaded=1\n[network]\nwifi=x\n");
  ASSERT_EQ(::chmod(dump_file.c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case kCases[] = {
      {{"--domain", "network", "set", "wifi=off"},
       1,
       "zeb-settings: set: permission denied: uid 65534 may not write domain "
       "\"network\"\n"},
      {{"--domain", "user.root", "get"},
       1,
       "zeb-settings: get: permission denied: uid 65534 may not read domain "
       "\"user.root\"\n"},
      {{"--domain", "user.root", "delete", "x"},
       1,
       "zeb-settings: delete: permission denied: uid 65534 may not write domain "
       "\"user.root\"\n"},
      {{"--domain", "user.root", "dump"},
       1,
       "zeb-settings: dump: permission denied: uid 65534 may not read domain "
       "\"user.root\"\n"},
      {{"load", dump_file},
       1,
       "zeb-settings: load: domain network: permission denied: uid 65534 may not write domain "
       "\"network\" (1 domain(s) before it were loaded, it and those after it were not)\n"},
      {{"--domain", "user.nobody", "set", "mine=1"}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    const zeb_test::ChildOutcome outcome = Cli(kNobody, c.args);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.status << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.err);
  }
  // A dump holds only what its caller may read.
  const zeb_test::ChildOutcome dump = Cli(kNobody, {"dump"});
  EXPECT_EQ(dump.out, "# zeb-settings dump\n[user.nobody]\nloaded=1\nmine=1\n");
}

// The system service is found by --system with no variables set, by root
// and by any user; where nothing answers, the client says where it looked and
// points at the system service when that is the one listening. Played in a
// mount namespace of its own with a fresh /run, so that /run/zeb is the
// test's alone.
TEST_F(PolicyDaemon, TheSystemServiceIsFoundByAnyUserWithNoVariablesSet) {
  if (RunScript("true").exit_code != 0) {
    GTEST_SKIP() << "needs a mount namespace (unshare --mount, CAP_SYS_ADMIN)";
  }
  WritePolicy(R"({"rules": [{"domain": "d", "read": ["*"], "write": ["root"]}]})");
  const std::string empty = dir_.path() + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  const zeb_test::ChildOutcome outcome = RunScript(R"(
    mount -t tmpfs -o mode=0755 none /run && mkdir -m 0711 /run/zeb || exit 9
    VORN_RUNTIME_DIR=/run/zeb/vorn "$DAEMON" --db :memory: --policy "$POLICY" 2>"$DAEMON_LOG" &
    daemon=$!
    for _ in $(seq 200); do [ -S /run/zeb/vorn/ZEB.sock ] && break; sleep 0.05; done
    env -i "$CLI" --system --domain d set k=1; echo "root set: $?"
    env -i setpriv --reuid 65534 --regid 65534 --clear-groups \
      env -i LD_LIBRARY_PATH="$COPY" "$COPY_CLI" --system --domain d get; echo "nobody get: $?"
    env -i VORN_RUNTIME_DIR="$EMPTY" "$CLI" --system --domain d get; echo "env ignored: $?"
    env -i XDG_RUNTIME_DIR="$EMPTY" "$CLI" --domain d get; echo "user get: $?"
    kill $daemon; wait $daemon; echo "daemon: $?"
  )",
                                                   {"EMPTY=" + empty});
  EXPECT_EQ(outcome.out,
            "root set: 0\nk=1\nnobody get: 0\nk=1\nenv ignored: 0\nuser get: 3\ndaemon: 0\n")
      << outcome.err << DaemonLog();
  EXPECT_EQ(outcome.err,
            "zeb-settings: get: no settings server answers (vorn: cannot connect to "
            "component \"ZEB\" at " +
                empty + "/vorn/ZEB.sock: the runtime dir " + empty +
                "/vorn does not exist (no server has registered)); the system's "
                "settings service listens at /run/zeb/vorn/ZEB.sock: try --system\n");
}

}  // namespace

#endif
