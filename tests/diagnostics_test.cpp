// The diagnostics library: line format, trace gating, the test sink, and whole
// lines under concurrency (checked on a real pipe standing in for stderr).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    // The duplicate keeps the real stderr reachable once descriptor 2 points at the pipe. A value
    // of zero or more also marks the capture as active for Take.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    // The loop ends when read returns 0 or an error. Until the thread is joined, out_ belongs to
    // it alone.
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out_.append(buf, n);
    });
  }
  // Covers tests that leave early on a failed ASSERT: stderr is restored and the thread joined,
  // since destroying a joinable std::thread terminates the process.
  ~CapturedStderr() { Take(); }

  // Both write ends, descriptor 2 and fds_[1], must go before the join, or the reader would never
  // see end of file and the join would hang. A later call finds saved_ at -1 and returns the same
  // text again.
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

// Returns the lines without their newlines. "a\nb\n" gives two lines and leaves start at 4, the
// size of the text; anything after the last newline fails the check and is not returned.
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
  // No object restores the level, so the test sets it back to -1 itself before it checks the
  // output.
  rix::SetTraceLevelForTesting(2);
  CapturedStderr err;
  rix_trc_log("f.cpp", 7, "fn", "ZEB", rix_trc_msg(""));
  rix_sds_log(nullptr, 0, nullptr, nullptr, rix_sds_fatal(1, 2, nullptr));
  rix_sds_log("f.cpp", 1, "fn", "ZEB", nullptr);  // a record lost to a failed allocation
  rix::SetTraceLevelForTesting(-1);
  auto lines = Lines(err.Take());
  ASSERT_EQ(lines.size(), 3u);
  // An empty trace message drops the ": " after the function as well, while a fatal line keeps it,
  // as the third line shows.
  EXPECT_EQ(lines[0], "ZEB TRACE f.cpp:7 fn");
  EXPECT_EQ(lines[1], "(null) FATAL (null):0 (null): (null) [1/2]");
  // A null record prints as an empty message with zeros, unlike a record whose message is null,
  // which prints "(null)".
  EXPECT_EQ(lines[2], "ZEB FATAL f.cpp:1 fn:  [0/0]");
}

TEST(Diagnostics, MessageWithNewlineStaysOnOneLine) {
  rix::Record r;
  r.component = "ZEB";
  r.file = "a.cpp";
  r.line = 3;
  r.function = "f";
  r.message = "two\nlines\r";
  // The newline and the carriage return each become a space. The second one, plus the space before
  // the bracket, makes the two spaces after "lines".
  EXPECT_EQ(rix::FormatLineForTesting(r), "ZEB FATAL a.cpp:3 f: two lines  [0/0]\n");
}

TEST(Diagnostics, TraceIsGatedByLevel) {
  struct Case {
    int threshold;
    int level;
    bool enabled;
  };
  // A level is enabled when it is above zero and not above the threshold: 2 passes at 2 but not at
  // 1, while 0 and -1 stay off even at 5.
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
  // Declared outside the block so that the capture spans the recorder's whole life, including its
  // removal.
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
    // Fatals and Traces pick from the same two records by kind, so each finds one.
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
  // One record, not two: the inner recorder kept its report to itself, and its end put the outer
  // one back in place.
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
        // Thread number and index make each message unique, which the duplicate check at the end
        // relies on.
        std::string msg = "t" + std::to_string(t) + " i" + std::to_string(i) + " " + payload;
        rix_sds_log("c.cpp", i, "worker", "ZEB", rix_sds_fatal(1, 11504, msg.c_str()));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(err.Take());
  // 16 threads with 400 reports each must give 6400 lines; a lost or split report changes the
  // count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    // Every line must be exactly one report: one FATAL, one payload of one letter.
    ASSERT_EQ(line.find("ZEB FATAL c.cpp:"), 0u) << line;
    size_t t_pos = line.find(": t");
    ASSERT_NE(t_pos, std::string::npos) << line;
    // Skips the colon, the space and the 't'; stoi then stops at the space before the index, so ":
    // t12 i7" gives 12.
    int t = std::stoi(line.substr(t_pos + 3));
    const std::string payload(200, static_cast<char>('a' + t));
    EXPECT_NE(line.find(" " + payload + " [1/11504]"), std::string::npos) << line;
    seen.insert(line);
  }
  // A set drops duplicates, so equal sizes mean that no report was written twice.
  EXPECT_EQ(seen.size(), lines.size());
}

