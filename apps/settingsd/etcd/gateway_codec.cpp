/*
 * Turns requests into JSON bodies and etcd's answers back into typed responses, keeping nothing
 * between calls but constant tables. The decoders of successful answers first go through Parse,
 * which demands an object, and then read each part with small typed readers built on Field. Those
 * readers give a default for a missing field and throw through Bad for one of the wrong type, so a
 * caller gets a whole response or an exception. DecodeError takes its own path, because it has to
 * produce an error even from a body that is not JSON.
 */
#include "gateway_codec.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "printable.h"

namespace zeb::settingsd::etcd::gateway {
namespace {

using Json = nlohmann::json;

// A letter's position is its six-bit value, and DecodeBase64 builds its reverse table from this
// string, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// How much of a peer's text an error message quotes.
constexpr size_t kQuotedBytes = 200;

// Being noreturn, it can end a branch of a function that returns a value, as the catch in Parse
// does.
[[noreturn]] void Bad(const std::string& what) {
  throw EtcdError(EtcdError::Kind::kBadAnswer, "etcd answered something unexpected: " + what);
}

// The cut is made on the peer's raw bytes, before they are made printable: 200 bytes are quoted
// whole, 201 lose the last one and gain the dots.
std::string Quote(std::string_view text) {
  std::string out = PrintableBytes(text.substr(0, kQuotedBytes));
  if (text.size() > kQuotedBytes) out += "...";
  return out;
}

Json Parse(std::string_view json) {
  try {
    Json parsed = Json::parse(json.begin(), json.end());
    // A valid list or a bare number is refused as well, since the readers below look fields up by
    // name.
    if (!parsed.is_object()) Bad("not a JSON object: " + Quote(json));
    return parsed;
  } catch (const Json::exception& e) {
    Bad(std::string("not JSON (") + e.what() + "): " + Quote(json));
  }
}

// A null counts as a missing field, so every reader gives its default for both. The pointer leads
// into the object passed in and is good only while that object lives unchanged.
const Json* Field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The result refers either into `object` or to `empty`, so both must outlive it; a temporary
// passed as `empty` would leave it dangling.
const Json& Object(const Json& object, const char* name, const Json& empty) {
  const Json* field = Field(object, name);
  if (field == nullptr) return empty;
  if (!field->is_object()) Bad(std::string("\"") + name + "\" is not an object");
  return *field;
}

// A 64-bit integer: the JSON mapping writes them as strings, and accepts numbers.
template <typename T>
T Integer(const Json& object, const char* name) {
  const Json* field = Field(object, name);
  if (field == nullptr) return 0;
  // The parser keeps a number without a minus sign as unsigned, and is_number_integer is true for
  // that kind too, so this test has to come first. For int64_t, 9223372036854775808 is refused
  // here, where the cast would make it negative.
  if (field->is_number_unsigned()) {
    const uint64_t value = field->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      Bad(std::string("\"") + name + "\" is out of range");
    }
    return static_cast<T>(value);
  }
  if (field->is_number_integer()) {
    const int64_t value = field->get<int64_t>();
    // Without this check -1 would turn into 2^64-1 when T is uint64_t.
    if (!std::numeric_limits<T>::is_signed && value < 0) {
      Bad(std::string("\"") + name + "\" is out of range");
    }
    return static_cast<T>(value);
  }
  // A number with a fraction or an exponent matches neither integer kind and is refused here.
  if (!field->is_string()) Bad(std::string("\"") + name + "\" is not a number");
  const std::string& text = field->get_ref<const std::string&>();
  // The whole text is checked first because strtoll skips leading spaces, takes a plus sign and
  // stops quietly at the first letter. "42" and "-42" pass; "", "-", "+42" and "42x" do not.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) ==
                                           std::string::npos && text != "-";
  // strtoull accepts a minus sign and wraps the result, so the sign is refused for unsigned types
  // before it is called.
  if (!digits || (!std::numeric_limits<T>::is_signed && text[0] == '-')) {
    Bad(std::string("\"") + name + "\" is not a number: " + Quote(text));
  }
  // The conversion sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like an overflow.
  errno = 0;
  char* end = nullptr;
  T value;
  if constexpr (std::numeric_limits<T>::is_signed) {
    value = static_cast<T>(std::strtoll(text.c_str(), &end, 10));
  } else {
    value = static_cast<T>(std::strtoull(text.c_str(), &end, 10));
  }
  if (errno == ERANGE) Bad(std::string("\"") + name + "\" is out of range: " + Quote(text));
  return value;
}

bool Boolean(const Json& object, const char* name) {
  const Json* field = Field(object, name);
  if (field == nullptr) return false;
  if (!field->is_boolean()) Bad(std::string("\"") + name + "\" is not true or false");
  return field->get<bool>();
}

std::string Text(const Json& object, const char* name) {
  const Json* field = Field(object, name);
  if (field == nullptr) return std::string();
  if (!field->is_string()) Bad(std::string("\"") + name + "\" is not a string");
  return field->get<std::string>();
}

// Keys and values may hold bytes that a JSON string cannot, hence the base64. A missing field
// gives an empty string, so an absent value and an empty one look the same to the caller.
std::string Bytes(const Json& object, const char* name) {
  const Json* field = Field(object, name);
  if (field == nullptr) return std::string();
  if (!field->is_string()) Bad(std::string("\"") + name + "\" is not a string");
  std::string out;
  if (!DecodeBase64(field->get_ref<const std::string&>(), &out)) {
    Bad(std::string("\"") + name + "\" is not base64");
  }
  return out;
}

const Json& Array(const Json& object, const char* name, const Json& empty) {
  const Json* field = Field(object, name);
  if (field == nullptr) return empty;
  if (!field->is_array()) Bad(std::string("\"") + name + "\" is not a list");
  return *field;
}

// Static, so that the references Object hands out stay valid after the call.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}
const Json& EmptyArray() {
  static const Json empty = Json::array();
  return empty;
}

// A missing header, or a missing number in it, reads as zero and is not an error here.
ResponseHeader Header(const Json& answer) {
  const Json& h = Object(answer, "header", EmptyObject());
  ResponseHeader header;
  header.cluster_id = Integer<uint64_t>(h, "cluster_id");
  header.member_id = Integer<uint64_t>(h, "member_id");
  header.revision = Integer<int64_t>(h, "revision");
  header.raft_term = Integer<uint64_t>(h, "raft_term");
  if (header.revision < 0) Bad("a negative revision");
  return header;
}

// Missing numbers read as zero and pass; DecodeWatchLine, which needs a revision, checks for that
// itself. A keys-only answer leaves the value empty in the same way.
KeyValue DecodeKeyValue(const Json& kv) {
  if (!kv.is_object()) Bad("a key-value is not an object");
  KeyValue out;
  out.key = Bytes(kv, "key");
  out.value = Bytes(kv, "value");
  out.create_revision = Integer<int64_t>(kv, "create_revision");
  out.mod_revision = Integer<int64_t>(kv, "mod_revision");
  out.version = Integer<int64_t>(kv, "version");
  if (out.create_revision < 0 || out.mod_revision < 0 || out.version < 0) {
    Bad("a key-value with a negative revision or version");
  }
  return out;
}

std::vector<KeyValue> KeyValues(const Json& answer) {
  std::vector<KeyValue> kvs;
  const Json& list = Array(answer, "kvs", EmptyArray());
  kvs.reserve(list.size());
  for (const Json& kv : list) kvs.push_back(DecodeKeyValue(kv));
  return kvs;
}

RangeResponse RangeFrom(const Json& answer) {
  RangeResponse out;
  out.header = Header(answer);
  out.kvs = KeyValues(answer);
  out.more = Boolean(answer, "more");
  out.count = Integer<int64_t>(answer, "count");
  return out;
}

// The name of the one outer field tells etcd the kind of operation. Without a range_end the
// operation concerns the single key, so the field is sent only when there is one.
Json EncodeOperation(const Operation& op) {
  switch (op.kind) {
    case Operation::Kind::kPut:
      return Json{{"request_put", {{"key", EncodeBase64(op.key)}, {"value", EncodeBase64(op.value)}}}};
    case Operation::Kind::kDelete: {
      Json body{{"key", EncodeBase64(op.key)}};
      if (!op.range_end.empty()) body["range_end"] = EncodeBase64(op.range_end);
      return Json{{"request_delete_range", body}};
    }
    case Operation::Kind::kRange: {
      Json body{{"key", EncodeBase64(op.key)}};
      if (!op.range_end.empty()) body["range_end"] = EncodeBase64(op.range_end);
      return Json{{"request_range", body}};
    }
  }
  return Json::object();
}

const char* TargetName(Compare::Target target) {
  switch (target) {
    case Compare::Target::kVersion: return "VERSION";
    case Compare::Target::kCreate: return "CREATE";
    case Compare::Target::kMod: return "MOD";
    case Compare::Target::kValue: return "VALUE";
  }
  return "MOD";
}

const char* ResultName(Compare::Result result) {
  switch (result) {
    case Compare::Result::kEqual: return "EQUAL";
    case Compare::Result::kGreater: return "GREATER";
    case Compare::Result::kLess: return "LESS";
    case Compare::Result::kNotEqual: return "NOT_EQUAL";
  }
  return "EQUAL";
}

// The operand goes into a field that matches the target: a comparison of version with 3 carries
// "target": "VERSION" and "version": "3". A new target needs a case both here and in TargetName.
Json EncodeCompare(const Compare& c) {
  Json body{{"key", EncodeBase64(c.key)}, {"target", TargetName(c.target)},
            {"result", ResultName(c.result)}};
  if (!c.range_end.empty()) body["range_end"] = EncodeBase64(c.range_end);
  switch (c.target) {
    case Compare::Target::kVersion: body["version"] = std::to_string(c.number); break;
    case Compare::Target::kCreate: body["create_revision"] = std::to_string(c.number); break;
    case Compare::Target::kMod: body["mod_revision"] = std::to_string(c.number); break;
    case Compare::Target::kValue: body["value"] = EncodeBase64(c.value); break;
  }
  return body;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Each group of three bytes, the last one perhaps partial, gives four letters: 3 bytes need 4,
  // and 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte such as 0xff would otherwise
    // count as negative.
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x41 gives
    // n = 0x410000, whose first two groups are both 16, so the result is "QQ==".
    uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (left == 2) n |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  // The reverse of kAlphabet, built on the first call; -1 marks a byte that is not in the
  // alphabet, '=' included.
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
  }();
  out->clear();
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding can stand only in the last two places of the last group. Anywhere else '=' falls
      // through to the table and is refused there.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // a letter after padding
      v[j] = kValues[static_cast<unsigned char>(c)];
      if (v[j] < 0) return false;
    }
    // Takes "QQ==" back to one byte: the values 16, 16, 0, 0 give n = 0x410000, the top byte is
    // 0x41, and two padding signs suppress the other two.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                       uint32_t(v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (padding < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// Zero and false are etcd's defaults and are left out: revision 0 means the newest state and limit
