#ifndef VORN_SOCKET_HELLO_H
#define VORN_SOCKET_HELLO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace brel::shelf::vorn::uds {

// The first exchange on every connection. The client's hello frame carries
//   u32 transport protocol version, string component, string connect argument,
//   u32 module count, that many strings (the modules it wants);
// the server answers with a hello-reply frame carrying
//   u32 transport protocol version, string protocol checksum,
//   u32 module count, that many strings (the modules it offers; the module id of
//   the i-th is i + 1),
// or with an error frame whose payload is the reason as text. A string is a u32
// length and then its bytes; integers are little-endian; nothing may follow the
// last module. Both frames carry sequence number 0.
//
// Either hello may end with an extension block, which is how later abilities
// (a shared-memory path, say) are offered without a new protocol version:
//   u32 extension count, then per extension: string name, string value.
// The block is written only when there is an extension, so a hello without
// one has exactly the bytes above. A server answers only extensions the
// client offered and ignores the ones it does not know; a client ignores
// answers it did not ask for. A server that predates extensions refuses a
// hello that carries some ("stray bytes"), so a client offering one must be
// ready to connect again without it.
constexpr uint32_t kTransportProtocolVersion = 1;

// A hello is a few names: 64 KiB is far more than any honest one needs and
// bounds what a peer can make us buffer before it is known.
constexpr uint32_t kMaxHelloBytes = 64 * 1024;
// Module ids are one byte; 64 modules on one connection is already generous.
constexpr uint32_t kMaxHelloModules = 64;
// Component, module and checksum names are short identifiers.
constexpr uint32_t kMaxHelloStringBytes = 1024;
// A peer that has not finished its hello by then is stuck or hostile: honest
// ones need a few microseconds, and a slot in the hello stage is scarce.
constexpr std::chrono::seconds kHelloTimeout{5};
// Extensions are a handful of abilities, each named and briefly described.
constexpr uint32_t kMaxHelloExtensions = 16;
constexpr uint32_t kMaxHelloExtensionValueBytes = 4096;
// Error texts are one line for a log; longer ones are cut.
constexpr size_t kMaxErrorMessageBytes = 1024;

struct HelloExtension {
  std::string name;
  std::string value;
  bool operator==(const HelloExtension& other) const {
    return name == other.name && value == other.value;
  }
};

struct ClientHello {
  uint32_t protocol_version = kTransportProtocolVersion;
  std::string component;
  std::string connect_argument;
  std::vector<std::string> modules;
  std::vector<HelloExtension> extensions;
};

struct ServerHello {
  uint32_t protocol_version = kTransportProtocolVersion;
  std::string protocol_checksum;
  std::vector<std::string> modules;
  std::vector<HelloExtension> extensions;
};

std::vector<uint8_t> EncodeClientHello(const ClientHello& hello);
std::vector<uint8_t> EncodeServerHello(const ServerHello& hello);
// Decoding checks every count and length against what remains and the limits
// above, refuses an unknown protocol version, empty or repeated module or
// extension names and trailing bytes. On failure: false, with the reason in `error`.
bool DecodeClientHello(const uint8_t* data, size_t size, ClientHello* hello,
                                   std::string* error);
bool DecodeServerHello(const uint8_t* data, size_t size, ServerHello* hello,
                                   std::string* error);

// Client side of the exchange on a connected socket: sends `hello` and returns
// the server's answer. Throws std::runtime_error on anything but a valid
// hello-reply before `deadline` (the server's error text included).
ServerHello ExchangeHelloAsClient(int fd, FrameReader& reader, const ClientHello& hello,
                                              Deadline deadline);

// Throws std::runtime_error naming the first requested module the server lacks.
void RequireModules(const std::vector<std::string>& requested,
                                const ServerHello& offered);

// What a server answers hellos with.
struct HelloAnswer {
  std::string component;  // a hello for another component is refused
  std::string protocol_checksum;
  std::vector<std::string> modules;
  std::vector<HelloExtension> extensions;  // answers to what the client offered
};

// Server side, on a hello payload already read: decodes it and checks that it
// is for `answer.component`. On failure: false, with the reason (peer text
// escaped) in `error`, to be sent back in an error frame.
bool CheckClientHello(const uint8_t* data, size_t size, const HelloAnswer& answer,
                                  ClientHello* hello, std::string* error);

// The hello-reply payload for `answer`.
std::vector<uint8_t> EncodeHelloReply(const HelloAnswer& answer);

// Server side on a blocking socket: reads the client's hello before `deadline` and answers it. A
// hello that is malformed, for another component or another protocol version
// is answered with an error frame (best effort). On anything but success it
// returns false with the reason in `error`, and the caller closes the
// connection. `status` (if given) tells the cases apart: kOk; kProtocolError
// for a refused hello; kPeerGone when the peer left before sending anything;
// kTimeout when no hello came in time; kSystemError.
bool AnswerHelloAsServer(int fd, FrameReader& reader, const HelloAnswer& answer,
                                     Deadline deadline, ClientHello* hello, std::string* error,
                                     IoStatus* status = nullptr);

// The payload of an error frame carrying `reason`: peer text escaped, cut to
// kMaxErrorMessageBytes.
std::string ErrorFramePayload(const std::string& reason);

// Sends an error frame with `message` (cut to kMaxErrorMessageBytes); best
// effort, the result is only worth logging.
IoStatus WriteErrorFrame(int fd, uint32_t sequence, const std::string& message);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_HELLO_H
