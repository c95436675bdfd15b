// Hostile peers against a real server process: every input of the catalogue
// in tests/hostile_cases/ is sent over a connection of its own while
// well-behaved clients keep calling, and gets its expected outcome; silent
// hellos are bounded in time and number; a frame can make the server
// allocate only so much; and clients that turn the shared-memory path's
// wake-up descriptors against the daemon cost it nothing that others or its
// stop would notice.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "rix/rix_testing.h"
#include "servers/load_worker.h"
#include "servers/wedging_connection.h"
#include "vorn/src/socket/shm_region.h"

namespace zeb_hardening {
namespace {

// Feeds a running server malformed or unfriendly bytes and checks both the answer and that other
// clients are still served. LoadCases reads text lines into Case records, Assemble turns their
// tokens into bytes, SendSegments writes them, and RunCase compares what comes back with the
// recorded outcome. WellBehavedClients runs in the background on threads of its own, so it must be
// stopped before its failures are judged and the server's stubs counted. The later tests skip the
// catalogue and use RawClient directly, one to time silent connections, the others to read the
// server's heap peak through StatsProbe.
const std::string kCasesDir = std::string(ZEB_SOURCE_DIR) + "/tests/hostile_cases";

// The unknown object id of the probe that shows a connection is still served.
constexpr int32_t kProbeObjectId = 0x7fff0000;
// The sequences differ from each other and from 1 and 2, which the setup calls in RunCase use,
// because ReadFor picks an answer by its sequence and skips the rest. A case that writes its own
// frame must use 7 to have its answer found.
constexpr uint32_t kCaseSequence = 7;
constexpr uint32_t kAfterSequence = 8;
constexpr uint32_t kProbeSequence = 99;
// Long enough for a loaded CI machine to answer; the cases that expect
// silence wait kSilence instead.
constexpr milliseconds kAnswerTimeout{5000};
// An "open" case passes by waiting this long in full, so the value is added to the run time once
// per such case.
constexpr milliseconds kSilence{200};

// ---------------------------------------------------------------------------
// The catalogue.

struct Case {
  std::string where;  // file:line
  // Goes into the domain name the case asks for during setup, "case." plus this number.
  int line = 0;
  // Selects how much RunCase does before sending: "hello" sends on a bare connection, "frame"
  // after a valid hello and setup, and "request" does the same setup but also wraps the bytes in a
  // request frame.
  std::string group;
  std::string name;
  // One of closed, refused, helloreply, open, error, reply (any payload), reply:- (empty payload)
  // or reply: followed by the payload in lower-case hex.
  std::string expect;
  std::vector<std::string> tokens;
  // Payload of a second request on the same connection, sent once the first answer matched. The
  // outcomes closed, refused, helloreply and open return before it is looked at.
  std::vector<std::string> after_tokens;
  std::string after_expect;
};

// Also drops a carriage return at the end, so a field of a CRLF line still compares equal: "
// error \r" has b = 2 and e = 6 and gives the five characters "error".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Keeps empty parts in the middle but not one at the end: "a||b" gives three parts, "a|b|" gives
// two, and an empty string gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Tokens are separated by any run of whitespace, so a space inside a token has to be written as
// \s, which ParseText turns back.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<Case> LoadCases() {
  std::vector<std::string> files;
  // A directory that cannot be opened leaves the list empty, and the catalogue test then fails on
  // its minimum number of cases instead of passing with nothing run.
  if (DIR* d = opendir(kCasesDir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The size check leaves out a file called just ".txt".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) files.push_back(name);
    }
    closedir(d);
  }
  // readdir gives no order; sorting makes the cases run in the same sequence on every machine.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const std::string& file : files) {
    std::ifstream in(kCasesDir + "/" + file);
    std::string text;
    // Counts from 1 and includes blank and comment lines, so that c.where matches what an editor
    // shows.
    for (int line = 1; std::getline(in, text); ++line) {
      if (Trim(text).empty() || Trim(text)[0] == '#') continue;
      // The split comes before tokens are parsed, so a bar cannot stand literally in the bytes;
      // \x7c inside a str or raw token writes one.
      const std::vector<std::string> fields = Split(text, '|');
      Case c;
      c.where = file + ":" + std::to_string(line);
      c.line = line;
      if (fields.size() < 4) {
        // A malformed line fails the test but does not end the loading, so the remaining cases
        // still run.
        ADD_FAILURE() << c.where << ": expected group | name | outcome | bytes";
        continue;
      }
      c.group = Trim(fields[0]);
      c.name = Trim(fields[1]);
      c.expect = Trim(fields[2]);
      c.tokens = Words(fields[3]);
      if (fields.size() == 5) {
        std::string after = Trim(fields[4]);
        const size_t arrow = after.find("=>");
        if (after.rfind("after:", 0) != 0 || arrow == std::string::npos) {
          ADD_FAILURE() << c.where << ": expected after: bytes => outcome";
          continue;
        }
        // 6 is the length of "after:". For "after: hex:00 => error" the arrow is at 14, so the
        // eight characters from 6 on yield the token hex:00, and what follows the arrow is trimmed
        // to "error".
        c.after_tokens = Words(after.substr(6, arrow - 6));
        c.after_expect = Trim(after.substr(arrow + 2));
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// What a run of tokens becomes: bytes, with the places where the client shuts
// its writing side or starts dripping.
struct Segment {
  Bytes bytes;
  // The action takes effect before this segment's bytes are sent.
  enum Action { kSend, kShut, kDrip } action = kSend;
};

// The values that the tokens obj:root, obj:settings and mod stand for. The settings id is given
// out by the server at run time, so a case cannot spell it out; it stays -1 in the hello group,
// which does no setup.
struct Objects {
  int32_t root = 0;
  int32_t settings = -1;
  uint8_t module = 1;
};

// Base 0 accepts decimal, 0x and leading-zero octal, so 0x10 is 16 and 010 is 8. The whole text
// must be a number: "12x" fails because parsing stops before the end.
bool ParseNumber(const std::string& text, long long* value) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

Bytes ParseHex(const std::string& hex, std::string* error) {
  Bytes out;
  if (hex.size() % 2 != 0) *error = "odd number of hex digits in " + hex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes ParseText(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      if (c == 's') out.push_back(' ');
      else if (c == 'r') out.push_back('\r');
      else if (c == 'n') out.push_back('\n');
      else if (c == 'x' && i + 2 < text.size() + 1) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else out.push_back(static_cast<uint8_t>(c));
    } else {
      out.push_back(static_cast<uint8_t>(text[i]));
    }
  }
  return out;
}

// Turns tokens into segments; an error names the bad token.
std::vector<Segment> Assemble(const std::vector<std::string>& tokens, const Objects& objects,
                              std::string* error) {
  // Starts with one empty kSend segment so that out() has something to append to before the first
  // token.
  std::vector<Segment> segments(1);
  // Open frames: where in the current segment each one's header starts.
  std::vector<size_t> open_frames;
  // Looks up the last segment on each call; a reference kept across tokens would go stale when
  // shut or drip pushes a new segment.
  auto out = [&]() -> Bytes& { return segments.back().bytes; };
  auto put32 = [&](uint32_t v) { PutU32(&out(), v); };
  for (const std::string& token : tokens) {
    const size_t colon = token.find(':');
    const std::string op = token.substr(0, colon);
    // Everything after the first colon is the argument, so str:a:b writes the text "a:b".
    const std::string arg = colon == std::string::npos ? "" : token.substr(colon + 1);
    const std::vector<std::string> args = Split(arg, ':');
    long long n = 0;
    if (token == "hello") {
      const Bytes hello = Frame(kHello, 0, HelloPayload());
      out().insert(out().end(), hello.begin(), hello.end());
    } else if (token == "hello-payload") {
      const Bytes hello = HelloPayload();
      out().insert(out().end(), hello.begin(), hello.end());
    } else if (token == "mod") {
      out().push_back(objects.module);
    } else if (token == "obj:root") {
      put32(static_cast<uint32_t>(objects.root));
    } else if (token == "obj:settings") {
      put32(static_cast<uint32_t>(objects.settings));
    } else if (token == "shut" || token == "drip") {
      // Open frames are remembered as offsets into the current segment, and a new segment would
      // leave them pointing into the wrong bytes.
      if (!open_frames.empty()) *error = token + " inside a frame";
      segments.push_back(Segment{{}, Segment::kShut});
      if (token == "drip") segments.back().action = Segment::kDrip;
    } else if (token == "end") {
      if (open_frames.empty()) {
        *error = "end without frame";
        break;
      }
      // Closes the innermost open frame, so frames can nest and an outer length counts the inner
      // frame whole.
      const size_t at = open_frames.back();
      open_frames.pop_back();
      // The header is 16 bytes with its length at offset 12, low byte first. For "frame:3:7 u8:1
      // end" at the start of a segment, at is 0 and the size is 17, so the length becomes 1 and
      // bytes 12 to 15 read 01 00 00 00.
      const uint32_t length = static_cast<uint32_t>(out().size() - at - 16);
      for (int i = 0; i < 4; ++i) out()[at + 12 + i] = static_cast<uint8_t>(length >> (8 * i));
    } else if (op == "frame" && args.size() == 2) {
      long long kind = 0, seq = 0;
      if (!ParseNumber(args[0], &kind) || !ParseNumber(args[1], &seq)) *error = "bad " + token;
      // The offset is taken before the header is appended, and the length stays 0 until the
      // matching end fills it in.
      open_frames.push_back(out().size());
      const Bytes header = FrameHeader(static_cast<uint8_t>(kind), static_cast<uint32_t>(seq), 0);
      out().insert(out().end(), header.begin(), header.end());
    } else if (op == "hdr" && args.size() == 3) {
      long long kind = 0, seq = 0, length = 0;
      if (!ParseNumber(args[0], &kind) || !ParseNumber(args[1], &seq) ||
          !ParseNumber(args[2], &length)) {
        *error = "bad " + token;
      }
      // Unlike frame, hdr writes the length as given and needs no end, so a case can announce more
      // or fewer bytes than it sends.
      const Bytes header = FrameHeader(static_cast<uint8_t>(kind), static_cast<uint32_t>(seq),
                                       static_cast<uint32_t>(length));
      out().insert(out().end(), header.begin(), header.end());
    } else if (op == "u8" && ParseNumber(arg, &n)) {
      // The cast keeps the low bits, so u8:0x1ff writes ff. A malformed number fails the condition
      // instead and falls through to the unknown token error.
      out().push_back(static_cast<uint8_t>(n));
    } else if ((op == "i32" || op == "u32") && ParseNumber(arg, &n)) {
      // Both names write the same four bytes; i32:-1 and u32:0xffffffff are equal on the wire.
      put32(static_cast<uint32_t>(n));
    } else if (op == "str") {
      const Bytes text = ParseText(arg);
      put32(static_cast<uint32_t>(text.size()));
      out().insert(out().end(), text.begin(), text.end());
    } else if (op == "raw") {
      const Bytes text = ParseText(arg);
      out().insert(out().end(), text.begin(), text.end());
    } else if (op == "hex") {
      const Bytes bytes = ParseHex(arg, error);
      out().insert(out().end(), bytes.begin(), bytes.end());
    } else if (op == "zeros" && ParseNumber(arg, &n)) {
      out().insert(out().end(), static_cast<size_t>(n), 0);
    } else if (op == "rep" && args.size() == 2 && ParseNumber(args[0], &n)) {
      const Bytes bytes = ParseHex(args[1], error);
      for (long long i = 0; i < n; ++i) out().insert(out().end(), bytes.begin(), bytes.end());
    } else {
      *error = "unknown token " + token;
    }
    if (!error->empty()) break;
  }
  if (error->empty() && !open_frames.empty()) *error = "frame without end";
  return segments;
}

// Drops the actions, so shut and drip have no effect in a request case or in the part after
// "after:".
Bytes Flatten(const std::vector<Segment>& segments) {
  Bytes all;
  for (const Segment& s : segments) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

// Once a drip is seen, later segments are dripped too. Results of Send are ignored because the
// server may rightly close halfway through; the caller judges by what it reads afterwards.
void SendSegments(RawClient& client, const std::vector<Segment>& segments) {
  bool drip = false;
  for (const Segment& s : segments) {
    if (s.action == Segment::kShut) client.ShutdownWrite();
    if (s.action == Segment::kDrip) drip = true;
    if (!drip) {
      client.Send(s.bytes);
      continue;
    }
    for (uint8_t b : s.bytes) {
      client.Send(Bytes{b});
      // At 200 microseconds a byte, a 1000-byte input takes at least 0.2 s; the single-byte sends
      // let the server meet a frame cut off at any point.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// Checks one frame against an outcome of the request kind (error, reply...).
std::string CheckAnswer(const ReadFrame& frame, const std::string& expect, uint32_t sequence) {
  // Indexed by ReadFrame::Status, so the texts must keep the order of that enum.
  const char* statuses[] = {"a frame", "the end of the connection", "no answer in time",
                            "bytes that are not a frame"};
  if (frame.status != ReadFrame::kFrame) return std::string("got ") + statuses[frame.status];
  if (frame.sequence != sequence) return "got sequence " + std::to_string(frame.sequence);
  if (expect == "error") {
    return frame.kind == kError ? "" : "got frame kind " + std::to_string(frame.kind);
  }
  if (expect.rfind("reply", 0) != 0) return "unknown outcome " + expect;
  if (frame.kind != kReply) {
    // The payload is added as text because an unexpected error frame may say there what went
    // wrong.
    return "got frame kind " + std::to_string(frame.kind) + " (" +
           std::string(frame.payload.begin(), frame.payload.end()) + ")";
  }
  if (expect == "reply") return "";
  // substr(6) skips "reply:". Hex writes lower-case digits, so a catalogue entry in capitals would
  // not match.
  const std::string want = expect == "reply:-" ? "" : expect.substr(6);
  const std::string got = Hex(frame.payload);
  return got == want ? "" : "reply " + got + ", expected " + want;
}

// Runs one case on a connection of its own; empty when it went as expected.
std::string RunCase(const Case& c, const std::string& socket_path) {
  RawClient client;
  if (!client.Connect(socket_path)) return "cannot connect";
  Objects objects;
  // Hello cases need an untouched connection, since the hello itself is what they test. The others
  // first perform a valid hello, query the root and obtain a domain, and a failure here is
  // reported as "setup" to tell it from a failure of the case.
  if (c.group != "hello") {
    if (!client.Hello()) return "setup: the valid hello was not answered";
    Bytes root_query;
    // A call payload is the object id (4 bytes), the module id (1 byte), the method id (4 bytes)
    // and then the arguments.
    PutU32(&root_query, 0);
    root_query.push_back(objects.module);
    PutU32(&root_query, 0);
    const ReadFrame root = client.Call(1, root_query);
    if (root.status != ReadFrame::kFrame || root.kind != kReply) return "setup: root query failed";
    Bytes get_domain;
    PutU32(&get_domain, static_cast<uint32_t>(objects.root));
    get_domain.push_back(objects.module);
    PutU32(&get_domain, 2);
    PutString(&get_domain, "case." + std::to_string(c.line));
    const ReadFrame domain = client.Call(2, get_domain);
    if (domain.status != ReadFrame::kFrame || domain.kind != kReply || domain.payload.size() != 4) {
      return "setup: getSettingsServer failed";
    }
    // The four-byte reply is the id of the new domain object, stored before Assemble runs because
    // obj:settings reads it.
    objects.settings = static_cast<int32_t>(GetU32(domain.payload.data()));
  }

  std::string error;
  std::vector<Segment> segments = Assemble(c.tokens, objects, &error);
  if (!error.empty()) return "bad case: " + error;
  if (c.group == "request") {
    // Only the payload comes from the case; the header around it is well formed, so the server
    // gets as far as decoding the call.
    segments = {Segment{Frame(kRequest, kCaseSequence, Flatten(segments))}};
  } else if (c.group != "hello" && c.group != "frame") {
    return "bad case: unknown group " + c.group;
  }
  SendSegments(client, segments);

  if (c.expect == "closed") {
    return client.ClosedWithin(kAnswerTimeout) ? "" : "the connection was not closed";
  }
  if (c.expect == "refused") {
    // The error frame must come first and the close after it; a bare close does not count as
    // refused.
    const ReadFrame frame = client.Read(kAnswerTimeout);
    if (frame.status != ReadFrame::kFrame || frame.kind != kError) return "no error frame";
    return client.ClosedWithin(kAnswerTimeout) ? "" : "not closed after the error frame";
  }
  if (c.expect == "helloreply") {
    const ReadFrame frame = client.Read(kAnswerTimeout);
    return frame.status == ReadFrame::kFrame && frame.kind == kHelloReply ? ""
                                                                           : "no hello-reply";
  }
  if (c.expect == "open") {
    const ReadFrame frame = client.Read(kSilence);
    // A timeout is the success here: the server neither answered nor hung up, as when it still
    // waits for the rest of a frame.
    return frame.status == ReadFrame::kTimeout ? "" : "the server answered or closed";
  }

  std::string failure = CheckAnswer(client.ReadFor(kCaseSequence, kAnswerTimeout), c.expect,
                                    kCaseSequence);
  if (!failure.empty()) return failure;
  if (!c.after_tokens.empty()) {
    const Bytes after = Flatten(Assemble(c.after_tokens, objects, &error));
    if (!error.empty()) return "bad case: after: " + error;
    failure = CheckAnswer(client.Call(kAfterSequence, after, kAnswerTimeout), c.after_expect,
                          kAfterSequence);
    if (!failure.empty()) return "after: " + failure;
  }
  // A right answer alone does not show that the connection survived, so one more request follows.
  // It names an unknown object, and an error frame with its sequence proves the server still reads
  // and answers on this connection.
  Bytes probe;
  PutU32(&probe, static_cast<uint32_t>(kProbeObjectId));
  probe.push_back(objects.module);
  PutU32(&probe, 4);
  failure = CheckAnswer(client.Call(kProbeSequence, probe, kAnswerTimeout), "error",
                        kProbeSequence);
  return failure.empty() ? "" : "the connection is no longer served: " + failure;
}

// ---------------------------------------------------------------------------
// Well-behaved clients that keep calling while the hostile ones do their worst.

class WellBehavedClients {
 public:
  explicit WellBehavedClients(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        for (long round = 0; !stop_.load(); ++round) {
          // An exception leaving a thread function would end the whole test process, so it is
          // recorded as a failure and the thread goes on with the next round.
          try {
            const LoadResult r =
                RunLoadConnection("good" + std::to_string(i) + "." + std::to_string(round), 10);
            calls_ += r.calls;
            if (r.mismatches > 0) Fail(r.first_mismatch);
          } catch (const std::exception& e) {
            Fail(std::string("a well-behaved client failed: ") + e.what());
          }
        }
      });
    }
  }
  ~WellBehavedClients() { Stop(); }

  // The flag is looked at between rounds, so this waits for the rounds under way to finish. Joined
  // threads are no longer joinable, which lets the destructor call it again after the test did.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long calls() const { return calls_.load(); }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clients retry in a loop, so a dead server would otherwise fill the list without end; the
    // first ten are enough to tell why.
    if (failures_.size() < 10) failures_.push_back(what);
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

using HostilePeerTest = HostileServerTest;

TEST_F(HostilePeerTest, EveryCataloguedInputGetsItsOutcomeWhileGoodClientsAreServed) {
  const std::vector<Case> cases = LoadCases();
  ASSERT_GE(cases.size(), 60u) << "the catalogue in " << kCasesDir << " went missing";
  rix::ScopedRecorderForTesting reports;  // a good client's lost call would show here
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  // Taken before the good clients start, so it counts neither their stubs nor those of the hostile
  // connections.
  const long long stubs_before = stats.Stubs();

  WellBehavedClients good(4);
  const long calls_at_start = good.calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " " + c.group + "/" + c.name);
    // A wrong outcome lets the remaining cases run, but a dead server ends the test at once,
    // because every later case would fail for the same reason.
    EXPECT_EQ(RunCase(c, SocketPath()), "") << c.group << "/" << c.name << " (" << c.where << ")";
    ASSERT_TRUE(server_->Running()) << "the server died on " << c.name << ": " << server_->Log();
  }
  // Let the good clients make calls after the last case too.
  const long calls_after_cases = good.calls();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return good.calls() > calls_after_cases + 20; },
                                  kAnswerTimeout));
  // The threads must be joined before the stub count is compared, or their own open connections
  // would keep it above the baseline.
  good.Stop();

  EXPECT_TRUE(good.failures().empty()) << good.failures().front();
  EXPECT_GT(good.calls(), calls_at_start);
  for (const rix::Record& r : reports.Fatals()) ADD_FAILURE() << "report: " << r.message;
  // Every hostile connection took its stubs with it.
  EXPECT_GE(stats.WaitForStubs(stubs_before, milliseconds(2000)), 0)
      << "stubs: " << stats.Stubs() << ", before: " << stubs_before;
  std::printf("[ figures  ] %zu hostile inputs; well-behaved calls meanwhile: %ld\n",
              cases.size(), good.calls());
}

