// Writes the seed corpus: valid encodings of every kind of input each fuzz
// target reads, so that the fuzzer starts from well-formed messages and mutates
// them instead of having to discover the layouts byte by byte.
//
//   fuzz_make_corpus OUTDIR   ->   OUTDIR/<target>/seed-NNN
//
// Seeds are generated at build time rather than committed, so they follow the
// encoders when those change.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "targets.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"
#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/hello.h"
#include "zeb/broker.h"
#include "zeb/marshallers.h"
#include "zeb/values.h"

namespace {

namespace vorn = brel::shelf::vorn;
namespace zeb = brel::iface::zeb;
using Bytes = std::vector<uint8_t>;

// Builds one message from encoders that each announce their size first, the way
// the module sizes a message before allocating it once.
class Message {
 public:
  // Appends one value to the message. The stream is sized from SizeOf before Encode writes into
  // it, so the two must agree for the value at hand. Returning *this is what lets a seed be
  // written as one chain, with the values in wire order.
  template <typename Marshaller, typename Value>
  Message& Add(const Value& value) {
    const int32_t size = Marshaller::SizeOf(value);
    auto stream = std::make_shared<vorn::ByteStream>(static_cast<size_t>(size));
    Marshaller::Encode(stream, value, nullptr);
    // Each value gets a stream of its own and is then appended, so values stand back to back with
    // nothing between them: Int(1).Int(-1) gives 8 bytes.
    bytes_.insert(bytes_.end(), stream->data(), stream->data() + stream->size());
    return *this;
  }
  // The module's marshallers take a connection and the brokers as well.
  template <typename Marshaller, typename Value>
  Message& Zeb(const Value& value) {
    // Built on first use and kept until exit. As locals of a template, there is one connection and
    // one set of brokers per Marshaller and Value pair, not one for the whole program, so nothing
    // registered through one marshaller shows up in another.
    static const auto connection = std::make_shared<vorn::ConnectionHandler>();
    static const auto brokers = zeb::MakeInterfaceBrokers();
    const int32_t size = Marshaller::SizeOf(value);
    auto stream = std::make_shared<vorn::ByteStream>(static_cast<size_t>(size));
    Marshaller::Encode(stream, value, connection, brokers);
    bytes_.insert(bytes_.end(), stream->data(), stream->data() + stream->size());
    return *this;
  }
  // The rest of a call header after the object id: module id 1, the method.
  Message& Call(int32_t method) { return Byte(1).Int(method); }
  // One request of the dispatch target: a 2-byte length, then the request.
  Message& Request(const Message& request) {
    // Low byte first, so 300 (0x012C) is written as 2C 01. The prefix holds lengths up to 65535.
    // Int(0).Call(0) is 4 + 1 + 4 = 9 bytes and goes out as 09 00 and then those nine.
    const size_t n = request.bytes().size();
    bytes_.push_back(static_cast<uint8_t>(n));
    bytes_.push_back(static_cast<uint8_t>(n >> 8));
    return Raw(request.bytes());
  }
  // Appends bytes exactly as given, with no length or count in front. Request relies on that after
  // writing its own prefix, and the JSON seeds because their text is the whole input.
  Message& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  Message& Int(int32_t value) { return Add<vorn::IntMarshaller>(value); }
  Message& Byte(uint8_t value) { return Add<vorn::ByteMarshaller>(value); }
  Message& Str(const std::string& value) { return Add<vorn::StringMarshaller>(value); }
  // A reference into this message. The seed lists below call it on temporaries, which works
  // because the bytes are copied into the list before the temporary is destroyed at the end of the
  // statement.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Goes by the string's length, so a NUL inside the text is kept and no terminator is added: "bad"
// becomes 3 bytes.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One frame of the socket transport: its 16-byte header, then the payload.
Bytes Frame(brel::shelf::vorn::uds::FrameKind kind, uint32_t sequence, const Bytes& payload) {
  namespace uds = brel::shelf::vorn::uds;
  // The header takes its length from the payload itself, so every frame made here is consistent: a
  // 13-byte payload gives a frame of 16 + 13 = 29 bytes.
  const uds::WireFrameHeader header = uds::EncodeFrameHeader(
      uds::FrameHeader{kind, sequence, static_cast<uint32_t>(payload.size())});
  // The wire header is copied just as it lies in memory; its byte order is settled by
  // EncodeFrameHeader, not here.
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  Bytes bytes(raw, raw + sizeof header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Maps a fuzz target's name to its seeds. main looks the names up by exact match: a target without
// an entry ends the run with an error, while an entry that no target is named after is never
// written. The order within a list decides the seed numbers.
std::map<std::string, std::vector<Bytes>> MakeSeeds() {
  std::map<std::string, std::vector<Bytes>> seeds;
  // Zero, both signs, both ends of the range, and 258 (0x0102), whose two low bytes differ, so
  // that reading them in the wrong order gives another number.
  seeds["int_marshaller"] = {
      Message().Int(0).bytes(), Message().Int(1).Int(-1).bytes(),
      Message().Int(INT32_MIN).Int(INT32_MAX).bytes(), Message().Int(258).bytes()};
  seeds["byte_marshaller"] = {Message().Byte(0).bytes(), Message().Byte(1).Byte(255).bytes()};
  // Empty, two in a row, one with a NUL inside (the explicit 3 keeps the literal from ending
  // there), and one of 300 bytes, whose length no longer fits in one byte.
  seeds["string_marshaller"] = {
      Message().Str("").bytes(), Message().Str("key").Str("value").bytes(),
      Message().Str(std::string("a\0b", 3)).bytes(), Message().Str(std::string(300, 'x')).bytes()};

  // Shared by several seeds below. Between them these values hold an empty key, a key with a NUL,
  // an item with key and value both empty, the key "k" twice with different values, and an empty
  // list between two filled ones.
  const zeb::SettingKeys keys{"a", "", std::string("x\0y", 3)};
  const std::vector<zeb::SettingItem> items{{"k", "v"}, {"", ""}, {"k", "w"}};
  const std::vector<zeb::SettingValues> lists{{"1"}, {}, {"2", "3"}};
  const zeb::PossibleValues possible(zeb::SettingKeys{"a", "b"}, {{"1"}, {}});
  // The second seed is written by hand: a count of 0, then -1, which no encoded list would give as
  // its count.
  seeds["setting_keys_marshaller"] = {Message().Zeb<zeb::SettingKeysMarshaller>(keys).bytes(),
                                      Message().Int(0).Int(-1).bytes()};
  seeds["setting_values_marshaller"] = {
      Message().Zeb<zeb::SettingValuesMarshaller>(zeb::SettingValues{"on", "off"}).bytes()};
  seeds["setting_item_marshaller"] = {
      Message().Zeb<zeb::SettingItemMarshaller>(items[0]).bytes()};
  seeds["setting_items_marshaller"] = {Message().Zeb<zeb::SettingItemsMarshaller>(items).bytes()};
  seeds["setting_values_list_marshaller"] = {
      Message().Zeb<zeb::SettingValuesListMarshaller>(lists).bytes()};
  // One with two keys and a list for each, the second list empty, and one built by default.
  seeds["possible_values_marshaller"] = {
      Message().Zeb<zeb::PossibleValuesMarshaller>(possible).bytes(),
      Message().Zeb<zeb::PossibleValuesMarshaller>(zeb::PossibleValues()).bytes()};
  // First byte: odd for the server end (stubs 1 and 2 registered), even for the client end.
  for (const char* name : {"zeb_server_marshaller", "settings_marshaller"}) {
    // Both targets get the same two seeds. The odd one names the registered stubs 1 and 2 and then
    // -1, which is not registered; the even one gives the client end the id 1 twice and then 7.
    seeds[name] = {Message().Byte(1).Int(1).Int(2).Int(-1).bytes(),
                   Message().Byte(0).Int(1).Int(1).Int(7).bytes()};
  }
  // These begin at the module byte, without the object id that the server_dispatch requests put in
  // front. The last seed has method 4, which server_dispatch calls on a domain and not on the
  // root.
  seeds["zeb_server_stub_receive"] = {
      Message().Call(0).bytes(), Message().Call(1).Int(1).bytes(),
      Message().Call(2).Str("domain").bytes(), Message().Call(2).Str("null").bytes(),
      Message().Call(4).bytes()};
  // Methods 3 to 6 with their arguments, then method 2, which server_dispatch calls on object 0,
  // here with no argument.
  seeds["settings_stub_receive"] = {
      Message().Call(3).Int(1).bytes(),
      Message().Call(4).Zeb<zeb::SettingKeysMarshaller>(keys).bytes(),
      Message().Call(5).Zeb<zeb::SettingItemsMarshaller>(items).bytes(),
      Message().Call(6).Str("key").bytes(), Message().Call(2).bytes()};
  // Root query, a domain (stub 1), a call on it, its release, a call after it.
  seeds["server_dispatch"] = {
      Message()
          .Request(Message().Int(0).Call(0))
          .Request(Message().Int(0).Call(2).Str("x"))
          .Request(Message().Int(1).Call(4).Zeb<zeb::SettingKeysMarshaller>(keys))
          .Request(Message().Int(1).Call(5).Zeb<zeb::SettingItemsMarshaller>(items))
          .Request(Message().Int(1).Call(3).Int(1))
          .Request(Message().Int(1).Call(6).Str("k"))
          .bytes(),
      Message()
          .Request(Message().Int(0).Call(2).Str("x"))
          .Request(Message().Int(0).Call(2).Str("x"))
          .Request(Message().Int(1).Call(3).Int(2))
          .Request(Message().Int(0).Call(1).Int(1))
          .bytes()};
  // Replies of a well-behaved server, in the order the client target calls:
  // root query, getSettingsServer, getSetting, getPossibleValues, setSetting,
  // getSettingsServer again, then the release calls.
  seeds["client_replies"] = {
      Message()
          .Request(Message().Int(1).Str("1.0.0"))
          .Request(Message().Int(2))
          .Request(Message().Zeb<zeb::SettingItemsMarshaller>(
              std::vector<zeb::SettingItem>{{"a", "1"}, {"b", "2"}}))
          .Request(Message().Zeb<zeb::PossibleValuesMarshaller>(possible))
          .Request(Message())
          .Request(Message().Int(2))
          .Request(Message())
          .Request(Message())
          .bytes(),
      Message().Request(Message().Int(1).Str("2.0.0")).Request(Message().Int(-1)).bytes()};

  namespace uds = brel::shelf::vorn::uds;
  // The version comes from the transport's own constant, so these hellos stay current when it
  // changes.
  const uds::ClientHello client_hello{uds::kTransportProtocolVersion, "ZEB", "", {"zeb"}, {}};
  const uds::ServerHello server_hello{uds::kTransportProtocolVersion, "checksum", {"zeb", "x"}, {}};
  // Each hello is encoded once and used twice: bare for the targets that decode a hello, and
  // inside a frame for those that play one end of the handshake.
  const Bytes client_hello_bytes = uds::EncodeClientHello(client_hello);
  const Bytes server_hello_bytes = uds::EncodeServerHello(server_hello);
  seeds["client_hello"] = {client_hello_bytes};
  seeds["server_hello"] = {server_hello_bytes};
  // The second seed opens with a request where a hello is due; its payload has the 9 bytes of a
  // call header.
  seeds["hello_as_server"] = {Frame(uds::FrameKind::kHello, 0, client_hello_bytes),
                              Frame(uds::FrameKind::kRequest, 0, Bytes(9, 0))};
  // The second seed answers with an error frame, whose payload is plain text, in place of the
  // hello reply.
  seeds["hello_as_client"] = {Frame(uds::FrameKind::kHelloReply, 0, server_hello_bytes),
                              Frame(uds::FrameKind::kError, 0, Text("go away"))};
  // First byte: the payload limit in units of 64 bytes.
  Bytes frames{0x10};
  // All four frames go into one seed, so the reader must find where each ends from its header. The
  // limit byte 0x10 allows 16 * 64 = 1024 bytes, enough for the largest payload of 300. The last
  // frame is a header alone. In all the seed has 1 + 4 * 16 + 316 = 381 bytes.
  for (const Bytes& frame : {Frame(uds::FrameKind::kRequest, 1, Bytes(13, 1)),
                             Frame(uds::FrameKind::kReply, 2, Bytes(300, 2)),
                             Frame(uds::FrameKind::kError, 3, Text("bad")),
                             Frame(uds::FrameKind::kRequest, 4, Bytes())}) {
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  seeds["frame_reader"] = {frames};
  // Steps of the region reader: word, then the value stored in it. Words 0-2
  // are the request slot's state, sequence and length; 16-18 the reply's.
  const auto step = [](uint8_t word, uint32_t value) {
    // Five bytes a step, the value low byte first: step(18, 16384) is 12 00 40 00 00.
    return Bytes{word, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  };
  Bytes honest, lying;
  // In each slot the state word comes last, after the sequence and length it announces, so a
  // reader that acts on the state finds the others filled in.
  for (const Bytes& s : {step(1, 7), step(2, 40), step(0, 1), step(17, 8), step(18, 16384),
                         step(16, 1)}) {
    honest.insert(honest.end(), s.begin(), s.end());
  }
  // Here the request's length is 16385, one more than the largest in honest, and its sequence is
  // never set. The reply claims 0xFFFFFFFF bytes, and the request's state is at last overwritten
  // with 9.
  for (const Bytes& s : {step(2, 16385), step(0, 1), step(18, 0xFFFFFFFFu), step(16, 1),
                         step(0, 9)}) {
    lying.insert(lying.end(), s.begin(), s.end());
  }
  seeds["shm_region_reader"] = {honest, lying};

  // A watch set's add and its answer.
  {
    namespace zebx = brel::iface::zebx;
    // Like Message::Add, but the codec is found from the value's type. decay_t is needed because
    // decltype(value) is a const reference, which would pick a different Codec specialization.
    auto encoded = [](const auto& value) {
      using T = std::decay_t<decltype(value)>;
      auto s = std::make_shared<vorn::ByteStream>(vorn::Codec<T>::SizeOf(value));
      vorn::Codec<T>::Encode(s, value, nullptr);
      return Bytes(s->data(), s->data() + s->size());
    };
    // One entry for each kind of filter: prefix, named keys, all. The batch below answers them by
    // the same numbers and names.
    const std::vector<zebx::WatchSetEntry> entries = {
        {1, "display", zebx::WatchFilter::Prefix("theme."), {7, 42}},
        {2, "network", zebx::WatchFilter::Keys({"mtu", "proxy"}), {0, 0}},
        {3, "audio", zebx::WatchFilter::All(), {7, 41}}};
    // One item per outcome: a change at 43, following the 42 that entry 1 gave; a resync, which
    // lists no changes; and an error text beside an empty batch.
    zebx::WatchSetBatch batch;
    batch.items.push_back({1, "display", {zebx::WatchBatch::Kind::kChanges, {7, 43},
                                          {{zebx::Change::Kind::kSet, "theme.name", "dark", 43}}},
                           ""});
    batch.items.push_back({2, "network", {zebx::WatchBatch::Kind::kResync, {7, 43}, {}}, ""});
    batch.items.push_back({3, "audio", {}, "permission denied"});
    // The second seed of each target is a bare number: 1000 with no entries after it, and 0.
    seeds["zebx_watch_set_entries"] = {encoded(entries), Message().Int(1000).bytes()};
    seeds["zebx_watch_set_batch"] = {encoded(batch), Message().Int(0).bytes()};
  }

  // The bulk forms: items (the base's form), a read's request, its answer.
  {
    namespace zebx = brel::iface::zebx;
    namespace zd = zebx::detail;
    // For writers that fill a stream handed to them. The caller works out the size first, and the
    // bytes are copied out before the stream goes away.
    auto written = [](size_t bytes, const std::function<void(vorn::ByteStream&)>& write) {
      vorn::ByteStream s(bytes);
      write(s);
      return Bytes(s.data(), s.data() + s.size());
    };
    // Views into string literals, which live as long as the program. The explicit length 3 keeps
    // the NUL and the "y" after it.
    const std::vector<zebx::ItemView> items = {{"k", "v"}, {"", ""}, {std::string_view("x\0y", 3), "w"}};
    // After the valid list come a count of 0 and a count of 1000 followed by a single string.
    seeds["zebx_bulk_items"] = {
        written(zd::ItemsBytes(items), [&](vorn::ByteStream& s) { zd::WriteItems(s, items); }),
        Message().Int(0).bytes(), Message().Int(1000).Str("k").bytes()};
    const std::vector<std::string_view> keys = {"a", "b"};
    // Two shapes of read: named sets only the keys, while part sets a starting key, a limit, a
    // revision mark and keys_only, and names no keys.
    zebx::ReadRequest named;
    named.keys = keys;
    zebx::ReadRequest part;
    part.from = "key.5";
    part.limit = 100;
    part.at = zebx::RevisionMark{7, 42};
    part.keys_only = true;
    for (const zebx::ReadRequest* r : {&named, &part}) {
      seeds["zebx_bulk_request"].push_back(
          written(zd::RequestBytes(*r), [&](vorn::ByteStream& s) { zd::WriteRequest(s, *r); }));
    }
    // The 6 is the text of both entries: "ab" and "c" are 3 bytes, "d" and "ef" another 3.
    // Changing an Add below means changing the entry count or this number with it.
    seeds["zebx_bulk_reply"] = {
        written(zd::kReplyHeaderBytes + 2 * zebx::EntryWriter::kBytesPerEntry + 6,
                [](vorn::ByteStream& s) {
                  // Finish comes last, once the mark, both entries and the more flag are set.
                  zebx::EntryWriter::State state(s, 0);
                  zebx::EntryWriter writer(state);
                  writer.SetMark(zebx::RevisionMark{7, 42});
                  writer.Add("ab", "c", 41);
                  writer.Add("d", "ef", 0, zebx::Source::kDefault);
                  state.more = true;
                  state.Finish();
                })};
  }

  // The text goes in raw, as the whole input. The seeds cover keys with value lists, an empty
  // sub_keys, escapes (a NUL, a surrogate pair), an empty object and typed keys with limits. The
  // number in the last seed is one below the smallest signed 64-bit integer; its NUL is added as a
  // string of length 1, since a literal would end there.
  seeds["daemon_schema"] = {
      Message().Raw(Text(R"({"default": {"display.resolution": {"sub_keys": ["width", "height"],
        "values": [["1920", "1080"], ["1280", "720"]]}, "display.theme": {"values": [["light"],
        ["dark"]]}}, "audio": {"volume": {}}})")).bytes(),
      Message().Raw(Text(R"({"d": {"k": {"sub_keys": [], "values": [[]]}}})")).bytes(),
      Message().Raw(Text(R"({"d\u0000x": {"\u00e9": {"values": [["a\"b", "\ud83d\ude00"]]}}})"))
          .bytes(),
      Message().Raw(Text("{}")).bytes(),
      Message().Raw(Text(R"({"display": {"theme": {"type": "enum", "choices": ["light", "dark"],
        "default": "light", "summary": "Colour scheme", "description": "..."},
        "brightness": {"type": "int", "min": 0, "max": 100, "default": "70"},
        "scale": {"type": "double", "min": 0.5, "max": 4, "default": "1.5"},
        "name": {"type": "string", "max_bytes": 8, "values": [["a"], ["b"]]},
        "on": {"type": "bool", "default": "false"}}, "app.*": {"k": {"type": "int"}}})"))
          .bytes(),
      // After a NUL: a value the fuzzer checks against every key.
      Message().Raw(Text(std::string(R"({"d": {"k": {"type": "int", "max": 5}}})") +
                         std::string(1, '\0') + "-9223372036854775809"))
          .bytes()};
  // Answers as etcd's JSON gateway gives them: a range, a transaction, a watch event with a
  // cancellation, and an error. Keys and values are base64, and 64-bit numbers are quoted strings.
  seeds["etcd_gateway"] = {
      Message().Raw(Text(R"({"header":{"cluster_id":"15875391935852295136","revision":"3"},)"
                         R"("kvs":[{"key":"Zm9v","mod_revision":"3","value":"YmF6"}],"count":"1"})"))
          .bytes(),
      Message().Raw(Text(R"({"header":{"revision":"5"},"succeeded":true,"responses":[)"
                         R"({"response_put":{}},{"response_delete_range":{"deleted":"1"}}]})"))
          .bytes(),
      Message().Raw(Text(R"({"result":{"events":[{"type":"DELETE","kv":{"key":"YQ==",)"
                         R"("mod_revision":"8"}}],"canceled":true,"compact_revision":"2"}})"))
          .bytes(),
      Message().Raw(Text(R"({"error":{"message":"etcdserver: no leader","http_code":503}})")).bytes()};
  // Between them the rules use exact, prefix and "*" domains, the ${user} and ${uid} placeholders,
  // names and numbers with and without "@", and rules that leave out read or write. The last seed
  // has no rules.
  seeds["daemon_policy"] = {
      Message().Raw(Text(R"({"rules": [{"domain": "network", "read": ["*"], "write": ["root",
        "@netdev"]}, {"domain": "user.${user}", "read": ["${user}"], "write": ["${user}"]},
        {"domain": "display.*", "keys": "locked.", "read": ["*"], "write": ["root"]}]})"))
          .bytes(),
      Message().Raw(Text(R"({"rules": [{"domain": "*", "keys": "${uid}.", "read": ["@108",
        "1000", "${uid}"], "comment": "x"}, {"domain": "u.${uid}*", "write": ["alice"]}]})"))
          .bytes(),
      Message().Raw(Text(R"({"rules": []})")).bytes()};
  return seeds;
}

