// The diagnostics library: line format, trace gating, the test sink, and whole
// lines under concurrency (checked on a real pipe standing in for stderr).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix.h"
#include "rix/rix_testing.h"

namespace {

// Redirects stderr into a pipe for the lifetime of the object; a thread drains
// the pipe so that writers never block on a full pipe.
class CapturedStderr {
 public:
  CapturedStderr() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out_.append(buf, n);
    });
  }
  ~CapturedStderr() { Take(); }

  std::string Take() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      ::close(fds_[1]);  // the reader sees end of file once every copy is closed
      saved_ = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string out_;
  std::thread reader_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a whole line";
  return lines;
}

TEST(Diagnostics, FatalReportIsOneLineWithAllItsParts) {
  CapturedStderr err;
  rix_sds_log("src/zebstub/zebstub.cpp", 42, "brel::iface::zeb::ZebServerStub::Receive", "ZEB",
              rix_sds_fatal(1, 11504, "Unsupported method"));
  EXPECT_EQ(err.Take(),
            "ZEB FATAL src/zebstub/zebstub.cpp:42 brel::iface::zeb::ZebServerStub::Receive: "
            "Unsupported method [1/11504]\n");
}

TEST(Diagnostics, TraceLineAndNullArgumentsAreSafe) {
  rix::SetTraceLevelForTesting(2);
  CapturedStderr err;
  rix_trc_log("f.cpp", 7, "fn", "ZEB", rix_trc_msg(""));
  rix_sds_log(nullptr, 0, nullptr, nullptr, rix_sds_fatal(1, 2, nullptr));
  rix_sds_log("f.cpp", 1, "fn", "ZEB", nullptr);  // a record lost to a failed allocation
  rix::SetTraceLevelForTesting(-1);
  auto lines = Lines(err.Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ZEB TRACE f.cpp:7 fn");
  EXPECT_EQ(lines[1], "(null) FATAL (null):0 (null): (null) [1/2]");
  EXPECT_EQ(lines[2], "ZEB FATAL f.cpp:1 fn:  [0/0]");
}

TEST(Diagnostics, MessageWithNewlineStaysOnOneLine) {
  rix::Record r;
  r.component = "ZEB";
  r.file = "a.cpp";
  r.line = 3;
  r.function = "f";
  r.message = "two\nlines\r";
  EXPECT_EQ(rix::FormatLineForTesting(r), "ZEB FATAL a.cpp:3 f: two lines  [0/0]\n");
}

TEST(Diagnostics, TraceIsGatedByLevel) {
  struct Case {
    int threshold;
    int level;
    bool enabled;
  };
  const Case kCases[] = {{0, 2, false}, {1, 2, false}, {2, 2, true}, {5, 2, true},
                         {5, 0, false}, {5, -1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " level " +
                 std::to_string(c.level));
    rix::SetTraceLevelForTesting(c.threshold);
    EXPECT_EQ(trace_enabled(c.level) != 0, c.enabled);
  }
  rix::SetTraceLevelForTesting(-1);
}

TEST(Diagnostics, SinkReceivesRecordsAndSilencesStderr) {
  CapturedStderr err;
  {
    rix::ScopedRecorderForTesting recorder;
    rix::SetTraceLevelForTesting(2);
    rix_sds_log("src/x.cpp", 10, "ns::F", "ZEB", rix_sds_fatal(1, 11504, "boom"));
    rix_trc_log("src/y.cpp", 20, "ns::G", "ZEB", rix_trc_msg(""));
    rix::SetTraceLevelForTesting(-1);

    auto records = recorder.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, rix::Record::Kind::kFatal);
    EXPECT_EQ(records[0].file, "src/x.cpp");
    EXPECT_EQ(records[0].line, 10);
    EXPECT_EQ(records[0].function, "ns::F");
    EXPECT_EQ(records[0].component, "ZEB");
    EXPECT_EQ(records[0].message, "boom");
    EXPECT_EQ(records[0].severity, 1);
    EXPECT_EQ(records[0].code, 11504);
    EXPECT_EQ(records[1].kind, rix::Record::Kind::kTrace);
    EXPECT_EQ(records[1].message, "");
    EXPECT_EQ(recorder.Fatals().size(), 1u);
    EXPECT_EQ(recorder.Traces().size(), 1u);
  }
  EXPECT_EQ(err.Take(), "");
}

TEST(Diagnostics, NestedRecordersRestoreTheOuterSink) {
  rix::ScopedRecorderForTesting outer;
  {
    rix::ScopedRecorderForTesting inner;
    rix_sds_log("a", 1, "f", "ZEB", rix_sds_fatal(1, 1, "inner"));
    EXPECT_EQ(inner.Records().size(), 1u);
  }
  rix_sds_log("a", 2, "f", "ZEB", rix_sds_fatal(1, 1, "outer"));
  ASSERT_EQ(outer.Records().size(), 1u);
  EXPECT_EQ(outer.Records()[0].message, "outer");
}

TEST(Diagnostics, ConcurrentReportsNeverInterleave) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 400;
  CapturedStderr err;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long messages make a torn line likely if a line took several writes.
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        std::string msg = "t" + std::to_string(t) + " i" + std::to_string(i) + " " + payload;
        rix_sds_log("c.cpp", i, "worker", "ZEB", rix_sds_fatal(1, 11504, msg.c_str()));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(err.Take());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    // Every line must be exactly one report: one FATAL, one payload of one letter.
    ASSERT_EQ(line.find("ZEB FATAL c.cpp:"), 0u) << line;
    size_t t_pos = line.find(": t");
    ASSERT_NE(t_pos, std::string::npos) << line;
    int t = std::stoi(line.substr(t_pos + 3));
    const std::string payload(200, static_cast<char>('a' + t));
    EXPECT_NE(line.find(" " + payload + " [1/11504]"), std::string::npos) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(DiagnosticsDeathTest, FatalAbortEnvironmentAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::setenv("RIX_FATAL_ABORT", "1", 1);
        rix_sds_log("a.cpp", 1, "f", "ZEB", rix_sds_fatal(1, 11504, "stop here"));
      },
      "ZEB FATAL a.cpp:1 f: stop here");
}

TEST(Diagnostics, FatalReportReturnsByDefault) {
  CapturedStderr err;
  rix_sds_log("a.cpp", 1, "f", "ZEB", rix_sds_fatal(1, 11504, "go on"));
  EXPECT_NE(err.Take().find("go on"), std::string::npos);
}

}  // namespace

namespace {

TEST(Diagnostics, BrokenStderrPipeNeitherKillsNorChangesTheDisposition) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read: writing raises SIGPIPE
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  rix_sds_log("a.cpp", 1, "f", "ZEB", rix_sds_fatal(1, 11504, "into the void"));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  // Still alive; SIGPIPE neither left pending nor ignored behind our back.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
