/*
 * Turns the JSON text of a policy into rules and works out, for one caller, domain and right,
 * which keys that caller may use. Load vets and reads the file and hands its text to Parse, which
 * checks every rule, resolves names to ids and ends by building the lookup tables. Decide then
 * gathers the rules that match the domain, orders them by precedence and turns them into the steps
 * of a DomainAccess, which answers per key by the first prefix that fits. Problems in the policy
 * surface as PolicyError while loading or parsing, so Decide works on rules already checked.
 */
#include "access_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "json_text.h"

namespace zeb::settingsd {

using nlohmann::json;

namespace {

// A policy of ten thousand rules is a few hundred kilobytes; anything near
// this is not a policy, and reading it whole would only cost memory.
constexpr off_t kMaxPolicyBytes = 16 << 20;
// (uid_t)-1 and (gid_t)-1 mean "no id" to chown and setreuid: never a peer's.
constexpr unsigned long long kMaxId = std::numeric_limits<uid_t>::max() - 1ULL;

constexpr const char* kUserVariable = "${user}";
constexpr const char* kUidVariable = "${uid}";

// Never returns, so callers may use a value right after the check that would have rejected it, as
// ParsePrincipals does with `*gid`. An empty `where` drops out of the message; otherwise it reads
// like "policy p.json: rules: expected an array of rules".
[[noreturn]] void Reject(const std::string& origin, const std::string& where,
                         const std::string& why) {
  throw PolicyError("policy " + origin + ": " + (where.empty() ? "" : where + ": ") + why);
}

// Reads plain decimal digits only: no sign, no spaces. Ten digits are at most 9999999999, so the
// sum cannot overflow 64 bits before the range check. No value means "not an id", not an error:
// callers go on to try the text as a name, and so "4294967295" is looked up as one.
std::optional<unsigned long long> Number(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxId) return std::nullopt;
  return value;
}

// The mask drops the file type bits: 0100664 becomes "0664". What is left has at most four octal
// digits, so it fits the buffer with its terminator.
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

const char* RightName(Right right) { return right == Right::kRead ? "read" : "write"; }

// A domain or keys text, with ${user} and ${uid} in it standing for the
// caller's.
struct Template {
  std::string text;
  bool has_user = false;
  bool has_uid = false;
  // The text up to the first ${...}: whatever the caller, an expansion begins
  // with it, so a domain that does not is no match without expanding.
  std::string literal_head;

  bool templated() const { return has_user || has_uid; }

  // The text for `who` into `*out`; false when it names ${user} and the caller
  // has no user name.
  bool Expand(const Principal& who, std::string* out) const {
    // Without this check the dereference below would read an empty optional. `*out` is left as it
    // was, so a caller must not use it after false.
    if (has_user && !who.user_name) return false;
    out->clear();
    // One pass over the rule's own text: what is inserted is not scanned again, so a user name
    // that itself contains "${uid}" stays as it is.
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, std::strlen(kUserVariable), kUserVariable) == 0) {
        *out += *who.user_name;
        i += std::strlen(kUserVariable);
      } else if (text.compare(i, std::strlen(kUidVariable), kUidVariable) == 0) {
        *out += std::to_string(who.uid);
        i += std::strlen(kUidVariable);
      } else {
        const size_t next = std::min(text.find("${", i), text.size());
        // Copies the plain text up to the next "${". Taking at least one character keeps the loop
        // moving even if it stands on a "${" that is neither variable.
        out->append(text, i, std::max(next, i + 1) - i);
        i = std::max(next, i + 1);
      }
    }
    return true;
  }
};

// Who has one right under one rule.
struct Principals {
  bool everyone = false;
  bool self = false;             // ${uid}, or ${user} for a caller with a name
  bool self_needs_name = false;  // only ${user} named it
  std::vector<uid_t> uids;       // ascending
  std::vector<gid_t> gids;       // ascending