// Makes one level only, so the parent must exist. A path that is already there counts as success,
// which lets the tool run again over an old corpus; if it is not a directory, opening a seed in it
// fails later.
bool MakeDir(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, 1 that the corpus could not be completed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  if (!MakeDir(out)) {
    std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  const auto seeds = MakeSeeds();
  // Goes by the targets, not the seeds, so a target added without seeds is reported instead of
  // being left with no corpus. Directories written before that point stay.
  for (const zeb_fuzz::Target& target : zeb_fuzz::AllTargets()) {
    const auto found = seeds.find(target.name);
    if (found == seeds.end()) {
      std::fprintf(stderr, "no seeds for fuzz target %s\n", target.name);
      return 1;
    }
    const std::string dir = out + "/" + target.name;
    if (!MakeDir(dir)) {
      std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
      return 1;
    }
    int index = 0;
    // Files are overwritten by number and none are removed: if a target's list gets shorter, the
    // higher numbers of an earlier run remain.
    for (const Bytes& seed : found->second) {
      char name[32];
      // Numbering starts at 000 for each target. The slash is part of the name, so dir + name is
      // the full path; 32 bytes hold any int.
      std::snprintf(name, sizeof name, "/seed-%03d", index++);
      const std::string path = dir + name;
      FILE* file = std::fopen(path.c_str(), "wb");
      // The order matters: nothing is written unless the file opened, and fclose is checked too
      // because buffered bytes may only reach the disk there, so a full disk can show up that
      // late. An empty seed passes, as 0 bytes written equals its size.
      if (file == nullptr || std::fwrite(seed.data(), 1, seed.size(), file) != seed.size() ||
          std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
