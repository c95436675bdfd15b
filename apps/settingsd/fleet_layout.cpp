/*
 * Translates between fleet settings and etcd key names, and decides which domains belong to the
 * fleet. Building a key escapes the domain and appends the setting's key untouched; parsing cuts
 * the two apart, unescapes the domain and escapes it again to check its spelling. The pattern list
 * is validated as it is split, so matching can rely on non-empty patterns.
 */
#include "fleet_layout.h"

#include <stdexcept>

namespace zeb::settingsd {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string EscapeDomain(const std::string& domain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(domain.size());
  for (const char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte keeps values from 0x80 up positive, so they fail the range test and index
    // kHex within bounds: 0xC3 becomes %C3.
    if (byte > 0x20 && byte < 0x7f && c != '/' && c != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::optional<std::string> UnescapeDomain(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%2" stops here (2 >= 2), while "%2F" goes on to give 2 * 16 + 15
    // = 47, a slash.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

DomainPatterns DomainPatterns::Parse(const std::string& list) {
  DomainPatterns patterns;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string pattern =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty list, a doubled comma and a trailing comma all end up here.
    if (pattern.empty()) throw std::invalid_argument("an empty domain pattern in \"" + list + "\"");
    const size_t star = pattern.find('*');
    if (star != std::string::npos && star + 1 != pattern.size()) {
      throw std::invalid_argument("domain pattern \"" + pattern +
                                  "\": \"*\" may only end a pattern");
    }
    patterns.patterns_.push_back(pattern);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return patterns;
}

bool DomainPatterns::Matches(const std::string& domain) const {
  for (const std::string& pattern : patterns_) {
    if (pattern.back() == '*') {
      // A domain shorter than the part before the star compares unequal; for "*" alone that part
      // has length 0, so every domain matches.
      if (domain.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return true;
    } else if (domain == pattern) {
      return true;
    }
  }
  return false;
}

std::string CheckedEtcdPrefix(const std::string& prefix) {
  if (prefix.empty()) throw std::invalid_argument("the etcd prefix is empty");
  return prefix;
}

// settings_ is built from prefix_, so prefix_ must stay declared first.
FleetLayout::FleetLayout(std::string prefix)
    : prefix_(CheckedEtcdPrefix(prefix)), settings_(prefix_ + "settings/") {}

std::string FleetLayout::DomainPrefix(const std::string& domain) const {
  return settings_ + EscapeDomain(domain) + "/";
}

std::string FleetLayout::SettingKey(const std::string& domain, const std::string& key) const {
  return DomainPrefix(domain) + key;
}

std::optional<FleetLayout::Place> FleetLayout::Parse(const std::string& etcd_key) const {
  if (etcd_key.compare(0, settings_.size(), settings_) != 0) return std::nullopt;
  // An escaped domain holds no slash, so the first one ends it; later slashes belong to the key.
  const size_t slash = etcd_key.find('/', settings_.size());
  if (slash == std::string::npos) return std::nullopt;
  const std::string written = etcd_key.substr(settings_.size(), slash - settings_.size());
  std::optional<std::string> domain = UnescapeDomain(written);
  // Only the one way the layout writes a domain: "%61" for "a", or a raw space,
  // would be a second etcd key for the same setting.
  if (!domain || EscapeDomain(*domain) != written) return std::nullopt;
  return Place{std::move(*domain), etcd_key.substr(slash + 1)};
}

}  // namespace zeb::settingsd
