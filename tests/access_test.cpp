// The daemon's access policy (apps/settingsd/access_policy): what a caller may
// read and write, per domain and key, as one table over one policy; the
// policies that are refused, with the place named; who may write the file.
// Its use on callers (access_control): the reasons a refusal gives, decisions
// kept per caller until a reload, the audit's bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access_control.h"
#include "access_policy.h"
#include "support/process.h"

namespace {

namespace settingsd = zeb::settingsd;
namespace vorn = brel::shelf::vorn;
using settingsd::AccessPolicy;
using settingsd::PolicyError;
using settingsd::Principal;
using settingsd::Right;

// This uid has no entry in TableDirectory, so the daemon's principal carries no user name and its
// access comes from the uid alone. The ownership test spells 990 out in its expected message, so
// the two must change together.
constexpr uid_t kDaemonUid = 990;

// A fixed set of accounts that takes the place of the machine's own, so names in a policy resolve
// the same way wherever the tests run.
class TableDirectory final : public settingsd::UserDirectory {
 public:
  std::optional<uid_t> UserId(const std::string& name) const override {
    // The map is keyed by uid, so finding a name means walking it. The names in the table are
    // distinct, so at most one entry can match.
    for (const auto& [uid, user] : kUsers) {
      if (user == name) return uid;
    }
    // An unknown name gives nullopt and not an error. The parser turns that into a refusal that
    // names the place, as the "carol" case below expects.
    return std::nullopt;
  }
  std::optional<gid_t> GroupId(const std::string& name) const override {
    // Names are stored without the '@' that marks a group in a policy: "@netdev" has to arrive
    // here as "netdev" to be found.
    const auto it = kGroups.find(name);
    return it == kGroups.end() ? std::nullopt : std::optional<gid_t>(it->second);
  }
  std::optional<std::string> UserName(uid_t uid) const override {
    // Uid 4242 is missing from the table on purpose of the cases that use it: nullopt here is what
    // gives them a caller without a name.
    const auto it = kUsers.find(uid);
    return it == kUsers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  // The tests depend on who is absent as much as on who is present. Adding "carol" here, or
  // "wheel" to the groups, would make the unknown-name cases parse without an error, and naming
  // uid 4242 would change the nameless caller.
  const std::map<uid_t, std::string> kUsers = {
      {0, "root"}, {1000, "alice"}, {1001, "bob"}, {65534, "nobody"}};
  // These gids are repeated as plain numbers elsewhere: 108 in alice's groups and in the "@108" of
  // kPolicy, 50 in bob's groups.
  const std::map<std::string, gid_t> kGroups = {{"netdev", 108}, {"staff", 50}};
};

// One instance is built at the first call and lives until the program ends, so an object that
// keeps the reference outlives no directory.
const TableDirectory& Directory() {
  static const TableDirectory directory;
  return directory;
}

// The issue's example, and the cases around it: a prefix under a longer one,
// an exact name over a prefix, keys narrowing a rule, ${uid} in keys, a
// numeric uid and gid.
constexpr const char* kPolicy = R"({"rules": [
  {"domain": "network", "read": ["*"], "write": ["root", "@netdev"]},
  {"domain": "user.${user}", "read": ["${user}"], "write": ["${user}"]},
  {"domain": "display.*", "keys": "locked.", "read": ["*"], "write": ["root"]},
  {"domain": "display.*", "read": ["*"], "write": ["*"]},
  {"domain": "display.main", "read": ["@staff"], "write": ["bob"]},
  {"domain": "display.ma*", "read": ["*"], "write": ["*"]},
  {"domain": "shared", "keys": "${uid}.", "read": ["*"], "write": ["${uid}"]},
  {"domain": "shared", "read": ["*"], "comment": "everyone reads, each writes their own keys"},
  {"domain": "ops.*", "read": ["1001", "@108"]}
]})";

// Builds a caller as the policy sees it. The primary gid is not copied into the supplementary
// groups, so the two ways of belonging to a group can be tested apart, and user_name stays empty
// for a uid the table lacks.
Principal Who(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  Principal p;
  p.uid = uid;
  p.gid = gid;
  p.groups = std::move(groups);
  p.user_name = Directory().UserName(uid);
  return p;
}

