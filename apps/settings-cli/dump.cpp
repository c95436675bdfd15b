#include "dump.h"

#include <fcntl.h>
#include <unistd.h>
#include <vorn/server_info.h>
#include <zeb/zebx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "connect.h"
#include "escape.h"
#include "read_parts.h"

namespace zeb::settings_cli {

namespace {

using brel::iface::zeb::SettingItem;
namespace zebx = brel::iface::zebx;

struct DumpDomain {
  std::string name;
  std::vector<SettingItem> items;
};

// All of descriptor `fd`, or Failure "load: SOURCE: <the system's reason>".
std::string ReadAll(int fd, const std::string& source) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      throw Failure{"load: " + source + ": " + std::strerror(errno) + "; nothing was loaded"};
    }
  }
}

std::string ReadDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"load: " + path + ": " + std::strerror(errno) + "; nothing was loaded"};
  try {
    std::string bytes = ReadAll(fd, path);
    ::close(fd);
    return bytes;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// The whole dump, checked before anything is written: a dump that does not
// parse changes nothing. A domain named twice or more is one domain, its
// blocks in order (so a later key wins), where it was first named.
std::vector<DumpDomain> ParseDump(const std::string& text, const std::string& source) {
  std::vector<DumpDomain> domains;
  std::map<std::string, size_t> where;  // domain name -> its place in `domains`
  DumpDomain* current = nullptr;
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  auto fail = [&](const std::string& what) {
    throw Failure{"load: " + source + ", line " + std::to_string(number) + ": " + what +
                  "; nothing was loaded"};
  };
  auto unescape = [&](const std::string& escaped, const char* what) {
    std::string error;
    std::optional<std::string> bytes = Unescape(escaped, &error);
    if (!bytes) fail(std::string(what) + ": " + error);
    // The daemon keeps no empty key nor domain.
    if (bytes->empty()) fail(std::string("an empty ") + what);
    return *bytes;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') fail("a domain line must end with ']'");
      std::string name = unescape(line.substr(1, line.size() - 2), "domain");
      const auto [place, is_new] = where.emplace(name, domains.size());
      if (is_new) domains.push_back(DumpDomain{std::move(name), {}});
      current = &domains[place->second];
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) fail("expected KEY=VALUE or [DOMAIN]");
    if (current == nullptr) fail("a setting before the first [DOMAIN] line");
    std::string key = unescape(line.substr(0, equals), "key");
    std::string error;
    std::optional<std::string> value = Unescape(line.substr(equals + 1), &error);
    if (!value) fail("value: " + error);
    current->items.emplace_back(std::move(key), std::move(*value));
  }
  return domains;
}

// Settings one write carries: the daemon's limit of one call.
constexpr size_t kItemsPerCall = 10000;
// Bytes one call of a load in parts carries: well inside the frame limit
// (4 MiB unless set), so a part never costs the connection, and large enough
// that a million settings take a few hundred calls.
constexpr size_t kBytesPerCall = size_t{1} << 20;

// Writes one domain of a dump in one commit: with one call when it fits
// one, else as a load in parts (the daemon gathers them and writes them in
// one transaction), so a domain of any size is whole or untouched.
zebx::Result<zebx::Revision> LoadDomain(zebx::IDomain& domain,
                                        const std::vector<SettingItem>& items, bool replace) {
  const size_t most_bytes =
      std::min<size_t>(kBytesPerCall, brel::shelf::vorn::FrameLimitInForce() / 2);
  // Each item goes as two lengths and its bytes.
  auto bytes_of = [](const SettingItem& item) {
    return 8 + item.getKey().size() + item.getValue().size();
  };
  size_t total = 0;
  for (const SettingItem& item : items) total += bytes_of(item);
  if (items.size() <= kItemsPerCall && total <= most_bytes) {
    return replace ? domain.replace(items) : domain.write(items);
  }
  zebx::Result<std::shared_ptr<zebx::ILoad>> load = domain.load(replace);
  if (!load) return brel::shelf::vorn::Failed{load.outcome()};
  std::vector<SettingItem> part;
  size_t part_bytes = 0;
  for (size_t i = 0; i <= items.size(); ++i) {
    const bool full = i == items.size() || part.size() == kItemsPerCall ||
                      (!part.empty() && part_bytes + bytes_of(items[i]) > most_bytes);
    if (full && !part.empty()) {
      const zebx::Result<void> added = (*load)->add(part);
      if (!added) return brel::shelf::vorn::Failed{added.outcome()};
      part.clear();
      part_bytes = 0;
    }
    if (i == items.size()) break;
    part_bytes += bytes_of(items[i]);
    part.push_back(items[i]);
  }
  return (*load)->commit();
}

}  // namespace

std::string EscapeDumpKey(const std::string& key) {
  std::string text = Escape(key, "=");
  if (!text.empty() && (text[0] == '[' || text[0] == '#')) {
    text = (text[0] == '[' ? "\\x5b" : "\\x23") + text.substr(1);
  }
  return text;
}

void RunDump(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"dump: takes no operands"};
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended(in);
  const std::vector<std::string> domains = (in.given & kDomainOption) != 0
                                               ? std::vector<std::string>{in.domain}
                                               : Checked(server->listDomains(), in);
  std::cout << "# zeb-settings dump\n";
  for (const std::string& name : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(name), in);
    // The whole domain before any of it is printed: in parts at one revision.
    const std::vector<zebx::EntriesSnapshot> parts =
        Checked(ReadWholeDomain(*domain, false), in);
    std::cout << '[' << Escape(name, "]") << "]\n";
    for (const zebx::EntriesSnapshot& part : parts) {
      for (const zebx::EntryView& entry : part) {
        std::cout << EscapeDumpKey(std::string(entry.key)) << '=' << Escape(std::string(entry.value))
                  << '\n';
      }
    }
  }
}

void RunLoad(Invocation& in) {
  if (in.operands.size() > 1) throw UsageError{"load: reads at most one FILE"};
  const bool from_stdin = in.operands.empty() || in.operands.front() == "-";
  const std::string source = from_stdin ? "standard input" : in.operands.front();
  const std::vector<DumpDomain> domains =
      ParseDump(from_stdin ? ReadAll(STDIN_FILENO, source) : ReadDumpFile(source), source);
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended(in);
  size_t loaded = 0;
  for (const DumpDomain& d : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(d.name), in);
    const zebx::Result<zebx::Revision> written = LoadDomain(*domain, d.items, in.replace);
    if (!written) {
      throw Failure{"load: domain " + Escape(d.name) + ": " + written.error() + " (" +
                    std::to_string(loaded) +
                    " domain(s) before it were loaded, it and those after it were not)"};
    }
    ++loaded;
  }
}

}  // namespace zeb::settings_cli
