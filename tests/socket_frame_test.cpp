// Frames of the Unix-socket transport: the exact header bytes, reading through
// the small buffer (frames of every size class, several per recv, one byte per
// recv), hostile headers, truncation, timeouts, and writing to a vanished peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/counting_allocator.h"
#include "support/socket_pair.h"
#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/inbound_frame.h"

namespace uds = brel::shelf::vorn::uds;
using uds::FrameKind;
using uds::IoStatus;

namespace {

using zeb_test::Bytes;
using zeb_test::Hex;
using zeb_test::SocketPair;

// Views the encoded header struct as raw memory, so the result is what would go onto the socket:
// 16 bytes, with the kind at offset 4, the sequence at 8 and the length at 12. The tests below
// rely on these offsets when they damage a header or cut it short.
Bytes HeaderBytes(FrameKind kind, uint32_t seq, uint32_t len) {
  const uds::WireFrameHeader h = uds::EncodeFrameHeader(uds::FrameHeader{kind, seq, len});
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof h);
}

// Byte i is seed + 7i + i/256, modulo 256. Without the last term the data would repeat every 256
// bytes, because 7 * 256 is 0 modulo 256, and a chunk copied from the wrong block could go
// unnoticed. With seed 1, byte 0 is 1 but byte 256 is 2.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

TEST(FrameHeaderWire, EncodesTheDocumentedBytes) {
  struct Case {
    FrameKind kind;
    uint32_t seq;
    uint32_t len;
    const char* hex;
  };
  // The fourth row shows the byte order: sequence 0x01020304 goes out as 04 03 02 01, lowest byte
  // first. The last row puts nearly the largest values in both fields, so a signed or narrowed
  // conversion would show.
  const Case kCases[] = {
      {FrameKind::kHello, 0, 0, "56 52 4e 01 01 00 00 00 00 00 00 00 00 00 00 00"},
      {FrameKind::kHelloReply, 0, 9, "56 52 4e 01 02 00 00 00 00 00 00 00 09 00 00 00"},
      {FrameKind::kRequest, 1, 13, "56 52 4e 01 03 00 00 00 01 00 00 00 0d 00 00 00"},
      {FrameKind::kReply, 0x01020304, 0x00400000,
       "56 52 4e 01 04 00 00 00 04 03 02 01 00 00 40 00"},
      {FrameKind::kError, 0xffffffff, 0xfffffffe,
       "56 52 4e 01 05 00 00 00 ff ff ff ff fe ff ff ff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes b = HeaderBytes(c.kind, c.seq, c.len);
    EXPECT_EQ(Hex(b.data(), b.size()), c.hex);
    // Decoding starts again from the bytes, not from the struct the encoder returned, so the round
    // trip covers the wire form itself.
    uds::WireFrameHeader wire;
    std::memcpy(&wire, b.data(), sizeof wire);
    uds::FrameHeader back;
    std::string error;
    // The limit is the largest 32-bit value so that the last row, with length 0xfffffffe, is not
    // refused for its size.
    ASSERT_TRUE(uds::DecodeFrameHeader(wire, 0xffffffff, &back, &error)) << error;
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.sequence, c.seq);
    EXPECT_EQ(back.length, c.len);
  }
}

