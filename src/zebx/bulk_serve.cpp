// The serving half of the bulk forms: the request read in place, the
// implementation handed views into it, a read's reply written straight by
// the implementation.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zebx/bulk.h"
#include "zebx/bulk_codec.h"
#include "zebx/bulk_serve.h"

namespace brel::iface::zebx::detail {

namespace vorn = brel::shelf::vorn;

namespace {

// Views kept per thread between calls, so that a call allocates nothing for
// them once its thread has served one as large. A call nested in another on
// the same thread (in process) gets a list of its own. Lists of more than
// kKeptViews go after their call: a thread that once served a hundred
// thousand items does not keep their views for good.
constexpr size_t kKeptViews = 16384;

template <typename T>
class Scratch {
 public:
  Scratch() {
    Slot& slot = ThisThread();
    if (!slot.busy) {
      slot.busy = true;
      list_ = &slot.list;
    }
  }
  ~Scratch() {
    if (list_ == &own_) return;
    Slot& slot = ThisThread();
    if (slot.list.capacity() > kKeptViews) std::vector<T>().swap(slot.list);
    slot.busy = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::vector<T>& list() { return *list_; }

 private:
  struct Slot {
    bool busy = false;
    std::vector<T> list;
  };
  static Slot& ThisThread() {
    thread_local Slot slot;
    return slot;
  }
  std::vector<T> own_;
  std::vector<T>* list_ = &own_;
};

// Checked before the implementation runs, so that it never acts on a
// request with bytes it did not understand.
void CheckArgumentsEnd(vorn::ServerCall& call) {
  const size_t left = call.request()->remaining();
  if (left != 0) {
    throw std::runtime_error("vorn: " + std::to_string(left) +
                             " bytes follow the arguments of the call");
  }
}

vorn::StreamPtr ServeItems(const std::shared_ptr<IDomain>& domain, vorn::ServerCall& call,
                           Result<Revision> (IDomain::*method)(Span<ItemView>)) {
  Result<Revision> revision = vorn::Failed{};
  {
    Scratch<ItemView> items;
    ReadItems(*call.request(), items.list());
    CheckArgumentsEnd(call);
    revision = ((*domain).*method)(Span<ItemView>(items.list().data(), items.list().size()));
  }
  call.EndArguments();
  return call.Answer(revision);
}

}  // namespace

vorn::StreamPtr ServeWriteItems(const std::shared_ptr<IDomain>& domain, vorn::ServerCall& call) {
  return ServeItems(domain, call, &IDomain::writeItems);
}

vorn::StreamPtr ServeReplaceItems(const std::shared_ptr<IDomain>& domain, vorn::ServerCall& call) {
  return ServeItems(domain, call, &IDomain::replaceItems);
}

vorn::StreamPtr ServeReadItems(const std::shared_ptr<IDomain>& domain, vorn::ServerCall& call) {
  const vorn::ConnectionPtr& connection = call.connection();
  vorn::StreamPtr reply;
  Result<void> served = vorn::Failed{};
  {
    Scratch<std::string_view> keys;
    ReadRequest request;
    ReadRequestIn(*call.request(), keys.list(), &request);
    CheckArgumentsEnd(call);
    // Room for the largest answer: only what is written is sent, and the
    // pages behind the rest are never touched.
    reply = connection->Allocate(static_cast<int>(LargestAnswer()));
    EntryWriter::State state(*reply, detail::LimitOf(request));
    EntryWriter writer(state);
    served = domain->serveRead(request, writer);
    state.Finish();
  }
  call.EndArguments();
  if (!served) {
    connection->Free(std::move(reply));
    return call.Refuse(served.outcome().reason);
  }
  return reply;
}

}  // namespace brel::iface::zebx::detail
