/*
 * Receives the library's report events while a Reports object lives and decides when they reach
 * stderr. Take holds back the fatal ones of one component and passes the rest on at once.
 * CheckCall then settles the held ones by the outcome of the last call.
 */
#include "reports.h"

#include <rix/rix_line.h>
#include <vorn/call_outcome.h>

#include "commands.h"

namespace zeb::settings_cli {

namespace {

// The component of the module's reports (include/zeb/interfaces.h).
constexpr char kModuleComponent[] = "ZEB";

}  // namespace

Reports::Reports() { rix_set_handler(&Reports::Take, this); }

Reports::~Reports() {
  // The handler goes first, so that no later event reaches Take with a pointer to a destroyed
  // object.
  rix_set_handler(nullptr, nullptr);
  Show();
}

void Reports::Show() {
  for (const std::string& line : held_) rix::WriteStderrLine(line);
  held_.clear();
}

void Reports::Drop() { held_.clear(); }

void Reports::Take(const rix_event* event, void* context) {
  auto* self = static_cast<Reports*>(context);
  if (event->level == RIX_LEVEL_FATAL && std::string(event->component) == kModuleComponent) {
    self->held_.emplace_back(event->default_line);
  } else {
    rix::WriteStderrLine(event->default_line);
  }
}

void CheckCall(Reports& reports, const std::string& command) {
  // This is the outcome of the latest call, so CheckCall must run before another one is made.
  const brel::shelf::vorn::CallOutcome& outcome = brel::shelf::vorn::LastCallOutcome();
  if (outcome.ok()) {
    reports.Show();
    return;
  }
  reports.Drop();
  throw Failure{command + ": " + brel::shelf::vorn::DescribeCallOutcome(outcome)};
}

}  // namespace zeb::settings_cli
