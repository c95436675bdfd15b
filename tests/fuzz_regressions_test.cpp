// Replays every input that ever broke a fuzz target (fuzz/regressions/<target>/)
// through the same entry function the fuzzer runs, so a fixed reader that
// regresses fails the ordinary test suite, sanitizer builds included.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "rix/rix_testing.h"
#include "targets.h"

namespace {

const std::string kRegressionsDir = std::string(ZEB_SOURCE_DIR) + "/fuzz/regressions";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name.rfind(".", 0) != 0) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FuzzRegression : public testing::TestWithParam<zeb_fuzz::Target> {};

TEST_P(FuzzRegression, EveryRecordedInputIsHandled) {
  const zeb_fuzz::Target& target = GetParam();
  const std::string dir = kRegressionsDir + "/" + target.name;
  for (const std::string& file : Entries(dir)) {
    SCOPED_TRACE(dir + "/" + file);
    const std::vector<uint8_t> input = ReadFile(dir + "/" + file);
    rix::ScopedRecorderForTesting quiet;  // fatal reports are expected here
    EXPECT_NO_THROW(target.run(input.data(), input.size()));
  }
}

// Edge inputs every reader must take, whatever it reads: nothing, one byte,
// a length or count of every extreme, and the largest input the fuzzer makes.
TEST_P(FuzzRegression, EdgeInputsAreHandled) {
  const zeb_fuzz::Target& target = GetParam();
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x00},
      {0xff, 0xff, 0xff, 0xff},
      {0xff, 0xff, 0xff, 0x7f, 0x00},
      {0x00, 0x00, 0x00, 0x80, 0x01, 0x02},
      std::vector<uint8_t>(zeb_fuzz::kMaxInputBytes + 7, 0x01),
      std::vector<uint8_t>(4096, 0xff),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("edge input " + std::to_string(i));
    rix::ScopedRecorderForTesting quiet;
    EXPECT_NO_THROW(target.run(inputs[i].data(), inputs[i].size()));
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzRegression, testing::ValuesIn(zeb_fuzz::AllTargets()),
                         [](const testing::TestParamInfo<zeb_fuzz::Target>& info) {
                           return std::string(info.param.name);
                         });

// A regression folder whose name matches no target would never be replayed.
TEST(FuzzRegressions, EveryFolderNamesATarget) {
  for (const std::string& folder : Entries(kRegressionsDir)) {
#if !ZEB_FUZZ_WITH_SCHEMA
    if (folder.rfind("daemon_", 0) == 0) continue;  // a build without the daemon
#endif
    EXPECT_NE(zeb_fuzz::FindTarget(folder), nullptr) << "fuzz/regressions/" << folder;
  }
}

}  // namespace