// Silent peers cost no thread and lock nobody out: while they wait, new
// clients connect and are served at once, and the connections already
// serving go on; each silent one is closed at its hello deadline (5 s).
TEST_F(HostilePeerTest, SilentHellosHoldNobodyOutAndEndAtTheirDeadline) {
  constexpr int kSilent = 64;
  rix::ScopedRecorderForTesting reports;
  // Opened before the silent peers so that it stands for the connections already being served.
  auto root = zeb::IZebServer::Connect();
  ASSERT_TRUE(root);
  auto domain = root->getSettingsServer("served");
  ASSERT_TRUE(domain);

  std::vector<std::unique_ptr<RawClient>> silent;
  const auto opened = Clock::now();
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(silent.back()->Connect(SocketPath()));
  }
  // Half a hello on some of them: a partial hello holds no more than silence.
  for (int i = 0; i < kSilent; i += 4) {
    // Seven of the sixteen header bytes, sent by every fourth peer, 16 of the 64.
    silent[i]->Send(Bytes{'V', 'R', 'N', 1, kHello, 0, 0});
  }
  const auto newcomer = Clock::now();
  auto another = zeb::IZebServer::Connect();
  ASSERT_TRUE(another);
  EXPECT_TRUE(another->getSettingsServer("served"));
  const double newcomer_ms = MillisecondsSince(newcomer);
  // The bound lies under the 5 s hello deadline: a newcomer that had to wait for a silent peer to
  // be closed would take longer than this.
  EXPECT_LT(newcomer_ms, 4000) << "a new client waited for the silent ones";

  // An established connection is not held up by them.
  domain->setSetting({{"k", "v"}});
  EXPECT_EQ(domain->getSetting(zeb::SettingKeys{"k"}),
            (std::vector<zeb::SettingItem>{{"k", "v"}}));

  // The deadlines run side by side, so the first wait takes most of the time and the later ones
  // find their connection closed or nearly so.
  for (auto& client : silent) {
    EXPECT_TRUE(client->ClosedWithin(milliseconds(8000)))
        << "a silent peer was kept past its hello deadline";
  }
  const double held_ms = MillisecondsSince(opened);
  EXPECT_GE(held_ms, 4500);  // not closed before its deadline either
  EXPECT_TRUE(reports.Fatals().empty());
  std::printf("[ figures  ] %d silent peers closed after %.0f ms; a new client meanwhile took "
              "%.2f ms to connect and call\n",
              kSilent, held_ms, newcomer_ms);
}