// 0 means no limit.
std::string EncodeRange(const RangeRequest& r) {
  Json body{{"key", EncodeBase64(r.key)}};
  if (!r.range_end.empty()) body["range_end"] = EncodeBase64(r.range_end);
  if (r.revision != 0) body["revision"] = std::to_string(r.revision);
  if (r.limit != 0) body["limit"] = std::to_string(r.limit);
  if (r.keys_only) body["keys_only"] = true;
  if (r.count_only) body["count_only"] = true;
  if (r.serializable) body["serializable"] = true;
  return body.dump();
}

// The order of the operations is kept, because etcd answers them in that order and callers match
// results to requests by position.
std::string EncodeTxn(const TxnRequest& t) {
  Json compare = Json::array();
  for (const Compare& c : t.compare) compare.push_back(EncodeCompare(c));
  Json success = Json::array();
  for (const Operation& op : t.success) success.push_back(EncodeOperation(op));
  Json failure = Json::array();
  for (const Operation& op : t.failure) failure.push_back(EncodeOperation(op));
  return Json{{"compare", compare}, {"success", success}, {"failure", failure}}.dump();
}

// With "physical" set, etcd answers once the compaction has been applied to its database, not
// merely accepted.
std::string EncodeCompaction(int64_t revision) {
  return Json{{"revision", std::to_string(revision)}, {"physical", true}}.dump();
}

