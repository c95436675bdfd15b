/*
 * Turns the opening hello and its answer into bytes and back, and runs that exchange over a
 * connected socket from either end. The encoders append fields in a fixed order, and the decoders
 * read them back in the same order through one HelloCursor, which remembers its first failure
 * until Finish hands it out. The client sends its hello, then reads one frame and sorts the
 * outcome into exception types. The server reads one frame, checks it, and sends back either a
 * reply or an error frame. Decoded hellos reach the caller's output only after the checks have
 * passed.
 */
#include "hello.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "../reason_text.h"
#include "log.h"
#include "vorn/connect_error.h"

namespace brel::shelf::vorn::uds {

namespace {

// PutU32 fixes the byte order, so 1 is appended as 01 00 00 00 on any host.
void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  out->insert(out->end(), b, b + 4);
}

// The length goes first because strings have no terminator: "ab" becomes 02 00 00 00 and then the
// two letters. No limit is applied here; the decoding side enforces them.
void AppendString(std::vector<uint8_t>* out, const std::string& s) {
  AppendU32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// An empty list still writes its count of zero, unlike the extension block, because the decoder
// expects a module count in every hello.
void AppendModules(std::vector<uint8_t>* out, const std::vector<std::string>& modules) {
  AppendU32(out, static_cast<uint32_t>(modules.size()));
  for (const auto& m : modules) AppendString(out, m);
}

// Nothing at all without extensions, so such a hello keeps its old bytes.
void AppendExtensions(std::vector<uint8_t>* out, const std::vector<HelloExtension>& extensions) {
  // A written count of zero would also be refused by HelloCursor::Extensions.
  if (extensions.empty()) return;
  AppendU32(out, static_cast<uint32_t>(extensions.size()));
  for (const auto& e : extensions) {
    AppendString(out, e.name);
    AppendString(out, e.value);
  }
}

// Reads a hello payload front to back; every read is checked against what
// remains, and the first failure sticks with its reason.
class HelloCursor {
 public:
  // Borrows the bytes without copying them, so they must outlive the cursor.
  HelloCursor(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  // `what` only names the field in the failure reason. On failure *v keeps its old value and the
  // position does not move.
  bool U32(const char* what, uint32_t* v) {
    if (!ok_) return false;
    if (left_ < 4) return Fail(std::string("hello ends inside ") + what);
    *v = GetU32(data_);
    Advance(4);
    return true;
  }

  // The length is checked against the limit first and the remaining bytes second, both before the
  // copy. A prefix announcing 2000 bytes with 10 left therefore fails on the default limit of
  // 1024, and nothing is allocated for it.
  bool String(const char* what, std::string* s, uint32_t limit = kMaxHelloStringBytes) {
    uint32_t n = 0;
    if (!U32(what, &n)) return false;
    if (n > limit) {
      return Fail(std::string("hello ") + what + " of " + std::to_string(n) +
                  " bytes exceeds the limit of " + std::to_string(limit));
    }
    if (n > left_) {
      return Fail(std::string("hello ") + what + " of " + std::to_string(n) + " bytes, but only " +
                  std::to_string(left_) + " bytes follow");
    }
    s->assign(reinterpret_cast<const char*>(data_), n);
    Advance(n);
    return true;
  }

  bool Modules(std::vector<std::string>* modules) {
    uint32_t count = 0;
    if (!U32("module count", &count)) return false;
    if (count > kMaxHelloModules) {
      return Fail("hello lists " + std::to_string(count) + " modules; the limit is " +
                  std::to_string(kMaxHelloModules));
    }
    // The set only finds repeats. The vector keeps the order of arrival, which matters because a
    // module's id is its position plus one.
    std::set<std::string> seen;
    modules->clear();
    for (uint32_t i = 0; i < count; ++i) {
      std::string name;
      if (!String("module name", &name)) return false;
      if (name.empty()) return Fail("hello lists an empty module name");
      if (!seen.insert(name).second) {
        return Fail("hello lists module '" + Printable(name) + "' twice");
      }
      modules->push_back(std::move(name));
    }
    return true;
  }

  // The optional block at the end. Fewer bytes than a count are no block at
  // all but stray bytes, which Finish reports.
  bool Extensions(std::vector<HelloExtension>* extensions) {
    extensions->clear();
    // With 3 bytes left this returns true and leaves them for Finish to report as stray; with none
    // left the hello simply has no extensions. Returning ok_ keeps an earlier failure a failure.
    if (!ok_ || left_ < 4) return ok_;
    uint32_t count = 0;
    if (!U32("extension count", &count)) return false;
    if (count == 0) return Fail("hello has an empty extension block");
    if (count > kMaxHelloExtensions) {
      return Fail("hello lists " + std::to_string(count) + " extensions; the limit is " +
                  std::to_string(kMaxHelloExtensions));
    }
    std::set<std::string> seen;
    for (uint32_t i = 0; i < count; ++i) {
      HelloExtension e;
      if (!String("extension name", &e.name)) return false;
      // Values get a larger limit than names, 4096 bytes instead of 1024, and unlike names they
      // may be empty.
      if (!String("extension value", &e.value, kMaxHelloExtensionValueBytes)) return false;
      if (e.name.empty()) return Fail("hello lists an empty extension name");
      if (!seen.insert(e.name).second) {
        return Fail("hello lists extension '" + Printable(e.name) + "' twice");
      }
      extensions->push_back(std::move(e));
    }
    return true;
  }

  // Read before all other fields, so a hello of another version fails on its version and not on
  // whatever its later bytes would seem to mean.
  bool Version(uint32_t* v) {
    if (!U32("protocol version", v)) return false;
    if (*v != kTransportProtocolVersion) {
      return Fail("unsupported transport protocol version " + std::to_string(*v) +
                  " (this side speaks " + std::to_string(kTransportProtocolVersion) + ")");
    }
    return true;
  }

  // Call this last, and also after a failed read: it is the one way the stored reason gets out. On
  // success `error` is left untouched.
  bool Finish(std::string* error) {
    if (ok_ && left_ != 0) Fail(std::to_string(left_) + " stray bytes after the hello");
    if (!ok_) *error = error_;
    return ok_;
  }

 private:
  bool Fail(std::string reason) {
    // Later failures must not replace the first reason, which is the one that explains the rest.
    if (ok_) error_ = std::move(reason);
    ok_ = false;
    return false;
  }
  // Callers have already checked that n is at most left_; otherwise the unsigned subtraction would
  // wrap and later checks would pass.
  void Advance(size_t n) {
    data_ += n;
    left_ -= n;
  }

  const uint8_t* data_;
  size_t left_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace

// Fields carry no tags, so this order must match DecodeClientHello. Version 1, component "a", an
// empty argument and no modules or extensions take 4 + 5 + 4 + 4 = 17 bytes.
std::vector<uint8_t> EncodeClientHello(const ClientHello& hello) {
  std::vector<uint8_t> out;
  AppendU32(&out, hello.protocol_version);
  AppendString(&out, hello.component);
  AppendString(&out, hello.connect_argument);
  AppendModules(&out, hello.modules);
  AppendExtensions(&out, hello.extensions);
  return out;
}

// The order must match DecodeServerHello in the same way.
std::vector<uint8_t> EncodeServerHello(const ServerHello& hello) {
  std::vector<uint8_t> out;
  AppendU32(&out, hello.protocol_version);
  AppendString(&out, hello.protocol_checksum);
  AppendModules(&out, hello.modules);
  AppendExtensions(&out, hello.extensions);
  return out;
}

bool DecodeClientHello(const uint8_t* data, size_t size, ClientHello* hello, std::string* error) {
  HelloCursor c(data, size);
  ClientHello h;
  // The chain stops at the first failing field. Its result can be dropped because the cursor
  // remembers the failure and Finish returns it.
  c.Version(&h.protocol_version) && c.String("component", &h.component) &&
      c.String("connect argument", &h.connect_argument) && c.Modules(&h.modules) &&
      c.Extensions(&h.extensions);
  // Decoding went into a local, so a failure here leaves the caller's *hello as it was.
  if (!c.Finish(error)) return false;
  *hello = std::move(h);
  return true;
}

bool DecodeServerHello(const uint8_t* data, size_t size, ServerHello* hello, std::string* error) {
  HelloCursor c(data, size);
  ServerHello h;
  // Same scheme as the client hello, with the checksum in place of the component and connect
  // argument.
  c.Version(&h.protocol_version) && c.String("protocol checksum", &h.protocol_checksum) &&
      c.Modules(&h.modules) && c.Extensions(&h.extensions);
  if (!c.Finish(error)) return false;
  *hello = std::move(h);
  return true;
}

std::string ErrorFramePayload(const std::string& reason) {
  // Cut at a whole escape, never inside one.
  return PrintableReason(reason, kMaxErrorMessageBytes);
}

// No deadline is passed, so the socket's own send timeout bounds the wait. The error text is
// dropped, but the status still reaches the caller.
IoStatus WriteErrorFrame(int fd, uint32_t sequence, const std::string& message) {
  const std::string payload = ErrorFramePayload(message);
  std::string ignored;
  return WriteFrame(fd, FrameKind::kError, sequence, payload.data(), payload.size(), &ignored);
}

bool CheckClientHello(const uint8_t* data, size_t size, const HelloAnswer& answer,
                      ClientHello* hello, std::string* error) {
  ClientHello h;
  if (!DecodeClientHello(data, size, &h, error)) return false;
  // The peer's component is escaped because this text goes into an error frame and back to the
  // caller; our own name is used as it is.
  if (h.component != answer.component) {
    *error = "this socket serves component '" + answer.component + "', not '" +
             Printable(h.component) + "'";
    return false;
  }
  *hello = std::move(h);
  return true;
}

std::vector<uint8_t> EncodeHelloReply(const HelloAnswer& answer) {
  return EncodeServerHello(
      ServerHello{kTransportProtocolVersion, answer.protocol_checksum, answer.modules,
                  answer.extensions});
}

// `deadline` covers the two reads and not the send. Failures to reach a server or get its consent
// are thrown as ConnectError with a kind; an unexpected frame or an undecodable reply is a plain
// runtime_error.
ServerHello ExchangeHelloAsClient(int fd, FrameReader& reader, const ClientHello& hello,
                                  Deadline deadline) {
  const std::vector<uint8_t> payload = EncodeClientHello(hello);
  std::string error;
  const IoStatus sent =
      WriteFrame(fd, FrameKind::kHello, 0, payload.data(), payload.size(), &error);
  // A server that refuses us (a cap, our uid) writes its reason and closes
  // without reading: our hello may then find the connection gone, and the
  // reason is still waiting to be read.
  if (sent != IoStatus::kOk && sent != IoStatus::kPeerGone) {
    throw std::runtime_error("sending the hello failed: " + error);
  }
  // Saved because the reads below reuse `error`.
  const std::string send_error = error;
  FrameHeader header;
  // The hello limit holds for an error frame too, as the kind is looked at only after the payload
  // has been read.
  IoStatus status = reader.ReadHeader(kMaxHelloBytes, deadline, &header, &error);
  // A peer that hangs up or stays silent is no server that answers; one that
  // writes an error frame refuses us.
  if (sent != IoStatus::kOk && status != IoStatus::kOk) {
    throw ConnectError(ConnectFailure::kNoServer, "sending the hello failed: " + send_error);
  }
  std::shared_ptr<ByteStream> body;
  if (status == IoStatus::kOk) status = reader.ReadPayload(deadline, &body, &error);
  // Catches a timeout in the header and one in the payload alike.
  if (status == IoStatus::kTimeout) {
    throw ConnectError(ConnectFailure::kNoServer, "the server did not answer the hello");
  }
  if (status != IoStatus::kOk) {
    throw ConnectError(
        status == IoStatus::kPeerGone ? ConnectFailure::kNoServer : ConnectFailure::kOther,
        "reading the hello reply failed: " + error);
  }
  // Tested before the reply check because here the payload is the server's reason as text, not an
  // encoded hello.
  if (header.kind == FrameKind::kError) {
    throw ConnectError(ConnectFailure::kRefused,
                       "the server refused the connection: " +
                           std::string(reinterpret_cast<const char*>(body->data()), body->size()));
  }
  if (header.kind != FrameKind::kHelloReply) {
    throw std::runtime_error(std::string("the server answered the hello with a ") +
                             FrameKindName(header.kind) + " frame");
  }
  ServerHello answer;
  if (!DecodeServerHello(body->data(), body->size(), &answer, &error)) {
    throw std::runtime_error("bad hello reply: " + error);
  }
  return answer;
}

// Modules are checked in the order requested, and the first one lacking ends the check. Asking for
// "b" when "a" and "c" are offered throws with "it offers: a, c"; an empty request passes.
void RequireModules(const std::vector<std::string>& requested, const ServerHello& offered) {
  for (const auto& name : requested) {
    if (std::find(offered.modules.begin(), offered.modules.end(), name) != offered.modules.end()) {
      continue;
    }
    std::string list;
    for (const auto& m : offered.modules) list += (list.empty() ? "" : ", ") + m;
    throw std::runtime_error("the server does not offer module '" + name +
                             "' (it offers: " + (list.empty() ? "none" : list) + ")");
  }
}

namespace {

IoStatus AnswerHello(int fd, FrameReader& reader, const HelloAnswer& answer, Deadline deadline,
                     ClientHello* hello, std::string* error) {
  // Takes the reason by value, so callers may pass *error itself even though it is overwritten
  // here. The result of sending is ignored: the hello counts as refused whether or not the peer
  // gets the text.
  auto refuse = [&](std::string reason) {
    *error = std::move(reason);
    WriteErrorFrame(fd, 0, *error);
    return IoStatus::kProtocolError;
  };
  FrameHeader header;
  IoStatus status = reader.ReadHeader(kMaxHelloBytes, deadline, &header, error);
  std::shared_ptr<ByteStream> body;
  if (status == IoStatus::kOk) {
    // Checked before the payload is read, so a frame of the wrong kind is refused without
    // allocating for its body.
    if (header.kind != FrameKind::kHello) {
      return refuse(std::string("expected a hello, got a ") + FrameKindName(header.kind) +
                    " frame");
    }
    status = reader.ReadPayload(deadline, &body, error);
  }
  // Only the text changes here. A timeout then returns below without an error frame, as do a
  // departed peer and a system error.
  if (status == IoStatus::kTimeout) *error = "no hello within the time allowed";
  // The bytes were not a valid frame, but the peer may still be reading, so it is told why.
  if (status == IoStatus::kProtocolError) return refuse(*error);
  if (status != IoStatus::kOk) return status;
  ClientHello h;
  if (!CheckClientHello(body->data(), body->size(), answer, &h, error)) return refuse(*error);
  const std::vector<uint8_t> reply = EncodeHelloReply(answer);
  status = WriteFrame(fd, FrameKind::kHelloReply, 0, reply.data(), reply.size(), error);
  // *hello is filled only once the reply has been written, so the caller does not see a client
  // that was not answered.
  if (status != IoStatus::kOk) return status;
  *hello = std::move(h);
  return IoStatus::kOk;
}

}  // namespace

// Reduces the status to a bool; `status` may be null when the caller does not need to tell
// failures apart.
bool AnswerHelloAsServer(int fd, FrameReader& reader, const HelloAnswer& answer, Deadline deadline,
                         ClientHello* hello, std::string* error, IoStatus* status) {
  const IoStatus result = AnswerHello(fd, reader, answer, deadline, hello, error);
  if (status != nullptr) *status = result;
  return result == IoStatus::kOk;
}

}  // namespace brel::shelf::vorn::uds
