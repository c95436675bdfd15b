#include "staged_load.h"

#include <vorn/memory_trim.h>

#include <algorithm>
#include <utility>

#include "daemon_log.h"
#include "extended_answer.h"
#include "writable.h"

namespace zeb::settingsd {

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;
using brel::iface::zeb::SettingItem;

namespace {

// A load that let go of at least this much asks for a trim of the allocator.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

}  // namespace

bool LoadBudget::Take(size_t bytes) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > most_ - std::min(held, most_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

StagedLoad::StagedLoad(std::string domain, bool replace, std::shared_ptr<SettingsHome> store,
                       std::shared_ptr<LoadBudget> budget, std::shared_ptr<const SchemaSlot> schema,
                       std::shared_ptr<AccessControl> access)
    : domain_(std::move(domain)),
      replace_(replace),
      store_(std::move(store)),
      budget_(std::move(budget)),
      schema_(std::move(schema)),
      access_(std::move(access)),
      checked_against_(schema_->Current()) {}

StagedLoad::~StagedLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
}

void StagedLoad::ReleaseLocked() {
  std::vector<StoredSetting>().swap(entries_);
  budget_->Give(bytes_);
  // What a big load gathered goes back to the system, not only to the
  // allocator (as for the stubs of a closed connection).
  if (bytes_ >= kTrimAfterBytes) vorn::RequestMemoryTrim();
  bytes_ = 0;
}

zebx::Result<void> StagedLoad::add(const std::vector<SettingItem>& items) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return vorn::Refuse("this load has ended; begin another");
  size_t bytes = 0;
  for (const SettingItem& item : items) {
    const std::string key = item.getKey();
    if (const char* refusal = EmptyNameRefusal(domain_, key)) return vorn::Refuse(refusal);
    bytes += key.size() + item.getValue().size() + kEntryBytes;
  }
  if (entries_.size() + items.size() > kMaxEntriesPerLoad) {
    return vorn::Refuse("a load of " + std::to_string(entries_.size() + items.size()) +
                        " settings; at most " + std::to_string(kMaxEntriesPerLoad) +
                        " are loaded at a time");
  }
  if (bytes > kMostBytes - bytes_) {
    return vorn::Refuse("a load of " + std::to_string(bytes_ + bytes) +
                        " bytes of settings; at most " + std::to_string(kMostBytes) +
                        " are loaded at a time");
  }
  if (!budget_->Take(bytes)) {
    return vorn::Refuse("the loads in progress hold " + std::to_string(budget_->held()) +
                        " bytes of settings, and " + std::to_string(budget_->most()) +
                        " is the most at once; try again when they are done");
  }
  const size_t first = entries_.size();
  entries_.reserve(entries_.size() + items.size());
  for (const SettingItem& item : items) {
    entries_.push_back(StoredSetting{item.getKey(), item.getValue(), 0});
  }
  // Checked as a write is, and refused the same way: the load is left as it
  // was, and the client hears which value does not fit. What earlier adds
  // brought is asked again under a schema that came in since.
  const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
  const std::string refusal =
      FirstRefusal(schema->ForDomain(domain_), entries_, schema == checked_against_ ? first : 0);
  if (!refusal.empty()) {
    entries_.resize(first);
    budget_->Give(bytes);
    LogError("domain \"" + Printable(domain_) + "\": load failed: " + refusal);
    return vorn::Refuse(refusal);
  }
  checked_against_ = schema;
  bytes_ += bytes;
  return {};
}

zebx::Result<zebx::Revision> StagedLoad::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return vorn::Refuse("this load has ended; begin another");
  ended_ = true;
  // Decided at the commit, under the policy then in force: what was gathered
  // was written nowhere yet.
  const AccessRefusal refused =
      replace_ ? CheckReplace(access_.get(), domain_, entries_.size())
               : CheckWrite(access_.get(), domain_, entries_.size(),
                            [this](size_t i) -> const std::string& { return entries_[i].key; });
  if (!refused.empty()) {
    ReleaseLocked();
    return vorn::Refuse(refused);
  }
  zebx::Result<zebx::Revision> revision = AnswerOf<zebx::Revision>(domain_, "load", [&] {
    // A schema that came in since the adds were checked is asked again.
    const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
    if (schema != checked_against_) {
      const std::string refusal = FirstRefusal(schema->ForDomain(domain_), entries_);
      if (!refusal.empty()) throw ValueRefused(refusal);
    }
    return store_->Load(domain_, replace_, entries_);
  });
  ReleaseLocked();
  return revision;
}

}  // namespace zeb::settingsd
