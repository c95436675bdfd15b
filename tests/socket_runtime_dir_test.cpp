// Where the socket transport meets the file system and the environment: the
// runtime dir (which variable wins, creation with 0700, refusal of dirs another
// user could control), socket path safety, and the transport's knobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "vorn/src/socket/runtime_dir.h"
#include "vorn/src/socket/transport_settings.h"

namespace uds = brel::shelf::vorn::uds;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;

namespace {

// Runs f and returns the text of the std::exception it throws, or an empty string when it returns
// normally. The refusal tests search that text for a fragment, so a call that wrongly succeeds
// yields "", find() answers npos and the EXPECT_NE fails.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ResolveRuntimeDir, PrefersVornThenXdgThenTmp) {
  // The fallback ends in the effective uid, so the expected path is built at run time: uid 1000
  // gives /tmp/vorn-1000.
  const std::string tmp_default = "/tmp/vorn-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::optional<std::string> vorn;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case kCases[] = {
      {"both set", std::string("/srv/v"), std::string("/run/user/7"), "/srv/v"},
      {"only XDG", std::nullopt, std::string("/run/user/7"), "/run/user/7/vorn"},
      {"empty VORN falls through", std::string(""), std::string("/run/user/7"), "/run/user/7/vorn"},
      {"relative XDG is ignored", std::nullopt, std::string("run/user/7"), tmp_default},
      {"neither", std::nullopt, std::nullopt, tmp_default},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both variables are pinned in each case, so values inherited from the shell cannot decide the
    // result. nullopt means not set at all, which the third case keeps apart from set but empty.
    ScopedEnv vorn("VORN_RUNTIME_DIR", c.vorn);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(uds::ResolveRuntimeDir(), c.expected);
  }
}

TEST(ResolveRuntimeDir, RefusesARelativeVornRuntimeDir) {
  // Unlike a relative XDG_RUNTIME_DIR, which is passed over, a relative VORN_RUNTIME_DIR must
  // throw and not fall through to the next choice.
  ScopedEnv vorn("VORN_RUNTIME_DIR", std::string("relative/dir"));
  EXPECT_NE(ThrownBy([] { uds::ResolveRuntimeDir(); }).find("must be an absolute path"),
            std::string::npos);
}

TEST(PrepareRuntimeDir, CreatesTheDirWithMode0700WhateverTheUmask) {
  ScopedTempDir tmp("zeb-rtdir");
  const std::string dir = tmp.path() + "/run";
  // With umask 0 nothing is masked off, so the 0700 checked below has to come from
  // PrepareRuntimeDir itself. The umask belongs to the whole process, hence the restore right
  // after the call.
  const mode_t old_umask = ::umask(0);
  uds::PrepareRuntimeDir(dir);
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray one of those fails
  // the test too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Preparing again accepts what it made.
  EXPECT_NO_THROW(uds::PrepareRuntimeDir(dir));
  EXPECT_TRUE(uds::CheckRuntimeDir(dir));
}