  // Relies on `uids` and `gids` being sorted, which ParsePrincipals does last. The caller's own
  // groups are walked one by one, so their order does not matter here.
  bool Match(const Principal& who) const {
    if (everyone) return true;
    // This takes any caller, or with only ${user} any caller that has a name. It is the ${...} in
    // the rule's domain or keys that ties the rule to one caller's settings.
    if (self && (!self_needs_name || who.user_name)) return true;
    if (std::binary_search(uids.begin(), uids.end(), who.uid)) return true;
    if (std::binary_search(gids.begin(), gids.end(), who.gid)) return true;
    for (const gid_t g : who.groups) {
      if (std::binary_search(gids.begin(), gids.end(), g)) return true;
    }
    return false;
  }
};

// Holds templates as written, while users and groups are already ids. An absent "read" or "write"
// leaves a default Principals, which matches nobody.
struct AccessPolicy::Rule {
  Template domain;  // without the '*' of a prefix
  bool prefix = false;
  Template keys;  // empty: every key
  Principals read;
  Principals write;

  const Principals& Holders(Right right) const { return right == Right::kRead ? read : write; }
};

namespace {

using Rule = AccessPolicy::Rule;

// Checks the ${...} in `text` (a rule's domain or keys at `where`).
Template ParseTemplate(const std::string& text, const std::string& origin,
                       const std::string& where) {
  Template t;
  t.text = text;
  t.literal_head = text.substr(0, text.find("${"));
  // Going on from i + 1 finds every "${", so a bad one after a good one is still refused. A "${"
  // without its closing brace counts as unknown too.
  for (size_t i = text.find("${"); i != std::string::npos; i = text.find("${", i + 1)) {
    if (text.compare(i, std::strlen(kUserVariable), kUserVariable) == 0) {
      t.has_user = true;
    } else if (text.compare(i, std::strlen(kUidVariable), kUidVariable) == 0) {
      t.has_uid = true;
    } else {
      Reject(origin, where,
             "unknown placeholder in " + JsonQuoted(text) + " (a rule knows ${user} and ${uid})");
    }
  }
  return t;
}

// The member must exist: `at` throws the JSON library's own exception for a missing one, not a
// PolicyError. ParseRule calls this only for members it has just met.
std::string StringMember(const json& rule, const char* member, const std::string& origin,
                         const std::string& where) {
  const json& value = rule.at(member);
  if (!value.is_string()) Reject(origin, where + "." + member, "expected a string");
  return value.get<std::string>();
}

// Names are resolved here, once: a user or group changed in the directory later has no effect on a
// policy already parsed. An empty array is allowed and matches nobody.
Principals ParsePrincipals(const json& list, const std::string& origin, const std::string& where,
                           const UserDirectory& directory) {
  if (!list.is_array()) Reject(origin, where, "expected an array of principals");
  Principals p;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    if (!list[i].is_string()) {
      Reject(origin, at,
             "expected a string: \"*\", a user, a uid, \"@group\", \"${user}\" or \"${uid}\"");
    }
    const std::string name = list[i].get<std::string>();
    if (name == "*") {
      p.everyone = true;
    } else if (name == kUidVariable) {
      p.self = true;
      // "${uid}" wins over "${user}" in either order: the caller is meant with or without a name,
      // so this list alone does not make the policy need user names.
      p.self_needs_name = false;
    } else if (name == kUserVariable) {
      if (!p.self) p.self_needs_name = true;
      p.self = true;
    } else if (!name.empty() && name[0] == '@') {
      const std::string group = name.substr(1);
      std::optional<gid_t> gid;
      // Digits are taken as the id itself without asking the directory, so the group need not
      // exist, and a group whose name is all digits cannot be given by name. Users below work the
      // same way.
      if (const auto number = Number(group)) {
        gid = static_cast<gid_t>(*number);
      } else {
        gid = directory.GroupId(group);
      }
      if (!gid) Reject(origin, at, "unknown group " + JsonQuoted(group));
      p.gids.push_back(*gid);
    } else {
      std::optional<uid_t> uid;
      if (const auto number = Number(name)) {
        uid = static_cast<uid_t>(*number);
      } else if (!name.empty()) {
        uid = directory.UserId(name);
      }
      if (!uid) Reject(origin, at, "unknown user " + JsonQuoted(name));
      p.uids.push_back(*uid);
    }
  }
  // Match searches both lists with binary_search, which gives wrong answers on unsorted input.
  std::sort(p.uids.begin(), p.uids.end());
  std::sort(p.gids.begin(), p.gids.end());
  return p;
}

