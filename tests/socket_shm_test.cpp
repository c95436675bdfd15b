// The shared-memory path beside the socket: the region's checks (seals, size,
// what a peer may write into a slot), its negotiation in the hello with new
// and old peers on either side, calls of mixed sizes in order, and hostile or
// dying peers on both ends, which must cost only their own connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/socket_fixture.h"
#include "vorn/call_outcome.h"
#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/hello.h"
#include "vorn/src/socket/shm_channel.h"
#include "vorn/src/socket/shm_large.h"
#include "vorn/src/socket/shm_region.h"
#include "vorn/src/socket/transport_settings.h"
#include "vorn/src/socket/wake_timer.h"

namespace uds = brel::shelf::vorn::uds;
using namespace zeb_test;
using brel::shelf::vorn::CallStatus;
using brel::shelf::vorn::LastCallOutcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

// Regions of the fast path (`name`: its large regions) mapped into this
// process right now.
int MappedRegions(const char* name = "memfd:vorn-shm") {
  // The kernel lists one line per mapping here, and a memfd shows up under the name it was created
  // with. The count therefore takes in every mapping in this process, including one a scripted
  // server's thread has made for itself, so tests that compare counts use servers that map nothing
  // of that name.
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) ++n;
  }
  return n;
}
// Does not contain the default name as a substring, so the two counts never overlap. Regions from
// MakeRegionFd all carry the default name, the large ones too, and are counted there.
constexpr const char* kLargeRegionName = "memfd:vorn-large";

// Two areas of the large region, of whole pages.
constexpr size_t kLargeAreaBytes = 256 * 1024;

