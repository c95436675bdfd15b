// zeb-settings driven as a user would: a real zeb-settingsd on its own runtime
// dir and database, the client run as a process, its output and exit status
// checked. Also the example server and client run together.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_support.h"
#include "support/other_uid.h"
#include "support/process.h"
#include "zeb/zebx.h"
#include "zeb/version.h"

#if defined(ZEB_SETTINGSD_PROGRAM) && defined(ZEB_SETTINGS_PROGRAM)

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ReachableCopy;
using zeb_test::ReadFileForTest;
using zeb_test::RunChildToEnd;
using zeb_test::RunSql;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;
using zeb_test::WriteFile;

// Bounds every wait on a child; far above what a healthy run takes.
constexpr std::chrono::seconds kChildTimeout{10};
constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";

using Outcome = zeb_test::ChildOutcome;

Outcome RunToEnd(const ChildOptions& options) { return RunChildToEnd(options, kChildTimeout); }

// A small tmpfs mounted for one test, unmounted (lazily, should anything still
// hold it) when the object goes. Needs CAP_SYS_ADMIN: without it, `error`
// says why there is none.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& path, const std::string& options) : path_(path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = "mkdir " + path + ": " + std::strerror(errno);
    } else if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
               0) {
      error_ = "mount -t tmpfs " + path + ": " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Writes to `dir` until its file system has no room left.
void FillFileSystem(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string page(4096, 'f');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(err, ENOSPC) << std::strerror(err);
}

// True once a Unix stream socket listens at `path`, as the kernel lists its
// sockets (a listening one has __SO_ACCEPTCON among its flags); asking this
// way starts nothing, where a probing connection would start an activated
// daemon.
bool ListensAt(const std::string& path) {
  std::ifstream sockets("/proc/net/unix");
  std::string line;
  std::getline(sockets, line);  // the column names
  constexpr unsigned long kAcceptCon = 0x10000;
  while (std::getline(sockets, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, bound;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    if (bound == path && (std::stoul(flags, nullptr, 16) & kAcceptCon) != 0) return true;
  }
  return false;
}

// Where a daemon runs: its database, the runtime dir it and its clients meet
// in, and the environment both get.
struct Site {
  std::string db;
  std::string run_dir;
  std::vector<std::pair<std::string, std::string>> env;
};

class SettingsCliTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon_) StopDaemon();
  }

  void StartDaemon(std::vector<std::string> extra_args = {}) {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", site_.db};
    options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
    options.env = site_.env;
    options.env.emplace_back("VORN_RUNTIME_DIR", site_.run_dir);
    options.stderr_path = daemon_log_;
    daemon_.emplace(options);
    const bool started = zeb_test::WaitUntil(
        [&] {
          return DaemonLog().find("listening on") != std::string::npos || !daemon_->Running();
        },
        kChildTimeout);
    ASSERT_TRUE(started && daemon_->Running()) << "daemon did not start: " << DaemonLog();
  }

  // The daemon under systemd-socket-activate, which listens on `socket` as
  // `name` and starts the daemon (in its own place) at the first connection.
  void StartActivatedDaemon(const std::string& socket, const std::string& name) {
    ChildOptions options;
    options.argv = {kSocketActivate, "-l", socket, "--fdname=" + name, "-E", "VORN_RUNTIME_DIR",
                    ZEB_SETTINGSD_PROGRAM, "--db", site_.db};
    options.env = site_.env;
    options.env.emplace_back("VORN_RUNTIME_DIR", site_.run_dir);
    options.stderr_path = daemon_log_;
    daemon_.emplace(options);
    // Its socket file appears when it binds, a moment before it listens; a
    // client that came in between would be refused.
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return ListensAt(socket) || !daemon_->Running(); },
                                    kChildTimeout))
        << DaemonLog();
    ASSERT_TRUE(daemon_->Running()) << DaemonLog();
  }

  void StopDaemon() {
    daemon_->Kill(SIGTERM);
    const std::optional<int> status = daemon_->WaitFor(kChildTimeout);
    ASSERT_TRUE(status.has_value()) << "daemon did not stop";
    EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0") << DaemonLog();
    daemon_.reset();
  }

  std::string DaemonLog() const { return ReadFileForTest(daemon_log_); }

  // `env` comes on top of the site's; `tag` keeps the output files of clients
  // that run at the same time apart.
  // What `monitor_args` prints: the monitor runs until `ready` (a command,
  // tried again until its change shows, since the monitor starts from the
  // revision it finds), then `writes`, the last of which sets a value
  // "done"; once that shows (last in commit order, so after every change
  // before it) the monitor is interrupted and must exit 0.
  std::string Monitored(const std::vector<std::string>& monitor_args,
                        const std::vector<std::string>& ready,
                        const std::function<void()>& writes) {
    ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM};
    options.argv.insert(options.argv.end(), monitor_args.begin(), monitor_args.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stdout_path = dir_.path() + "/monitor.out";
    options.stderr_path = dir_.path() + "/monitor.err";
    ChildProcess monitor(options);
    const auto out = [&] { return ReadFileForTest(options.stdout_path); };
    EXPECT_TRUE(zeb_test::WaitUntil(
        [&] {
          CliOk(ready);
          return out().find("ready") != std::string::npos;
        },
        kChildTimeout))
        << ReadFileForTest(options.stderr_path);
    writes();
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return out().find("done") != std::string::npos; },
                                    kChildTimeout))
        << out();
    monitor.Kill(SIGINT);
    const std::optional<int> status = monitor.WaitFor(kChildTimeout);
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0");
    }
    return out();
  }

  Outcome Cli(std::vector<std::string> args,
              const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::string& tag = "cli") const {
    ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = site_.env;
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.env.emplace_back("VORN_RUNTIME_DIR", site_.run_dir);
    options.stdout_path = dir_.path() + "/" + tag + ".out";
    options.stderr_path = dir_.path() + "/" + tag + ".err";
    return RunToEnd(options);
  }

  // Runs the client and expects success; its standard output.
  std::string CliOk(std::vector<std::string> args) const {
    const Outcome outcome = Cli(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.status << ": " << outcome.err;
    return outcome.out;
  }

  // Stops the daemon, starts one on a fresh database, loads `dump` (kept as
  // the file it answers) into it and expects it to dump the same.
  std::string LoadIntoAFreshDaemon(const std::string& dump, const std::string& file) {
    StopDaemon();
    const std::string dump_file = dir_.path() + "/" + file;
    WriteFile(dump_file, dump);
    site_.db = dir_.path() + "/fresh.db";
    StartDaemon();
    EXPECT_EQ(CliOk({"load", dump_file}), "");
    EXPECT_EQ(CliOk({"dump"}), dump);
    return dump_file;
  }

  ScopedTempDir dir_{"zeb-cli"};
  const std::string run_dir_ = dir_.path() + "/run";
  const std::string db_ = dir_.path() + "/settings.db";
  const std::string daemon_log_ = dir_.path() + "/daemon.err";
  Site site_{db_, run_dir_, {}};
  std::optional<ChildProcess> daemon_;
};

TEST_F(SettingsCliTest, SetThenGetPrintsKeyValueLines) {
  StartDaemon();
  EXPECT_EQ(CliOk({"set", "b=2", "a=1", "c=x=y"}), "");
  EXPECT_EQ(CliOk({"get", "a", "c", "missing", "a"}), "a=1\nc=x=y\na=1\n");
  EXPECT_EQ(CliOk({"get"}), "a=1\nb=2\nc=x=y\n");
  EXPECT_EQ(CliOk({"get", "missing"}), "");
  EXPECT_EQ(CliOk({"set", "a=first", "a=second"}), "");
  EXPECT_EQ(CliOk({"get", "a"}), "a=second\n");
}

TEST_F(SettingsCliTest, KeepsWhatWasSetAcrossARestart) {
  StartDaemon();
  CliOk({"set", "colour=blue", "size=10"});
  CliOk({"--domain", "other", "set", "colour=red"});
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(CliOk({"get"}), "colour=blue\nsize=10\n");
  EXPECT_EQ(CliOk({"--domain", "other", "get"}), "colour=red\n");
}