TEST(AccessPolicy, DecidesEachCallerDomainKeyAndRight) {
  // Names are resolved against the table directory, so "@netdev" stands for gid 108. The second
  // argument is the name that error messages put in front of the place.
  const AccessPolicy policy = AccessPolicy::Parse(kPolicy, "test", kDaemonUid, Directory());
  const Principal root = Who(0, 0);
  const Principal daemon = Who(kDaemonUid, kDaemonUid);
  const Principal alice = Who(1000, 1000, {108});  // in netdev
  const Principal bob = Who(1001, 1001, {50});     // in staff
  const Principal nobody = Who(65534, 65534);
  const Principal nameless = Who(4242, 4242);       // no passwd entry
  const Principal primary_netdev = Who(4243, 108);  // netdev as its primary group
  struct Case {
    const char* name;
    // A reference, so the principals above must outlive the table.
    const Principal& who;
    const char* domain;
    const char* key;
    Right right;
    bool allowed;
  };
  // The domain pattern is chosen first and keys only narrow within it. For "display.map" both
  // "display.*" and "display.ma*" match; the longer wins, so the "locked." rule of the shorter one
  // has no say. In "shared", "${uid}." becomes "1000." for alice, so "1001.colour" misses that
  // rule and falls to the one without a write list, which gives nobody the right.
  const Case kCases[] = {
      {"everyone reads network", nobody, "network", "wifi", Right::kRead, true},
      {"a stranger may not write network", nobody, "network", "wifi", Right::kWrite, false},
      {"a supplementary group writes", alice, "network", "wifi", Right::kWrite, true},
      {"a primary group writes", primary_netdev, "network", "wifi", Right::kWrite, true},
      {"root writes whatever the rules say", root, "display.main", "locked.x", Right::kWrite, true},
      {"so does the daemon's own uid", daemon, "nowhere", "k", Right::kWrite, true},
      {"no rule: refused", alice, "nowhere", "k", Right::kRead, false},
      {"a user's own domain", alice, "user.alice", "k", Right::kWrite, true},
      {"not another user's", bob, "user.alice", "k", Right::kRead, false},
      {"${user} with no name matches nothing", nameless, "user.", "k", Right::kRead, false},
      {"a keys rule over its domain's", alice, "display.side", "locked.x", Right::kWrite, false},
      {"the domain's rule for other keys", alice, "display.side", "theme", Right::kWrite, true},
      {"an exact name over a prefix", alice, "display.main", "theme", Right::kWrite, false},
      {"the exact rule's own principal", bob, "display.main", "theme", Right::kWrite, true},
      {"and it decides every key of it", bob, "display.main", "locked.x", Right::kWrite, true},
      {"the exact rule's group reads", bob, "display.main", "theme", Right::kRead, true},
      {"the exact rule refuses others", alice, "display.main", "theme", Right::kRead, false},
      {"a longer prefix over a shorter", alice, "display.map", "locked.x", Right::kWrite, true},
      {"${uid} in keys: one's own", alice, "shared", "1000.colour", Right::kWrite, true},
      {"${uid} in keys: another's", alice, "shared", "1001.colour", Right::kWrite, false},
      {"a missing list gives nobody", alice, "shared", "colour", Right::kWrite, false},
      {"a numeric uid", bob, "ops.db", "k", Right::kRead, true},
      {"a numeric gid", alice, "ops.db", "k", Right::kRead, true},
      {"neither", nobody, "ops.db", "k", Right::kRead, false},
      {"a prefix takes the bare prefix too", nobody, "display.", "k", Right::kRead, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decide settles caller, domain and right; the key is asked of its result afterwards.
    EXPECT_EQ(policy.Decide(c.who, c.domain, c.right).AllowsKey(c.key), c.allowed);
  }
}

// What a decision says about a whole domain: every key (a replace may go on),
// some key (the domain is listed), or none.
TEST(AccessPolicy, TellsWhetherEveryKeySomeKeyOrNoneIsAllowed) {
  const AccessPolicy policy = AccessPolicy::Parse(kPolicy, "test", kDaemonUid, Directory());
  // Membership of 108 (netdev) is what gives her write access to every key of "network" in the
  // first row.
  const Principal alice = Who(1000, 1000, {108});
  struct Case {
    const char* domain;
    Right right;
    bool every;
    bool some;
  };
  // For "display.side" the "locked." rule lets only root write while the general rule lets
  // everyone, so some keys are allowed but not every one. For "shared" only keys under "1000." are
  // hers, with the same two answers.
  const Case kCases[] = {
      {"network", Right::kWrite, true, true},
      {"display.side", Right::kWrite, false, true},  // all but locked.
      {"shared", Right::kWrite, false, true},        // her own keys only
      {"user.bob", Right::kRead, false, false},
      {"nowhere", Right::kRead, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.domain);
    // One decision answers both questions, and no key is passed.
    const settingsd::DomainAccess access = policy.Decide(alice, c.domain, c.right);
    EXPECT_EQ(access.AllowsEveryKey(), c.every);
    EXPECT_EQ(access.AllowsSomeKey(), c.some);
  }
  // kPolicy uses ${user}, which can be matched only when the caller's name is known.
  EXPECT_TRUE(policy.NeedsUserNames());
}

TEST(AccessPolicy, RefusesABadPolicyNamingThePlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions count from zero: in the "carol" case the bad name is the second principal of the
  // second rule, hence rules[1].write[1]. The truncated text of the first case is 11 characters
  // long, so the parse error falls at column 12, just past its end. For a duplicate, the later
  // rule is reported and the earlier one named.
  const Case kCases[] = {
      {R"({"rules": [)", "policy p.json: not valid JSON: parse error at line 1, column 12"},
      {R"([])", "policy p.json: expected an object: {\"rules\": [...]}"},
      {R"({})", "policy p.json: no \"rules\""},
      {R"({"rules": [], "defaults": {}})", "policy p.json: unknown member \"defaults\""},
      {R"({"rules": {}})", "policy p.json: rules: expected an array of rules"},
      {R"({"rules": [{"read": ["*"]}]})", "policy p.json: rules[0]: a rule needs a \"domain\""},
      {R"({"rules": [{"domain": 7}]})", "policy p.json: rules[0].domain: expected a string"},
      {R"({"rules": [{"domain": ""}]})", "policy p.json: rules[0].domain: empty"},
      {R"({"rules": [{"domain": "a*b"}]})", "rules[0].domain: '*' may only end a domain"},
      {R"({"rules": [{"domain": "u.${name}"}]})",
       "rules[0].domain: unknown placeholder in \"u.${name}\""},
      {R"({"rules": [{"domain": "d", "keys": "k.*"}]})",
       "rules[0].keys: \"keys\" is a prefix already"},
      {R"({"rules": [{"domain": "d"}, {"domain": "n", "write": ["root", "carol"]}]})",
       "policy p.json: rules[1].write[1]: unknown user \"carol\""},
      {R"({"rules": [{"domain": "d", "read": ["@wheel"]}]})",
       "rules[0].read[0]: unknown group \"wheel\""},
      {R"({"rules": [{"domain": "d", "read": "*"}]})",
       "rules[0].read: expected an array of principals"},
      {R"({"rules": [{"domain": "d", "read": [0]}]})", "rules[0].read[0]: expected a string"},
      {R"({"rules": [{"domain": "d", "reed": []}]})", "rules[0]: unknown member \"reed\""},
      {R"({"rules": [{"domain": "d*", "keys": "k"}, {"domain": "d*", "keys": "k"}]})",
       "rules[1]: the same domain and keys as rules[0]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      // The result is dropped, because only a throw can pass: if Parse returns, the next line
      // fails the test.
      AccessPolicy::Parse(c.text, "p.json", kDaemonUid, Directory());
      ADD_FAILURE() << "accepted";
    } catch (const PolicyError& e) {
      // A substring is enough, so some rows leave out the "policy p.json: " in front.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Whoever may write the policy decides who reads and writes every setting:
// a file others may write, or of another owner, is refused.
TEST(AccessPolicy, LoadsOnlyAFileThatOnlyRootOrTheDaemonMayWrite) {
  zeb_test::ScopedTempDir dir("zeb-policy");
  const std::string path = dir.path() + "/policy.json";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the first load.
  std::ofstream(path) << R"({"rules": [{"domain": "d", "read": ["*"]}]})";
  struct Case {
    mode_t mode;
    uid_t daemon_uid;
    const char* message;  // empty: loads
  };
  // The new file belongs to the user running the test. Passing that uid as the daemon's satisfies
  // the ownership rule for whoever runs it and leaves the mode as the only thing that varies.
  const uid_t owner = ::geteuid();
  // Reading by others is accepted, as 0644 shows. 0664 adds the group's write bit and 0646 that of
  // others, and either one alone is enough for a refusal.
  const Case kCases[] = {
      {0644, owner, ""},
      {0600, owner, ""},
      {0664, owner, "refusing it: group or others may write it (mode 0664)"},
      {0646, owner, "refusing it: group or others may write it (mode 0646)"},
  };
  for (const Case& c : kCases) {
    // The trace prints the mode in decimal: 0664 shows up as 436.
    SCOPED_TRACE(c.mode);
    // The mode is set outright, so the umask in force when the file was created plays no part. If
    // chmod fails the test stops, since the load would then be judged against the wrong mode.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    try {
      EXPECT_EQ(AccessPolicy::Load(path, c.daemon_uid, Directory()).rule_count(), 1u);
      // Reached only when the load succeeded, so a row that expects a message fails here.
      EXPECT_STREQ(c.message, "");
    } catch (const PolicyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // Needed beside the search above: an empty string is found in any text, so a row meant to
      // load would otherwise pass while throwing.
      EXPECT_STRNE(c.message, "");
    }
  }
  // Giving a file to another uid takes root's privilege, so this part runs only when the tests do.
  if (owner == 0) {
    // The loop left the file at 0646. Without this the mode could cause the refusal and the owner
    // would go untested.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    try {
      // The file now belongs to uid 1000, which is neither root nor 990. The same file loads
      // further down once 1000 is passed as the daemon's uid.
      AccessPolicy::Load(path, kDaemonUid, Directory());
      ADD_FAILURE() << "a policy of uid 1000 loaded";
    } catch (const PolicyError& e) {
      EXPECT_NE(std::string(e.what()).find("it is owned by uid 1000; a policy must belong to "
                                           "root or to the daemon's uid (990)"),
                std::string::npos)
          << e.what();
    }
    // The daemon's own file is fine.
    EXPECT_EQ(AccessPolicy::Load(path, 1000, Directory()).rule_count(), 1u);
  }
  try {
    // A file that cannot be read raises the same PolicyError as a bad one, with the system's
    // reason in its text.
    AccessPolicy::Load(dir.path() + "/missing.json", owner, Directory());
    ADD_FAILURE() << "a missing file loaded";
  } catch (const PolicyError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.json: cannot read: No such file"),
              std::string::npos)
        << e.what();
  }
}

// The policy the system unit ships: everyone reads, root writes, each user has
// a domain of its own that nobody else reads.
TEST(AccessPolicy, TheShippedPolicyLetsEveryoneReadAndEachUserKeepADomain) {
  // Reads the real file from the source tree, so editing that policy can change the results here.
  // Its names are resolved against the table directory, so a user or group the table lacks would
  // make the parse throw.
  const AccessPolicy policy =
      AccessPolicy::Parse(zeb_test::ReadFileForTest(ZEB_SOURCE_DIR "/apps/settingsd/policy.json"),
                          "policy.json", kDaemonUid, Directory());
  // These callers have no supplementary groups, so what they are allowed comes from the user or
  // from "*".
  const Principal alice = Who(1000, 1000);
  const Principal bob = Who(1001, 1001);
  const Principal nameless = Who(4242, 4242);
  struct Case {
    const Principal& who;
    const char* domain;
    Right right;
    bool allowed;
  };
  // The nameless caller's row for "user." guards the placeholder: if ${user} became empty text
  // when there is no name, "user.${user}" would match this domain.
  const Case kCases[] = {
      {alice, "network", Right::kRead, true},     {alice, "network", Right::kWrite, false},
      {alice, "user.alice", Right::kWrite, true}, {alice, "user.alice", Right::kRead, true},
      {bob, "user.alice", Right::kRead, false},   {bob, "user.alice", Right::kWrite, false},
      {nameless, "user.", Right::kRead, false},   {nameless, "default", Right::kRead, true},
  };
  for (const Case& c : kCases) {
    // The rows have no name of their own, so the trace is put together from domain, right and uid.
    SCOPED_TRACE(std::string(c.domain) + " " + settingsd::RightName(c.right) + " uid " +
                 std::to_string(c.who.uid));
    EXPECT_EQ(policy.Decide(c.who, c.domain, c.right).AllowsKey("k"), c.allowed);
  }
}

// Wraps a parsed policy in the shared, read-only form that AccessControl takes, both when built
// and in Replace. Bad text throws PolicyError out of the test that passed it.
std::shared_ptr<const AccessPolicy> PolicyOf(const std::string& text) {
  return std::make_shared<const AccessPolicy>(
      AccessPolicy::Parse(text, "test", kDaemonUid, Directory()));
}

// What a caller is told, for each way a call is refused; what a replace needs;
// which domains a listing keeps.
TEST(AccessControl, RefusesWithAReasonNamingTheUidTheRightAndTheDomain) {
  settingsd::AccessControl control(PolicyOf(kPolicy), Directory(), kDaemonUid);
  // The arguments begin with uid, gid and pid, then come the supplementary groups. The pid appears
  // in the audit's lines but not in the reasons.
  const vorn::Caller nobody(65534, 65534, 4711, {}, false);
  const vorn::Caller alice(1000, 1000, 4712, {108}, false);
  struct Case {
    const char* name;
    // Holding the call and not its result delays it until the loop, when stderr is already
    // captured and the trace names the row. The lambdas capture by reference, so they must run
    // while control and the callers are in scope.
    std::function<settingsd::AccessRefusal()> call;
    const char* reason;  // empty: allowed
  };
  // The wording depends on how much is allowed. With no key allowed, the reason names just the
  // domain, even for a replace, as uid 65534 on "network" shows. With some allowed, it names the
  // refused key, or says that a replace needs every key. The newline in "net\nwork" is byte 0x0a
  // and comes out as the four characters \x0a, which keeps the reason on one line.
  const Case kCases[] = {
      {"a domain-wide right",
       [&] { return control.Require(&nobody, "network", Right::kWrite, {"a"}, 1); },
       "permission denied: uid 65534 may not write domain \"network\""},
      {"no keys named", [&] { return control.Require(&nobody, "user.alice", Right::kRead, {}); },
       "permission denied: uid 65534 may not read domain \"user.alice\""},
      {"one key of several",
       [&] {
         // Being allowed "theme" does not carry the call: one refused key refuses all of it, and
         // the reason names that key.
         return control.Require(&alice, "display.side", Right::kWrite, {"theme", "locked.x"}, 2);
       },
       "permission denied: uid 1000 may not write key \"locked.x\" of domain \"display.side\""},
      {"allowed keys",
       [&] { return control.Require(&alice, "display.side", Right::kWrite, {"theme"}); }, ""},
      {"a replace of a domain with a locked key",
       [&] { return control.RequireWholeDomain(&alice, "display.side", 3); },
       "permission denied: uid 1000 may not write every key of domain \"display.side\", which "
       "replacing it needs"},
      {"a replace of a domain it may not write at all",
       [&] { return control.RequireWholeDomain(&nobody, "network", 0); },
       "permission denied: uid 65534 may not write domain \"network\""},
      {"a replace it may do", [&] { return control.RequireWholeDomain(&alice, "network", 1); }, ""},
      {"a byte that is no text is escaped",
       [&] { return control.Require(&nobody, std::string("net\nwork"), Right::kWrite, {}); },
       "permission denied: uid 65534 may not write domain \"net\\x0awork\""},
      {"the daemon's own code",
       [&] { return control.Require(nullptr, "network", Right::kWrite, {}); }, ""},
  };
  testing::internal::CaptureStderr();  // the audit's lines
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty reason means the call is allowed.
    EXPECT_EQ(c.call(), c.reason);
  }
  // Ends the capture and gives stderr back; the text is dropped, as the audit has its own test.
  testing::internal::GetCapturedStderr();
  // The result keeps the order of the input. "nowhere" goes because no rule matches it, "user.bob"
  // because only bob reads it; "shared" stays because everyone reads it.
  EXPECT_EQ(control.Readable(&alice, {"network", "nowhere", "user.alice", "user.bob", "shared"}),
            (std::vector<std::string>{"network", "user.alice", "shared"}));
}