Rule ParseRule(const json& node, const std::string& origin, const std::string& where,
               const UserDirectory& directory) {
  if (!node.is_object()) {
    Reject(origin, where, "expected a rule: {\"domain\": ..., \"read\": [...], \"write\": [...]}");
  }
  if (!node.contains("domain")) Reject(origin, where, "a rule needs a \"domain\"");
  Rule rule;
  for (const auto& [member, value] : node.items()) {
    const std::string at = where + "." + member;
    if (member == "domain") {
      std::string domain = StringMember(node, "domain", origin, where);
      if (domain.empty()) {
        Reject(origin, at,
               "empty; a domain is a name, or a prefix ending in '*' (\"*\": every domain)");
      }
      // "display.*" becomes the prefix "display."; "*" alone becomes the empty prefix, which every
      // domain begins with. The star must go before ParseTemplate, since Decide compares the
      // stored text with domain names.
      rule.prefix = domain.back() == '*';
      if (rule.prefix) domain.pop_back();
      if (domain.find('*') != std::string::npos) {
        Reject(origin, at, "'*' may only end a domain (it makes the rest a prefix)");
      }
      rule.domain = ParseTemplate(domain, origin, at);
    } else if (member == "keys") {
      const std::string keys = StringMember(node, "keys", origin, where);
      if (!keys.empty() && keys.back() == '*') {
        Reject(origin, at, "\"keys\" is a prefix already: leave out the '*'");
      }
      rule.keys = ParseTemplate(keys, origin, at);
    } else if (member == "read") {
      rule.read = ParsePrincipals(value, origin, at, directory);
    } else if (member == "write") {
      rule.write = ParsePrincipals(value, origin, at, directory);
    } else if (member == "comment") {
      // Called only for its type check; the text is dropped.
      StringMember(node, "comment", origin, where);
    } else {
      Reject(origin, where,
             "unknown member " + JsonQuoted(member) +
                 " (a rule takes \"domain\", \"keys\", \"read\", \"write\" and \"comment\")");
    }
  }
  return rule;
}

}  // namespace

// Expects steps in order of precedence, ending with an empty prefix. With no steps at all, all_of
// would be true and every key allowed, so each caller here passes a closing step.
DomainAccess::DomainAccess(std::vector<Step> steps) {
  // A step that an earlier one covers whole (its prefix begins with the
  // earlier's) decides no key: leave it out, so that the flags below are true.
  for (Step& step : steps) {
    // A shorter prefix can come first, because an exact domain outranks a longer "keys". After
    // {"a.", allowed}, a step {"a.b", denied} never decides; kept, it would make `every_key_`
    // false though every key might be allowed.
    const bool covered = std::any_of(steps_.begin(), steps_.end(), [&](const Step& earlier) {
      return step.prefix.compare(0, earlier.prefix.size(), earlier.prefix) == 0;
    });
    if (!covered) steps_.push_back(std::move(step));
  }
  every_key_ = std::all_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.allowed; });
  some_key_ = std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.allowed; });
}

DomainAccess DomainAccess::All() { return DomainAccess({Step{"", true}}); }
DomainAccess DomainAccess::None() { return DomainAccess({Step{"", false}}); }

bool DomainAccess::AllowsKey(std::string_view key) const {
  if (every_key_) return true;
  if (!some_key_) return false;
  // The first match decides, so the order is the precedence. A key shorter than the prefix
  // compares unequal and goes on to the next step.
  for (const Step& step : steps_) {
    if (key.compare(0, step.prefix.size(), step.prefix) == 0) return step.allowed;
  }
  return false;  // not reached: the last step takes every key
}

// These are defined here and not in the header because `rules_` is a vector of Rule, and Rule is
// complete only in this file.
AccessPolicy::AccessPolicy() = default;
AccessPolicy::AccessPolicy(AccessPolicy&&) noexcept = default;
AccessPolicy& AccessPolicy::operator=(AccessPolicy&&) noexcept = default;
AccessPolicy::~AccessPolicy() = default;