TEST_F(SettingsCliTest, KeepsDomainsApart) {
  StartDaemon();
  CliOk({"--domain", "one", "set", "k=1"});
  CliOk({"--domain", "two", "set", "k=2", "only-two=x"});
  EXPECT_EQ(CliOk({"--domain", "one", "get"}), "k=1\n");
  EXPECT_EQ(CliOk({"--domain", "two", "get", "k"}), "k=2\n");
  EXPECT_EQ(CliOk({"--domain", "one", "get", "only-two"}), "");
  EXPECT_EQ(CliOk({"get"}), "");  // the default domain
}

TEST_F(SettingsCliTest, PrintsWhatTheSchemaDeclares) {
  StartDaemon({"--schema", ZEB_SOURCE_DIR "/apps/settingsd/demo-schema.json"});
  EXPECT_EQ(CliOk({"possible", "display.resolution"}),
            "sub-keys: width, height\n"
            "values:\n"
            "  1920, 1080\n"
            "  1280, 720\n"
            "  800, 600\n");
  EXPECT_EQ(CliOk({"possible", "display.theme"}), "sub-keys: (none)\nvalues:\n  light\n  dark\n");
  EXPECT_EQ(CliOk({"possible", "undeclared"}), "no possible values declared for undeclared\n");
  EXPECT_EQ(CliOk({"--domain", "audio", "possible", "display.resolution"}),
            "no possible values declared for display.resolution\n");

  const json audio = json::parse(CliOk({"--domain", "audio", "--json", "possible", "output"}));
  EXPECT_EQ(audio, json::parse(R"({"key": "output", "sub_keys": ["device", "channels"],
      "values": [["speakers", "2"], ["headphones", "2"], ["hdmi", "6"]]})"));
  const json none = json::parse(CliOk({"--json", "possible", "undeclared"}));
  EXPECT_EQ(none, json::parse(R"({"key": "undeclared", "sub_keys": [], "values": []})"));
}

namespace zebx = brel::iface::zebx;

// Writes through the library: the command line cannot carry a NUL.
void WriteThroughLibrary(const std::string& run_dir,
                         const std::vector<std::pair<std::string, std::string>>& items,
                         const std::vector<std::string>& domains) {
  ScopedEnv env("VORN_RUNTIME_DIR", run_dir);
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE(session->extended) << session->unavailable;
  for (const std::string& name : domains) {
    std::vector<brel::iface::zeb::SettingItem> list;
    for (const auto& [key, value] : items) list.emplace_back(key, value);
    zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session->extended->openDomain(name);
    ASSERT_TRUE(domain.ok()) << domain.error();
    const zebx::Result<zebx::Revision> written = (*domain)->write(list);
    ASSERT_TRUE(written.ok()) << written.error();
  }
}

// Standard base64 with padding, as a reader of the client's JSON decodes it.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t at = kAlphabet.find(c);
    if (at == std::string::npos) return "(not base64: " + text + ")";
    bits = bits << 6 | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>(bits >> count & 0xff);
    }
  }
  return bytes;
}

// The bytes a JSON key, value or name stands for: a string as it is, or the
// object {"base64": ...}; anything else is a fault of the form.
std::string BytesOf(const json& form) {
  if (form.is_string()) return form.get<std::string>();
  if (form.is_object() && form.size() == 1 && form.contains("base64") &&
      form["base64"].is_string()) {
    return DecodeBase64(form["base64"].get<std::string>());
  }
  ADD_FAILURE() << "neither a string nor {\"base64\": ...}: " << form.dump();
  return std::string();
}

// Every --json output carries keys, values and domains in one form: valid
// UTF-8 as a JSON string (JSON's escapes only), anything else as base64;
// each parsed back with a JSON parser gives the very bytes written.
TEST_F(SettingsCliTest, EveryJsonOutputGivesBackTheBytesWritten) {
  const struct {
    const char* name;
    std::string bytes;
    const char* base64;  // nullptr: a plain JSON string
  } kForms[] = {
      {"plain", "display.theme", nullptr},
      {"newlines", "line1\nline2\n", nullptr},
      {"control bytes", "tab\tcr\r\x01\x1f", nullptr},
      {"NUL", std::string("a\0b", 3), nullptr},
      {"quotes and backslashes", "\"q\" \\ \\n", nullptr},
      {"DEL", "\x7f", nullptr},
      {"multibyte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", nullptr},
      {"U+FFFD itself", "\xef\xbf\xbd", nullptr},
      {"text like the base64 form", R"({"base64": "//4="})", nullptr},
      {"text like the escape form", "\\xff", nullptr},
      {"a lone 0xff", "\xff", "/w=="},
      {"a cut sequence", "\xc3", "ww=="},
      {"an overlong form", "\xc0\xaf", "wK8="},
      {"a surrogate", "\xed\xa0\x80", "7aCA"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "9JCAgA=="},
      {"text, then bytes", "ok \xfe\xff", "b2sg/v8="},
  };
  const std::vector<std::string> domains = {"json", "new\nline", "\xff domain"};
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& f : kForms) written.emplace_back(f.bytes, f.bytes);
  StartDaemon({"--schema", ZEB_SOURCE_DIR "/apps/settingsd/demo-schema.json"});
  WriteThroughLibrary(run_dir_, written, domains);
  std::sort(written.begin(), written.end());

  const auto expect_form = [](const json& form, const std::string& bytes, const char* base64) {
    if (base64 == nullptr) {
      EXPECT_TRUE(form.is_string()) << form.dump();
    } else {
      EXPECT_EQ(form, json({{"base64", base64}}));
    }
    EXPECT_EQ(BytesOf(form), bytes);
  };
  for (const std::string& domain : domains) {
    SCOPED_TRACE(domain);
    const json all = json::parse(CliOk({"--json", "--domain", domain, "get"}));
    ASSERT_EQ(all.size(), written.size()) << all.dump();
    std::vector<std::pair<std::string, std::string>> got;
    for (const json& item : all) got.emplace_back(BytesOf(item["key"]), BytesOf(item["value"]));
    EXPECT_EQ(got, written);
    const json keys = json::parse(CliOk({"keys", "--domain", domain, "--json"}));
    ASSERT_EQ(keys.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(BytesOf(keys[i]), written[i].first);
  }
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.name);
    if (f.bytes.find('\0') != std::string::npos) continue;  // not on a command line
    const json one = json::parse(CliOk({"--json", "--domain", "json", "get", "--", f.bytes}));
    ASSERT_EQ(one.size(), 1u);
    expect_form(one[0]["key"], f.bytes, f.base64);
    expect_form(one[0]["value"], f.bytes, f.base64);
    const json possible = json::parse(CliOk({"--json", "possible", "--", f.bytes}));
    expect_form(possible["key"], f.bytes, f.base64);
  }
  const json listed = json::parse(CliOk({"--json", "domains"}));
  ASSERT_EQ(listed.size(), 3u);
  expect_form(listed[0], "json", nullptr);
  expect_form(listed[1], "new\nline", nullptr);
  expect_form(listed[2], "\xff domain", "/yBkb21haW4=");
  // possible's lists are in the same form, in the schema's order.
  EXPECT_EQ(CliOk({"--json", "possible", "display.theme"}),
            R"({"key":"display.theme","sub_keys":[],"values":[["light"],["dark"]]})"
            "\n");
  // The text form of get keeps the exact bytes.
  EXPECT_EQ(CliOk({"--domain", "json", "get", "ok \xfe\xff"}), "ok \xfe\xff=ok \xfe\xff\n");
}

// Keys and values go to the daemon as bytes: nothing in them is parsed by the
// client's option parser or reaches SQL as text.
TEST_F(SettingsCliTest, KeysAndValuesWithShellAndSqlSyntaxComeBackUnchanged) {
  StartDaemon();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a key with spaces", "a value with spaces"},
      {"\"double\" and 'single' quotes", "it's \"so\""},
      {"'; DROP TABLE settings; --", "'); DELETE FROM settings; --"},
      {"[a,b]", "{x,y}"},
      {"a,b", "1,2,3"},
      {"-dash", "-1"},
      {"empty", ""},
      {"unicode \xc3\xa9\xe2\x82\xac", "\xf0\x9f\x99\x82"},
      {"$(echo no) `no` ${HOME}", "*?"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CliOk({"set", "--", key + "=" + value}), "");
    EXPECT_EQ(CliOk({"get", "--", key}), key + "=" + value + "\n");
  }
  const json listed = json::parse(CliOk({"--json", "get"}));
  EXPECT_EQ(listed.size(), cases.size());  // the table is still there, whole
}

