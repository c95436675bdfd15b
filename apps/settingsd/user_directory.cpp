// The system's users and groups, for the policy (access_policy.h).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "access_policy.h"

namespace zeb::settingsd {

namespace {

// Room for one passwd or group entry; doubled while the library says ERANGE
// (a group with many members), up to kMaxEntryBytes.
constexpr size_t kFirstEntryBytes = 4096;
constexpr size_t kMaxEntryBytes = 1 << 20;

// Calls `lookup(buffer, size, &found)` (a getXXX_r) with a buffer that grows
// until the entry fits; true when it found one.
template <typename Lookup>
bool LookUp(Lookup lookup) {
  std::vector<char> buffer(kFirstEntryBytes);
  for (;;) {
    bool found = false;
    const int error = lookup(buffer.data(), buffer.size(), &found);
    if (error != ERANGE) return error == 0 && found;
    if (buffer.size() >= kMaxEntryBytes) return false;
    buffer.resize(buffer.size() * 2);
  }
}

class SystemDirectory final : public UserDirectory {
 public:
  std::optional<uid_t> UserId(const std::string& name) const override {
    passwd entry{};
    const bool found = LookUp([&](char* buffer, size_t size, bool* hit) {
      passwd* result = nullptr;
      const int error = ::getpwnam_r(name.c_str(), &entry, buffer, size, &result);
      *hit = result != nullptr;
      return error;
    });
    return found ? std::optional<uid_t>(entry.pw_uid) : std::nullopt;
  }

  std::optional<gid_t> GroupId(const std::string& name) const override {
    group entry{};
    const bool found = LookUp([&](char* buffer, size_t size, bool* hit) {
      group* result = nullptr;
      const int error = ::getgrnam_r(name.c_str(), &entry, buffer, size, &result);
      *hit = result != nullptr;
      return error;
    });
    return found ? std::optional<gid_t>(entry.gr_gid) : std::nullopt;
  }

  std::optional<std::string> UserName(uid_t uid) const override {
    std::optional<std::string> name;
    LookUp([&](char* buffer, size_t size, bool* hit) {
      passwd entry{};
      passwd* result = nullptr;
      const int error = ::getpwuid_r(uid, &entry, buffer, size, &result);
      *hit = result != nullptr;
      if (result != nullptr) name = std::string(entry.pw_name);
      return error;
    });
    return name;
  }
};

}  // namespace

const UserDirectory& SystemUserDirectory() {
  static const SystemDirectory directory;
  return directory;
}

}  // namespace zeb::settingsd
