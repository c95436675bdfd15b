#ifndef ZEB_TESTS_SUPPORT_OTHER_UID_H
#define ZEB_TESTS_SUPPORT_OTHER_UID_H

// Programs run as another user (ChildOptions::user, root only), for tests of
// what a server lets other uids do.

#include <string>
#include <vector>

namespace zeb_test {

// The build tree may sit where only its owner can enter (a private temporary
// directory, root's home): programs of another uid, and the libraries they
// load, run from a copy in a fresh directory anybody can enter and list,
// removed on destruction. `programs` are copied under their file names, and
// every shared library of the build beside them (run them with
// LD_LIBRARY_PATH=dir()).
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::vector<std::string>& programs);
  ~ReachableCopy();
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  // Empty when the copy could not be made.
  const std::string& dir() const { return dir_; }
  // The copy of `program`, as given to the constructor.
  std::string Of(const std::string& program) const;

 private:
  std::string dir_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_OTHER_UID_H