// A memfd of `size` bytes with `seals`, or a plain file when `seals` < 0.
uds::UniqueFd MakeRegionFd(size_t size, int seals) {
  // MFD_ALLOW_SEALING is needed for the seals below: without it a memfd starts out with
  // F_SEAL_SEAL and refuses any other. The plain file has no name in /tmp and goes away with its
  // descriptor.
  uds::UniqueFd fd(seals < 0 ? ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                             : ::memfd_create("vorn-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  // The size has to be set before the seals: once F_SEAL_SHRINK and F_SEAL_GROW are on, ftruncate
  // to another size fails.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  // Zero leaves a memfd with no seals, the case of a peer that forgot them; a negative value means
  // a plain file, which takes none.
  if (seals > 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// The first two fix the size, so that a mapped page cannot vanish under a reader and raise SIGBUS.
// The third freezes the set itself, so the other end cannot add a seal later on.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Each row builds one descriptor, hands it to the Adopt of the region it names, and expects either
// a mapping or a refusal whose text says which check failed.
TEST(ShmRegion, ARegionIsMappedOnlyWhenItCannotChangeSizeUnderUs) {
  struct Case {
    const char* name;
    size_t size;
    int seals;
    const char* error;  // empty: adopted
    bool large = false;  // the large region (ShmLargeRegion) rather than the first
  };
  // The odd sizes each break one rule of the large region. 3 * 4096 is 12288 bytes, two areas of
  // 6144, which are not whole pages; 2 * 4096 gives areas of 4096, whole pages but less than a
  // slot's 16384; the row past the largest area is one page too big in each half.
  const Case kCases[] = {
      {"sealed, of the right size", uds::kShmRegionBytes, kAllSeals, ""},
      {"a large one, sealed, of two areas", 2 * kLargeAreaBytes, kAllSeals, "", true},
      {"a large one, not sealed", 2 * kLargeAreaBytes, 0, "not sealed", true},
      {"a large one, free to shrink", 2 * kLargeAreaBytes, F_SEAL_GROW | F_SEAL_SEAL, "not sealed",
       true},
      {"a large one of odd pages", 3 * 4096, kAllSeals, "not two areas of whole pages", true},
      {"a large one smaller than a slot", 2 * 4096, kAllSeals, "not two areas", true},
      {"a large one past the largest area", 2 * (size_t{uds::kShmLargeMaxBytes} + 4096),
       kAllSeals, "not two areas", true},
      {"a large one, a plain file", 2 * kLargeAreaBytes, -1, "not a sealable memfd", true},
      {"not sealed", uds::kShmRegionBytes, 0, "not sealed"},
      {"free to shrink", uds::kShmRegionBytes, F_SEAL_GROW | F_SEAL_SEAL, "not sealed"},
      {"free to grow", uds::kShmRegionBytes, F_SEAL_SHRINK | F_SEAL_SEAL, "not sealed"},
      {"open to more seals", uds::kShmRegionBytes, F_SEAL_SHRINK | F_SEAL_GROW, "not sealed"},
      {"too small", 4096, kAllSeals, "has 4096 bytes"},
      {"too large", uds::kShmRegionBytes + 4096, kAllSeals, "bytes, not"},
      {"a plain file", uds::kShmRegionBytes, -1, "not a sealable memfd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uds::UniqueFd fd = MakeRegionFd(c.size, c.seals);
    uds::ShmRegion region;
    uds::ShmLargeRegion large;
    std::string error;
    const bool adopted = c.large ? uds::ShmLargeRegion::Adopt(fd.get(), &large, &error)
                                 : uds::ShmRegion::Adopt(fd.get(), &region, &error);
    // An empty expected error stands for adoption, so one column serves both outcomes. The next
    // check ties the return value to the region itself: a refusal must leave nothing mapped.
    EXPECT_EQ(adopted, *c.error == '\0') << error;
    EXPECT_EQ(c.large ? large.mapped() : region.mapped(), adopted);
    if (!adopted) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Tries each change the seals forbid on the creator's own descriptor: shrinking to zero, growing
// to twice the size, and adding another seal.
TEST(ShmRegion, ACreatedRegionRefusesToBeTruncatedOrResealed) {
  uds::UniqueFd fd;
  uds::ShmRegion region = uds::ShmRegion::Create(&fd);
  ASSERT_TRUE(region.mapped());
  EXPECT_NE(::ftruncate(fd.get(), 0), 0);
  EXPECT_NE(::ftruncate(fd.get(), static_cast<off_t>(2 * uds::kShmRegionBytes)), 0);
  EXPECT_NE(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE), 0);
  uds::ShmRegion again;
  std::string error;
  // What Create makes must pass the checks Adopt applies to a peer's region. This maps the same
  // memory a second time, beside the first mapping.
  EXPECT_TRUE(uds::ShmRegion::Adopt(fd.get(), &again, &error)) << error;
}

// Sets the three control words of a slot by hand, as a peer could, and calls ReadSlot on them. No
// second thread is involved, so every outcome depends only on the row.
TEST(ShmRegion, ASlotIsReadOnceAndOnlyWithinItsBounds) {
  uds::UniqueFd fd;
  uds::ShmRegion region = uds::ShmRegion::Create(&fd);
  uds::ShmSlot& slot = region.control()->request;
  uint8_t* payload = region.request_payload();
  uds::UniqueFd large_fd;
  const uds::ShmLargeRegion large = uds::ShmLargeRegion::Create(kLargeAreaBytes, &large_fd);
  // Smaller than the area: the reader's bound, not the region's, holds.
  const uds::LargeArea area = large.request_area(kLargeAreaBytes - 100);
  struct Case {
    const char* name;
    uint32_t state, sequence, length;
    uds::SlotRead result;
    const char* error;
    // Whether this reader accepts kSlotFailed. The same state is a failure for a reader that does
    // and a broken slot for one that does not.
    bool take_failures = false;
    // When false the reader is given an empty LargeArea, and kSlotLarge is then an impossible
    // state even for a length of 5.
    bool large_agreed = false;
  };
  // The lengths sit on both sides of each bound. A slot holds 16384 bytes, so kShmSlotBytes + 1 is
  // reported as 16385. The reader's large area was cut to 262144 - 100 = 262044 bytes: that length
  // is still a message, and kLargeAreaBytes - 99 = 262045 is refused with the capacity in the
  // text.
  const Case kCases[] = {
      {"empty", uds::kSlotEmpty, 9, 5, uds::SlotRead::kEmpty, ""},
      {"a message", uds::kSlotFull, 9, 5, uds::SlotRead::kMessage, ""},
      {"an empty message", uds::kSlotFull, 9, 0, uds::SlotRead::kMessage, ""},
      {"a message filling the slot", uds::kSlotFull, 9, uds::kShmSlotBytes, uds::SlotRead::kMessage,
       ""},
      {"one byte past the slot", uds::kSlotFull, 9, uds::kShmSlotBytes + 1, uds::SlotRead::kBroken,
       "announces a message of 16385 bytes"},
      {"a length near 4 GiB", uds::kSlotFull, 9, 0xFFFFFFFFu, uds::SlotRead::kBroken,
       "announces a message"},
      {"an impossible state", 7, 9, 5, uds::SlotRead::kBroken, "impossible state 7"},
      {"a failure, taken", uds::kSlotFailed, 9, 5, uds::SlotRead::kFailure, "", true},
      {"a failure where none are taken", uds::kSlotFailed, 9, 5, uds::SlotRead::kBroken,
       "impossible state 2"},
      {"a failure past the slot", uds::kSlotFailed, 9, uds::kShmSlotBytes + 1,
       uds::SlotRead::kBroken, "announces a message", true},
      {"a large message", uds::kSlotLarge, 9, 100000, uds::SlotRead::kMessage, "", false, true},
      {"a large message filling the area", uds::kSlotLarge, 9, kLargeAreaBytes - 100,
       uds::SlotRead::kMessage, "", false, true},
      {"one byte past the large area", uds::kSlotLarge, 9, kLargeAreaBytes - 99,
       uds::SlotRead::kBroken, "bytes in a large area of 262044", false, true},
      {"a large length near 4 GiB", uds::kSlotLarge, 9, 0xFFFFFFFFu, uds::SlotRead::kBroken,
       "in a large area", false, true},
      {"a large message where none was agreed", uds::kSlotLarge, 9, 5, uds::SlotRead::kBroken,
       "impossible state 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The slot and the large area get different patterns, so a message copied from the wrong one
    // of them fails the memcmp below.
    for (uint32_t i = 0; i < uds::kShmSlotBytes; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t i = 0; i < area.capacity; ++i) area.data[i] = static_cast<uint8_t>(i * 11);
    // The state goes last because it is what publishes the other two words: a reader that finds
    // the slot full takes the sequence and length as they then stand.
    slot.sequence.store(c.sequence);
    slot.length.store(c.length);
    slot.state.store(c.state);
    uint32_t sequence = 0;
    std::shared_ptr<brel::shelf::vorn::ByteStream> message;
    std::string error;
    EXPECT_EQ(uds::ReadSlot(slot, payload, &sequence, &message, &error, nullptr, c.take_failures,
                            c.large_agreed ? area : uds::LargeArea{}),
              c.result);
    // A failure carries a body just as a message does, so both are checked for the sequence, the
    // length and the bytes, and both must leave the slot empty for the next writer.
    if (c.result == uds::SlotRead::kMessage || c.result == uds::SlotRead::kFailure) {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(sequence, c.sequence);
      ASSERT_EQ(message->size(), c.length);
      EXPECT_EQ(std::memcmp(message->data(), c.state == uds::kSlotLarge ? area.data : payload,
                            c.length),
                0);
      EXPECT_EQ(slot.state.load(), uds::kSlotEmpty);  // taken
    }
    if (c.result == uds::SlotRead::kBroken) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    slot.state.store(uds::kSlotEmpty);
  }
}

// The writer's side of the slot: a refused write must change nothing, whether the slot is still
// occupied or the message does not fit.
TEST(ShmRegion, AWriterNeverOverwritesAMessageNotTakenYet) {
  uds::UniqueFd fd;
  uds::ShmRegion region = uds::ShmRegion::Create(&fd);
  uds::ShmSlot& slot = region.control()->reply;
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {9};
  uint32_t state = 0;
  ASSERT_TRUE(uds::WriteSlot(slot, region.reply_payload(), 1, first, 3, &state));
  EXPECT_FALSE(uds::WriteSlot(slot, region.reply_payload(), 2, second, 1, &state));
  // A refused write reports the state it found through `state`, here the first message still
  // waiting.
  EXPECT_EQ(state, uds::kSlotFull);
  std::vector<uint8_t> big(uds::kShmSlotBytes + 1);
  uint32_t seq = 0;
  std::shared_ptr<brel::shelf::vorn::ByteStream> message;
  std::string error;
  ASSERT_EQ(uds::ReadSlot(slot, region.reply_payload(), &seq, &message, &error),
            uds::SlotRead::kMessage);
  // Sequence 1 and three bytes show that the refused second write touched neither the control
  // words nor the payload.
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(message->size(), 3u);
  // The slot is empty by now, so this is refused for its size alone: 16385 bytes, one more than a
  // slot holds, and no large area was passed.
  EXPECT_FALSE(uds::WriteSlot(slot, region.reply_payload(), 3, big.data(),
                              static_cast<uint32_t>(big.size()), &state));
  // A large area takes what fits it, as a message only, and only into an
  // empty slot.
  uds::UniqueFd large_fd;
  const uds::ShmLargeRegion large = uds::ShmLargeRegion::Create(kLargeAreaBytes, &large_fd);
  const uds::LargeArea area = large.reply_area(kLargeAreaBytes);
  std::vector<uint8_t> too_big(kLargeAreaBytes + 1);
  // One byte more than the area's 262144. This refusal and the next must leave the slot empty,
  // since the write after them has to succeed.
  EXPECT_FALSE(uds::WriteSlot(slot, region.reply_payload(), 3, too_big.data(),
                              static_cast<uint32_t>(too_big.size()), &state, nullptr,
                              uds::kSlotFull, area));
  // The same 16385 bytes that fit the area as a message are refused as a failure: kSlotFailed has
  // no large form, so a failure has to fit the slot.
  EXPECT_FALSE(uds::WriteSlot(slot, region.reply_payload(), 3, big.data(),
                              static_cast<uint32_t>(big.size()), &state, nullptr,
                              uds::kSlotFailed, area));
  // Marks the byte at index 16384, the first one beyond a slot's length. Finding it again after
  // the read shows that the copy covered the whole message.
  big.back() = 42;
  ASSERT_TRUE(uds::WriteSlot(slot, region.reply_payload(), 3, big.data(),
                             static_cast<uint32_t>(big.size()), &state, nullptr, uds::kSlotFull,
                             area));
  EXPECT_EQ(slot.state.load(), uds::kSlotLarge);
  // kSlotLarge counts as occupied just as kSlotFull does: a second large message would overwrite
  // bytes the reader has not copied yet.
  EXPECT_FALSE(uds::WriteSlot(slot, region.reply_payload(), 4, big.data(),
                              static_cast<uint32_t>(big.size()), &state, nullptr, uds::kSlotFull,
                              area));
  ASSERT_EQ(uds::ReadSlot(slot, region.reply_payload(), &seq, &message, &error, nullptr, false,
                          area),
            uds::SlotRead::kMessage);
  EXPECT_EQ(seq, 3u);
  ASSERT_EQ(message->size(), big.size());
  EXPECT_EQ(message->data()[big.size() - 1], 42);
}

// Another process scribbles over the whole region as fast as it can while we
// read: every read is a clean message within the slot, nothing, or a refusal.
TEST(ShmRegion, ReadingWhileAPeerScribblesNeverGoesOutOfBounds) {
  uds::UniqueFd fd;
  // The mappings are made before the fork and are shared, so the child's stores land in the very
  // memory the parent reads.
  uds::ShmRegion region = uds::ShmRegion::Create(&fd);
  uds::UniqueFd large_fd;
  const uds::ShmLargeRegion large = uds::ShmLargeRegion::Create(kLargeAreaBytes, &large_fd);
  const uds::LargeArea areas[] = {large.request_area(kLargeAreaBytes),
                                  large.reply_area(kLargeAreaBytes)};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Volatile keeps the compiler from merging or dropping stores that nothing in the child ever
    // reads back.
    auto* words = reinterpret_cast<volatile uint32_t*>(region.control());
    auto* large_words = reinterpret_cast<volatile uint32_t*>(areas[0].data);
    const size_t count = uds::kShmRegionBytes / 4;
    // Start of a xorshift generator, which the three shifts below step. It may be any value but
    // zero, which would stay zero forever; a constant gives the same sequence of stores on every
    // run.
    uint32_t x = 0x9E3779B9u;
    // Slightly longer than the parent's 250 ms of reading, so that the scribbling goes on for
    // about as long as there is a reader to disturb.
    const auto until = Clock::now() + milliseconds(300);
    while (Clock::now() < until) {
      for (int i = 0; i < 256; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly the control words, with states and lengths near the bounds
        // of a slot and of a large area; now and then the large areas.
        if ((x & 15) == 15) {
          // Starts at the request area and runs over twice its size, so the stores reach the reply
          // area that follows it as well.
          large_words[(x >> 8) % (2 * kLargeAreaBytes / 4)] = x;
          continue;
        }
        // An odd x aims at the first 64 words, where the control words are, and an even one at any
        // word of the region. Spread evenly, the stores would seldom touch a state or a length,
        // and the reader would mostly see the same slot.
        const size_t at = (x & 1) ? (x >> 8) % 64 : (x >> 8) % count;
        // Masking with 14 drops the bit that chose the target, so each value can land in either
        // range. x >> 30 is 0 to 3: the slot lengths run from 16384 to 16387 and the large ones
        // from 262143 to 262146, which puts valid and invalid lengths side by side.
        switch (x & 14) {
          case 0: words[at] = uds::kSlotFull; break;
          case 2: words[at] = uds::kSlotLarge; break;
          case 4: words[at] = uds::kShmSlotBytes + (x >> 30); break;
          case 6: words[at] = static_cast<uint32_t>(kLargeAreaBytes) - 1 + (x >> 30); break;
          default: words[at] = x;
        }
      }
    }
    ::_exit(0);
  }
  size_t messages = 0, broken = 0;
  const auto until = Clock::now() + milliseconds(250);
  while (Clock::now() < until) {
    for (uds::ShmSlot* slot : {&region.control()->request, &region.control()->reply}) {
      const uint8_t* payload =
          slot == &region.control()->request ? region.request_payload() : region.reply_payload();
      uint32_t seq = 0;
      std::shared_ptr<brel::shelf::vorn::ByteStream> message;
      std::string error;
      // Only the reply side accepts failures, so the one loop covers a reader that takes them and
      // a reader that does not.
      const bool reply = slot == &region.control()->reply;
      switch (uds::ReadSlot(*slot, payload, &seq, &message, &error, nullptr, reply,
                            areas[reply ? 1 : 0])) {
        case uds::SlotRead::kMessage:
        case uds::SlotRead::kFailure:
          // This is where a length read twice would show: checked at one value, it could be copied
          // at a larger one the child had stored in between. A message may come from the slot or
          // the large area, so the larger bound applies to both.
          ASSERT_LE(message->size(), kLargeAreaBytes);
          ++messages;
          break;
        case uds::SlotRead::kBroken:
          ASSERT_FALSE(error.empty());
          ++broken;
          break;
        case uds::SlotRead::kEmpty:
          break;
      }
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal or ended early would have left the parent reading memory that
  // nobody was changing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(messages + broken, 0u);  // the scribbling reached us
}

// --- A scripted server that offers the client a region of its choosing -----

void SendWithDescriptors(int fd, const Bytes& bytes, const std::vector<int>& fds) {
  // iovec has no const form; sendmsg only reads the bytes, so the cast does not lead to a write.
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  // Room for four descriptors, the most the scripted server sends: the region, two timers and the
  // large region. The alignment is needed because the buffer is accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    // The buffer's length counts the padding after the data (CMSG_SPACE), while cmsg_len below
    // does not (CMSG_LEN). Swapping them could make the receiver see a wrong number of
    // descriptors.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // The descriptors travel with the bytes of this one message, so a partial send counts as a
  // failure rather than being continued. MSG_NOSIGNAL turns a peer that has gone into an error
  // instead of a SIGPIPE.
  ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Builds header and payload as one block, so that SendWithDescriptors can attach descriptors to
// the whole hello reply in a single sendmsg.
Bytes Frame(uds::FrameKind kind, uint32_t seq, const Bytes& payload) {
  const uds::WireFrameHeader h =
      uds::EncodeFrameHeader(uds::FrameHeader{kind, seq, static_cast<uint32_t>(payload.size())});
  Bytes out(sizeof h + payload.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof h);
  return out;
}

// What the scripted server hands over in its hello reply. kEventfdServer is
// a server of the path's first version, which came with eventfds: it accepts
// only an offer of that version. kGoodWithFailures: as kGood, and the server
// answers shm-failures too. kGoodWithLarge: as kGood, with the large region
// (shm-large); the kLarge... ones answer shm-large with a large region that
// is not to be trusted, or none.
enum class Offer {
  kGood,
  kGoodWithFailures,
  kGoodWithLarge,
  kLargeUnsealed,
  kLargeWrongSize,
  kLargeMissing,
  kUnsealed,
  kWrongSize,
  kPipeForWakeUp,
  kEventfdForWakeUp,
  kOneDescriptor,
  kOldServer,
  kEventfdServer,
};

// A server on its own thread that speaks the real hello and then works the region by hand. Run
// accepts one connection at a time and Serve takes it through the hello, the offered descriptors,
// `prepare`, and a loop in which `first` handles the first request and later ones are echoed. The
// scripts run on the server's thread, so what they share with the test must outlive the server.
class ShmScriptedServer {
 public:
  // `prepare` runs once the hello reply has gone, before any request; `first`
  // acts on the first request that arrives in the region. Later requests are
  // echoed, unless the script left the first one there (never taken), which
  // then stays untouched.
  struct World {
    int socket;
    uds::ShmControl* control;
    uint8_t* reply_payload;
    int server_timer;  // the wake-up timers it handed over, which it still holds
    int client_timer;
    // Filled in when the first request arrives; `prepare` still sees 0.
    uint32_t sequence;                 // of the request
    uds::LargeArea large_request = {};  // where shm-large was answered
    uds::LargeArea large_reply = {};
    // Mutable because scripts get a const World. The loop in Serve reads it after `first` has
    // returned, on the same thread.
    mutable bool answer_later = true;  // a script clears it: no later request is answered
    // Empties the slot without looking at the request, which is all the client needs to be able to
    // write its next one.
    void Take() const { control->request.state.store(uds::kSlotEmpty); }
    // `seq` is the script's choice, so it can answer an older call or one not made yet. The result
    // of WriteSlot is not looked at: if the client has not taken the previous reply, this one is
    // dropped, and a script that sends two must call WaitUntilTaken between them.
    void Reply(uint32_t seq, const std::string& text, uint32_t full = uds::kSlotFull) const {
      uint32_t state = 0;
      uds::WriteSlot(control->reply, reply_payload, seq,
                     reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()), &state, nullptr, full, large_reply);
      uds::Wake(client_timer);
    }
    // Gives up after five seconds, so a client that never takes the reply makes the test fail
    // instead of hanging it.
    void WaitUntilTaken() const {
      const auto until = Clock::now() + milliseconds(5000);
      while (control->reply.state.load() != uds::kSlotEmpty && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
  };
  using Script = std::function<void(const World&)>;

  ShmScriptedServer(const std::string& path, Offer offer, Script first = {}, Script prepare = {})
      : offer_(offer), first_(std::move(first)), prepare_(std::move(prepare)) {
    // Listens before the thread starts, so a test may connect as soon as the constructor returns.
    listen_fd_ = ListenForTest(path);
    thread_ = std::thread([this] { Run(); });
  }
  ~ShmScriptedServer() {
    // The flag ends the loops in Serve, and shutting the listening socket down ends an accept that
    // is blocked; closing it alone would not reliably wake the thread. The close waits until after
    // the join so that the thread never uses a descriptor number that has been given away again.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int hellos_with_extensions() const { return hellos_with_extensions_; }

 private:
  void Run() {
    for (;;) {
      uds::UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) return;
      // Only the refusal by kOldServer asks for another round, so that the client's second, plain
      // hello finds somebody accepting. Every other offer serves one connection and ends the
      // thread.
      if (!Serve(fd.get())) return;
    }
  }

  // False when the connection is done with; true to accept another.
  bool Serve(int fd) {
    uds::FrameReader reader(fd);
    uds::FrameHeader h;
    std::string error;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    // One deadline for header and payload together, so a peer that sends slowly cannot stretch the
    // wait to twice five seconds.
    const auto deadline = uds::Deadline::After(milliseconds(5000));
    if (reader.ReadHeader(1 << 20, deadline, &h, &error) != uds::IoStatus::kOk ||
        reader.ReadPayload(deadline, &body, &error) != uds::IoStatus::kOk) {
      return false;
    }
    uds::ClientHello hello;
    EXPECT_TRUE(uds::DecodeClientHello(body->data(), body->size(), &hello, &error)) << error;
    if (!hello.extensions.empty()) ++hellos_with_extensions_;
    // Looks for the literal first version "1" rather than the current constant: a server of that
    // version would decline anything else.
    const bool offered_first_version =
        std::any_of(hello.extensions.begin(), hello.extensions.end(),
                    [](const uds::HelloExtension& e) { return e.name == "shm" && e.value == "1"; });
    if (offer_ == Offer::kOldServer ||
        (offer_ == Offer::kEventfdServer && !offered_first_version)) {
      // A hello with extensions gets an error frame and the connection ends. The retry has none,
      // so it falls through to the plain reply and is served over the socket.
      if (offer_ == Offer::kOldServer && !hello.extensions.empty()) {
        // What a server from before hello extensions answers.
        uds::WriteErrorFrame(fd, 0, "12 stray bytes after the hello");
        return true;
      }
      const Bytes reply = uds::EncodeServerHello(uds::ServerHello{1, "", {"test"}, {}});
      SendWithDescriptors(fd, Frame(uds::FrameKind::kHelloReply, 0, reply), {});
      EchoOverSocket(fd, reader);
      return false;
    }
    // Whatever is wrong is wrong in this one descriptor; the rest of the offer stays valid, so the
    // client's refusal can be traced to a single cause.
    uds::UniqueFd memfd = MakeRegionFd(offer_ == Offer::kWrongSize ? 8192 : uds::kShmRegionBytes,
                                       offer_ == Offer::kUnsealed ? 0 : kAllSeals);
    uds::WakeTimers wake = uds::MakeWakeTimers();
    int pipe_fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    uds::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    uds::UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // The client knows these by position alone: region, the timer that wakes the server, the timer
    // that wakes the client, then the large region if shm-large was answered. RawShmClient relies
    // on the same order.
    std::vector<int> fds = {memfd.get(), wake.server.get(), wake.client.get()};
    // The two wrong wake-up descriptors replace different timers, the pipe the server's and the
    // eventfd the client's, so both positions are checked.
    if (offer_ == Offer::kPipeForWakeUp) fds[1] = pipe_write.get();
    if (offer_ == Offer::kEventfdForWakeUp) fds[2] = event.get();
    if (offer_ == Offer::kOneDescriptor) fds.resize(1);
    std::vector<uds::HelloExtension> answered = {
        {uds::kShmExtensionName, uds::kShmExtensionVersion}};
    if (offer_ == Offer::kGoodWithFailures) {
      answered.push_back({uds::kShmFailuresExtensionName, uds::kShmFailuresExtensionVersion});
    }
    const bool large = offer_ == Offer::kGoodWithLarge || offer_ == Offer::kLargeUnsealed ||
                       offer_ == Offer::kLargeWrongSize || offer_ == Offer::kLargeMissing;
    uds::UniqueFd large_fd;
    if (large) {
      answered.push_back({uds::kShmLargeExtensionName, uds::kShmLargeExtensionVersion});
      // 3 * 4096 = 12288 bytes is sealed and made of whole pages, but half of it is not, so only
      // the rule about the two areas is broken.
      large_fd = MakeRegionFd(offer_ == Offer::kLargeWrongSize ? 3 * 4096 : 2 * kLargeAreaBytes,
                              offer_ == Offer::kLargeUnsealed ? 0 : kAllSeals);
      // kLargeMissing still answers shm-large in the hello, so the client expects four descriptors
      // and gets three.
      if (offer_ != Offer::kLargeMissing) fds.push_back(large_fd.get());
    }
    const Bytes reply = uds::EncodeServerHello(uds::ServerHello{1, "", {"test"}, answered});
    SendWithDescriptors(fd, Frame(uds::FrameKind::kHelloReply, 0, reply), fds);
    // With the other offers the client is expected to refuse while connecting, so there is no
    // request to wait for. Returning closes this side's descriptors; those already sent are the
    // client's own.
    if (offer_ != Offer::kGood && offer_ != Offer::kGoodWithFailures &&
        offer_ != Offer::kGoodWithLarge) {
      return false;
    }
    uds::ShmLargeRegion large_region;
    if (large) {
      EXPECT_TRUE(uds::ShmLargeRegion::Adopt(large_fd.get(), &large_region, &error)) << error;
    }

    void* base =
        ::mmap(nullptr, uds::kShmRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
    EXPECT_NE(base, MAP_FAILED);
    auto* control = static_cast<uds::ShmControl*>(base);
    // The region is laid out as control words, request payload, reply payload, with one slot's
    // length between the two payloads.
    uint8_t* request_payload = static_cast<uint8_t*>(base) + uds::kShmControlBytes;
    World world{fd,
                control,
                request_payload + uds::kShmSlotBytes,
                wake.server.get(),
                wake.client.get(),
                0,
                large_region.request_area(kLargeAreaBytes),
                large_region.reply_area(kLargeAreaBytes)};
    // Runs before the loop looks at any request. A client that is quicker simply has its request
    // wait in the slot until the script is done.
    if (prepare_) prepare_(world);
    bool silent = false;
    // Each pass does one thing: serve the socket while the slot is empty or given up, hand the
    // first request to the script, or echo a later one. A taken request brings the loop back to
    // the first branch.
    for (bool first = true; !stop_;) {
      if (silent || control->request.state.load() == uds::kSlotEmpty) {
        // What does not fit the region comes over the socket: echoed there.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        // Waits at most 1 ms, because requests in the region do not wake this thread: the loop
        // finds them, and the stop flag, by looking again. A hang-up is checked before readable
        // data, so a client that has left ends the loop.
        if (::poll(&p, 1, 1) > 0) {
          if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) break;
          if ((p.revents & POLLIN) != 0 && !EchoOneOverSocket(fd, reader)) break;
        }
        continue;
      }
      std::shared_ptr<brel::shelf::vorn::ByteStream> request;
      if (first) {
        first = false;
        // Kept for the script to answer by, since the client may overwrite the word with its next
        // request once this one is taken.
        world.sequence = control->request.sequence.load();
        // The script decides whether the request is ever taken.
        if (first_) first_(world);
        // (the client may have sent its next request already)
        silent = control->request.state.load() != uds::kSlotEmpty &&
                 control->request.sequence.load() == world.sequence;
        continue;
      }
      if (!world.answer_later) {
        // From here on the request stays in the slot and only the socket is served, so the client
        // sees a server that is alive but does not answer.
        silent = true;
        continue;
      }
      uint32_t seq = 0;
      // Requests have no failure form, hence false. Anything but a message ends the connection.
      if (uds::ReadSlot(control->request, request_payload, &seq, &request, &error, nullptr, false,
                        world.large_request) != uds::SlotRead::kMessage) {
        break;
      }
      // Leaves out the object id and the op, five bytes in all, so the echo matches what a real
      // server returns: a call with "next" arrives as 9 bytes and 4 go back.
      world.Reply(seq, std::string(reinterpret_cast<const char*>(request->data()) + 5,
                                   request->size() - 5));
    }
    ::munmap(base, uds::kShmRegionBytes);
    return false;
  }

  // Ends when the client closes its side or sends nothing for the five seconds EchoOneOverSocket
  // waits.
  void EchoOverSocket(int fd, uds::FrameReader& reader) {
    while (!stop_ && EchoOneOverSocket(fd, reader)) {
    }
  }
  // One request frame, answered with its payload after the call header.
  static bool EchoOneOverSocket(int fd, uds::FrameReader& reader) {
    uds::FrameHeader h;
    std::string error;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    const auto deadline = uds::Deadline::After(milliseconds(5000));
    if (reader.ReadHeader(1 << 20, deadline, &h, &error) != uds::IoStatus::kOk ||
        reader.ReadPayload(deadline, &body, &error) != uds::IoStatus::kOk) {
      return false;
    }
    // Carries the request's sequence back, by which the client matches a reply to its call.
    return uds::WriteFrame(fd, uds::FrameKind::kReply, h.sequence, body->data() + 5,
                           body->size() - 5, &error) == uds::IoStatus::kOk;
  }

  const Offer offer_;
  Script first_;
  Script prepare_;
  int listen_fd_ = -1;
  // Written by the test's thread and read by the server's; the hello counter below goes the other
  // way. Both are atomic because the two threads otherwise meet only at the join.
  std::atomic<bool> stop_{false};
  std::atomic<int> hellos_with_extensions_{0};
  std::thread thread_;
};

class SharedMemoryPath : public SocketFixture {
 protected:
  void SetUp() override {
    SocketFixture::SetUp();
    SetEnv("VORN_SHM", "1");  // the suite also runs with VORN_SHM=0 in the environment
  }
};

TEST_F(SharedMemoryPath, IsUsedOnlyWhenBothEndsAllowItAndCallsWorkEitherWay) {
  struct Case {
    const char* client;
    const char* server;
    bool region;
  };
  const Case kCases[] = {{"1", "1", true}, {"0", "1", false}, {"1", "0", false}, {"0", "0", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("client VORN_SHM=") + c.client + ", server VORN_SHM=" + c.server);
    // The server is a separate process with its own VORN_SHM, so the client's setting can differ
    // from it in each row.
    ChildProcess& server = StartServer({"serve", "T"}, {{"VORN_SHM", c.server}});
    SetEnv("VORN_SHM", c.client);
    // Counts are compared as differences, since only the regions this connection adds and removes
    // matter here.
    const int before = MappedRegions();
    const int large_before = MappedRegions(kLargeRegionName);
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(MappedRegions() - before, c.region ? 1 : 0);
    EXPECT_EQ(MappedRegions(kLargeRegionName) - large_before, c.region ? 1 : 0);
    // 3 bytes fit the slot and 3 * 16384 = 49152 do not, so both routes are tried in every
    // combination of the switches.
    for (size_t n : {size_t{3}, size_t{uds::kShmSlotBytes * 3}}) {
      const std::string payload(n, 'p');
      EXPECT_TRUE(Text(ControlCall(conn, kEcho, payload)) == payload) << n;
    }
    conn.reset();
    EXPECT_EQ(MappedRegions(), before);  // the regions go with their connection
    EXPECT_EQ(MappedRegions(kLargeRegionName), large_before);
    server.Kill(SIGTERM);
    EXPECT_TRUE(server.WaitFor(std::chrono::seconds(10)));
  }
}

TEST_F(SharedMemoryPath, AMalformedSwitchIsRefusedWithItsName) {
  SetEnv("VORN_SHM", "yes");
  EXPECT_NE(ThrownBy([&] { Connect(); }).find("VORN_SHM='yes'"), std::string::npos);
}

TEST_F(SharedMemoryPath, AServerFromBeforeExtensionsIsAskedAgainPlainly) {
  ShmScriptedServer old(SocketPath(), Offer::kOldServer);
  const int before = MappedRegions();
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(MappedRegions(), before);
  EXPECT_EQ(Text(ControlCall(conn, kEcho, "plain")), "plain");
  // Two hellos were sent but only one had extensions: the client drops them on the retry instead
  // of offering them again.
  EXPECT_EQ(old.hellos_with_extensions(), 1);
}

TEST_F(SharedMemoryPath, CallsOfMixedSizesKeepTheirOrderAndTheirOwnReplies) {
  StartRawServer();
  auto conn = Connect();
  // 5 bytes of object id and op come before the payload: around the slot's
  // edge the request and its reply fall on different sides of it.
  const size_t edge = uds::kShmSlotBytes - 5;
  // Large and small sizes alternate, so that consecutive calls differ in the route they take and a
  // reply picked up from the wrong route would be noticed.
  const size_t kSizes[] = {1, edge,   edge + 1, uds::kShmSlotBytes, uds::kShmSlotBytes + 1,
                           0, 200000, 7,        edge - 1,           3 * uds::kShmSlotBytes};
  for (int round = 0; round < 3; ++round) {
    for (size_t n : kSizes) {
      SCOPED_TRACE(n);
      std::string payload(n, '\0');
      // The content depends on position, size and round, so a reply left over from an earlier call
      // does not compare equal, even when its size does.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + n + round);
      auto reply = ControlCall(conn, kEcho, payload);
      ASSERT_NE(reply, nullptr) << LastCallOutcome().reason;
      EXPECT_TRUE(Text(reply) == payload);
    }
  }
  // Several threads on the one connection take turns; each gets its own reply.
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each thread starts at another size and goes through all ten of them ten times. The
        // letter names the thread, which exposes a reply delivered to the wrong caller.
        const std::string payload(kSizes[(i + t) % 10], static_cast<char>('a' + t));
        if (Text(ControlCall(conn, kEcho, payload)) != payload) return false;
      }
      return true;
    }));
  }
  for (auto& f : callers) EXPECT_TRUE(f.get());
}

TEST_F(SharedMemoryPath, TheClientRefusesARegionItCannotTrust) {
  struct Case {
    Offer offer;
    const char* error;
  };
  const Case kCases[] = {
      {Offer::kUnsealed, "not sealed against shrinking"},
      {Offer::kWrongSize, "has 8192 bytes"},
      {Offer::kPipeForWakeUp, "not a timerfd"},
      {Offer::kEventfdForWakeUp, "not a timerfd"},
      {Offer::kOneDescriptor, "sent 1 descriptors, not 3"},
      {Offer::kLargeUnsealed, "the large region: the shared region is not sealed"},
      {Offer::kLargeWrongSize, "has 12288 bytes, not two areas of whole pages"},
      {Offer::kLargeMissing, "sent 3 descriptors, not 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    ::unlink(SocketPath().c_str());
    ShmScriptedServer server(SocketPath(), c.offer);
    // Connect has to throw here. Falling back to the socket without a word would hide a server
    // that offers bad regions.
    const std::string thrown = ThrownBy([&] { Connect(); });
    EXPECT_NE(thrown.find("refusing the server's shared region"), std::string::npos) << thrown;
    EXPECT_NE(thrown.find(c.error), std::string::npos) << thrown;
  }
  // A refusal must not leave a mapping behind. The scripted server itself returns before it maps
  // anything for these offers, so a count above zero could only come from the client.
  EXPECT_EQ(MappedRegions(), 0);
  EXPECT_EQ(MappedRegions(kLargeRegionName), 0);
}

// Each row scripts the server's answer to the first call, then checks the reply, the status and
// the reason. Damage to the control words costs the connection, while a stale reply, or a failure
// both agreed on, does not.
TEST_F(SharedMemoryPath, TheClientCopesWithWhateverTheServerWritesIntoTheRegion) {
  SetEnv("VORN_CALL_TIMEOUT_MS", "300");
  using World = ShmScriptedServer::World;
  struct Case {
    const char* name;
    ShmScriptedServer::Script script;
    // "<empty>" is what a call without a reply compares as.
    std::string reply;
    CallStatus status;
    std::string reason;  // found in the outcome's reason
    Offer offer = Offer::kGood;
  };
  const std::vector<Case> kCases = {
      {"the reply",
       [](const World& w) {
         w.Take();
         w.Reply(w.sequence, "ok");
       },
       "ok", CallStatus::kOk, ""},
      {"a stale reply, then the reply",
       [](const World& w) {
         w.Take();
         // A sequence below the current call's is an answer to a call that has already ended: the
         // client discards it and goes on waiting.
         w.Reply(w.sequence - 1, "stale");
         // Without this the second reply could find the slot still full and be dropped, and the
         // call would time out.
         w.WaitUntilTaken();
         w.Reply(w.sequence, "fresh");
       },
       "fresh", CallStatus::kOk, ""},
      {"a length past the slot",
       [](const World& w) {
         // Stored by hand because WriteSlot refuses such a length; the bad value has to reach the
         // client's reader.
         w.control->reply.length.store(uds::kShmSlotBytes + 1);
         w.control->reply.state.store(uds::kSlotFull);
         uds::Wake(w.client_timer);
       },
       "<empty>", CallStatus::kConnectionLost, "announces a message of 16385 bytes"},
      {"a garbage state",
       [](const World& w) {
         w.control->reply.state.store(0xDEADBEEF);
         uds::Wake(w.client_timer);
       },
       "<empty>", CallStatus::kConnectionLost, "impossible state"},
      {"a reply to a call not made yet", [](const World& w) { w.Reply(w.sequence + 1, "x"); },
       "<empty>", CallStatus::kConnectionLost, "a call not made yet"},
      {"the answer over the socket instead",
       [](const World& w) {
         std::string error;
         // Taking the request first leaves the region free for the "next" call below; the reply
         // then goes over the socket, which the client has to watch while it waits on the region.
         w.Take();
         uds::WriteFrame(w.socket, uds::FrameKind::kReply, w.sequence, "sock", 4, &error);
       },
       "sock", CallStatus::kOk, ""},
      {"no answer in time", [](const World&) {}, "<empty>", CallStatus::kTimedOut,
       "the server did not answer within 300 ms"},
      // A failure in the region is the call's, where both agreed to it; the
      // reason is escaped again on the way in.
      {"a failure in the region",
       [](const World& w) {
         w.Take();
         // The newline is there to be escaped: it comes out as \x0a in the reason, so a server
         // cannot put a line break into the client's text.
         w.Reply(w.sequence, "refused\nhere", uds::kSlotFailed);
       },
       "<empty>", CallStatus::kFailedAtServer, "refused\\x0ahere", Offer::kGoodWithFailures},
      {"a failure in the region the client did not agree to",
       [](const World& w) {
         w.Take();
         w.Reply(w.sequence, "refused", uds::kSlotFailed);
       },
       "<empty>", CallStatus::kConnectionLost, "impossible state 2"},
      {"a reply in the large region",
       [](const World& w) {
         w.Take();
         // 100000 bytes are more than a slot's 16384 and less than the area's 262144, so the reply
         // can only travel as kSlotLarge.
         w.Reply(w.sequence, std::string(100000, 'L'));
       },
       std::string(100000, 'L'), CallStatus::kOk, "", Offer::kGoodWithLarge},
      {"a length past the large area",
       [](const World& w) {
         w.Take();
         w.control->reply.sequence.store(w.sequence);
         w.control->reply.length.store(static_cast<uint32_t>(kLargeAreaBytes) + 1);
         w.control->reply.state.store(uds::kSlotLarge);
         uds::Wake(w.client_timer);
       },
       "<empty>", CallStatus::kConnectionLost, "announces a message of 262145 bytes in a large area",
       Offer::kGoodWithLarge},
      {"a large reply the client did not agree to",
       [](const World& w) {
         w.Take();
         w.control->reply.sequence.store(w.sequence);
         // A length of 5 would fit anywhere, so the state alone is what the client objects to.
         w.control->reply.length.store(5);
         w.control->reply.state.store(uds::kSlotLarge);
         uds::Wake(w.client_timer);
       },
       "<empty>", CallStatus::kConnectionLost, "impossible state 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(SocketPath().c_str());
    ShmScriptedServer server(SocketPath(), c.offer, c.script);
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(Text(ControlCall(conn, kEcho, "first")), c.reply);
    EXPECT_EQ(LastCallOutcome().status, c.status);
    EXPECT_NE(LastCallOutcome().reason.find(c.reason), std::string::npos)
        << LastCallOutcome().reason;
    // Where the call was answered, even with a failure, the connection must still work. After the
    // timeout the first request is still in the slot and would hold the next call up, and in the
    // other rows the connection is gone.
    if (c.status == CallStatus::kOk || c.status == CallStatus::kFailedAtServer) {
      EXPECT_EQ(Text(ControlCall(conn, kEcho, "next")), "next") << LastCallOutcome().reason;
    }
  }
}

TEST_F(SharedMemoryPath, ARequestTheServerNeverTakesHoldsBackLaterCallsWithoutAHang) {
  SetEnv("VORN_CALL_TIMEOUT_MS", "200");
  // The script leaves the request in the slot, so the server stays silent in the region but still
  // echoes whatever comes over the socket. A later call sent that way would be answered, and the
  // checks for nullptr below would fail.
  ShmScriptedServer server(SocketPath(), Offer::kGood, [](const ShmScriptedServer::World&) {});
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ControlCall(conn, kEcho, "lost"), nullptr);
  EXPECT_EQ(LastCallOutcome().status, CallStatus::kTimedOut);
  // Neither a small call nor a large one may overtake the request still
  // waiting in the region: each fails in time, sending nothing.
  for (size_t n : {size_t{4}, size_t{3 * uds::kShmSlotBytes}}) {
    const auto start = Clock::now();
    EXPECT_EQ(ControlCall(conn, kEcho, std::string(n, 'x')), nullptr);
    EXPECT_EQ(LastCallOutcome().status, CallStatus::kTimedOut);
    EXPECT_NE(LastCallOutcome().reason.find("did not take the previous request"), std::string::npos)
        << LastCallOutcome().reason;
    EXPECT_LT(Since(start), milliseconds(2000));
  }
}

// One deadline covers the whole of a call: a server that takes the request a
// timed-out call left behind just before the next call's deadline gives that
// call no second timeout.
TEST_F(SharedMemoryPath, ARequestTakenLateLeavesTheNextCallOnlyWhatIsLeftOfItsTime) {
  // The times from the first request: the first call ends at 1000 ms, the second has until about
  // 2000, and the slot is freed at 1900. That leaves the second about 100 ms for its reply. With a
  // fresh timeout from then on it would run 1900 ms instead of 1000, and the bound of 1500 below
  // tells the two apart.
  constexpr milliseconds kTimeout{1000};
  SetEnv("VORN_CALL_TIMEOUT_MS", std::to_string(kTimeout.count()));
  ShmScriptedServer server(SocketPath(), Offer::kGood, [&](const ShmScriptedServer::World& w) {
    // The first call ends at its timeout, and the next one then waits for
    // this request to go: it goes near the end of that wait.
    std::this_thread::sleep_for(kTimeout * 19 / 10);
    w.Take();
    // Keeps the second request unanswered, so the call can end only by its deadline.
    w.answer_later = false;
  });
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ControlCall(conn, kEcho, "first"), nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(ControlCall(conn, kEcho, "second"), nullptr);
  EXPECT_EQ(LastCallOutcome().status, CallStatus::kTimedOut) << LastCallOutcome().reason;
  EXPECT_LT(Since(start).count(), (kTimeout * 3 / 2).count());
}

// What a hostile server can do with the wake-up timers it handed over,
// which it still holds, and with the words of the region.
enum class ServerMove {
  kBlocking,  // clears O_NONBLOCK on both timers
  kFill,      // leaves both expired, with as many ticks as they take
  kSleeping,  // says it sleeps, so that every request arms its timer
  kSteal,     // for 50 ms wakes the client and takes the wake-up back at once
};

const char* MoveName(ServerMove move) {
  switch (move) {
    case ServerMove::kBlocking:
      return "blocking";
    case ServerMove::kFill:
      return "fill";
    case ServerMove::kSleeping:
      return "sleeping";
    case ServerMove::kSteal:
      return "steal";
  }
  return "?";
}

void MakeMove(ServerMove move, const ShmScriptedServer::World& w) {
  switch (move) {
    case ServerMove::kBlocking:
      // O_NONBLOCK belongs to the open file description, which a descriptor passed over a socket
      // shares with the original. Clearing it here clears it for the client too.
      for (int fd : {w.server_timer, w.client_timer}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      }
      break;
    case ServerMove::kFill:
      // Waking a timer arms it, and the pause lets it expire so that it polls as readable. The
      // ioctl's result is not looked at: where the kernel has no such call, the timer is simply
      // left expired.
      for (int fd : {w.server_timer, w.client_timer}) {
        uds::Wake(fd);
        std::this_thread::sleep_for(milliseconds(1));  // expired
        // Where the kernel lets a timer's ticks be set (checkpoint/restore).
        const uint64_t most = ~uint64_t{0};
        ::ioctl(fd, _IOW('T', 0, uint64_t), &most);
      }
      break;
    case ServerMove::kSleeping:
      // Makes the client arm the server's timer with each request, which brings a descriptor the
      // server can tamper with into the sending path as well.
      w.control->server_sleeping.store(1);
      break;
    case ServerMove::kSteal:
      // The client may see its timer readable and then find the wake-up gone. On a descriptor the
      // server has made blocking, a plain read at that point would sleep without end.
      for (const auto until = Clock::now() + milliseconds(50); Clock::now() < until;) {
        uds::Wake(w.client_timer);
        uds::TakeWakes(w.client_timer);
      }
      break;
  }
}

// Processor time of the calling thread alone, so the scripted server's work in the same process is
// not counted against the client.
double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Each row's moves are made before the first call or while it waits; the
// server takes that call's request and never answers it, and echoes the next.
// A client that read or wrote a wake-up descriptor in a call that can block
// would sleep in it for as long as the server liked.
TEST_F(SharedMemoryPath, NoCallOutlivesItsTimeoutWhateverTheServerDoesWithWhatItHandedOver) {
  // Room for the answered call on a loaded machine; the server's moves last
  // a fraction of it.
  constexpr milliseconds kTimeout{200};
  constexpr milliseconds kSlack{1500};
  SetEnv("VORN_CALL_TIMEOUT_MS", std::to_string(kTimeout.count()));
  using World = ShmScriptedServer::World;
  struct Row {
    std::vector<ServerMove> moves;
    bool while_waiting;
  };
  // Listed in ascending order, as next_permutation needs to reach every ordering: three moves give
  // six orders, each tried before the call and while it waits, which makes twelve rows. The
  // thirteenth pairs the stealing with blocking timers.
  std::vector<Row> rows;
  std::vector<ServerMove> order = {ServerMove::kBlocking, ServerMove::kFill, ServerMove::kSleeping};
  do {
    rows.push_back({order, false});
    rows.push_back({order, true});
  } while (std::next_permutation(order.begin(), order.end()));
  rows.push_back({{ServerMove::kBlocking, ServerMove::kSteal}, true});
  for (const Row& row : rows) {
    std::string name = row.while_waiting ? "while the call waits:" : "before the call:";
    for (ServerMove m : row.moves) name += std::string(" ") + MoveName(m);
    SCOPED_TRACE(name);
    auto moves = [&row](const World& w) {
      for (ServerMove m : row.moves) MakeMove(m, w);
    };
    ::unlink(SocketPath().c_str());
    ShmScriptedServer server(
        SocketPath(), Offer::kGood,
        [&](const World& w) {
          // The moves come before Take, while the client is already waiting for its answer. Taking
          // the request afterwards frees the slot, so only the missing reply ends this call.
          if (row.while_waiting) moves(w);
          w.Take();
        },
        [&](const World& w) {
          if (!row.while_waiting) moves(w);
        });
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    auto start = Clock::now();
    const double cpu_before = ThreadCpuMs();
    EXPECT_EQ(ControlCall(conn, kEcho, "first"), nullptr);
    EXPECT_EQ(LastCallOutcome().status, CallStatus::kTimedOut) << LastCallOutcome().reason;
    const milliseconds waited = Since(start);
    EXPECT_LT(waited.count(), (kTimeout + kSlack).count());
    // A timer left expired is taken once, not spun on: the client sleeps until
    // its deadline (unless the server keeps waking it).
    if (row.moves.back() != ServerMove::kSteal) {
      EXPECT_LT(ThreadCpuMs() - cpu_before, waited.count() / 2.0);
    }
    // The server takes and answers this one.
    start = Clock::now();
    // Neither the expired timers nor the changed flags may spoil the connection for later calls,
    // and this one has the same time limit.
    EXPECT_EQ(Text(ControlCall(conn, kEcho, "next")), "next") << LastCallOutcome().reason;
    EXPECT_LT(Since(start).count(), (kTimeout + kSlack).count());
  }
}

TEST_F(SharedMemoryPath, AServerThatDiesEndsTheCallWhetherTheClientSpinsOrSleeps) {
  // Far above the one second allowed below, so the call can pass only by noticing the hang-up and
  // never by running into its timeout.
  SetEnv("VORN_CALL_TIMEOUT_MS", "20000");
  // With no pause the socket goes down just after the request was written, when the client may
  // still be spinning on the slot; after 300 ms it has had time to go to sleep. The two waits have
  // to notice the hang-up in different places.
  for (int pause_ms : {0, 300}) {
    SCOPED_TRACE(pause_ms);
    ::unlink(SocketPath().c_str());
    // Declared before the server so that it outlives the thread that writes it. The script sets it
    // ahead of the shutdown that ends the call, and the test reads it only after that.
    Clock::time_point died;
    ShmScriptedServer server(SocketPath(), Offer::kGood,
                             [&died, pause_ms](const ShmScriptedServer::World& w) {
                               std::this_thread::sleep_for(milliseconds(pause_ms));
                               died = Clock::now();
                               ::shutdown(w.socket, SHUT_RDWR);
                             });
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(ControlCall(conn, kEcho, "x"), nullptr);
    EXPECT_EQ(LastCallOutcome().status, CallStatus::kConnectionLost);
    EXPECT_LT(Since(died), milliseconds(1000));
  }
}

TEST_F(SharedMemoryPath, AKilledServerEndsEveryPendingCallAtOnce) {
  ChildProcess& server = StartRawServer();
  std::vector<std::shared_ptr<brel::shelf::vorn::ConnectionHandler>> conns;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(Connect());
    // A finished echo shows that each connection is up, so a call that fails later fails because
    // of the kill.
    ASSERT_EQ(Text(ControlCall(conns.back(), kEcho, "up")), "up");
  }
  const int regions = MappedRegions();
  EXPECT_EQ(regions, 4);
  for (auto& c : conns) {
    calls.push_back(std::async(std::launch::async,
                               [c] { return ControlCall(c, kSleep, U32Bytes(30000)) == nullptr; }));
  }
  // Gives all four calls time to reach the server and settle into waiting before it is killed.
  std::this_thread::sleep_for(milliseconds(200));
  const auto killed = Clock::now();
  server.Kill(SIGKILL);
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  // One limit for all four calls together: each connection has to notice the death by itself, not
  // one after another.
  EXPECT_LT(Since(killed), milliseconds(1000));
}

// --- A hostile client against the real server -------------------------------

class RawShmClient {
 public:
  // Offers the path of `version`, with the large region where `large`.
  explicit RawShmClient(const std::string& path,
                        const std::string& version = uds::kShmExtensionVersion,
                        bool large = false) {
    fd_ = uds::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, and the copy below stops one byte short of the field, so the path stays terminated
    // whatever its length.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    uds::ClientHello hello;
    hello.component = "T";
    hello.modules = {"test"};
    // Failures are never offered, and the large region only on request, so the server's answer can
    // be checked against exactly what was asked.
    hello.extensions = {{uds::kShmExtensionName, version}};
    if (large) hello.extensions.push_back({uds::kShmLargeExtensionName, uds::kShmLargeExtensionVersion});
    const Bytes payload = uds::EncodeClientHello(hello);
    std::string error;
    EXPECT_EQ(uds::WriteFrame(fd_.get(), uds::FrameKind::kHello, 0, payload.data(), payload.size(),
                              &error),
              uds::IoStatus::kOk);
    uds::FrameReader reader(fd_.get());
    // Has to come before the first read: descriptors arrive with the bytes of the hello reply, and
    // the kernel discards those a receive call left no room for.
    reader.CollectDescriptors(&fds_);
    uds::FrameHeader h;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    const auto deadline = uds::Deadline::After(milliseconds(5000));
    EXPECT_EQ(reader.ReadHeader(1 << 20, deadline, &h, &error), uds::IoStatus::kOk);
    EXPECT_EQ(reader.ReadPayload(deadline, &body, &error), uds::IoStatus::kOk);
    EXPECT_EQ(h.kind, uds::FrameKind::kHelloReply);
    reader.CollectDescriptors(nullptr);
    uds::ServerHello answer;
    EXPECT_TRUE(uds::DecodeServerHello(body->data(), body->size(), &answer, &error)) << error;
    accepted_ = !answer.extensions.empty();
    // A server that declined sends none, and then no region is mapped and the object can only talk
    // over the socket. An older peer gets three descriptors and one with the large region gets
    // four.
    if (fds_.size() >= uds::kShmDescriptorCount) {
      EXPECT_TRUE(uds::ShmRegion::Adopt(fds_[0].get(), &region_, &error)) << error;
    }
    // The fourth descriptor must be there exactly when the large region was offered and the server
    // accepted, neither missing nor sent unasked.
    EXPECT_EQ(fds_.size() == uds::kShmLargeDescriptorCount, large && accepted_);
    if (fds_.size() == uds::kShmLargeDescriptorCount) {
      EXPECT_TRUE(uds::ShmLargeRegion::Adopt(fds_[3].get(), &large_, &error)) << error;
    }
  }
  bool has_region() const { return region_.mapped(); }
  bool accepted() const { return accepted_; }
  size_t descriptors() const { return fds_.size(); }
  // An echo call of `text` over the socket; its answer, or "<none>".
  std::string EchoOverSocket(const std::string& text) {
    // The call header by hand, four bytes of object id and one of op, followed by the text. The
    // reply comes back without those five bytes.
    Bytes request(4, 0);  // object 0
    request.push_back(kEcho);
    request.insert(request.end(), text.begin(), text.end());
    std::string error;
    uds::FrameReader reader(fd_.get());
    uds::FrameHeader h;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    const auto deadline = uds::Deadline::After(milliseconds(5000));
    if (uds::WriteFrame(fd_.get(), uds::FrameKind::kRequest, 1, request.data(), request.size(),
                        &error) != uds::IoStatus::kOk ||
        reader.ReadHeader(1 << 20, deadline, &h, &error) != uds::IoStatus::kOk ||
        reader.ReadPayload(deadline, &body, &error) != uds::IoStatus::kOk ||
        h.kind != uds::FrameKind::kReply) {
      return "<none>";
    }
    return std::string(reinterpret_cast<const char*>(body->data()), body->size());
  }
  uds::ShmControl* control() { return region_.control(); }
  uint8_t* request_payload() { return region_.request_payload(); }
  // Its large request area, as large as the region says.
  uds::LargeArea large_request() { return large_.request_area(~uint32_t{0}); }
  // Uses the second descriptor, the server's timer, so it needs a connection on which the region
  // was accepted.
  void WakeServer() { uds::Wake(fds_[1].get()); }
  // Whether the server closed this connection within `within`.
  bool ClosedByServer(milliseconds within) {
    // Only an end of stream or a reset counts as closed. Bytes that arrive, such as an error
    // reply, are read and dropped, and the wait goes on. It returns as soon as the close is seen,
    // but a connection that stays open costs the full time.
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      pollfd p{fd_.get(), POLLIN | POLLRDHUP, 100};
      if (::poll(&p, 1, 100) > 0) {
        char b[64];
        const ssize_t n = ::recv(fd_.get(), b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      }
    }
    return false;
  }

 private:
  uds::UniqueFd fd_;
  std::vector<uds::UniqueFd> fds_;
  uds::ShmLargeRegion large_;
  uds::ShmRegion region_;
  bool accepted_ = false;
};

// The path's first version came with eventfds, whose flags a peer shares;
// neither end speaks it any more, and each talks to a peer of that version
// over the socket alone.
TEST_F(SharedMemoryPath, PeersOfTheEventfdVersionAreServedOverTheSocket) {
  {
    ShmScriptedServer old(SocketPath(), Offer::kEventfdServer);
    const int before = MappedRegions();
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(MappedRegions(), before);
    EXPECT_EQ(Text(ControlCall(conn, kEcho, "plain")), "plain");
    EXPECT_EQ(old.hellos_with_extensions(), 1);  // offered once, declined, and no retry needed
  }
  ::unlink(SocketPath().c_str());
  StartRawServer();
  RawShmClient old(SocketPath(), "1");
  EXPECT_FALSE(old.accepted());
  EXPECT_EQ(old.descriptors(), 0u);
  EXPECT_EQ(old.EchoOverSocket("over the socket"), "over the socket");
}

// Messages larger than a slot go over the socket to and from a peer of the
// path without the large region, either way round.
TEST_F(SharedMemoryPath, PeersWithoutTheLargeRegionCarryLargeMessagesOverTheSocket) {
  // 3 * 16384 = 49152 bytes, more than a slot and far below the 1 MiB the test's frame readers
  // accept.
  const std::string large(3 * uds::kShmSlotBytes, 'w');
  {
    // The script answers the first call through the region, which shows that the region is in use
    // before a message goes round it.
    ShmScriptedServer old(SocketPath(), Offer::kGood, [](const ShmScriptedServer::World& w) {
      w.Take();
      w.Reply(w.sequence, "small");
    });
    auto conn = Connect();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(MappedRegions(kLargeRegionName), 0);
    EXPECT_EQ(Text(ControlCall(conn, kEcho, "small")), "small");
    EXPECT_TRUE(Text(ControlCall(conn, kEcho, large)) == large) << LastCallOutcome().reason;
    // A small call after the large one goes through the region again: a trip over the socket does
    // not switch it off.
    EXPECT_EQ(Text(ControlCall(conn, kEcho, "again")), "again");
  }
  ::unlink(SocketPath().c_str());
  StartRawServer();
  // Offers the current version without the large region, so the server must hand over three
  // descriptors and send its own large reply over the socket.
  RawShmClient old(SocketPath());
  ASSERT_TRUE(old.has_region());
  EXPECT_EQ(old.descriptors(), uds::kShmDescriptorCount);
  EXPECT_TRUE(old.EchoOverSocket(large) == large);
}

TEST_F(SharedMemoryPath, AClientWritingNonsenseIntoTheRegionLosesOnlyItsOwnConnection) {
  StartRawServer();
  // Connected before any hostile client and used again after each row. It shows that neither the
  // server process nor another client's connection suffers.
  auto bystander = Connect();
  struct Case {
    const char* name;
    std::function<void(RawShmClient&)> scribble;
    bool large = false;      // the client offers the large region
    bool survives = false;   // answered with an error, the connection lives
  };
  const std::vector<Case> kCases = {
      {"a length past the slot",
       [](RawShmClient& c) {
         c.control()->request.length.store(uds::kShmSlotBytes + 1);
         c.control()->request.state.store(uds::kSlotFull);
       }},
      {"a length near 4 GiB",
       [](RawShmClient& c) {
         c.control()->request.length.store(0xFFFFFFF0u);
         c.control()->request.state.store(uds::kSlotFull);
       }},
      {"a garbage state", [](RawShmClient& c) { c.control()->request.state.store(42); }},
      {"a request that is no call",
       [](RawShmClient& c) {
         // Length and state are valid here, so the slot is read as a message and the refusal comes
         // from decoding the call. That is an error of the request and not of the region, which is
         // why the connection survives.
         std::memset(c.request_payload(), 0xFF, 64);
         c.control()->request.length.store(64);
         c.control()->request.state.store(uds::kSlotFull);
       },
       false, true},
      // The server's bound is its frame limit, whatever the region's size.
      {"a length past the server's frame limit in the large area",
       [](RawShmClient& c) {
         // One byte over the frame limit, which the server applies to the large area too. Nothing
         // is written into the area: the length has to be refused before any byte is read.
         c.control()->request.length.store(uds::kDefaultMaxFrameBytes + 1);
         c.control()->request.state.store(uds::kSlotLarge);
       },
       true},
      {"a large length near 4 GiB",
       [](RawShmClient& c) {
         c.control()->request.length.store(0xFFFFFFF0u);
         c.control()->request.state.store(uds::kSlotLarge);
       },
       true},
      {"a large request where none was agreed",
       [](RawShmClient& c) {
         c.control()->request.length.store(5);
         c.control()->request.state.store(uds::kSlotLarge);
       }},
      {"a large request that is no call",
       [](RawShmClient& c) {
         const uds::LargeArea area = c.large_request();
         std::memset(area.data, 0xFF, 3 * uds::kShmSlotBytes);
         // 49152 bytes that could not have come through the slot, so this reaches the call decoder
         // by way of the large area and must end as mildly as the small one.
         c.control()->request.length.store(3 * uds::kShmSlotBytes);
         c.control()->request.state.store(uds::kSlotLarge);
       },
       true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawShmClient hostile(SocketPath(), uds::kShmExtensionVersion, c.large);
    ASSERT_TRUE(hostile.has_region());
    c.scribble(hostile);
    // The words alone do not rouse a server that has gone to sleep; without the timer the row
    // could pass or fail for lack of attention rather than for its content.
    hostile.WakeServer();
    if (c.survives) {
      // Decodes to nothing: answered with an error, and the connection lives.
      EXPECT_FALSE(hostile.ClosedByServer(milliseconds(300)));
    } else {
      // Five seconds is only an upper limit, since the wait ends at the close. The surviving rows
      // have to sit out their whole time, so theirs is short.
      EXPECT_TRUE(hostile.ClosedByServer(milliseconds(5000)));
    }
    EXPECT_EQ(Text(ControlCall(bystander, kEcho, "still here")), "still here");
  }
}

}  // namespace
