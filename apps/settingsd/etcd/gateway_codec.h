#ifndef ZEB_SETTINGSD_ETCD_GATEWAY_CODEC_H
#define ZEB_SETTINGSD_ETCD_GATEWAY_CODEC_H

// The byte form of etcd's JSON gateway (its gRPC API as JSON over HTTP, in
// the protocol buffers' JSON mapping): keys and values in base64, 64-bit
// numbers as decimal strings, fields at their default left out.
//
// Everything decoded here comes from a peer: an answer that is not valid
// JSON, holds a field of the wrong type, a number out of range or base64
// that does not decode throws EtcdError (kBadAnswer) and yields nothing.

#include <string>
#include <string_view>

#include "etcd_types.h"

namespace zeb::settingsd::etcd::gateway {

std::string EncodeBase64(std::string_view bytes);
// Strict: the standard alphabet with its padding, nothing else; false (and
// `out` unspecified) for anything else.
bool DecodeBase64(std::string_view text, std::string* out);

std::string EncodeRange(const RangeRequest& request);
std::string EncodeTxn(const TxnRequest& request);
std::string EncodeCompaction(int64_t revision);
// The body that opens a watch of [key, range_end) from `start_revision`.
std::string EncodeWatchCreate(const std::string& key, const std::string& range_end,
                              int64_t start_revision);

RangeResponse DecodeRange(std::string_view json);
TxnResponse DecodeTxn(std::string_view json);
// A bare header answer (put, compaction).
ResponseHeader DecodeHeaderOnly(std::string_view json);
// One line of a watch stream: {"result": {...}} or {"error": {...}}; an error
// line throws EtcdError (kRefused) with etcd's message.
WatchResponse DecodeWatchLine(std::string_view json);

// The error an answer with an HTTP status other than 200 carries
// ({"error": ..., "code": N, "message": ...}), as EtcdError (kRefused); an
// answer that is not such an object still gives an error naming the status.
EtcdError DecodeError(long http_status, std::string_view body);

}  // namespace zeb::settingsd::etcd::gateway

#endif  // ZEB_SETTINGSD_ETCD_GATEWAY_CODEC_H