// Frames of every size class around the read buffer arrive intact, also when
// several sit in the socket at once (one recv takes the head of the next).
TEST(FrameReader, ReadsBackToBackFramesOfEverySize) {
  const size_t buf = uds::FrameReader::kBufferBytes;
  // A payload of buf - 16 bytes together with its 16-byte header fills the read buffer exactly,
  // and buf - 15 is one byte too many. The sizes around buf do the same for the payload alone, and
  // the larger ones need more than one buffer.
  const size_t kSizes[] = {0,   1,       100,     buf - 16,    buf - 15,      buf - 1,
                           buf, buf + 1, 2 * buf, 3 * buf + 5, 256 * 1024 + 3};
  SocketPair pair;
  // Writing needs its own thread: the frames together exceed 256 KiB, and a blocking write could
  // wait forever for room if the same thread were to read only afterwards.
  std::thread writer([&] {
    uint32_t seq = 1;
    for (size_t n : kSizes) {
      // The sequence number is also the seed, so a payload delivered under the wrong header fails
      // the comparison. The payload is built before seq++ in the call below, so both sides use the
      // same value.
      const Bytes payload = Pattern(n, static_cast<uint8_t>(seq));
      std::string error;
      EXPECT_EQ(uds::WriteFrame(pair.fd[1], FrameKind::kReply, seq++, payload.data(), n, &error),
                IoStatus::kOk)
          << error;
    }
  });
  uds::FrameReader reader(pair.fd[0]);
  uint32_t seq = 1;
  for (size_t n : kSizes) {
    SCOPED_TRACE("payload of " + std::to_string(n) + " bytes");
    uds::FrameHeader h;
    std::string error;
    ASSERT_EQ(reader.ReadHeader(1 << 20, uds::Deadline::Never(), &h, &error), IoStatus::kOk)
        << error;
    EXPECT_EQ(h.kind, FrameKind::kReply);
    EXPECT_EQ(h.sequence, seq);
    ASSERT_EQ(h.length, n);
    // Reading the header alone does not finish a frame. This holds for the empty payload too, so
    // ReadPayload has to be called even when the announced length is 0.
    EXPECT_TRUE(reader.InsideFrame());
    std::shared_ptr<brel::shelf::vorn::ByteStream> payload;
    ASSERT_EQ(reader.ReadPayload(uds::Deadline::Never(), &payload, &error), IoStatus::kOk) << error;
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->capacity(), n);  // exactly the announced size
    EXPECT_EQ(payload->size(), n);
    // The stream is handed over positioned at its start, ready for a consumer to read.
    EXPECT_EQ(payload->position(), 0u);
    EXPECT_EQ(Bytes(payload->data(), payload->data() + n), Pattern(n, static_cast<uint8_t>(seq)));
    ++seq;
  }
  writer.join();
  EXPECT_FALSE(reader.InsideFrame());
}

// The frame goes out in 21 sends, 16 for the header and 5 for the payload, so the reader has to
// cope with a recv that ends anywhere in either part.
TEST(FrameReader, ReassemblesAFrameSentOneByteAtATime) {
  SocketPair pair;
  Bytes frame = HeaderBytes(FrameKind::kRequest, 7, 5);
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::thread writer([&] {
    for (uint8_t b : frame) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error, which the expectation
      // reports, where SIGPIPE would end the whole test process. The yield after it gives the
      // reader a chance to run on a partial frame.
      EXPECT_EQ(::send(pair.fd[1], &b, 1, MSG_NOSIGNAL), 1);
      std::this_thread::yield();
    }
  });
  uds::FrameReader reader(pair.fd[0]);
  uds::FrameHeader h;
  std::string error;
  ASSERT_EQ(reader.ReadHeader(100, uds::Deadline::Never(), &h, &error), IoStatus::kOk) << error;
  std::shared_ptr<brel::shelf::vorn::ByteStream> got;
  ASSERT_EQ(reader.ReadPayload(uds::Deadline::Never(), &got, &error), IoStatus::kOk) << error;
  writer.join();
  EXPECT_EQ(h.sequence, 7u);
  EXPECT_EQ(Bytes(got->data(), got->data() + got->size()), payload);
}

