#ifndef ZEB_SETTINGSD_EXTENDED_ANSWER_H
#define ZEB_SETTINGSD_EXTENDED_ANSWER_H

#include <zeb/zebx.h>

#include <exception>
#include <string>

#include "daemon_log.h"

namespace zeb::settingsd {

// Runs a store call for the extended interface: its value, or the refusal the
// client is given, with the store's reason (logged as well).
template <typename T, typename F>
brel::iface::zebx::Result<T> AnswerOf(const std::string& domain, const char* operation, F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    LogError("domain \"" + Printable(domain) + "\": " + operation + " failed: " +
             Printable(e.what()));
    return brel::shelf::vorn::Refuse(e.what());
  } catch (...) {
    LogError("domain \"" + Printable(domain) + "\": " + operation + " failed");
    return brel::shelf::vorn::Refuse(std::string(operation) + " failed");
  }
}

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_EXTENDED_ANSWER_H