// What the server holds at its peak, above what it held before, while it
// decodes and answers one frame (or closes the connection over it). The frame
// is built once the connection has a domain, whose object id it may name.
class AmplificationTest : public HostilePeerTest {
 protected:
  long long PeakRise(const std::function<Bytes(int32_t domain)>& build, bool expect_answer) {
    if (!probe_) probe_ = std::make_unique<StatsProbe>();
    RawClient client;
    EXPECT_TRUE(client.Connect(SocketPath()));
    EXPECT_TRUE(client.Hello());
    Bytes get_domain;
    PutU32(&get_domain, 0);
    get_domain.push_back(1);
    PutU32(&get_domain, 2);
    PutString(&get_domain, "amplified");
    const ReadFrame domain = client.Call(1, get_domain);
    EXPECT_EQ(domain.kind, kReply);
    if (domain.payload.size() != 4) return -1;
    const Bytes frame = build(static_cast<int32_t>(GetU32(domain.payload.data())));
    // Nothing of ours is in flight, but the server's own threads may still
    // allocate or free: the peak starts from what is live at the reset, and
    // reading the live size after it keeps a free in between from showing as
    // a negative rise.
    probe_->ResetPeak();
    const long long live_before = probe_->Read()["heap"];
    client.Send(frame);
    if (expect_answer) {
      const ReadFrame answer = client.Read(milliseconds(30000));
      EXPECT_EQ(answer.status, ReadFrame::kFrame);
      EXPECT_EQ(answer.kind, kReply);
    } else {
      EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
    }
    return probe_->Read()["heap_peak"] - live_before;
  }