// A rendezvous dir in a shared /tmp may have been planted by someone else.
TEST(CheckRuntimeDir, RefusesDirsOthersCouldControl) {
  ScopedTempDir tmp("zeb-rtdir");
  const std::string base = tmp.path();
  struct Case {
    const char* name;
    // Called inside the loop, just before the checks, so each entry is created only when its case
    // runs.
    std::function<std::string()> make;  // returns the path to check
    const char* message;
  };
  const std::vector<Case> kCases = {
      {"group-readable",
       [&] {
         const std::string d = base + "/g";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0750);
         return d;
       },
       "has mode 0750"},
      {"world-writable",
       [&] {
         // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the exact mode is
         // set by chmod afterwards.
         const std::string d = base + "/w";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
         return d;
       },
       "has mode 0777"},
      {"a symlink to a good dir",
       [&] {
         // The target alone would pass, being ours and 0700, so a refusal can only come from the
         // link. A check that followed links would accept this path.
         const std::string d = base + "/real";
         ::mkdir(d.c_str(), 0700);
         const std::string l = base + "/link";
         EXPECT_EQ(::symlink(d.c_str(), l.c_str()), 0);
         return l;
       },
       "symbolic link"},
      {"a plain file",
       [&] {
         // Mode 0600 gives nothing to group or others, which leaves the file type as the only
         // ground for refusal.
         const std::string f = base + "/file";
         std::ofstream(f) << "x";
         ::chmod(f.c_str(), 0600);
         return f;
       },
       "not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    EXPECT_NE(ThrownBy([&] { uds::CheckRuntimeDir(path); }).find(c.message), std::string::npos);
    // Preparing must refuse with the same message and not quietly repair or replace what it finds.
    EXPECT_NE(ThrownBy([&] { uds::PrepareRuntimeDir(path); }).find(c.message), std::string::npos);
  }
  // A missing dir is not an error: the answer is false, without an exception. Callers thus see
  // three outcomes: true, false or a throw.
  EXPECT_FALSE(uds::CheckRuntimeDir(base + "/missing"));
}

TEST(CheckRuntimeDir, RefusesADirOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a dir to another uid";
  ScopedTempDir tmp("zeb-rtdir");
  const std::string d = tmp.path() + "/theirs";
  // Mode 0700 is acceptable by itself, so only the owner can cause the refusal.
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EXPECT_NE(ThrownBy([&] { uds::CheckRuntimeDir(d); }).find("owned by uid 65534"),
            std::string::npos);
}

