// The hello that opens every socket connection: its exact bytes, the server's
// answer to hostile or mistaken hellos (each closes only that connection, with
// a reason), and the client's view of hostile answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/socket_pair.h"
#include "vorn/connect_error.h"
#include "vorn/src/socket/hello.h"

namespace uds = brel::shelf::vorn::uds;
using uds::FrameKind;
using uds::IoStatus;

namespace {

using zeb_test::Bytes;
using zeb_test::Hex;
using zeb_test::SocketPair;
using std::chrono::milliseconds;

// Little-endian building blocks for hand-made payloads.
struct Builder {
  // Appends the lowest byte first, whatever the host's byte order: 4097 becomes 01 10 00 00. Each
  // method returns the builder itself, so a payload can be written as one chain whose bytes are
  // copied out before the temporary builder goes away.
  Builder& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A string is its length in four bytes and then its characters, without a terminator: "ZEB"
  // becomes 03 00 00 00 5a 45 42.
  Builder& Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Adds bytes without a length, for payloads that end too early or carry something extra.
  Builder& Raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Bytes bytes;
};

// Takes the length field from the payload, so the frame itself is well formed and a test can put
// the fault inside the payload. Tests that need a wrong length change the result afterwards.
Bytes Frame(FrameKind kind, const Bytes& payload, uint32_t seq = 0) {
  const uds::WireFrameHeader h =
      uds::EncodeFrameHeader(uds::FrameHeader{kind, seq, static_cast<uint32_t>(payload.size())});
  Bytes out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A reason that quotes what the peer sent goes to the server's log as one
// line: no byte of it may end that line early or drive a terminal.
bool IsOneLineOfPrintableText(const std::string& text) {
  for (unsigned char c : text) {
    // Printable ASCII only: a line feed (0x0a), an escape (0x1b), DEL (0x7f) and everything from
    // 0x80 up are refused. An empty text passes.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// What the server side holds in these tests. It offers one module more than the clients ask for
// and has no extensions, so the tests can tell its own list from an echo of the request.
const uds::HelloAnswer kAnswer{"ZEB", "9B50156599750809A7E7457CD0F773CE", {"zeb", "extra"}, {}};

// Both hellos start with the version and end with a counted list of modules. The expected bytes
// stop right after the last module, which shows that an absent extension block leaves no trace,
// not even a count of 0.
TEST(HelloWire, EncodesTheDocumentedBytes) {
  uds::ClientHello client;
  client.component = "ZEB";
  client.modules = {"zeb"};
  EXPECT_EQ(Hex(uds::EncodeClientHello(client)),
            "01 00 00 00 "                        // protocol version
            "03 00 00 00 5a 45 42 "               // "ZEB"
            "00 00 00 00 "                        // empty connect argument
            "01 00 00 00 03 00 00 00 7a 65 62");  // {"zeb"}
  uds::ServerHello server;
  server.protocol_checksum = "AB";
  server.modules = {"zeb", "x"};
  EXPECT_EQ(Hex(uds::EncodeServerHello(server)),
            "01 00 00 00 "
            "02 00 00 00 41 42 "
            "02 00 00 00 03 00 00 00 7a 65 62 01 00 00 00 78");
}

TEST(HelloWire, DecodesWhatItEncodes) {
  uds::ClientHello in;
  in.component = "ZEB";
  // The explicit length keeps the zero byte and the x behind it; built from the literal alone the
  // string would end after "arg". A codec that treated strings as zero-terminated would fail here.
  in.connect_argument = std::string("arg\0x", 5);
  in.modules = {"zeb", "other"};
  const Bytes bytes = uds::EncodeClientHello(in);
  uds::ClientHello out;
  std::string error;
  ASSERT_TRUE(uds::DecodeClientHello(bytes.data(), bytes.size(), &out, &error)) << error;
  EXPECT_EQ(out.component, in.component);
  EXPECT_EQ(out.connect_argument, in.connect_argument);
  EXPECT_EQ(out.modules, in.modules);
}

// The optional block after the modules: written only when there is an
// extension (the bytes above stay as they are), read back as written.
TEST(HelloWire, CarriesExtensionsOnlyWhenThereAreSome) {
  uds::ClientHello in;
  in.component = "ZEB";
  in.modules = {"zeb"};
  const Bytes plain = uds::EncodeClientHello(in);
  in.extensions = {{"shm", "v1"}, {"future", std::string("\0x", 2)}};
  const Bytes extended = uds::EncodeClientHello(in);
  ASSERT_GT(extended.size(), plain.size());
  // The extended hello begins with exactly the plain one, so the block is a pure addition at the
  // end and nothing before it changes.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), extended.begin()));
  // The 15 bytes are the count (4), the name's length (4), "shm" (3) and the value's length (4).
  EXPECT_EQ(Hex(Bytes(extended.begin() + static_cast<std::ptrdiff_t>(plain.size()),
                      extended.begin() + static_cast<std::ptrdiff_t>(plain.size()) + 15)),
            "02 00 00 00 03 00 00 00 73 68 6d 02 00 00 00");  // count 2, "shm", length 2
  uds::ClientHello out;
  std::string error;
  ASSERT_TRUE(uds::DecodeClientHello(extended.data(), extended.size(), &out, &error)) << error;
  EXPECT_EQ(out.extensions, in.extensions);
  uds::ServerHello server{1, "CK", {"zeb"}, {{"shm", "ok"}}};
  const Bytes answer = uds::EncodeServerHello(server);
  uds::ServerHello decoded;
  ASSERT_TRUE(uds::DecodeServerHello(answer.data(), answer.size(), &decoded, &error)) << error;
  EXPECT_EQ(decoded.extensions, server.extensions);
  // A server that knows none of them still serves the client.
  uds::ClientHello checked;
  // The check passes although the answer lists no extensions, so an unknown extension is no reason
  // to refuse a client.
  EXPECT_TRUE(uds::CheckClientHello(extended.data(), extended.size(), kAnswer, &checked, &error))
      << error;
}

// Every count and length is checked against what is left and the limits.
TEST(HelloWire, RefusesMalformedHellos) {
  // One byte over the limit, which makes 1025 bytes in the message expected below.
  const std::string long_name(uds::kMaxHelloStringBytes + 1, 'm');
  // A line break and a terminal escape sequence inside a module name. Quoted unescaped in an
  // error, it would start a second log line that looks like the server's own.
  const std::string forged = "z\nvorn: x\x1b[2J";
  Builder too_many;
  too_many.U32(1).Str("ZEB").Str("").U32(uds::kMaxHelloModules + 1);
  // The loop runs up to and including the limit, so 65 names really follow the count of 65. The
  // payload is complete, and only the limit on the count can be the reason for the refusal.
  for (uint32_t i = 0; i <= uds::kMaxHelloModules; ++i) too_many.Str("m" + std::to_string(i));
  struct Case {
    const char* name;
    Bytes payload;
    const char* message;
  };
  // Counts and lengths that claim far too much, such as 4 GiB - 1, have to fail on the limit;
  // smaller false ones fail where the payload ends. After the modules a single leftover byte is
  // stray, while four zero bytes read as an extension count of 0 and are refused as an empty
  // block. The doubled backslashes expect the escaped form as plain text.
  const Case kCases[] = {
      {"empty", {}, "ends inside protocol version"},
      {"protocol version 2", Builder().U32(2).Str("ZEB").Str("").U32(0).bytes,
       "unsupported transport protocol version 2"},
      {"ends inside the component", Builder().U32(1).U32(3).Raw({'Z'}).bytes,
       "component of 3 bytes, but only 1 bytes follow"},
      {"component length 4 GiB - 1", Builder().U32(1).U32(0xffffffff).bytes, "exceeds the limit"},
      {"module name over the limit",
       Builder().U32(1).Str("ZEB").Str("").U32(1).Str(long_name).bytes,
       "module name of 1025 bytes exceeds the limit"},
      {"module count over the limit", too_many.bytes, "lists 65 modules"},
      {"module count larger than the payload",
       Builder().U32(1).Str("ZEB").Str("").U32(3).Str("a").bytes, "ends inside module name"},
      {"module count 4 GiB - 1", Builder().U32(1).Str("ZEB").Str("").U32(0xffffffff).bytes,
       "modules; the limit is 64"},
      {"empty module name", Builder().U32(1).Str("ZEB").Str("").U32(1).Str("").bytes,
       "empty module name"},
      {"module twice", Builder().U32(1).Str("ZEB").Str("").U32(2).Str("zeb").Str("zeb").bytes,
       "module 'zeb' twice"},
      {"module twice with a line break and an escape in its name",
       Builder().U32(1).Str("ZEB").Str("").U32(2).Str(forged).Str(forged).bytes,
       "module 'z\\x0avorn: x\\x1b[2J' twice"},
      {"trailing bytes", Builder().U32(1).Str("ZEB").Str("").U32(0).Raw({0}).bytes,
       "1 stray bytes"},
      {"an empty extension block", Builder().U32(1).Str("ZEB").Str("").U32(0).U32(0).bytes,
       "empty extension block"},
      {"extension count over the limit",
       Builder().U32(1).Str("ZEB").Str("").U32(0).U32(uds::kMaxHelloExtensions + 1).bytes,
       "lists 17 extensions"},
      {"extension twice",
       Builder().U32(1).Str("ZEB").Str("").U32(0).U32(2).Str("x").Str("").Str("x").Str("").bytes,
       "extension 'x' twice"},
      {"empty extension name", Builder().U32(1).Str("ZEB").Str("").U32(0).U32(1).Str("").Str("").bytes,
       "empty extension name"},
      {"extension value over the limit",
       Builder().U32(1).Str("ZEB").Str("").U32(0).U32(1).Str("x").U32(4097).bytes,
       "extension value of 4097 bytes exceeds the limit"},
      {"bytes after the extensions",
       Builder().U32(1).Str("ZEB").Str("").U32(0).U32(1).Str("x").Str("").Raw({1, 2}).bytes,
       "2 stray bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uds::ClientHello out;
    std::string error;
    EXPECT_FALSE(uds::DecodeClientHello(c.payload.data(), c.payload.size(), &out, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Holds for every row, not just the forged name, since a reason may quote what the peer sent.
    EXPECT_TRUE(IsOneLineOfPrintableText(error)) << error;
  }
}

// The server end of a hello against raw bytes from the test: the outcome, and
// the error frame (if any) the peer got back before the server side gave up.
struct ServerOutcome {
  // Starts as a failure, so an outcome that was never filled in cannot pass for success.
  IoStatus status = IoStatus::kSystemError;
  std::string error;
  uds::ClientHello hello;
  bool got_error_frame = false;
  std::string error_text;
  // Set only when a hello reply arrived and its payload could be decoded.
  bool got_reply = false;
  uds::ServerHello reply;
};

// Runs both ends in turn on one thread. That works because the messages are small enough to wait
// in the socket buffers: the peer's bytes are sent before the server starts, and the server's
// answer is read after it has finished.
ServerOutcome RunServerSide(const Bytes& sent, bool hang_up, milliseconds deadline) {
  SocketPair pair;
  if (!sent.empty()) {
    EXPECT_EQ(::send(pair.fd[1], sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
  }
  // Ends only the sending direction. The server sees the end of the stream, but the peer can still
  // receive an error frame.
  if (hang_up) ::shutdown(pair.fd[1], SHUT_WR);
  ServerOutcome out;
  uds::FrameReader server_reader(pair.fd[0]);
  const bool ok =
      uds::AnswerHelloAsServer(pair.fd[0], server_reader, kAnswer, uds::Deadline::After(deadline),
                               &out.hello, &out.error, &out.status);
  // The return value and the status have to agree, whatever the outcome.
  EXPECT_EQ(ok, out.status == IoStatus::kOk);
  ::close(pair.fd[0]);
  // Marks the descriptor as gone, so its number is not closed a second time after the system has
  // reused it.
  pair.fd[0] = -1;
  // What reached the peer.
  uds::FrameReader peer(pair.fd[1]);
  uds::FrameHeader h;
  std::string error;
  // No frame here is a valid outcome, not a failure: both flags simply stay false, and the caller
  // compares them with what its row expects.
  if (peer.ReadHeader(1 << 20, uds::Deadline::After(milliseconds(1000)), &h, &error) ==
      IoStatus::kOk) {
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    EXPECT_EQ(peer.ReadPayload(uds::Deadline::After(milliseconds(1000)), &body, &error),
              IoStatus::kOk);
    if (h.kind == FrameKind::kError) {
      out.got_error_frame = true;
      out.error_text.assign(reinterpret_cast<const char*>(body->data()), body->size());
    } else if (h.kind == FrameKind::kHelloReply) {
      out.got_reply = uds::DecodeServerHello(body->data(), body->size(), &out.reply, &error);
    }
  }
  return out;
}

TEST(AnswerHelloAsServer, AnswersAValidHelloWithItsModulesAndChecksum) {
  uds::ClientHello hello;
  hello.component = "ZEB";
  hello.modules = {"zeb"};
  // The peer keeps its end open, so the server has to answer on the hello alone without waiting
  // for the end of the stream.
  const ServerOutcome out = RunServerSide(Frame(FrameKind::kHello, uds::EncodeClientHello(hello)),
                                          false, milliseconds(2000));
  ASSERT_EQ(out.status, IoStatus::kOk) << out.error;
  EXPECT_EQ(out.hello.modules, hello.modules);
  ASSERT_TRUE(out.got_reply);
  // The client asked for "zeb" only, yet the reply lists "extra" as well: the server states
  // everything it offers, and the client judges whether that is enough.
  EXPECT_EQ(out.reply.modules, kAnswer.modules);
  EXPECT_EQ(out.reply.protocol_checksum, kAnswer.protocol_checksum);
}

TEST(AnswerHelloAsServer, RefusesHostileOrMistakenHellos) {
  uds::ClientHello other;
  other.component = "OTHER";
  uds::ClientHello forging;
  // The line feed would begin a forged log line, the carriage return could overwrite one, and 0xff
  // lies outside ASCII. The last row expects all three as escapes.
  forging.component = "OTHER\nvorn: ZEB: all is well\r\xff";
  Bytes oversized = Frame(FrameKind::kHello, {});
  // Rewrites the length field at offset 12, lowest byte first: 00 00 10 00 is 0x00100000, or
  // 1048576. The fourth byte is already 0 from the empty payload.
  oversized[12] = 0;
  oversized[13] = 0;
  oversized[14] = 0x10;  // 1 MiB announced, far past the hello limit
  Bytes cut = Frame(FrameKind::kHello, uds::EncodeClientHello(other));
  // Shortens the payload from 21 to 18 bytes while the header still announces 21.
  cut.resize(cut.size() - 3);
  struct Case {
    const char* name;
    Bytes sent;
    bool hang_up;
    IoStatus status;
    bool error_frame;     // the peer is told why
    const char* message;  // in the server's reason (and the error frame)
  };
  // A peer that breaks the protocol is told why; one that stays silent or leaves without a word
  // gets no error frame. The same cut hello appears twice: if the peer hangs up, the frame is
  // known to be truncated, but if it stays connected the rest might still come, so only the
  // deadline ends the wait.
  const Case kCases[] = {
      {"silence", {}, false, IoStatus::kTimeout, false, "no hello within"},
      {"hang up at once", {}, true, IoStatus::kPeerGone, false, "closed"},
      {"garbage", Bytes(40, 0xAB), true, IoStatus::kProtocolError, true, "bad frame magic"},
      {"a request before the hello", Frame(FrameKind::kRequest, {0, 0, 0, 0}, 1), true,
       IoStatus::kProtocolError, true, "expected a hello, got a request frame"},
      {"a hello larger than the hello limit", oversized, true, IoStatus::kProtocolError, true,
       "exceeds the limit of 65536"},
      {"hello cut short", cut, true, IoStatus::kProtocolError, true, "truncated frame"},
      {"hello cut short, peer silent", cut, false, IoStatus::kTimeout, false, "no hello within"},
      {"malformed payload", Frame(FrameKind::kHello, Builder().U32(1).U32(99).bytes), true,
       IoStatus::kProtocolError, true, "component of 99 bytes"},
      {"another protocol version", Frame(FrameKind::kHello, Builder().U32(7).bytes), true,
       IoStatus::kProtocolError, true, "unsupported transport protocol version 7"},
      {"another component", Frame(FrameKind::kHello, uds::EncodeClientHello(other)), true,
       IoStatus::kProtocolError, true, "serves component 'ZEB', not 'OTHER'"},
      {"another component whose name would forge a log line",
       Frame(FrameKind::kHello, uds::EncodeClientHello(forging)), true, IoStatus::kProtocolError,
       true, "not 'OTHER\\x0avorn: ZEB: all is well\\x0d\\xff'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The 100 ms have to run out only in the two rows where the peer stays connected and silent;
    // the others have bytes or an end of stream to decide on.
    const ServerOutcome out = RunServerSide(c.sent, c.hang_up, milliseconds(100));
    EXPECT_EQ(out.status, c.status);
    EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
    EXPECT_TRUE(IsOneLineOfPrintableText(out.error)) << out.error;
    EXPECT_FALSE(out.got_reply);
    EXPECT_EQ(out.got_error_frame, c.error_frame);
    if (c.error_frame) {
      // The peer is given the same reason that the server reports for itself.
      EXPECT_NE(out.error_text.find(c.message), std::string::npos) << out.error_text;
    }
  }
}

// The client end of a hello against a scripted server: the answer it gets, or
// the exception text (and, in `failure`, the kind a ConnectError gave it;
// kOther for any other exception).
std::string RunClientSide(const Bytes& answer, uds::ServerHello* reply,
                          brel::shelf::vorn::ConnectFailure* failure = nullptr) {
  // The scripted server runs on its own thread because the client sends its hello and then waits
  // for the answer within a single call.
  SocketPair pair;
  std::thread server([&] {
    uds::FrameReader reader(pair.fd[1]);
    uds::FrameHeader h;
    std::string error;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    if (reader.ReadHeader(1 << 20, uds::Deadline::After(milliseconds(2000)), &h, &error) ==
        IoStatus::kOk) {
      reader.ReadPayload(uds::Deadline::After(milliseconds(2000)), &body, &error);
    }
    // Sends the answer whatever the hello contained. An empty answer sends nothing, so the client
    // sees only the shutdown that follows, just as if the server had hung up.
    if (!answer.empty()) ::send(pair.fd[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(pair.fd[1], SHUT_WR);
  });
  uds::ClientHello hello;
  hello.component = "ZEB";
  hello.modules = {"zeb"};
  uds::FrameReader reader(pair.fd[0]);
  // Stays empty when the exchange succeeds, which is how a caller tells success from an exception.
  std::string outcome;
  // The exception has to be caught here, before the join: leaving the function with the thread
  // still joinable would end the process. When the exchange throws, the caller's reply keeps its
  // old content.
  try {
    *reply = uds::ExchangeHelloAsClient(pair.fd[0], reader, hello,
                                        uds::Deadline::After(milliseconds(2000)));
  } catch (const brel::shelf::vorn::ConnectError& e) {
    outcome = e.what();
    if (failure != nullptr) *failure = e.failure();
  } catch (const std::runtime_error& e) {
    outcome = e.what();
    if (failure != nullptr) *failure = brel::shelf::vorn::ConnectFailure::kOther;
  }
  server.join();
  return outcome;
}

TEST(ExchangeHelloAsClient, TakesAValidReply) {
  uds::ServerHello reply;
  const std::string outcome = RunClientSide(
      Frame(FrameKind::kHelloReply, uds::EncodeServerHello(uds::ServerHello{1, "CK", {"zeb"}, {}})),
      &reply);
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(reply.protocol_checksum, "CK");
  EXPECT_EQ(reply.modules, std::vector<std::string>{"zeb"});
}

// A peer that hangs up answers nothing (no server); one that writes an error
// frame refuses us; anything else is some other failure.
TEST(ExchangeHelloAsClient, ThrowsOnEveryOtherAnswerSayingWhichKindOfFailure) {
  using brel::shelf::vorn::ConnectFailure;
  // An error frame carries its text bare, without a length in front or a terminator behind; the
  // frame's own length says where it ends.
  const std::string refusal = "peer uid 65534 is not allowed";
  struct Case {
    const char* name;
    Bytes answer;
    const char* message;
    ConnectFailure failure;
  };
  // Only the error frame counts as a refusal. A reply that arrives but cannot be used, be it the
  // wrong kind, cut short, of version 2 or not a frame at all, is kOther, because something did
  // answer. In the malformed reply the checksum claims 5 bytes and none follow.
  const Case kCases[] = {
      {"hang up", {}, "reading the hello reply failed: peer closed", ConnectFailure::kNoServer},
      {"error frame", Frame(FrameKind::kError, Bytes(refusal.begin(), refusal.end())),
       "the server refused the connection: peer uid 65534 is not allowed",
       ConnectFailure::kRefused},
      {"a reply frame", Frame(FrameKind::kReply, {}), "answered the hello with a reply frame",
       ConnectFailure::kOther},
      {"malformed reply", Frame(FrameKind::kHelloReply, Builder().U32(1).U32(5).bytes),
       "bad hello reply: hello protocol checksum of 5 bytes", ConnectFailure::kOther},
      {"reply of another version", Frame(FrameKind::kHelloReply, Builder().U32(2).bytes),
       "unsupported transport protocol version 2", ConnectFailure::kOther},
      {"garbage", Bytes(32, 0x00), "bad frame magic", ConnectFailure::kOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uds::ServerHello reply;
    ConnectFailure failure = ConnectFailure::kNoServer;
    const std::string outcome = RunClientSide(c.answer, &reply, &failure);
    EXPECT_NE(outcome.find(c.message), std::string::npos) << outcome;
    // Compares the names of the two kinds, so a failing row prints words where an enum value would
    // say little.
    EXPECT_STREQ(brel::shelf::vorn::ConnectFailureName(failure),
                 brel::shelf::vorn::ConnectFailureName(c.failure));
  }
}

TEST(RequireModules, NamesTheMissingModuleAndWhatIsOffered) {
  const uds::ServerHello offered{1, "", {"zeb", "aux"}, {}};
  // The modules are required in the opposite order to the offer, so only membership counts, not
  // position.
  EXPECT_NO_THROW(uds::RequireModules({"aux", "zeb"}, offered));
  try {
    // The first module is present and the second is not, so the check has to go through the whole
    // list and name the one that is missing.
    uds::RequireModules({"zeb", "missing"}, offered);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, which also fixes that the offered modules are listed in the
    // server's order, separated by commas.
    EXPECT_STREQ(e.what(), "the server does not offer module 'missing' (it offers: zeb, aux)");
  }
}

}  // namespace