  std::unique_ptr<StatsProbe> probe_;
};

TEST_F(AmplificationTest, LengthPrefixOfTheLargestSizeAllocatesNothingForIt) {
  const long long rise = PeakRise(
      [](int32_t) {
        // The header alone, then a few bytes: the server refuses on the prefix.
        Bytes frame = FrameHeader(kRequest, 2, 0xffffffffu);
        // 64 bytes of the announced 4294967295, far too few to complete the payload, so the close
        // has to come from the prefix itself.
        frame.insert(frame.end(), 64, 0);
        return frame;
      },
      false);
  std::printf("[ figures  ] peak heap rise for a 4 GiB length prefix: %lld bytes\n", rise);
  // What closing a connection itself takes is a few KiB; anything like the
  // announced size would be gigabytes.
  EXPECT_GE(rise, 0);
  // 1 MiB: wide room for closing a connection, yet about four thousand times less than the
  // announced length.
  EXPECT_LT(rise, 1 << 20);
  EXPECT_TRUE(server_->Running());
}

// Requests at the frame limit built so that decoding makes as many objects as
// the bytes allow: the empty string is the smallest element of every list.
TEST_F(AmplificationTest, FrameAtTheLimitRaisesThePeakByAtMostSixteenTimesItsSize) {
  constexpr uint32_t kLimit = 4u << 20;  // the default frame limit
  // Object id 4, module id 1 and method id 4 bytes.
  constexpr size_t kCallHeader = 9;
  constexpr double kAllowedMultiple = 16;
  // object id, module id, method id, then `count` elements of `element` zero
  // bytes each; what is left of the frame trails the list.
  auto list_request = [&](int32_t method, size_t element) {
    return [=](int32_t domain) {
      // The extra 4 is the count itself. With 4-byte elements (4194304 - 13) / 4 gives 1048572,
      // with 8-byte ones 524286; both use 4194288 bytes and leave 3 trailing.
      const size_t count = (kLimit - kCallHeader - 4) / element;
      Bytes payload;
      PutU32(&payload, static_cast<uint32_t>(domain));
      payload.push_back(1);
      PutU32(&payload, static_cast<uint32_t>(method));
      PutU32(&payload, static_cast<uint32_t>(count));
      // The zeros are the elements: an empty string is just a zero length of 4 bytes, and an item
      // is two of them, key and value. The payload ends up exactly at the limit.
      payload.resize(kLimit, 0);
      return Frame(kRequest, 2, payload);
    };
  };
  auto long_name = [&](int32_t) {
    Bytes payload;
    PutU32(&payload, 0);
    payload.push_back(1);
    PutU32(&payload, 2);
    // The name takes all that is left, 4194291 bytes, so here nothing trails.
    PutU32(&payload, kLimit - kCallHeader - 4);
    payload.resize(kLimit, 'n');
    return Frame(kRequest, 2, payload);
  };
  const struct {
    const char* what;
    std::function<Bytes(int32_t)> build;
  } crafted[] = {
      {"getSettingsServer of a 4 MiB name", long_name},
      {"getSetting of a million empty keys", list_request(4, 4)},
      {"setSetting of half a million empty items", list_request(5, 8)},
  };
  for (const auto& c : crafted) {
    SCOPED_TRACE(c.what);
    const long long rise = PeakRise(c.build, true);
    // Measured against the payload of 4 MiB, so a multiple of 16 allows a rise of 64 MiB.
    const double multiple = static_cast<double>(rise) / kLimit;
    std::printf("[ figures  ] %s: peak heap rise %lld bytes = %.2f x the frame\n", c.what, rise,
                multiple);
    EXPECT_LE(multiple, kAllowedMultiple);
  }
  EXPECT_TRUE(server_->Running()) << server_->Log();
}

