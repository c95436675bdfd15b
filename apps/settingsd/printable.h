#ifndef ZEB_SETTINGSD_PRINTABLE_H
#define ZEB_SETTINGSD_PRINTABLE_H

#include <string>
#include <string_view>

namespace zeb::settingsd {

// `bytes` (a key, a value, a domain name: whatever a client sent) made safe
// for a log line or a reason: printable ASCII stands for itself, except a
// backslash and the bytes of `also`; those and every other byte become \xHH,
// so a client can neither break nor forge lines.
std::string PrintableBytes(std::string_view bytes, std::string_view also = "");

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_PRINTABLE_H