// What an application's handler receives: every kind of event, whole, with
// the line rix would have written; stderr stays silent meanwhile.
struct Received {
  rix_level level;
  std::string component, file, function, message, line;
  // Here source_line is the number and line the formatted text; in rix_event the number is called
  // line and the text default_line.
  int source_line, severity, code;
};

// The context is the vector given to rix_set_handler. It is filled without a lock, which suits
// tests that report from a single thread, and the strings are copied so that they can be compared
// after the handler has returned.
void Collect(const rix_event* e, void* context) {
  static_cast<std::vector<Received>*>(context)->push_back(Received{
      e->level, e->component, e->file, e->function, e->message, e->default_line, e->line,
      e->severity, e->code});
}

TEST(Diagnostics, AnApplicationHandlerReceivesEveryEventInsteadOfStderr) {
  CapturedStderr err;
  std::vector<Received> got;
  ASSERT_EQ(rix_set_handler(&Collect, &got), 0);
  rix::SetTraceLevelForTesting(2);
  rix_sds_log("src/x.cpp", 10, "ns::F", "ZEB", rix_sds_fatal(1, 11504, "boom"));
  rix_trc_log("src/y.cpp", 20, "ns::G", "ZEB", rix_trc_msg("entered"));
  rix_log(RIX_LEVEL_WARNING, "vorn", "a.cpp", 30, "H", "refused a peer");
  // The message reaches the handler with its newline intact while the formatted line has a space
  // instead. The null file and function arrive as "(null)", so Collect can build strings from
  // them.
  rix_log(RIX_LEVEL_INFO, "zeb-settingsd", nullptr, 0, nullptr, "two\nlines");
  // A level outside the enum is delivered as RIX_LEVEL_ERROR, as the last expected row shows.
  rix_log(static_cast<rix_level>(99), "app", "b.cpp", 1, "I", "odd level");
  rix::SetTraceLevelForTesting(-1);
  // The handler must be removed before got goes out of scope, since it holds a pointer to it.
  ASSERT_EQ(rix_set_handler(nullptr, nullptr), 0);
  rix_log(RIX_LEVEL_ERROR, "vorn", "c.cpp", 2, "J", "back on stderr");
  EXPECT_EQ(err.Take(), "vorn: back on stderr\n");

  const std::vector<Received> expected = {
      {RIX_LEVEL_FATAL, "ZEB", "src/x.cpp", "ns::F", "boom",
       "ZEB FATAL src/x.cpp:10 ns::F: boom [1/11504]\n", 10, 1, 11504},
      {RIX_LEVEL_TRACE, "ZEB", "src/y.cpp", "ns::G", "entered",
       "ZEB TRACE src/y.cpp:20 ns::G: entered\n", 20, 0, 0},
      {RIX_LEVEL_WARNING, "vorn", "a.cpp", "H", "refused a peer", "vorn: refused a peer\n", 30,
       0, 0},
      {RIX_LEVEL_INFO, "zeb-settingsd", "(null)", "(null)", "two\nlines",
       "zeb-settingsd: two lines\n", 0, 0, 0},
      {RIX_LEVEL_ERROR, "app", "b.cpp", "I", "odd level", "app: odd level\n", 1, 0, 0},
  };
  // Fatal, because the loop below indexes both vectors by the same position.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(got[i].level, expected[i].level);
    EXPECT_EQ(got[i].component, expected[i].component);
    EXPECT_EQ(got[i].file, expected[i].file);
    EXPECT_EQ(got[i].source_line, expected[i].source_line);
    EXPECT_EQ(got[i].function, expected[i].function);
    EXPECT_EQ(got[i].message, expected[i].message);
    EXPECT_EQ(got[i].severity, expected[i].severity);
    EXPECT_EQ(got[i].code, expected[i].code);
    EXPECT_EQ(got[i].line, expected[i].line);
  }
}