// Awkward bytes as domains, keys and values: what only the escape form keeps.
const std::vector<std::pair<std::string, std::string>> kAwkward = {
    {"empty value", ""},
    {"new\nline", "two\nlines\n"},
    {std::string("n\0l", 3), std::string("\0", 1)},
    {"\xff\xfe not utf-8", "\xc3\x28"},
    {"a=b", "=starts with equals"},
    {"[looks like a domain]", "[x]"},
    {"#looks like a comment", "# too"},
    {"back\\slash \\x41 \\n", "\\"},
    {"tab\tand\rreturn", "\x7f\x01"},
    {"unicode \xc3\xa9\xe2\x82\xac", "\xf0\x9f\x99\x82"},
};
const std::vector<std::string> kAwkwardDomains = {"plain", "with ] bracket", "nl\nin name"};

std::vector<zebx::Entry> ReadThroughLibrary(const std::string& run_dir, const std::string& name) {
  ScopedEnv env("VORN_RUNTIME_DIR", run_dir);
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session || !session->extended) return {};
  zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session->extended->openDomain(name);
  if (!domain) return {};
  zebx::Result<zebx::Snapshot> snapshot = (*domain)->read({});
  return snapshot ? snapshot->entries : std::vector<zebx::Entry>{};
}

TEST_F(SettingsCliTest, DeletesAndListsDomainsAndKeysInTheEscapeForm) {
  StartDaemon();
  CliOk({"set", "a=1", "b=2", "c=3"});
  CliOk({"--domain", "line\nbreak", "set", "k\\=v"});
  EXPECT_EQ(CliOk({"domains"}), "default\nline\\nbreak\n");
  EXPECT_EQ(CliOk({"--json", "domains"}), "[\"default\",\"line\\nbreak\"]\n");
  EXPECT_EQ(CliOk({"--domain", "line\nbreak", "keys"}), "k\\\\\n");
  EXPECT_EQ(CliOk({"delete", "b", "never-set"}), "");
  EXPECT_EQ(CliOk({"keys"}), "a\nc\n");
  EXPECT_EQ(CliOk({"get"}), "a=1\nc=3\n");
  CliOk({"delete", "a", "c"});
  // A domain with nothing left is no longer listed.
  EXPECT_EQ(CliOk({"domains"}), "line\\nbreak\n");
}

// dump | load into a fresh daemon: the second dump is the first, byte for
// byte, and every byte arrived.
TEST_F(SettingsCliTest, ADumpLoadedIntoAFreshDaemonDumpsTheSameAndKeepsEveryByte) {
  StartDaemon();
  WriteThroughLibrary(run_dir_, kAwkward, kAwkwardDomains);
  const std::string first = CliOk({"dump"});
  const std::string plain = CliOk({"--domain", "plain", "dump"});
  EXPECT_EQ(plain.rfind("# zeb-settings dump\n[plain]\n", 0), 0u) << plain;
  EXPECT_EQ(plain.find("\n[", 20), std::string::npos) << "one domain only: " << plain;
  const std::string dump_file = LoadIntoAFreshDaemon(first, "dump.txt");
  for (const std::string& name : kAwkwardDomains) {
    SCOPED_TRACE(name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const zebx::Entry& e : ReadThroughLibrary(run_dir_, name)) got.emplace_back(e.key, e.value);
    std::vector<std::pair<std::string, std::string>> want = kAwkward;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }

  // Without --replace a load adds and overwrites; with it, a domain of the
  // dump holds exactly what the dump holds.
  CliOk({"--domain", "plain", "set", "extra=1"});
  CliOk({"load", dump_file});
  EXPECT_EQ(CliOk({"--domain", "plain", "get", "extra"}), "extra=1\n");
  CliOk({"--replace", "load", dump_file});
  EXPECT_EQ(CliOk({"--domain", "plain", "get", "extra"}), "");
  EXPECT_EQ(CliOk({"dump"}), first);
}

// A domain of more settings than one call writes, whose dump is larger than
// a frame (each value escaped to four times its bytes), loads back whole, and
// --replace of it removes what the dump does not hold.
TEST_F(SettingsCliTest, ADomainLargerThanOneCallAndOneFrameDumpsAndLoadsBackByteForByte) {
  constexpr int kKeys = 25000;
  StartDaemon();
  {
    ScopedEnv env("VORN_RUNTIME_DIR", run_dir_);
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok() && session->extended) << session.error();
    std::shared_ptr<zebx::IDomain> big = *session->extended->openDomain("big");
    std::vector<brel::iface::zeb::SettingItem> part;
    for (int i = 0; i < kKeys; ++i) {
      part.emplace_back("key." + std::to_string(i), std::string(48, static_cast<char>(1 + i % 30)));
      if (part.size() == 10000 || i + 1 == kKeys) {
        ASSERT_TRUE(big->write(part).ok());
        part.clear();
      }
    }
  }
  CliOk({"--domain", "small", "set", "a=1"});
  const std::string first = CliOk({"dump"});
  EXPECT_GT(first.size(), size_t{4} << 20) << "the dump must be larger than a frame";
  const std::string dump_file = LoadIntoAFreshDaemon(first, "big.txt");
  EXPECT_EQ(ReadThroughLibrary(run_dir_, "big").size(), size_t{kKeys});

  CliOk({"--domain", "big", "set", "extra=1"});
  EXPECT_EQ(CliOk({"--replace", "load", dump_file}), "");
  EXPECT_EQ(CliOk({"dump"}), first);
}

// A domain whose answer is larger than one frame (here 1 MiB, for the daemon
// and every client) is dumped in parts at one revision and listed in parts,
// and its dump loads back into a fresh daemon byte for byte.
TEST_F(SettingsCliTest, ADomainWhoseAnswerExceedsOneFrameDumpsAndListsInPartsAndLoadsBack) {
  constexpr int kKeys = 12000;
  constexpr size_t kFrame = size_t{1} << 20;
  site_.env.emplace_back("VORN_MAX_FRAME_BYTES", std::to_string(kFrame));
  StartDaemon();
  size_t answer_bytes = 0;
  {
    ScopedEnv env("VORN_RUNTIME_DIR", run_dir_);
    ScopedEnv frame("VORN_MAX_FRAME_BYTES", std::to_string(kFrame));
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok() && session->extended) << session.error();
    std::shared_ptr<zebx::IDomain> big = *session->extended->openDomain("big");
    std::vector<brel::iface::zeb::SettingItem> part;
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "key." + std::to_string(i);
      std::string value(100, static_cast<char>('a' + i % 26));
      answer_bytes += zebx::EntryWriter::kBytesPerEntry + key.size() + value.size();
      part.emplace_back(std::move(key), std::move(value));
      if (part.size() == 4000 || i + 1 == kKeys) {
        ASSERT_TRUE(big->write(part).ok());
        part.clear();
      }
    }
  }
  ASSERT_GT(answer_bytes, kFrame) << "the domain must not fit one answer";
  const std::string first = CliOk({"dump"});
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), kKeys + 2);  // the title, [big]
  const std::string keys = CliOk({"--domain", "big", "keys"});
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), kKeys);
  LoadIntoAFreshDaemon(first, "parts.txt");
}

// A domain named more than once is one domain: the union of its blocks, a
// later key winning, with --replace as without.
TEST_F(SettingsCliTest, ADomainNamedTwiceInADumpLoadsAsTheUnionOfItsBlocks) {
  StartDaemon();
  const struct {
    const char* name;
    const char* dump;
    const char* d;  // what domain d holds afterwards
    const char* e;
  } cases[] = {
      {"two blocks", "[d]\na=1\n[d]\nb=2\n", "a=1\nb=2\n", ""},
      {"a later key wins", "[d]\na=1\nb=1\n[e]\nc=3\n[d]\na=2\n", "a=2\nb=1\n", "c=3\n"},
  };
  for (const bool replace : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (replace ? ", --replace" : ""));
      for (const char* domain : {"d", "e"}) CliOk({"--domain", domain, "delete", "a", "b", "c", "x"});
      CliOk({"--domain", "d", "set", "x=0"});
      const std::string file = dir_.path() + "/twice.txt";
      WriteFile(file, c.dump);
      std::vector<std::string> args = {"load", file};
      if (replace) args.insert(args.begin(), "--replace");
      EXPECT_EQ(CliOk(args), "");
      // x, set before, stays without --replace (and sorts last).
      EXPECT_EQ(CliOk({"--domain", "d", "get"}), replace ? c.d : std::string(c.d) + "x=0\n");
      EXPECT_EQ(CliOk({"--domain", "e", "get"}), c.e);
    }
  }
}