TEST(FrameReader, SkipsAPayloadWithoutLosingTheNextFrame) {
  SocketPair pair;
  // Three buffers and 11 bytes: the skip has to go on over several reads and then stop partway
  // through a buffer. The bytes after that point may already belong to the second frame, and
  // discarding them would lose its header.
  const size_t big = 3 * uds::FrameReader::kBufferBytes + 11;
  std::thread writer([&] {
    const Bytes a = Pattern(big, 1);
    const Bytes b = {'n', 'e', 'x', 't'};
    std::string error;
    uds::WriteFrame(pair.fd[1], FrameKind::kReply, 1, a.data(), a.size(), &error);
    uds::WriteFrame(pair.fd[1], FrameKind::kReply, 2, b.data(), b.size(), &error);
  });
  uds::FrameReader reader(pair.fd[0]);
  uds::FrameHeader h;
  std::string error;
  ASSERT_EQ(reader.ReadHeader(1 << 20, uds::Deadline::Never(), &h, &error), IoStatus::kOk);
  ASSERT_EQ(h.length, big);
  ASSERT_EQ(reader.SkipPayload(uds::Deadline::Never(), &error), IoStatus::kOk) << error;
  ASSERT_EQ(reader.ReadHeader(1 << 20, uds::Deadline::Never(), &h, &error), IoStatus::kOk);
  // Sequence 2 shows that the reader stands exactly at the second header after the skip. One byte
  // off in either direction would give a bad magic instead.
  EXPECT_EQ(h.sequence, 2u);
  std::shared_ptr<brel::shelf::vorn::ByteStream> got;
  ASSERT_EQ(reader.ReadPayload(uds::Deadline::Never(), &got, &error), IoStatus::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), "next");
  writer.join();
}