// A reload reaches callers whose decisions were kept: the next call decides
// under the new policy.
TEST(AccessControl, AReloadReachesDecisionsAlreadyKept) {
  settingsd::AccessControl control(PolicyOf(R"({"rules": [{"domain": "d", "read": ["*"]}]})"),
                                   Directory(), kDaemonUid);
  // The same caller object is used throughout, since the kept decisions go with the caller. A new
  // one for each call would leave nothing to go stale.
  const vorn::Caller bob(1001, 1001, 1, {}, false);
  // This call and the next put a decision for each right in place before the reload; without them
  // the checks after Replace would prove nothing.
  EXPECT_TRUE(control.Decide(&bob, "d", Right::kRead)->AllowsEveryKey());
  EXPECT_FALSE(control.Decide(&bob, "d", Right::kWrite)->AllowsSomeKey());
  // The new policy turns both answers round: it has no read list, and it names bob for writing. A
  // stale decision would fail whichever right it was kept for.
  control.Replace(PolicyOf(R"({"rules": [{"domain": "d", "write": ["bob"]}]})"));
  EXPECT_FALSE(control.Decide(&bob, "d", Right::kRead)->AllowsSomeKey());
  EXPECT_TRUE(control.Decide(&bob, "d", Right::kWrite)->AllowsEveryKey());
  // A caller that another AccessControl decided for is decided for anew.
  settingsd::AccessControl other(PolicyOf(R"({"rules": []})"), Directory(), kDaemonUid);
  // The decision last kept for bob allows every key of "d" for writing, while this policy has no
  // rules. Using the kept one here would give true.
  EXPECT_FALSE(other.Decide(&bob, "d", Right::kWrite)->AllowsSomeKey());
}