TEST_F(SettingsCliTest, ADumpThatDoesNotParseLoadsNothing) {
  StartDaemon();
  const struct {
    const char* name;
    const char* dump;
    const char* reason;
  } cases[] = {
      {"unknown escape", "[d]\nok=1\nbad\\q=2\n", "line 3: key: an unknown escape \\q"},
      {"cut escape", "[d]\nok=1\nk=\\x4\n", "line 3: value: an unknown escape \\x"},
      {"no equals sign", "[d]\nok=1\njust a key\n", "line 3: expected KEY=VALUE or [DOMAIN]"},
      {"no domain yet", "ok=1\n", "line 1: a setting before the first [DOMAIN] line"},
      {"unclosed domain", "[d\n", "line 1: a domain line must end with ']'"},
      // The daemon keeps neither: a dump holding one loads nothing.
      {"an empty key", "[d]\nok=1\n=empty\n", "line 3: an empty key"},
      {"an empty domain", "[d]\nok=1\n[]\nk=v\n", "line 3: an empty domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.path() + "/bad.txt";
    WriteFile(file, c.dump);
    const Outcome outcome = Cli({"load", file});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_THAT(outcome.err, HasSubstr("nothing was loaded"));
    EXPECT_EQ(CliOk({"domains"}), "");
  }
}

TEST_F(SettingsCliTest, MonitorPrintsEachChangeUntilInterrupted) {
  StartDaemon();
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool filtered;                   // to the one key
    std::vector<std::string> lines;  // but for the ready and done lines, without revisions
  } cases[] = {
      {"text", {"monitor"}, false, {"set new\\nline=a\\tb\\xff", "removed new\\nline"}},
      {"json",
       {"--json", "monitor"},
       false,
       {R"({"kind":"set","domain":"default","key":"new\nline","value":{"base64":"YQli/w=="}})",
        R"({"kind":"removed","domain":"default","key":"new\nline"})"}},
      {"one key",
       {"monitor", "new\nline"},
       true,
       {"set new\\nline=a\\tb\\xff", "removed new\\nline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Monitored(c.args, {"set", "new\nline=ready"}, [&] {
      CliOk({"set", "new\nline=a\tb\xff", "--", "-ignored=when filtered"});
      CliOk({"delete", "--", "new\nline", "-ignored"});
      CliOk({"set", "other=x"});
      // Unfiltered, the changes of "-ignored" and "other" show as well (and
      // are left out below).
      CliOk({"set", "new\nline=done"});
    });
    std::vector<std::string> lines;
    std::istringstream text(out);
    std::string line;
    while (std::getline(text, line)) {
      const bool filtered_out = line.find("ignored") != std::string::npos ||
                                line.find("other") != std::string::npos;
      if (line.find("ready") != std::string::npos || line.find("done") != std::string::npos ||
          (filtered_out && !c.filtered)) {
        continue;
      }
      if (c.args[0] == "--json") {
        // The members in the order the documentation shows them.
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(parsed.begin().key(), "revision") << line;
        EXPECT_TRUE(parsed["revision"].is_number_integer());
        parsed.erase("revision");
        lines.push_back(parsed.dump());
      } else {
        lines.push_back(line.substr(line.find(' ') + 1));  // without the revision
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Several domains on one monitor: each line names its domain (a space in it
// escaped, so the line splits at its first space), all in commit order.
TEST_F(SettingsCliTest, MonitorOfSeveralDomainsNamesTheDomainOfEachLine) {
  StartDaemon();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // but for the ready and done lines, without revisions
  } cases[] = {
      {"text",
       {"--domain", "a", "--domain", "b c", "monitor"},
       {"a set k=1", "b\\x20c set k=2", "a removed k"}},
      {"json",
       {"--json", "monitor", "--domain", "a", "--domain=b c"},
       {R"({"kind":"set","domain":"a","key":"k","value":"1"})",
        R"({"kind":"set","domain":"b c","key":"k","value":"2"})",
        R"({"kind":"removed","domain":"a","key":"k"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Monitored(c.args, {"--domain", "b c", "set", "ready=1"}, [&] {
      CliOk({"--domain", "a", "set", "k=1"});
      CliOk({"--domain", "b c", "set", "k=2"});
      CliOk({"--domain", "a", "delete", "k"});
      CliOk({"--domain", "a", "set", "done=1"});
    });
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) {
      if (line.find("ready") != std::string::npos || line.find("done") != std::string::npos) continue;
      if (c.args[0] == "--json") {
        nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
        parsed.erase("revision");
        lines.push_back(parsed.dump());
      } else {
        const size_t domain_end = line.find(' ');
        const size_t revision_end = line.find(' ', domain_end + 1);
        lines.push_back(line.substr(0, domain_end) + line.substr(revision_end));
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
  // The other commands take one domain.
  const Outcome twice = Cli({"--domain", "a", "--domain", "b", "get"});
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_THAT(twice.err, HasSubstr("zeb-settings: --domain: given more than once"));
}

TEST_F(SettingsCliTest, ExitsWithThreeAndSaysWhatToStartWhenNoServerAnswers) {
  const auto expect_no_server = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get"}, {"set", "a=b"}, {"possible", "k"}}) {
      const Outcome outcome = Cli(args);
      EXPECT_EQ(outcome.exit_code, 3) << outcome.status << ": " << outcome.err;
      EXPECT_THAT(outcome.err, HasSubstr("start zeb-settingsd"));
      EXPECT_THAT(outcome.err, HasSubstr(run_dir_ + "/ZEB.sock"));
      EXPECT_EQ(outcome.out, "");
    }
  };
  expect_no_server("never started");
  StartDaemon();
  CliOk({"get"});
  StopDaemon();
  expect_no_server("stopped");
}

// Drops to an unprivileged uid in the child, before the client starts.
int BecomeNobody() {
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
    return errno;
  return 0;
}

// Every way the client refuses or fails, with a daemon running: its exit
// status and its one line "zeb-settings: <what>: <why>". A bad command line
// is refused before anything is asked (2); a malformed VORN_* setting is 2
// and named; 3 only when nothing answers at the socket tried; a connection
// the system refuses is 1 and says so. Options may follow the command.
TEST_F(SettingsCliTest, RefusesAndFailsWithOneStatusAndOneLineEach) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  StartDaemon();
  const std::string nobody_here = dir_.path() + "/nothing-runs-here";
  ASSERT_EQ(::mkdir(nobody_here.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_stderr;  // "" for success
    Env env = {};
    int (*before_exec)() = nullptr;
    std::string out = "";
    bool searchable = false;  // others may search the test's dir (not the runtime dir)
  };
  const std::vector<Case> kCases = {
      {{}, 2, "zeb-settings: expected a command: get, set,"},
      {{"frobnicate"}, 2, "zeb-settings: frobnicate: no such command"},
      {{"set"}, 2, "zeb-settings: set: needs at least one KEY=VALUE"},
      {{"set", "a=1", "no-equals-sign"},
       2,
       "zeb-settings: set: expected KEY=VALUE, got no-equals-sign"},
      {{"set", "=empty"}, 2, "zeb-settings: set: an empty KEY in =empty"},
      {{"--domain", "", "set", "x=1"}, 2, "zeb-settings: --domain: an empty NAME"},
      {{"get", "a", ""}, 2, "zeb-settings: get: an empty KEY"},
      {{"delete", ""}, 2, "zeb-settings: delete: an empty KEY"},
      {{"possible"}, 2, "zeb-settings: possible: needs exactly one KEY"},
      {{"possible", "a", "b"}, 2, "zeb-settings: possible: needs exactly one KEY"},
      {{"delete"}, 2, "zeb-settings: delete: needs at least one KEY"},
      {{"get", "-x"}, 2, "zeb-settings: -x: no such option"},
      {{"--colour", "get"}, 2, "zeb-settings: --colour: no such option"},
      {{"--domain"}, 2, "zeb-settings: --domain: needs a value (NAME)"},
      {{"--domain", "a", "get", "--domain=b"}, 2, "zeb-settings: --domain: given more than once"},
      // --timeout: every command reads it; a duration is a whole number and
      // its unit, from 1ms to 24h.
      {{"--timeout", "2s", "load", "--timeout=1s"}, 2, "zeb-settings: --timeout: given more than once"},
      {{"--timeout"}, 2, "zeb-settings: --timeout: needs a value (DURATION)"},
      {{"get", "--timeout", "500"},
       2,
       "zeb-settings: --timeout: \"500\" is not a duration (a whole number and ms, s, m or h, "
       "from 1ms to 24h: 500ms, 2s)"},
      {{"--timeout=0ms", "get"}, 2, "zeb-settings: --timeout: \"0ms\" is not a duration"},
      {{"--timeout=1.5s", "get"}, 2, "zeb-settings: --timeout: \"1.5s\" is not a duration"},
      {{"--timeout=25h", "get"}, 2, "zeb-settings: --timeout: \"25h\" is not a duration"},
      {{"--timeout=-1s", "get"}, 2, "zeb-settings: --timeout: \"-1s\" is not a duration"},
      {{"--timeout=2 s", "get"}, 2, "zeb-settings: --timeout: \"2 s\" is not a duration"},
      {{"--timeout=99999999999ms", "get"},
       2,
       "zeb-settings: --timeout: \"99999999999ms\" is not a duration"},
      {{"set", "k=v", "--timeout", "500ms"}, 0, ""},
      {{"--timeout=24h", "domains"}, 0, "", {}, nullptr, "default\n"},
      // An option the command does not read.
      {{"--json", "dump"}, 2, "zeb-settings: dump: --json is not an option of dump"},
      {{"--json", "set", "a=1"}, 2, "zeb-settings: set: --json is not an option of set"},
      {{"get", "--replace"}, 2, "zeb-settings: get: --replace is not an option of get"},
      {{"--domain", "x", "load"}, 2, "zeb-settings: load: --domain is not an option of load"},
      {{"domains", "--domain", "x"},
       2,
       "zeb-settings: domains: --domain is not an option of domains"},
      // Options after the command, as before it; "--" ends them.
      {{"set", "--domain", "after", "k=v"}, 0, ""},
      {{"get", "k", "--domain=after", "--json"},
       0,
       "",
       {},
       nullptr,
       "[{\"key\":\"k\",\"value\":\"v\"}]\n"},
      {{"--domain", "after", "get", "--", "--json"}, 0, ""},
      // Files: the system's reason.
      {{"load", dir_.path() + "/no-such-file"},
       1,
       "zeb-settings: load: " + dir_.path() + "/no-such-file: No such file or directory"},
      {{"load", dir_.path()}, 1, "zeb-settings: load: " + dir_.path() + ": Is a directory"},
      // The runtime's settings.
      {{"get"},
       2,
       "zeb-settings: get: a setting of the environment is malformed (",
       {{"VORN_CALL_TIMEOUT_MS", "abc"}}},
      {{"keys"}, 2, "VORN_CALL_TIMEOUT_MS='abc'", {{"VORN_CALL_TIMEOUT_MS", "abc"}}},
      {{"get"}, 2, "VORN_RUNTIME_DIR must be an absolute path", {{"VORN_RUNTIME_DIR", "relative"}}},
      // No server at the socket tried, through either module.
      {{"get"},
       3,
       "zeb-settings: get: no settings server answers (",
       {{"VORN_RUNTIME_DIR", nobody_here}}},
      {{"keys"}, 3, nobody_here + "/ZEB.sock", {{"VORN_RUNTIME_DIR", nobody_here}}},
      // Another user, whom the system does not let reach the daemon's dir.
      {{"get"},
       1,
       "zeb-settings: get: the connection to the settings server was refused (",
       {},
       &BecomeNobody},
      {{"keys"},
       1,
       "cannot inspect runtime dir " + run_dir_ + ": Permission denied",
       {},
       &BecomeNobody},
      // ... or the socket in it (connect: EACCES).
      {{"get"}, 1, "connect: Permission denied", {}, &BecomeNobody, "", true},
      {{"keys"},
       1,
       "zeb-settings: keys: the connection to the settings server was refused (",
       {},
       &BecomeNobody,
       "",
       true},
  };
  // The build tree may be where another user cannot reach the program or its
  // libraries (a private checkout): that user runs a copy anybody can reach.
  std::optional<ReachableCopy> reachable;
  if (::geteuid() == 0) {
    reachable.emplace(std::vector<std::string>{ZEB_SETTINGS_PROGRAM});
    ASSERT_FALSE(reachable->dir().empty()) << "no copy of the client for another user";
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    if (c.before_exec != nullptr && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: becoming another user needs root\n", c.in_stderr.c_str());
      continue;
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), c.searchable ? 0711 : 0700), 0);
    ChildOptions options;
    options.argv = {c.before_exec != nullptr ? reachable->Of(ZEB_SETTINGS_PROGRAM)
                                             : std::string(ZEB_SETTINGS_PROGRAM)};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = c.env;
    if (c.env.empty() || c.env.front().first != "VORN_RUNTIME_DIR") {
      options.env.emplace_back("VORN_RUNTIME_DIR", run_dir_);
    }
    if (c.before_exec != nullptr) options.env.emplace_back("LD_LIBRARY_PATH", reachable->dir());
    options.before_exec = c.before_exec;
    options.stdout_path = dir_.path() + "/table.out";
    options.stderr_path = dir_.path() + "/table.err";
    const Outcome outcome = RunToEnd(options);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.status << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    if (c.exit_code == 0) {
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_THAT(outcome.err, HasSubstr(c.in_stderr));
    EXPECT_EQ(outcome.err.rfind("zeb-settings: ", 0), 0u) << outcome.err;
    const std::string first_line = outcome.err.substr(0, outcome.err.find('\n'));
    EXPECT_THAT(first_line, Not(HasSubstr("FATAL")));
    // A usage error points at the usage; no other failure does.
    EXPECT_EQ(outcome.err.find("Try 'zeb-settings --help'") != std::string::npos,
              c.exit_code == 2 && c.env.empty())
        << outcome.err;
    if (c.exit_code != 3) {
      EXPECT_THAT(outcome.err, Not(HasSubstr("start zeb-settingsd")));
    }
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"get", "--help"}, {"set", "a=b", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome help = Cli(args);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Usage: zeb-settings"));
  }
}

void WriteFileForTest(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Connects to `socket_path`, sends bytes no vorn peer sends and reads until
// the far end closes (at most kChildTimeout), unless `wait_for_close` is false.
// A socket file appears when it is bound, a moment before it listens: a
// refused connection is tried again within the same bound.
void SendJunkTo(const std::string& socket_path, bool wait_for_close = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int connected = -1;
  zeb_test::WaitUntil(
      [&] {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return connected == 0 || errno != ECONNREFUSED;
      },
      kChildTimeout);
  ASSERT_EQ(connected, 0) << socket_path << ": " << std::strerror(errno);
  const std::string junk(64, '\xff');
  EXPECT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  timeval timeout{kChildTimeout.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buffer[256];
  while (wait_for_close && ::read(fd, buffer, sizeof(buffer)) > 0) {
  }
  ::close(fd);
}

// Counts the lines of `log` that hold `text`.
size_t LinesWith(const std::string& log, const std::string& text) {
  size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
  return count;
}

// The daemon's log is one path: its own lines and what the runtime and the
// module report inside it carry its prefix once, a failed call is logged once
// (with its domain), and the syslog priority leads each line when asked for
// or when stderr is the journal's stream.
TEST_F(SettingsCliTest, TheDaemonLogsEveryLineOnceWithItsPrefixAndPriority) {
  const auto stderr_identity = [this] {
    struct stat st {};
    // The daemon's stderr is daemon_log_, opened afresh for each start.
    ::stat(daemon_log_.c_str(), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const struct {
    const char* how;
    std::vector<std::string> args;
    bool journal_env;    // JOURNAL_STREAM names the daemon's stderr
    bool foreign_journal;  // JOURNAL_STREAM names something else
    bool priorities;
  } cases[] = {
      {"plain", {}, false, false, false},
      {"--log-priority", {"--log-priority"}, false, false, true},
      {"stderr is the journal", {}, true, false, true},
      {"stderr was redirected away from the journal", {}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string home = dir_.path() + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    site_ = Site{home + "/settings.db", home + "/run", {}};
    WriteFileForTest(daemon_log_, "");  // the file the daemon's stderr will be
    if (c.journal_env) site_.env = {{"JOURNAL_STREAM", stderr_identity()}};
    if (c.foreign_journal) site_.env = {{"JOURNAL_STREAM", "1:1"}};
    StartDaemon(c.args);
    CliOk({"set", "kept=old"});
    RunSql(site_.db,
           "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = "
           "CAST('poison' AS BLOB) BEGIN SELECT RAISE(ABORT, 'injected write failure'); END;");
    EXPECT_EQ(Cli({"set", "poison=x"}).exit_code, 1);
    // A peer that is no vorn peer: the runtime's own log line.
    SendJunkTo(site_.run_dir + "/ZEB.sock");
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return LinesWith(DaemonLog(), "vorn: ") == 1; },
                                    kChildTimeout))
        << DaemonLog();
    site_.env.clear();
    StopDaemon();

    const std::string log = DaemonLog();
    EXPECT_EQ(LinesWith(log, "injected write failure"), 1u) << log;
    EXPECT_EQ(LinesWith(log, "zeb-settingsd: zeb-settingsd"), 0u) << log;
    const std::string prefix = "zeb-settingsd: ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      SCOPED_TRACE(line);
      std::string rest = line;
      if (c.priorities) {
        ASSERT_GE(rest.size(), 3u);
        EXPECT_TRUE(rest[0] == '<' && rest[1] >= '0' && rest[1] <= '7' && rest[2] == '>');
        if (rest.find("injected write failure") != std::string::npos) {
          EXPECT_EQ(rest[1], '3');
        }
        if (rest.find("listening on") != std::string::npos) {
          EXPECT_EQ(rest[1], '6');
        }
        rest = rest.substr(3);
      }
      EXPECT_EQ(rest.rfind(prefix, 0), 0u);
    }
  }
}

// SIGHUP reads the schema file again: a good one is served from then on, by
// domains already handed out too; one that does not load is refused with a
// line saying why, and the one in force stays. SIGTERM still stops cleanly.
TEST_F(SettingsCliTest, SighupReloadsTheSchemaAndKeepsTheOldOneWhenTheNewOneIsBad) {
  const std::string schema = dir_.path() + "/schema.json";
  WriteFileForTest(schema, R"({"default": {"theme": {"values": [["light"], ["dark"]]}}})");
  StartDaemon({"--schema", schema});
  ASSERT_EQ(CliOk({"possible", "theme"}), "sub-keys: (none)\nvalues:\n  light\n  dark\n");

  const auto hangup_and_wait_for = [&](const std::string& line) {
    const size_t before = LinesWith(DaemonLog(), line);
    daemon_->Kill(SIGHUP);
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return LinesWith(DaemonLog(), line) > before; },
                                    kChildTimeout))
        << DaemonLog();
    ASSERT_TRUE(daemon_->Running()) << DaemonLog();
  };

  WriteFileForTest(schema, R"({"default": {"theme": {"values": [["solarized"]]}}})");
  hangup_and_wait_for("SIGHUP: reloaded schema " + schema);
  EXPECT_EQ(CliOk({"possible", "theme"}), "sub-keys: (none)\nvalues:\n  solarized\n");

  const struct {
    const char* fault;
    std::string content;
  } bad[] = {
      {"not JSON", "{\"default\": "},
      {"a values row shorter than sub_keys",
       R"({"default": {"theme": {"sub_keys": ["a", "b"], "values": [["x"]]}}})"},
      {"an empty file", ""},
      {"min above max", R"({"default": {"theme": {"type": "int", "min": 5, "max": 1}}})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.fault);
    WriteFileForTest(schema, b.content);
    hangup_and_wait_for("SIGHUP: refused the new schema, keeping the one in force");
    EXPECT_EQ(CliOk({"possible", "theme"}), "sub-keys: (none)\nvalues:\n  solarized\n");
  }
  ::unlink(schema.c_str());
  hangup_and_wait_for("SIGHUP: refused the new schema, keeping the one in force");
  EXPECT_EQ(CliOk({"possible", "theme"}), "sub-keys: (none)\nvalues:\n  solarized\n");

  StopDaemon();
  EXPECT_NE(::access((run_dir_ + "/ZEB.sock").c_str(), F_OK), 0) << "the socket is removed";
}

// A typed schema from the command line: refused writes and loads that write
// nothing, defaults, describe, reset, the schema in force, and check after a
// change of the schema that keeps what is stored.
TEST_F(SettingsCliTest, TypedKeysAreCheckedDescribedResetAndChecked) {
  const std::string schema = dir_.path() + "/schema.json";
  const std::string typed = R"({"display": {
      "theme": {"type": "enum", "choices": ["light", "dark"], "default": "light",
                "summary": "Colour scheme"},
      "brightness": {"type": "int", "min": 0, "max": 100, "default": "70"}}})";
  WriteFileForTest(schema, typed);
  StartDaemon({"--schema", schema});
  const std::vector<std::string> display = {"--domain", "display"};
  const auto in_display = [&](std::vector<std::string> args) {
    args.insert(args.begin(), display.begin(), display.end());
    return args;
  };

  const Outcome refused = Cli(in_display({"set", "brightness=50", "theme=purple"}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "zeb-settings: set: theme: \"purple\" is not one of light, dark\n");
  EXPECT_EQ(CliOk(in_display({"get"})), "") << "nothing of a refused call is written";
  EXPECT_EQ(CliOk(in_display({"get", "theme", "brightness"})), "theme=light\nbrightness=70\n");

  WriteFileForTest(dir_.path() + "/dump.txt", "[display]\ntheme=dark\nbrightness=500\n");
  const Outcome load = Cli({"load", dir_.path() + "/dump.txt"});
  EXPECT_EQ(load.exit_code, 1);
  EXPECT_THAT(load.err, HasSubstr(R"(brightness: "500" is above the maximum 100)"));
  EXPECT_EQ(CliOk({"domains"}), "");

  CliOk(in_display({"set", "brightness=50", "theme=dark"}));
  EXPECT_EQ(CliOk(in_display({"describe", "brightness"})),
            "key: brightness\ntype: int\nmin: 0\nmax: 100\ndefault: 70\nvalue: 50 (stored)\n");
  CliOk(in_display({"reset", "brightness", "never-set"}));
  EXPECT_EQ(CliOk(in_display({"get", "brightness"})), "brightness=70\n");
  EXPECT_EQ(CliOk(in_display({"describe", "theme"})),
            "key: theme\ntype: enum\nchoice: light\nchoice: dark\ndefault: light\n"
            "summary: Colour scheme\nvalue: dark (stored)\n");
  const json described = json::parse(CliOk(in_display({"--json", "describe", "brightness"})));
  EXPECT_EQ(described["value"], "70");
  EXPECT_EQ(described["stored"], false);
  EXPECT_EQ(CliOk(in_display({"describe", "other"})),
            "key: other\ndeclared: no\ntype: none (any value)\nvalue: none (not set, no default)\n");

  EXPECT_EQ(json::parse(CliOk({"--json", "schema"})), json::parse(typed));
  EXPECT_EQ(CliOk({"schema"}),
            "[display]\n"
            "brightness: int; 0 to 100; default 70\n"
            "theme: enum; one of light, dark; default light; Colour scheme\n");
  EXPECT_EQ(CliOk({"check"}), "");

  // A schema that no longer takes "dark": kept, logged once, listed by check.
  WriteFileForTest(schema, R"({"display": {"theme": {"type": "enum", "choices": ["light"]}}})");
  daemon_->Kill(SIGHUP);
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] { return DaemonLog().find("1 stored setting does not fit it") != std::string::npos; },
      kChildTimeout))
      << DaemonLog();
  EXPECT_EQ(LinesWith(DaemonLog(), R"(domain "display": theme: "dark" is not one of light)"), 1u);
  const Outcome check = Cli({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, "[display] theme: \"dark\" is not one of light\n");
  EXPECT_THAT(check.err, HasSubstr("check: 1 of the 1 stored settings checked does not fit"));
  EXPECT_EQ(CliOk(in_display({"get", "theme"})), "theme=dark\n");
}