// ---------------------------------------------------------------------------
// Clients that make every move of tests/servers/wedging_connection.h (the
// descriptors the daemon handed over turned blocking, filled, closed, the
// sleeping words set, then answers through the region and requests slipped in
// while the daemon lingers), held open while an honest CLI gets a setting and
// while the daemon is told to stop. A daemon that slept in a system call on
// one of them would answer no hello any more and never finish its stop.
//
// CI runs a connection per row of moves; scripts/hardening runs 50
// (ZEB_WEDGING_CONNECTIONS=50) and holds the figures to their targets.

constexpr long kTargetWedgingConnections = 50;
constexpr double kMaxGetMsWhileWedged = 100;
constexpr double kMaxStopMsWhileWedged = 2000;

class WedgingClientsTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    daemon_ = std::make_unique<SettingsDaemon>(dir());
  }
  void TearDown() override {
    daemon_->Finish();
    daemon_.reset();
    HardeningTest::TearDown();
  }

  // One `zeb-settings get` of the key the test set; how long it took.
  double CliGetMs() {
    zeb_test::ChildOptions cli;
    cli.argv = {ZEB_SETTINGS_PROGRAM, "--domain", "wedged", "get", "k"};
    cli.env = {{"VORN_RUNTIME_DIR", dir()}};
    cli.stdout_path = dir() + "/cli.out";
    cli.stderr_path = dir() + "/cli.err";
    const auto start = Clock::now();
    const zeb_test::ChildOutcome outcome = zeb_test::RunChildToEnd(cli, milliseconds(30000));
    const double ms = MillisecondsSince(start);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.status << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "k=v\n");
    return ms;
  }

  std::unique_ptr<SettingsDaemon> daemon_;
};