size_t AccessPolicy::rule_count() const { return rules_.size(); }

AccessPolicy AccessPolicy::Load(const std::string& path, uid_t daemon_uid,
                                const UserDirectory& directory) {
  // Nonblocking, so that a FIFO put in its place cannot hold the daemon up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) Reject(path, "", std::string("cannot read: ") + std::strerror(errno));
  struct stat st {};
  std::string text;
  // Failures are collected here rather than thrown at once, so that the descriptor is closed on
  // the way to the single Reject below.
  std::string fault;
  // Asks about the open descriptor, not the path: type, owner and mode are those of the very file
  // read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    fault = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    fault = "cannot read: not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != daemon_uid) {
    fault = "refusing it: it is owned by uid " + std::to_string(st.st_uid) +
            "; a policy must belong to root or to the daemon's uid (" + std::to_string(daemon_uid) +
            ")";
  } else if ((st.st_mode & 022) != 0) {
    // The mask is the write bits of group and others: 0644 passes, 0664 leaves 020 and is refused.
    fault = "refusing it: group or others may write it (mode " + Octal(st.st_mode) +
            "); only its owner may";
  } else if (st.st_size > kMaxPolicyBytes) {
    fault = "refusing it: " + std::to_string(st.st_size) + " bytes, more than a policy has";
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return less than asked, so it repeats until the size from fstat is reached. If
    // the file has shrunk, read returns 0 and the text is cut to what came; bytes added after
    // fstat are not read.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) fault = std::string("cannot read: ") + std::strerror(errno);
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!fault.empty()) Reject(path, "", fault);
  return Parse(text, path, daemon_uid, directory);
}

AccessPolicy AccessPolicy::Parse(const std::string& text, const std::string& origin,
                                 uid_t daemon_uid, const UserDirectory& directory) {
  const json document = ParseJsonDocument<PolicyError>(text, "policy " + origin + ": ");
  if (!document.is_object()) Reject(origin, "", "expected an object: {\"rules\": [...]}");
  for (const auto& [member, value] : document.items()) {
    if (member != "rules") {
      Reject(origin, "", "unknown member " + JsonQuoted(member) + " (a policy holds \"rules\")");
    }
  }
  if (!document.contains("rules")) Reject(origin, "", "no \"rules\"");
  const json& rules = document.at("rules");
  if (!rules.is_array()) Reject(origin, "rules", "expected an array of rules");
  AccessPolicy policy;
  policy.daemon_uid_ = daemon_uid;
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string where = "rules[" + std::to_string(i) + "]";
    Rule rule = ParseRule(rules[i], origin, where, directory);
    for (size_t j = 0; j < policy.rules_.size(); ++j) {
      const Rule& other = policy.rules_[j];
      // Compares the texts as written, before any expansion. `prefix` tells "a" from "a*", whose
      // stored texts are equal, and a missing "keys" equals an empty one.
      if (other.domain.text == rule.domain.text && other.prefix == rule.prefix &&
          other.keys.text == rule.keys.text) {
        Reject(origin, where,
               "the same domain and keys as rules[" + std::to_string(j) +
                   "]; say all of it in one rule");
      }
    }
    policy.needs_user_names_ = policy.needs_user_names_ || rule.domain.has_user ||
                               rule.keys.has_user || rule.read.self_needs_name ||
                               rule.write.self_needs_name;
    policy.rules_.push_back(std::move(rule));
  }
  // Runs once, after the last rule: it appends to the tables, so a second run would list each rule
  // twice.
  policy.Index();
  return policy;
}