TEST_F(SettingsCliTest, SighupWithoutASchemaKeepsServing) {
  StartDaemon();
  CliOk({"set", "k=v"});
  daemon_->Kill(SIGHUP);
  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return LinesWith(DaemonLog(), "SIGHUP: no --schema or --policy to read again") == 1; },
      kChildTimeout))
      << DaemonLog();
  EXPECT_EQ(CliOk({"get", "k"}), "k=v\n");
}

// Socket activation: the daemon serves the listening socket handed over for
// its component (LISTEN_FDNAMES=ZEB), where a unit put it, and makes none of
// its own; one handed over under another name, or for another process, is
// not its, and one that is no listening socket stops it with the reason.
TEST_F(SettingsCliTest, ServesTheSocketHandedOverForItsComponent) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " is missing (systemd)";
  ASSERT_EQ(::mkdir(run_dir_.c_str(), 0700), 0);
  const std::string socket = run_dir_ + "/ZEB.sock";
  StartActivatedDaemon(socket, "ZEB");
  // The first connection starts the daemon, which answers it on that socket.
  CliOk({"set", "through=handed-over"});
  EXPECT_EQ(CliOk({"get", "through"}), "through=handed-over\n");
  EXPECT_THAT(DaemonLog(), HasSubstr("listening on the socket systemd handed over"));
  StopDaemon();
  // The socket is the service manager's: it stays for the next start.
  struct stat st {};
  EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(SettingsCliTest, LeavesSocketsThatAreNotItsAndRefusesOneThatIsNoListeningSocket) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " is missing (systemd)";
  ASSERT_EQ(::mkdir(run_dir_.c_str(), 0700), 0);
  {
    SCOPED_TRACE("handed over under another name");
    StartActivatedDaemon(run_dir_ + "/other.sock", "OTHER");
    // A connection starts the daemon; nothing will ever answer it there.
    SendJunkTo(run_dir_ + "/other.sock", /*wait_for_close=*/false);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return DaemonLog().find("listening on") != std::string::npos; }, kChildTimeout))
        << DaemonLog();
    EXPECT_THAT(DaemonLog(), HasSubstr("listening on " + run_dir_ + "/ZEB.sock"));
    EXPECT_EQ(CliOk({"get"}), "");
    StopDaemon();
  }
  {
    SCOPED_TRACE("handed over to another process (LISTEN_PID)");
    site_.env = {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}, {"LISTEN_FDNAMES", "ZEB"}};
    StartDaemon();
    EXPECT_THAT(DaemonLog(), HasSubstr("listening on " + run_dir_ + "/ZEB.sock"));
    EXPECT_EQ(CliOk({"get"}), "");
    StopDaemon();
    site_.env.clear();
  }
  {
    SCOPED_TRACE("descriptor 3, named ZEB, is a plain file");
    ChildOptions options;
    options.argv = {"/bin/sh", "-c",
                    "exec 3</dev/null; LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=ZEB exec \"$0\" --db \"$1\"",
                    ZEB_SETTINGSD_PROGRAM, site_.db};
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stderr_path = daemon_log_;
    const Outcome outcome = RunToEnd(options);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.status;
    EXPECT_THAT(DaemonLog(), HasSubstr("(descriptor 3) is not a listening Unix stream socket"));
  }
}

