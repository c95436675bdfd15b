#include "zeb/zebx_answer_size.h"

#include <string>
#include <vector>

#include "zebx/codecs.h"

namespace brel::iface::zebx {

namespace {

namespace vorn = brel::shelf::vorn;

// Every answer here is a record of fixed fields around one list, and every
// element's only variable fields are its key and value strings: the fewest
// bytes its codec allows are exactly what it takes beyond their lengths.
template <typename Answer, typename Element>
AnswerSize SizeFromCodecs() {
  return AnswerSize{vorn::Codec<Answer>::kMinBytes, vorn::Codec<Element>::kMinBytes};
}

}  // namespace

AnswerSize GetSettingAnswerSize() noexcept {
  return SizeFromCodecs<std::vector<zeb::SettingItem>, zeb::SettingItem>();
}

// The larger of read's two forms, the typed one (a source byte per entry):
// the server's implementation does not know which its client asked for.
AnswerSize ReadAnswerSize() noexcept {
  return AnswerSize{vorn::Codec<TypedSnapshot>::kMinBytes, vorn::TypedEntryCodec::kMinBytes};
}

AnswerSize NamesAnswerSize() noexcept {
  return SizeFromCodecs<std::vector<std::string>, std::string>();
}

AnswerSize WatchAnswerSize() noexcept { return SizeFromCodecs<WatchBatch, Change>(); }

AnswerSize WatchSetAnswerSize() noexcept {
  return AnswerSize{vorn::Codec<WatchSetItem>::kMinBytes, vorn::Codec<Change>::kMinBytes};
}

}  // namespace brel::iface::zebx