TEST_F(WedgingClientsTest, TheDaemonServesOthersAndStopsInTimeWhateverItsClientsDoWithItsDescriptors) {
  const long n =
      EnvCount("ZEB_WEDGING_CONNECTIONS", static_cast<long>(WedgeRows().size()));
  const char* shm = std::getenv("VORN_SHM");  // the suite runs with VORN_SHM=0 too
  const bool fast_path = shm == nullptr || std::string(shm) != "0";
  daemon_->Start({"--db", ":memory:"});
  {
    auto root = zeb::IZebServer::Connect();
    ASSERT_TRUE(root);
    auto domain = root->getSettingsServer("wedged");
    ASSERT_TRUE(domain);
    domain->setSetting({{"k", "v"}});
  }
  const std::string ready = dir() + "/wedged";
  zeb_test::ChildOptions options;
  options.argv = {TestBinary("hostile_test_client"), "wedge", std::to_string(n),
                  brel::shelf::vorn::uds::kShmExtensionVersion, ready};
  options.env = {{"VORN_RUNTIME_DIR", dir()}};
  options.stderr_path = dir() + "/wedger.log";
  zeb_test::ChildProcess wedger(options);
  ASSERT_TRUE(wedger.WaitForFile(ready, milliseconds(60000)))
      << "the wedging clients did not get through their moves: " << daemon_->Log();
  // Every move was made on the fast path (or, with it off, there was none).
  const std::string summary = zeb_test::ReadFileForTest(ready);
  EXPECT_NE(summary.find(" regions=" + std::to_string(fast_path ? n : 0) + " "),
            std::string::npos)
      << summary;

  std::vector<double> gets;
  for (int i = 0; i < 5; ++i) gets.push_back(CliGetMs());
  std::sort(gets.begin(), gets.end());
  const auto stop = Clock::now();
  const std::optional<int> status = daemon_->StopWithin(milliseconds(30000));
  const double stop_ms = MillisecondsSince(stop);
  ASSERT_TRUE(status) << "the daemon still ran 30 s after SIGTERM: " << daemon_->Log();
  EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(*status), "exited with 0") << daemon_->Log();
  std::printf("[ figures  ] %ld wedging connections open (%s): CLI get %.1f ms median, %.1f ms "
              "max; SIGTERM to exit %.0f ms\n",
              n, summary.substr(0, summary.find('\n')).c_str(), gets[gets.size() / 2],
              gets.back(), stop_ms);
  if (n >= kTargetWedgingConnections) {
    EXPECT_LT(gets[gets.size() / 2], kMaxGetMsWhileWedged);
    EXPECT_LT(stop_ms, kMaxStopMsWhileWedged);
  }
}

}  // namespace
}  // namespace zeb_hardening