void AccessPolicy::Index() {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (rule.domain.templated()) {
      // The tables hold positions in `rules_`, not pointers, so they stay valid when the policy is
      // moved.
      templated_.push_back(i);
    } else if (rule.prefix) {
      prefixes_[rule.domain.text].push_back(i);
      prefix_lengths_.push_back(rule.domain.text.size());
    } else {
      exact_[rule.domain.text].push_back(i);
    }
  }
  std::sort(prefix_lengths_.begin(), prefix_lengths_.end());
  // Two rules for "display.*" with different keys both add length 8. Without this, Decide would
  // look that prefix up twice and consider its rules twice.
  prefix_lengths_.erase(std::unique(prefix_lengths_.begin(), prefix_lengths_.end()),
                        prefix_lengths_.end());
}

DomainAccess AccessPolicy::Decide(const Principal& who, const std::string& domain,
                                  Right right) const {
  if (who.uid == 0 || who.uid == daemon_uid_) return DomainAccess::All();
  struct Candidate {
    size_t rule;
    size_t domain_rank;       // an exact name above every prefix, a longer prefix higher
    const std::string* keys;  // the rule's own, or `expanded`
    std::string expanded;     // for keys with ${...} in them
  };
  std::vector<Candidate> candidates;
  auto consider = [&](size_t index, size_t domain_rank) {
    const Rule& rule = rules_[index];
    Candidate c{index, domain_rank, &rule.keys.text, std::string()};
    if (rule.keys.templated()) {
      // A rule whose keys name ${user}, for a caller without a name, takes none.
      if (!rule.keys.Expand(who, &c.expanded)) return;
      // Null stands for `expanded`. A pointer to the candidate's own string would dangle once the
      // vector grows or the sort moves candidates around; keys_of picks the right one on each use.
      c.keys = nullptr;
    }
    candidates.push_back(std::move(c));
  };
  auto keys_of = [](const Candidate& c) -> const std::string& {
    return c.keys != nullptr ? *c.keys : c.expanded;
  };
  constexpr size_t kExact = std::numeric_limits<size_t>::max();
  if (const auto it = exact_.find(domain); it != exact_.end()) {
    for (const size_t index : it->second) consider(index, kExact);
  }
  // One lookup per distinct length instead of one per rule: for "display.main" and lengths 0 and 8
  // it tries "" and "display.". Lengths ascend, so the first that is longer than the domain ends
  // the search.
  for (const size_t length : prefix_lengths_) {
    if (length > domain.size()) break;
    if (const auto it = prefixes_.find(domain.substr(0, length)); it != prefixes_.end()) {
      for (const size_t index : it->second) consider(index, length);
    }
  }
  std::string name;
  for (const size_t index : templated_) {
    const Rule& rule = rules_[index];
    const std::string& head = rule.domain.literal_head;
    // A cheap test that spares the expansion for most domains that cannot match.
    if (domain.compare(0, head.size(), head) != 0) continue;
    if (!rule.domain.Expand(who, &name)) continue;
    if (rule.prefix ? domain.compare(0, name.size(), name) == 0 : domain == name) {
      // Ranked by the expanded length: for alice, "user.${user}*" counts 10 characters and so goes
      // before "user.*" with 5.
      consider(index, rule.prefix ? name.size() : kExact);
    }
  }
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.domain_rank != b.domain_rank) return a.domain_rank > b.domain_rank;
    if (keys_of(a).size() != keys_of(b).size()) return keys_of(a).size() > keys_of(b).size();
    // std::sort does not keep equal elements in order, so the place in the file has to be compared
    // explicitly.
    return a.rule < b.rule;
  });
  std::vector<DomainAccess::Step> steps;
  for (const Candidate& c : candidates) {
    const std::string& keys = keys_of(c);
    // A matching rule that does not list the caller still adds a step, a denying one. It settles
    // its keys, and a broader rule that would allow them is not asked.
    steps.push_back(DomainAccess::Step{keys, rules_[c.rule].Holders(right).Match(who)});
    if (keys.empty()) break;  // takes every key left: nothing after it decides
  }
  // Adds the closing step that DomainAccess relies on, unless a rule without keys has already
  // supplied it. Keys that no rule takes are thus denied.
  if (steps.empty() || !steps.back().prefix.empty()) {
    steps.push_back(DomainAccess::Step{"", false});  // no rule: only root and the daemon's uid
  }
  return DomainAccess(std::move(steps));
}

}  // namespace zeb::settingsd