// Type=notify: READY=1 once the daemon serves, RELOADING=1 and READY=1 again
// around a SIGHUP, STOPPING=1 when it stops, on the NOTIFY_SOCKET it is given.
TEST_F(SettingsCliTest, TellsTheServiceManagerWhenItIsReadyReloadingAndStopping) {
  const std::string notify_path = dir_.path() + "/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notify_path.c_str(), notify_path.size() + 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto next_message = [notify]() -> std::string {
    pollfd p{notify, POLLIN, 0};
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kChildTimeout);
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "(nothing)";
    char buffer[4096];
    const ssize_t n = ::recv(notify, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("(recv failed)");
  };
  const std::string schema = dir_.path() + "/schema.json";
  WriteFileForTest(schema, R"({"default": {"theme": {"values": [["light"]]}}})");
  site_.env = {{"NOTIFY_SOCKET", notify_path}};
  StartDaemon({"--schema", schema});
  EXPECT_THAT(next_message(), HasSubstr("READY=1"));
  EXPECT_EQ(CliOk({"possible", "theme"}), "sub-keys: (none)\nvalues:\n  light\n");

  daemon_->Kill(SIGHUP);
  EXPECT_THAT(next_message(), HasSubstr("RELOADING=1"));
  EXPECT_THAT(next_message(), HasSubstr("READY=1"));

  StopDaemon();
  EXPECT_THAT(next_message(), HasSubstr("STOPPING=1"));
  ::close(notify);
}