TEST(Diagnostics, TheTestSinkTakesPrecedenceOverTheHandler) {
  std::vector<Received> got;
  ASSERT_EQ(rix_set_handler(&Collect, &got), 0);
  {
    // The handler stays registered while the recorder is active, and got must still end up with
    // only the later report.
    rix::ScopedRecorderForTesting recorder;
    rix_log(RIX_LEVEL_INFO, "vorn", "a.cpp", 1, "f", "to the sink");
    ASSERT_EQ(recorder.Logs().size(), 1u);
    EXPECT_EQ(recorder.Logs()[0].level, RIX_LEVEL_INFO);
    EXPECT_EQ(rix::FormatLineForTesting(recorder.Logs()[0]), "vorn: to the sink\n");
  }
  rix_log(RIX_LEVEL_INFO, "vorn", "a.cpp", 2, "f", "to the handler");
  rix_set_handler(nullptr, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "to the handler");
}

// A handler that reports, or swaps handlers, from inside itself: its own
// events go to stderr (no recursion, no deadlock on the handler's lock) and
// the swap is refused.
TEST(Diagnostics, AHandlerThatReportsFromInsideItselfNeitherRecursesNorDeadlocks) {
  struct State {
    int calls = 0;
    int swap_result = 0;
  } state;
  CapturedStderr err;
  rix_set_handler(
      [](const rix_event*, void* context) {
        auto* s = static_cast<State*>(context);
        ++s->calls;
        rix_log(RIX_LEVEL_ERROR, "inner", "a.cpp", 1, "f", "from the handler");
        // Refused with -1, so the handler is still registered when this returns and the test has
        // to remove it from outside.
        s->swap_result = rix_set_handler(nullptr, nullptr);
      },
      &state);
  rix_log(RIX_LEVEL_INFO, "outer", "a.cpp", 1, "f", "first");
  rix_set_handler(nullptr, nullptr);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.swap_result, -1);
  // Only the nested report is on stderr; "first" went to the handler.
  EXPECT_EQ(err.Take(), "inner: from the handler\n");
}

// Once rix_set_handler returns, the old handler runs nowhere: an application
// may free its context right after.
TEST(Diagnostics, ReplacingTheHandlerWaitsForCallsStillInIt) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
  } gate;
  rix_set_handler(
      [](const rix_event*, void* context) {
        auto* g = static_cast<Gate*>(context);
        // Tells the test that the handler is running, then holds it there until release is set, so
        // the replacement surely starts with a call in progress.
        g->entered = true;
        while (!g->release) std::this_thread::yield();
        g->left = true;
      },
      &gate);
  std::thread reporter([] { rix_log(RIX_LEVEL_INFO, "app", "a.cpp", 1, "f", "slow"); });
  while (!gate.entered) std::this_thread::yield();
  bool left_when_replaced = false;
  std::thread replacer([&] {
    rix_set_handler(nullptr, nullptr);
    // Read straight after the replacement returns: had it not waited, left would still be false.
    // The plain bool is enough because the test reads it only after joining this thread.
    left_when_replaced = gate.left;
  });
  // Give a replacer that does not wait the chance to return too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the joins, since the reporter spins in the handler until then and the
  // replacer waits for the reporter.
  gate.release = true;
  replacer.join();
  reporter.join();
  EXPECT_TRUE(left_when_replaced);
}

TEST(DiagnosticsDeathTest, FatalAbortEnvironmentAborts) {
  // This style runs the test binary anew for the child instead of continuing in a bare fork. The
  // environment variable is set inside the death statement, so the parent process keeps its own
  // environment.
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
  // Reaching this line already shows that the report came back to its caller; the search confirms
  // that it was written too.
  EXPECT_NE(err.Take().find("go on"), std::string::npos);
}

}  // namespace

namespace {

TEST(Diagnostics, BrokenStderrPipeNeitherKillsNorChangesTheDisposition) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read: writing raises SIGPIPE
  // Keeps the real stderr, because the next two steps leave descriptor 2 as the only write end of
  // a pipe without a reader.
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
  // If the signal were blocked around the write but not consumed, it would still be pending here.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction current {};
  // A null new action only queries. The check below expects the default action, so it would also
  // fail in a process that was started with SIGPIPE ignored.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