// What a hostile or broken peer may send before it hangs up. Each must end in
// a clear status and message, never in a read out of bounds or a hang.
TEST(FrameReader, RefusesHostileHeadersAndTruncation) {
  constexpr uint32_t kLimit = 1000;
  // Takes its bytes by value, so each row damages its own copy and the shared good header stays
  // intact.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes good = HeaderBytes(FrameKind::kRequest, 1, 4);
  // Announces 100 payload bytes but brings 40, so the header is accepted and the fault only shows
  // while the payload is read.
  Bytes truncated_payload = HeaderBytes(FrameKind::kRequest, 1, 100);
  truncated_payload.resize(truncated_payload.size() + 40, 'x');
  // A length equal to the limit is still allowed. This header passes, and the frame fails only
  // because 999 of its 1000 bytes arrive; the row with length 1001 is refused at the header.
  Bytes big_truncated = HeaderBytes(FrameKind::kRequest, 1, kLimit);
  big_truncated.resize(big_truncated.size() + kLimit - 1, 'x');
  struct Case {
    const char* name;
    Bytes bytes;
    IoStatus status;
    const char* message;  // must appear in the error text
  };
  // The end of the stream counts as kPeerGone only when it falls between frames, as in the first
  // row. Once a single byte of a frame has arrived, the same end of stream is a protocol error
  // that says how far the frame got, such as 10 of 16.
  const Case kCases[] = {
      {"nothing", {}, IoStatus::kPeerGone, "closed"},
      {"bad magic", with(good, 0, 'X'), IoStatus::kProtocolError, "magic"},
      {"text instead of a frame",
       Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
       IoStatus::kProtocolError, "magic"},
      {"frame version 2", with(good, 3, 2), IoStatus::kProtocolError, "version 2"},
      {"reserved byte set", with(good, 6, 1), IoStatus::kProtocolError, "reserved"},
      {"kind 0", with(good, 4, 0), IoStatus::kProtocolError, "unknown frame kind 0"},
      {"kind 6", with(good, 4, 6), IoStatus::kProtocolError, "unknown frame kind 6"},
      {"kind 255", with(good, 4, 255), IoStatus::kProtocolError, "unknown frame kind 255"},
      {"length one past the limit", HeaderBytes(FrameKind::kRequest, 1, kLimit + 1),
       IoStatus::kProtocolError, "1001 bytes exceeds the limit of 1000"},
      {"length 4 GiB - 1", HeaderBytes(FrameKind::kRequest, 1, 0xffffffff),
       IoStatus::kProtocolError, "exceeds the limit"},
      {"header cut after 10 bytes", Bytes(good.begin(), good.begin() + 10),
       IoStatus::kProtocolError, "after 10 of 16"},
      {"payload cut after 40 of 100 bytes", truncated_payload, IoStatus::kProtocolError,
       "after 40 of 100"},
      {"payload one byte short", big_truncated, IoStatus::kProtocolError, "999 of 1000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (!c.bytes.empty()) pair.Send(c.bytes);
    // Closing the writing end after the bytes lets the reader see the end of the stream, which the
    // truncation rows need. The 5 second deadlines below only keep a reader that misses it from
    // hanging the test.
    pair.CloseWriter();
    uds::FrameReader reader(pair.fd[0]);
    uds::FrameHeader h;
    std::string error;
    IoStatus status =
        reader.ReadHeader(kLimit, uds::Deadline::After(std::chrono::seconds(5)), &h, &error);
    // Rows with an acceptable header fail in the payload, so status ends up holding the result of
    // whichever step stopped the read.
    if (status == IoStatus::kOk) {
      std::shared_ptr<brel::shelf::vorn::ByteStream> payload;
      status = reader.ReadPayload(uds::Deadline::After(std::chrono::seconds(5)), &payload, &error);
    }
    EXPECT_EQ(status, c.status) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// The length is judged before anything is allocated for it.
TEST(FrameReader, AllocatesNothingForAnOversizedFrame) {
  SocketPair pair;
  // Announces 2 GiB - 1 bytes against a limit of 4 MiB, and sends none of them.
  pair.Send(HeaderBytes(FrameKind::kRequest, 1, 0x7fffffff));
  uds::FrameReader reader(pair.fd[0]);
  uds::FrameHeader h;
  std::string error;
  IoStatus status = IoStatus::kOk;
  // The reader is built before counting starts, so whatever its construction allocates is left
  // out. The bound of 4096 bytes below leaves room for the error text but not for a payload.
  const zeb_testing::AllocationState counted = zeb_testing::CountAllocations(
      [&] { status = reader.ReadHeader(4u << 20, uds::Deadline::Never(), &h, &error); });
  EXPECT_EQ(status, IoStatus::kProtocolError);
  EXPECT_LT(counted.largest, 4096u);
}

TEST(FrameReader, TimesOutAndTellsWhetherItStoppedInsideAFrame) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    size_t header_bytes_sent;
    milliseconds socket_timeout;  // SO_RCVTIMEO set on the socket, 0: none
    bool inside_frame;
  };
  // Each row runs against a deadline of 30 ms. The waiting is bounded by the deadline alone where
  // the socket has no timeout, and by both where it has one; the third row sets 60 s on the
  // socket, far past the deadline.
  const Case kCases[] = {
      {"silence, poll", 0, milliseconds(0), false},
      {"silence, SO_RCVTIMEO", 0, milliseconds(30), false},
      {"silence, SO_RCVTIMEO longer than the deadline", 0, milliseconds(60000), false},
      {"half a header, poll", 8, milliseconds(0), true},
      {"half a header, SO_RCVTIMEO", 8, milliseconds(30), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (c.socket_timeout.count() > 0) {
      // Splits milliseconds into whole seconds and the remaining microseconds: 30 ms becomes 0 s
      // and 30000 us, 60000 ms becomes 60 s and 0 us.
      timeval tv{static_cast<time_t>(c.socket_timeout.count() / 1000),
                 static_cast<suseconds_t>(c.socket_timeout.count() % 1000 * 1000)};
      ASSERT_EQ(::setsockopt(pair.fd[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    const Bytes h = HeaderBytes(FrameKind::kReply, 1, 0);
    if (c.header_bytes_sent > 0) pair.Send(Bytes(h.begin(), h.begin() + c.header_bytes_sent));
    // The reader is told the same timeout that was set on the socket.
    uds::FrameReader reader(pair.fd[0], c.socket_timeout);
    uds::FrameHeader header;
    std::string error;
    EXPECT_EQ(reader.ReadHeader(100, uds::Deadline::After(milliseconds(30)), &header, &error),
              IoStatus::kTimeout);
    // With no byte read the connection is merely idle and still usable at a frame boundary. With 8
    // of 16 header bytes read, the stream stands in the middle of a frame.
    EXPECT_EQ(reader.InsideFrame(), c.inside_frame);
  }
}

// A peer that is gone is a status, not a SIGPIPE that kills the process.
TEST(WriteFrame, ReportsAVanishedPeerWithoutSignal) {
  SocketPair pair;
  ::close(pair.fd[0]);
  // Forgets the closed descriptor, since the system may give its number to another file and a
  // later close would hit that one.
  pair.fd[0] = -1;
  const Bytes payload(100, 'x');
  std::string error;
  EXPECT_EQ(
      uds::WriteFrame(pair.fd[1], FrameKind::kRequest, 1, payload.data(), payload.size(), &error),
      IoStatus::kPeerGone);
}

TEST(WriteFrame, ReportsATimeoutAndWhetherPartOfTheFrameWentOut) {
  SocketPair pair;
  timeval tv{0, 20 * 1000};
  // A blocked send gives up after 20 ms, which is what turns the full socket buffer into a
  // timeout.
  ASSERT_EQ(::setsockopt(pair.fd[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  // Larger than any socket buffer: nobody reads, so the send stalls midway.
  const Bytes payload(16 << 20, 'x');
  std::string error;
  bool partial = false;
  EXPECT_EQ(uds::WriteFrame(pair.fd[1], FrameKind::kRequest, 1, payload.data(), payload.size(),
                            &error, &partial),
            IoStatus::kTimeout);
  // Part of the frame is already in the stream, so nothing else can be sent on this connection:
  // the peer would take the next header for payload.
  EXPECT_TRUE(partial);
}

}  // namespace

namespace {

// The server's frame assembly: the same frames come out however the bytes
// are split (whole, byte by byte, in odd pieces, past the growth steps), and a
// bad header stops it with the reason.
TEST(InboundFrame, AssemblesTheSameFramesFromEverySplit) {
  // The sizes cover a frame that is complete with its header, one that is small, one a single byte
  // past the first growth step, and one that has to grow several times.
  const std::vector<std::pair<uint32_t, Bytes>> frames = {
      {1, Pattern(0, 1)},
      {2, Pattern(13, 2)},
      {3, Pattern(uds::InboundFrame::kFirstStep + 1, 3)},
      {4, Pattern(5 * uds::InboundFrame::kFirstStep + 17, 4)},
  };
  Bytes stream;
  for (const auto& f : frames) {
    const Bytes h = HeaderBytes(FrameKind::kRequest, f.first, static_cast<uint32_t>(f.second.size()));
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), f.second.begin(), f.second.end());
  }
  // Pieces of 7 bytes do not divide the 16-byte header, so the cuts fall at shifting places. The
  // large pieces can hold the end of one frame and the start of the next.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{4096}, size_t{70000}}) {
    SCOPED_TRACE(piece);
    uds::InboundFrame in;
    size_t next = 0;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min(piece, stream.size() - at);
      size_t used = 0;
      // One piece may contain several frames. Consume reports how many bytes it took, and the rest
      // is offered again once a finished frame has been taken out, so it must not run past the end
      // of a frame.
      while (used < n) {
        std::string error;
        used += in.Consume(stream.data() + at + used, n - used, 1u << 20, &error);
        ASSERT_EQ(error, "");
        if (!in.complete()) continue;
        ASSERT_LT(next, frames.size());
        EXPECT_EQ(in.header().sequence, frames[next].first);
        const auto payload = in.TakePayload();
        EXPECT_EQ(payload->capacity(), frames[next].second.size());  // grown to exactly its size
        EXPECT_EQ(Bytes(payload->data(), payload->data() + payload->size()), frames[next].second);
        ++next;
      }
      at += n;
    }
    EXPECT_EQ(next, frames.size());
    // Taking the last payload leaves no partial frame behind, so the same object could go on with
    // another frame.
    EXPECT_TRUE(in.empty());
  }
  uds::InboundFrame in;
  // One byte over the 1 MiB limit, with no payload behind it: the refusal has to come from the
  // header alone.
  const Bytes huge = HeaderBytes(FrameKind::kRequest, 1, (1u << 20) + 1);
  std::string error;
  in.Consume(huge.data(), huge.size(), 1u << 20, &error);
  EXPECT_NE(error.find("exceeds the limit of 1048576 bytes"), std::string::npos) << error;
}

}  // namespace
