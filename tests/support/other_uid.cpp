/*
 * Fills a fresh directory under /tmp with programs and libraries and removes it on destruction. An
 * empty dir_ marks failure, which the caller must check before using Of.
 */
#include "support/other_uid.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace zeb_test {

namespace fs = std::filesystem;

ReachableCopy::ReachableCopy(const std::vector<std::string>& programs) {
  char templ[] = "/tmp/zeb-other-uid.XXXXXX";
  if (::mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  std::error_code failed;
  // mkdtemp creates the directory with mode 0700; these bits make it 0755.
  fs::permissions(dir_,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  failed);
  for (const std::string& program : programs) {
    if (!failed) fs::copy_file(program, Of(program), failed);
  }
  std::stringstream lib_dirs(ZEB_TEST_LIBRARY_DIRS);
  for (std::string lib_dir; !failed && std::getline(lib_dirs, lib_dir, ':');) {
    for (const auto& entry : fs::directory_iterator(lib_dir)) {
      const std::string name = entry.path().filename().string();
      const fs::path copy = fs::path(dir_) / name;
      // libx.so.1 passes, libx.a does not. When two directories hold the same name, the first one
      // listed wins, because copy_file fails on an existing target.
      if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos && !fs::exists(copy)) {
        fs::copy_file(entry.path(), copy, failed);  // a link's target, under its name
      }
    }
  }
  // Clearing dir_ also leaves the destructor nothing to remove.
  if (failed) {
    fs::remove_all(dir_, failed);
    dir_.clear();
  }
}

ReachableCopy::~ReachableCopy() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string ReachableCopy::Of(const std::string& program) const {
  return dir_ + "/" + fs::path(program).filename().string();
}

}  // namespace zeb_test
