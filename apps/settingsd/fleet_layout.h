#ifndef ZEB_SETTINGSD_FLEET_LAYOUT_H
#define ZEB_SETTINGSD_FLEET_LAYOUT_H

// Which domains are fleet domains, and where their settings live in etcd.
//
// The key layout, under a prefix (`--etcd-prefix`, "/zeb/" by default), so
// that a change made straight in etcd (etcdctl put) reaches every daemon:
//
//   PREFIX "settings/" DOMAIN "/" KEY  ->  the value, bytes as they are
//   PREFIX "history"                   ->  the fleet's history id (decimal)
//
// DOMAIN is the domain name with every byte outside printable ASCII, every
// space, "/" and "%" written %XX (two hex digits), so that a domain never
// holds the separator; KEY is the setting's key, bytes as they are. For
// instance domain "proxy", key "http.host": /zeb/settings/proxy/http.host.
// The history id names this fleet's run of revisions; a daemon that finds
// another one than its copy was made from re-reads the whole fleet.

#include <optional>
#include <string>
#include <vector>

namespace zeb::settingsd {

// Domain patterns (`--etcd-domains`): a name, or a name ending in "*" for every
// domain that begins with what stands before it ("*" alone: every domain).
class DomainPatterns final {
 public:
  // "fleet.*,proxy". Throws std::invalid_argument naming an empty pattern or
  // one with "*" anywhere but at its end.
  static DomainPatterns Parse(const std::string& list);
  DomainPatterns() = default;

  bool Matches(const std::string& domain) const;
  bool empty() const { return patterns_.empty(); }
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;  // as given
};

// Throws std::invalid_argument for a prefix etcd's keys cannot begin with
// sensibly (empty).
std::string CheckedEtcdPrefix(const std::string& prefix);

class FleetLayout final {
 public:
  explicit FleetLayout(std::string prefix);

  // Everything of the fleet: the watch and a full read cover this range.
  const std::string& prefix() const { return prefix_; }
  std::string HistoryKey() const { return prefix_ + "history"; }
  // Where `domain`'s settings begin (every key of it has this prefix).
  std::string DomainPrefix(const std::string& domain) const;
  std::string SettingKey(const std::string& domain, const std::string& key) const;

  struct Place {
    std::string domain;
    std::string key;
  };
  // The domain and key of an etcd key under settings/; nullopt for the
  // history key, for keys outside the layout, and for a domain part that is
  // not written exactly as the layout writes it (a bad %XX, "%61" for "a", a
  // raw space), which would make a second key for one setting: a daemon
  // leaves those alone.
  std::optional<Place> Parse(const std::string& etcd_key) const;

 private:
  std::string prefix_;
  std::string settings_;  // prefix_ + "settings/"
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_FLEET_LAYOUT_H