// Both programs answer --version (man-page generators and packagers ask it)
// with their name and the project's version, whatever else is on the line.
TEST(ProgramVersionTest, BothProgramsPrintTheirNameAndVersion) {
  ScopedTempDir dir{"zeb-version"};
  const struct {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{ZEB_SETTINGS_PROGRAM, "--version"}, std::string("zeb-settings ") + ZEB_VERSION_STRING + "\n"},
      {{ZEB_SETTINGS_PROGRAM, "--domain", "d", "--version", "get"},
       std::string("zeb-settings ") + ZEB_VERSION_STRING + "\n"},
      {{ZEB_SETTINGSD_PROGRAM, "--version"}, std::string("zeb-settingsd ") + ZEB_VERSION_STRING + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    ChildOptions options;
    options.argv = c.argv;
    options.stdout_path = dir.path() + "/out";
    options.stderr_path = dir.path() + "/err";
    const Outcome outcome = RunToEnd(options);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.status << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.expected);
  }
}

// Every way a call can fail against the real daemon ends the command with its
// own exit status and reason, and nothing of a failed write is kept. Each case
// gets a site of its own (database, runtime dir) and a fresh daemon.
TEST_F(SettingsCliTest, AFailedCallExitsWithItsReasonAndKeepsNothingOfAFailedWrite) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string chunk(120 * 1024, 'v');  // an argument of at most 128 KiB each
  std::optional<ScopedTmpfs> tmpfs;
  struct Case {
    const char* cause;
    // Sets up the site in `home` and starts the daemon; "" or why the case
    // cannot run on this machine.
    std::function<std::string(const std::string& home)> prepare;
    std::vector<std::string> args;
    Env env;  // the client's, on top of the site's
    int exit_code;
    std::vector<std::string> in_stderr;
    std::vector<std::string> then_get;  // a get afterwards, and what it prints
    std::string then_prints;
  };
  // A daemon that stops answering once it holds k=v.
  const auto stalled = [&](const std::string&) {
    StartDaemon();
    CliOk({"set", "k=v"});
    EXPECT_TRUE(daemon_->Suspend()) << "the daemon did not stop";
    return std::string();
  };
  const std::vector<Case> kCases = {
      {"a write the store refuses (a trigger stands in for a constraint)",
       [&](const std::string&) {
         StartDaemon();
         CliOk({"set", "kept=old"});
         RunSql(site_.db,
                "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = "
                "CAST('poison' AS BLOB) BEGIN SELECT RAISE(ABORT, 'injected write failure'); END;");
         return std::string();
       },
       {"set", "kept=new", "first=1", "poison=x"},
       {},
       1,
       {"zeb-settings: set: ", "injected write failure"},
       {"get"},
       "kept=old\n"},
      {"a database on a full file system",
       [&](const std::string& home) {
         if (::geteuid() != 0) return std::string("mounting a small tmpfs needs root");
         tmpfs.emplace(home + "/small", "size=1m,mode=0700");
         if (!tmpfs->error().empty()) return tmpfs->error();
         site_.db = home + "/small/settings.db";
         StartDaemon();
         CliOk({"set", "small=1"});
         FillFileSystem(home + "/small");
         return std::string();
       },
       {"set", "big=" + chunk},
       {},
       1,
       {"zeb-settings: set: ", "database or disk is full"},
       {"get"},
       "small=1\n"},
      {"an answer over the frame limit",
       [&](const std::string&) {
         site_.env = {{"VORN_MAX_FRAME_BYTES", "1048576"}};
         StartDaemon();
         // Two writes of 600 KiB each: the answer to both is over the limit.
         CliOk({"set", "small=1", "a1=" + chunk, "a2=" + chunk, "a3=" + chunk, "a4=" + chunk,
                "a5=" + chunk});
         CliOk({"set", "b1=" + chunk, "b2=" + chunk, "b3=" + chunk, "b4=" + chunk, "b5=" + chunk});
         return std::string();
       },
       {"get"},
       {},
       1,
       {"zeb-settings: get: the answer exceeds the 1 MiB frame limit"},
       {"get", "small"},
       "small=1\n"},
      {"a request over the frame limit",
       [&](const std::string&) {
         StartDaemon();
         return std::string();
       },
       {"set", "k=" + std::string(2000, 'x')},
       {{"VORN_MAX_FRAME_BYTES", "1024"}},
       1,
       {"zeb-settings: set: the request (", " bytes) exceeds the 1 KiB frame limit"},
       {"get"},
       ""},
      {"a daemon that stopped answering",
       stalled,
       {"get"},
       {{"VORN_CALL_TIMEOUT_MS", "300"}},
       3,
       {"no settings server answers", "did not answer", "start zeb-settingsd"},
       {"get"},
       "k=v\n"},
      {"a daemon that stopped answering, and --timeout",
       stalled,
       // Far beyond the test's patience: the 300 ms are what ends the wait.
       {"--timeout", "300ms", "keys"},
       {{"VORN_CALL_TIMEOUT_MS", "60000"}},
       3,
       {"no settings server answers", "the server did not answer the hello"},
       {"get"},
       "k=v\n"},
  };
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.cause);
    const std::string home = dir_.path() + "/case" + std::to_string(i);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    site_ = Site{home + "/settings.db", home + "/run", {}};
    const std::string not_here = c.prepare(home);
    if (!not_here.empty()) {
      std::printf("[ SKIPPED  ] case \"%s\": %s\n", c.cause, not_here.c_str());
      tmpfs.reset();
      continue;
    }
    ASSERT_TRUE(daemon_.has_value() && daemon_->Running()) << DaemonLog();

    const Outcome failed = Cli(c.args, c.env);
    EXPECT_EQ(failed.exit_code, c.exit_code) << failed.status << ": " << failed.err;
    EXPECT_TRUE(failed.out.empty()) << "printed " << failed.out.size() << " bytes";
    for (const std::string& text : c.in_stderr) EXPECT_THAT(failed.err, HasSubstr(text));
    EXPECT_THAT(failed.err, Not(HasSubstr("FATAL"))) << "the client's message says it once";

    daemon_->Kill(SIGCONT);
    EXPECT_EQ(CliOk(c.then_get), c.then_prints) << "the daemon goes on serving";
    StopDaemon();
    tmpfs.reset();
  }
}