// Each refused write is one line with uid, pid, domain and the number of
// keys; past the burst the lines are counted, and the next one says so.
TEST(AccessControl, AuditsRefusedWritesWithinABound) {
  settingsd::AccessControl control(PolicyOf(kPolicy), Directory(), kDaemonUid);
  const vorn::Caller nobody(65534, 65534, 4711, {}, false);
  testing::internal::CaptureStderr();
  // Defined relative to the burst, so exactly five refusals go past it whatever kBurst is.
  const int kRefusals = settingsd::AccessAudit::kBurst + 5;
  for (int i = 0; i < kRefusals; ++i) {
    // Refusals past the burst still return their reason: the bound limits the log, not the policy.
    // The last argument is the number of keys that the audit line reports.
    EXPECT_NE(control.Require(&nobody, "network", Right::kWrite, {"a", "b", "c"}, 3), "");
  }
  // Reads are not audited.
  EXPECT_NE(control.Require(&nobody, "user.alice", Right::kRead, {"secret"}), "");
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line =
      "zeb-settingsd: refused write: uid 65534, pid 4711, domain \"network\", 3 keys: "
      "permission denied: uid 65534 may not write domain \"network\"\n";
  std::string expected;
  for (int i = 0; i < settingsd::AccessAudit::kBurst; ++i) expected += line;
  // Comparing the whole text also shows that neither the five extra writes nor the refused read
  // left a line.
  EXPECT_EQ(log, expected);
  // The five are kRefusals minus kBurst. A count of six would mean the refused read had been
  // included.
  EXPECT_EQ(control.audit().LeftOutForTesting(), 5u);
}

}  // namespace
