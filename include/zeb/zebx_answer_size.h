#ifndef ZEB_ZEBX_ANSWER_SIZE_H
#define ZEB_ZEBX_ANSWER_SIZE_H

#include <cstddef>

#include "zeb/export.h"

namespace brel::iface::zebx {

// The bytes an answer takes on the wire, for a server that refuses an answer
// its client could not take (one past the frame limit, FrameLimitInForce in
// vorn/server_info.h) before it builds it. An answer is a fixed part and a
// list: each element takes `per_element` bytes beyond its key's and its
// value's (a name counts as a key with no value). Taken from the codecs, so a
// change of a byte form changes these with it.
struct AnswerSize {
  size_t fixed = 0;
  size_t per_element = 0;
};

// zeb's ISettings::getSetting: its items.
ZEB_EXPORT AnswerSize GetSettingAnswerSize() noexcept;
// IDomain::read: the snapshot's mark, then its entries (each with its
// source, in the larger of read's two forms).
ZEB_EXPORT AnswerSize ReadAnswerSize() noexcept;
// IZebxServer::listDomains and IDomain::listKeys: one name per element.
ZEB_EXPORT AnswerSize NamesAnswerSize() noexcept;
// IDomain::watch: the batch's kind and reach, then its changes.
ZEB_EXPORT AnswerSize WatchAnswerSize() noexcept;
// IWatchSet::next: `fixed` is what each item takes beyond its domain's, its
// reason's and its changes' bytes; each change takes as in WatchAnswerSize.
ZEB_EXPORT AnswerSize WatchSetAnswerSize() noexcept;

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_ANSWER_SIZE_H