// The extended read answers each setting with its revision and the snapshot
// with its mark, and its budget counts them: a domain whose items fit the
// frame limit but whose snapshot does not is refused by the store, which stops
// reading at the limit, rather than by the transport once the whole answer has
// been read and encoded ("the answer (1048614 bytes) exceeds ...").
TEST_F(SettingsCliTest, AReadJustOverTheFrameLimitIsRefusedWithTheStoresReasonAndDumpedInParts) {
  site_.env = {{"VORN_MAX_FRAME_BYTES", "1048576"}};
  StartDaemon();
  // Nine settings of 1,048,450 bytes of keys and values: zeb's answer of them
  // takes 4 + 9 x 8 more (1,048,526), the snapshot 20 + 9 x 16 more (1,048,614).
  const std::string chunk(120 * 1024, 'v');  // an argument of at most 128 KiB each
  std::vector<std::string> eight = {"set"};
  for (int i = 1; i <= 8; ++i) eight.push_back("a" + std::to_string(i) + "=" + chunk);
  CliOk(eight);
  const std::string last(1048450 - 9 * 2 - 8 * chunk.size(), 'w');
  CliOk({"set", "a9=" + last});
  EXPECT_EQ(CliOk({"get", "a9"}), "a9=" + last + "\n");
  EXPECT_EQ(CliOk({"get"}).size(), 8 * (3 + chunk.size() + 1) + 3 + last.size() + 1)
      << "zeb's answer of all nine fits";

  // The base's read of the whole domain is refused in the store's words (the
  // transport's would name the answer's size)...
  {
    ScopedEnv env("VORN_RUNTIME_DIR", run_dir_);
    ScopedEnv frame("VORN_MAX_FRAME_BYTES", "1048576");
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok() && session->extended) << session.error();
    const zebx::Result<zebx::Snapshot> read = (*session->extended->openDomain("default"))->read({});
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.outcome().reason,
                HasSubstr("the answer exceeds the 1 MiB frame limit; ask for fewer keys"));
  }
  // ...while dump reads it in parts, all nine.
  const std::string dump = CliOk({"dump"});
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2 + 9) << "the title, [default], nine";
  StopDaemon();
}

// Each set is acknowledged by its own outcome, so writers of one key never
// take each other's write for a failure of their own.
TEST_F(SettingsCliTest, TwoClientsWritingOneKeyNeverFailEachOther) {
  constexpr int kSetsPerWriter = 200;
  StartDaemon();
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::string first_error;
  auto writer = [&](const std::string& name) {
    for (int i = 0; i < kSetsPerWriter; ++i) {
      const Outcome outcome = Cli({"set", "shared=" + name + std::to_string(i)}, {}, name);
      if (outcome.exit_code != 0) {
        failed.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        if (first_error.empty()) first_error = outcome.status + ": " + outcome.err;
      }
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0) << first_error;
  const std::string last = CliOk({"get", "shared"});
  EXPECT_TRUE(last == "shared=a" + std::to_string(kSetsPerWriter - 1) + "\n" ||
              last == "shared=b" + std::to_string(kSetsPerWriter - 1) + "\n")
      << last;
}

#if defined(ZEB_EXAMPLE_SERVER_PROGRAM) && defined(ZEB_EXAMPLE_CLIENT_PROGRAM)
TEST(ExampleProgramsTest, TheClientTalksToTheServer) {
  ScopedTempDir dir("zeb-examples");
  ChildOptions server_options;
  server_options.argv = {ZEB_EXAMPLE_SERVER_PROGRAM};
  server_options.env = {{"VORN_RUNTIME_DIR", dir.path() + "/run"}};
  server_options.stdout_path = dir.path() + "/server.out";
  server_options.stderr_path = dir.path() + "/server.err";
  ChildProcess server(server_options);
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] { return !ReadFileForTest(server_options.stdout_path).empty() || !server.Running(); },
      kChildTimeout));
  ASSERT_TRUE(server.Running()) << ReadFileForTest(server_options.stderr_path);

  ChildOptions client_options = server_options;
  client_options.argv = {ZEB_EXAMPLE_CLIENT_PROGRAM};
  client_options.stdout_path = dir.path() + "/client.out";
  client_options.stderr_path = dir.path() + "/client.err";
  const Outcome client = RunToEnd(client_options);
  EXPECT_EQ(client.exit_code, 0) << client.status << ": " << client.err;
  EXPECT_EQ(client.out, "greeting=hello\ncolour=blue\n");

  // The example serves zeb alone: the commands of the extended interface say
  // so and fail; the others work.
  ChildOptions cli_options = server_options;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"delete", "k"}, {"domains"}, {"keys"}, {"monitor"}, {"dump"}}) {
    SCOPED_TRACE(args.front());
    cli_options.argv = {ZEB_SETTINGS_PROGRAM};
    cli_options.argv.insert(cli_options.argv.end(), args.begin(), args.end());
    cli_options.stdout_path = dir.path() + "/cli.out";
    cli_options.stderr_path = dir.path() + "/cli.err";
    const Outcome outcome = RunToEnd(cli_options);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(args.front() + ": not available: the settings server does "
                                                      "not offer the extended interface"));
    EXPECT_EQ(outcome.out, "");
  }
  cli_options.argv = {ZEB_SETTINGS_PROGRAM, "--domain", "example", "get", "greeting"};
  const Outcome get = RunToEnd(cli_options);
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "greeting=hello\n");

  server.Kill(SIGTERM);
  const std::optional<int> status = server.WaitFor(kChildTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0")
      << ReadFileForTest(server_options.stderr_path);
}
#endif

}  // namespace

#endif  // ZEB_SETTINGSD_PROGRAM && ZEB_SETTINGS_PROGRAM
