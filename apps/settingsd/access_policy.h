#ifndef ZEB_SETTINGSD_ACCESS_POLICY_H
#define ZEB_SETTINGSD_ACCESS_POLICY_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zeb::settingsd {

// A policy file that cannot be read, or says something it may not. The
// message names the file and the place in it.
class PolicyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Users and groups by name: the system's (NSS) in the daemon, a table in
// tests and the fuzzer.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  virtual std::optional<uid_t> UserId(const std::string& name) const = 0;
  virtual std::optional<gid_t> GroupId(const std::string& name) const = 0;
  virtual std::optional<std::string> UserName(uid_t uid) const = 0;
};

// getpwnam_r, getgrnam_r and getpwuid_r. Thread-safe.
const UserDirectory& SystemUserDirectory();

enum class Right { kRead, kWrite };
const char* RightName(Right right);  // "read", "write"

// Who asks, as far as a policy cares: the kernel's uid, gid and supplementary
// groups of the caller, and its user's name where a rule needs it (${user}).
struct Principal {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // ascending
  std::optional<std::string> user_name;
};

// What one principal may do in one domain with one right: the verdict per
// key. Immutable.
class DomainAccess final {
 public:
  // Every key, or none.
  static DomainAccess All();
  static DomainAccess None();

  bool AllowsKey(std::string_view key) const;
  bool AllowsEveryKey() const { return every_key_; }
  bool AllowsSomeKey() const { return some_key_; }

 private:
  friend class AccessPolicy;
  // One rule in effect: keys with `prefix` get `allowed`, unless an earlier
  // step took them. The last step's prefix is empty (every key).
  struct Step {
    std::string prefix;
    bool allowed = false;
  };
  explicit DomainAccess(std::vector<Step> steps);

  std::vector<Step> steps_;  // most specific first
  bool every_key_ = false;
  bool some_key_ = false;
};

// The rules of a --policy file:
//
//   {"rules": [
//     {"domain": "network", "read": ["*"], "write": ["root", "@netdev"]},
//     {"domain": "user.${user}", "read": ["${user}"], "write": ["${user}"]},
//     {"domain": "display.*", "keys": "locked.", "read": ["*"], "write": ["root"]}
//   ]}
//
// A rule's domain is a name, or a prefix when it ends in '*' (only there);
// ${user} and ${uid} in it (and in "keys") stand for the caller's user name
// and uid. "keys" narrows the rule to keys that begin with it. "read" and
// "write" list who has that right: "*" (everyone), a user name, a numeric
// uid, "@group" (a group name or a numeric gid), "${user}" or "${uid}" (the
// caller itself). A missing list gives that right to nobody. "comment" (a
// string) is for the reader. Anything else (another member, a type, an
// unknown user or group, a rule without a domain, a second rule with the same
// domain and keys) is refused, naming its place.
//
// Deciding for (caller, domain, key, right): the rules whose domain matches,
// most specific first: an exact name over a longer prefix over a shorter one;
// within that, a rule with a longer "keys" over a shorter one over one
// without; between equals, the earlier in the file. The first of them whose
// keys take the key decides. Where none does, only the daemon's own uid and
// root have the right; those two have every right whatever the rules say (the
// database is theirs to open anyway).
//
// Immutable once built: any number of threads may decide at once.
class AccessPolicy final {
 public:
  // Reads the file at `path`, which only root or `daemon_uid` may be able to
  // write (its owner one of them, no write access for group or others: whoever
  // writes the policy decides who reads and writes every setting). Throws
  // PolicyError naming the file.
  static AccessPolicy Load(const std::string& path, uid_t daemon_uid,
                           const UserDirectory& directory = SystemUserDirectory());
  // Checks `text`; `origin` names it in error messages.
  static AccessPolicy Parse(const std::string& text, const std::string& origin, uid_t daemon_uid,
                            const UserDirectory& directory);

  DomainAccess Decide(const Principal& who, const std::string& domain, Right right) const;

  // Whether some rule says ${user}: only then is a caller's name looked up.
  bool NeedsUserNames() const { return needs_user_names_; }
  size_t rule_count() const;

  AccessPolicy(AccessPolicy&&) noexcept;
  AccessPolicy& operator=(AccessPolicy&&) noexcept;
  ~AccessPolicy();

  struct Rule;  // one rule as read (access_policy.cpp)

 private:
  AccessPolicy();
  void Index();

  uid_t daemon_uid_ = 0;
  bool needs_user_names_ = false;
  std::vector<Rule> rules_;
  // Rules without ${...} in their domain, by domain name or prefix; those
  // with it are matched one by one.
  std::unordered_map<std::string, std::vector<size_t>> exact_;
  std::unordered_map<std::string, std::vector<size_t>> prefixes_;
  std::vector<size_t> prefix_lengths_;  // ascending, each once
  std::vector<size_t> templated_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_ACCESS_POLICY_H