TEST(PrepareRuntimeDir, LaysOutAPrivateOrASharedDirAndSwitchesBetweenThem) {
  ScopedTempDir tmp("zeb-rtdir");
  const std::string dir = tmp.path() + "/run";
  // Reads the mode afresh on each call. A failed stat gives 0, which matches none of the expected
  // modes.
  auto mode = [&] {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // 0711 lets other uids pass through the dir to a name they know, but not list it or create
  // entries in it.
  uds::PrepareRuntimeDir(dir, uds::DirAccess::kShared);
  EXPECT_EQ(mode(), 0711u);
  uds::PrepareRuntimeDir(dir, uds::DirAccess::kPrivate);  // our own shared layout narrows back
  EXPECT_EQ(mode(), 0700u);
  uds::PrepareRuntimeDir(dir, uds::DirAccess::kShared);
  EXPECT_EQ(mode(), 0711u);
  // A shared dir may let others pass, never write.
  ASSERT_EQ(::chmod(dir.c_str(), 0733), 0);
  // 0733 is 0711 plus the write bits for group and others. Preparing throws here, whereas the step
  // from 0711 to 0700 above is simply made.
  EXPECT_NE(ThrownBy([&] { uds::PrepareRuntimeDir(dir, uds::DirAccess::kShared); })
                .find("nobody but its owner may write to it"),
            std::string::npos);
  // On Linux, connecting to a Unix socket needs write permission on it, so 0600 keeps other uids
  // out and 0666 lets them connect.
  EXPECT_EQ(uds::SocketModeFor(uds::DirAccess::kPrivate), 0600u);
  EXPECT_EQ(uds::SocketModeFor(uds::DirAccess::kShared), 0666u);
}

// What a client trusts: its own dir, private or shared; another uid's only
// when the operator named it, and then only that uid's server (the caller
// checks the peer).
TEST(CheckRuntimeDirForClient, TrustsOwnDirsAndNamedDirsOfTheServersUid) {
  ScopedTempDir tmp("zeb-rtdir");
  const std::string base = tmp.path();
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign;     // chown to 65534 (root only)
    bool configured;  // named in VORN_RUNTIME_DIR
    const char* refusal;  // empty: accepted
  };
  // 0700 and 0711 pass; 0755 adds read bits and 0730 adds group write. The two foreign 0711 cases
  // differ only in the configured flag, which alone turns the refusal into acceptance.
  const Case kCases[] = {
      {"own, private", 0700, false, false, ""},
      {"own, shared", 0711, false, false, ""},
      {"own, listable", 0755, false, false, "has mode 0755"},
      {"own, writable by group", 0730, false, false, "has mode 0730"},
      {"foreign, found by default", 0711, true, false, "owned by uid 65534, not by us"},
      {"foreign, named by the operator", 0711, true, true, ""},
      {"foreign, named, but listable", 0755, true, true, "has mode 0755"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Skipped before n advances, so the dirs are numbered without gaps and d0 belongs to the first
    // case with or without root.
    if (c.foreign && !root) continue;
    const std::string d = base + "/d" + std::to_string(n++);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    std::optional<uid_t> server_uid;
    // Starts as false and stays so if the call throws, so a true below must be the function's own
    // answer.
    bool found = false;
    const std::string refusal =
        ThrownBy([&] { found = uds::CheckRuntimeDirForClient(d, c.configured, &server_uid); });
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(found);
      // For our own dir the uid stays empty; for a foreign one it is the owner, 65534, which the
      // caller then has to compare with the peer.
      EXPECT_EQ(server_uid, c.foreign ? std::optional<uid_t>(65534) : std::nullopt);
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
  }
  // d0 is the private dir accepted in the loop, so the link is the only thing wrong, and naming it
  // as configured does not excuse it.
  const std::string link = base + "/link";
  ASSERT_EQ(::symlink((base + "/d0").c_str(), link.c_str()), 0);
  std::optional<uid_t> ignored;
  EXPECT_NE(ThrownBy([&] { uds::CheckRuntimeDirForClient(link, true, &ignored); })
                .find("symbolic link"),
            std::string::npos);
  EXPECT_FALSE(uds::CheckRuntimeDirForClient(base + "/missing", true, &ignored));
}

TEST(SocketPathFor, KeepsTheSocketInsideTheDirAndWithinSunPath) {
  // One byte is kept for the terminating NUL: 108 bytes on Linux leave 107 for the path.
  const size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
  const std::string dir = "/d";
  // "/d/" + name + ".sock" is 8 bytes longer than the name.
  const std::string fits(max_path - 8, 'n');
  // On Linux this is 100 characters, making a path of 108, one too many; the 99 of the name before
  // it give exactly 107.
  const std::string too_long(max_path - 7, 'n');
  EXPECT_EQ(uds::SocketPathFor(dir, "ZEB"), "/d/ZEB.sock");
  EXPECT_EQ(uds::SocketPathFor(dir, fits).size(), max_path);
  struct Case {
    const char* name;
    std::string component;
    const char* message;
  };
  // The NUL case passes its length, 5, because a string built from the bare literal would stop at
  // "ZEB" and be valid.
  const Case kCases[] = {
      {"empty", "", "empty component name"},
      {"a slash", "a/b", "contains '/'"},
      {"climbing out", "../../etc/x", "contains '/'"},
      {"a NUL byte", std::string("ZEB\0x", 5), "NUL byte"},
      {"one byte too long", too_long, "a Unix socket path holds at most 107"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ThrownBy([&] { uds::SocketPathFor(dir, c.component); }).find(c.message),
              std::string::npos);
  }
}

TEST(ReadTransportSettings, UsesDefaultsWhenNothingIsSet) {
  ScopedEnv a("VORN_MAX_FRAME_BYTES", std::nullopt);
  ScopedEnv b("VORN_CALL_TIMEOUT_MS", std::nullopt);
  ScopedEnv c("VORN_ALLOW_UIDS", std::nullopt);
  const uds::TransportSettings s = uds::ReadTransportSettings();
  EXPECT_EQ(s.max_frame_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(s.call_timeout, std::chrono::milliseconds(25000));
  EXPECT_TRUE(s.allowed_uids.empty());
  EXPECT_EQ(s.max_threads, 0u);  // the machine's default
  EXPECT_EQ(s.max_connections, 16384u);
  // Three quarters of the total, so a single uid at its cap still leaves 4096 connections for
  // others.
  EXPECT_EQ(s.max_connections_per_uid, 12288u);
  EXPECT_EQ(s.max_pending_hellos, 1024u);
  // The default depends on the machine, so only its range is checked. The upper bound is also the
  // largest VORN_SERVER_THREADS not refused below, where 1025 fails.
  EXPECT_GE(uds::DefaultPoolMaximum(), 64u);
  EXPECT_LE(uds::DefaultPoolMaximum(), 1024u);
}

TEST(ReadTransportSettings, ReadsValidValues) {
  ScopedEnv a("VORN_MAX_FRAME_BYTES", std::string("1024"));
  ScopedEnv b("VORN_CALL_TIMEOUT_MS", std::string("250"));
  // The blank after a comma and the empty items are skipped, so this list yields three uids, in
  // the order written.
  ScopedEnv c("VORN_ALLOW_UIDS", std::string("1000, 1001,,65534,"));
  ScopedEnv d("VORN_SERVER_THREADS", std::string("3"));
  ScopedEnv e("VORN_MAX_CONNECTIONS", std::string("100"));
  ScopedEnv f("VORN_MAX_CONNECTIONS_PER_UID", std::string("10"));
  ScopedEnv g("VORN_MAX_PENDING_HELLOS", std::string("5"));
  // Each value differs from its default and from the other values, so a setting left alone or read
  // from the wrong variable shows up.
  const uds::TransportSettings s = uds::ReadTransportSettings();
  EXPECT_EQ(s.max_threads, 3u);
  EXPECT_EQ(s.max_connections, 100u);
  EXPECT_EQ(s.max_connections_per_uid, 10u);
  EXPECT_EQ(s.max_pending_hellos, 5u);
  EXPECT_EQ(s.max_frame_bytes, 1024u);
  EXPECT_EQ(s.call_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s.allowed_uids, (std::vector<uid_t>{1000, 1001, 65534}));
}

// A typo must be an error, not a silent default.
TEST(ReadTransportSettings, RefusesMalformedValuesNamingTheVariable) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Several values sit just past a limit: 2147483648 is one more than a signed 32-bit maximum,
  // 86400001 is a day in milliseconds plus one, and 4294967295 is (uid_t)-1 on Linux. The blank in
  // " 100" is refused, although blanks between uids are accepted.
  const Case kCases[] = {
      {"VORN_MAX_FRAME_BYTES", "0"},          {"VORN_MAX_FRAME_BYTES", "-1"},
      {"VORN_MAX_FRAME_BYTES", "4MiB"},       {"VORN_MAX_FRAME_BYTES", " 100"},
      {"VORN_MAX_FRAME_BYTES", "2147483648"}, {"VORN_MAX_FRAME_BYTES", "99999999999999999999999"},
      {"VORN_CALL_TIMEOUT_MS", "0"},          {"VORN_CALL_TIMEOUT_MS", "1.5"},
      {"VORN_CALL_TIMEOUT_MS", "86400001"},   {"VORN_ALLOW_UIDS", "1000;1001"},
      {"VORN_ALLOW_UIDS", "alice"},           {"VORN_ALLOW_UIDS", "-5"},
      {"VORN_ALLOW_UIDS", "4294967295"},     {"VORN_SERVER_THREADS", "0"},
      {"VORN_SERVER_THREADS", "1025"},        {"VORN_MAX_CONNECTIONS", "0"},
      {"VORN_MAX_CONNECTIONS_PER_UID", "x"},  {"VORN_MAX_PENDING_HELLOS", "-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv env(c.variable, std::string(c.value));
    // All settings are read in one call, so a single malformed variable makes the whole read
    // throw.
    const std::string message = ThrownBy([] { uds::ReadTransportSettings(); });
    // The message must quote the raw text, as in VORN_MAX_FRAME_BYTES='4MiB', so that the operator
    // can find the typo.
    EXPECT_NE(message.find(std::string(c.variable) + "='" + c.value + "'"), std::string::npos)
        << message;
  }
}

}  // namespace