// The start revision is itself included in the watch, so a caller going on after revision 41
// passes 42. Zero is left out and means from now on.
std::string EncodeWatchCreate(const std::string& key, const std::string& range_end,
                              int64_t start_revision) {
  Json create{{"key", EncodeBase64(key)}};
  if (!range_end.empty()) create["range_end"] = EncodeBase64(range_end);
  if (start_revision != 0) create["start_revision"] = std::to_string(start_revision);
  return Json{{"create_request", create}}.dump();
}

RangeResponse DecodeRange(std::string_view json) { return RangeFrom(Parse(json)); }

// Which field an entry holds decides its kind. An empty object still counts as present, which
// matters for a put, whose answer may carry nothing.
TxnResponse DecodeTxn(std::string_view json) {
  const Json answer = Parse(json);
  TxnResponse out;
  out.header = Header(answer);
  out.succeeded = Boolean(answer, "succeeded");
  for (const Json& r : Array(answer, "responses", EmptyArray())) {
    if (!r.is_object()) Bad("a transaction's answer is not an object");
    OperationResult result;
    if (const Json* put = Field(r, "response_put")) {
      if (!put->is_object()) Bad("\"response_put\" is not an object");
      result.kind = Operation::Kind::kPut;
    } else if (const Json* del = Field(r, "response_delete_range")) {
      if (!del->is_object()) Bad("\"response_delete_range\" is not an object");
      result.kind = Operation::Kind::kDelete;
      result.deleted = Integer<int64_t>(*del, "deleted");
      if (result.deleted < 0) Bad("a negative count of deleted keys");
    } else if (const Json* range = Field(r, "response_range")) {
      if (!range->is_object()) Bad("\"response_range\" is not an object");
      result.kind = Operation::Kind::kRange;
      result.kvs = KeyValues(*range);
    } else {
      Bad("a transaction's answer of an unknown kind");
    }
    out.responses.push_back(std::move(result));
  }
  return out;
}

ResponseHeader DecodeHeaderOnly(std::string_view json) { return Header(Parse(json)); }

WatchResponse DecodeWatchLine(std::string_view json) {
  const Json line = Parse(json);
  // Checked before "result", since an error line read as a result would look like an empty,
  // harmless response.
  if (const Json* error = Field(line, "error")) {
    const std::string message = error->is_object()   ? Text(*error, "message")
                                : error->is_string() ? error->get<std::string>()
                                                     : std::string("(no message)");
    const int code = error->is_object() ? static_cast<int>(Integer<int64_t>(*error, "http_code")) : 0;
    throw EtcdError(EtcdError::Kind::kRefused, "etcd ended the watch: " + Quote(message), code);
  }
  const Json& result = Object(line, "result", EmptyObject());
  WatchResponse out;
  out.header = Header(result);
  out.created = Boolean(result, "created");
  out.canceled = Boolean(result, "canceled");
  out.compact_revision = Integer<int64_t>(result, "compact_revision");
  out.cancel_reason = Text(result, "cancel_reason");
  for (const Json& e : Array(result, "events", EmptyArray())) {
    if (!e.is_object()) Bad("a watch event is not an object");
    Event event;
    const std::string type = Text(e, "type");
    // PUT is the default of the enumeration, so the gateway may leave the type out.
    if (type.empty() || type == "PUT") {
      event.type = Event::Type::kPut;
    } else if (type == "DELETE") {
      event.type = Event::Type::kDelete;
    } else {
      Bad("a watch event of an unknown type: " + Quote(type));
    }
    event.kv = DecodeKeyValue(Object(e, "kv", EmptyObject()));
    // FleetHome::OnWatchResponse groups events by this revision and moves forward by it. An event
    // without any "kv" is caught here too, as its revision reads as zero.
    if (event.kv.mod_revision <= 0) Bad("a watch event without its revision");
    out.events.push_back(std::move(event));
  }
  return out;
}

// The readers' exceptions are caught inside, so a body of the wrong shape changes the text of the
// error returned and does not replace it with another.
EtcdError DecodeError(long http_status, std::string_view body) {
  std::string message;
  int code = 0;
  try {
    const Json answer = Json::parse(body.begin(), body.end());
    if (answer.is_object()) {
      message = Text(answer, "message");
      if (message.empty()) message = Text(answer, "error");
      code = static_cast<int>(Integer<int64_t>(answer, "code"));
    }
  } catch (const std::exception&) {
    // A reader can throw after the message was read, for example on a "code" that is not a number.
    // Clearing it selects the fallback below, which quotes the body.
    message.clear();
  }
  if (message.empty()) {
    return EtcdError(EtcdError::Kind::kRefused,
                     "etcd answered HTTP " + std::to_string(http_status) + ": " + Quote(body));
  }
  return EtcdError(EtcdError::Kind::kRefused, Quote(message), code);
}

}  // namespace zeb::settingsd::etcd::gateway
