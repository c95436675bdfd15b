/*
 * Ties the module's values and its four interfaces to the generic call code, which finds sizes,
 * encoding and decoding through the type alone. Records are mostly a FieldsCodec over a list of
 * members, and enums go through EnumCodec. Typed entries and snapshots are put together by hand
 * from the codecs of their parts. A specialisation must be declared before anything makes the
 * compiler instantiate it, so parts come before the records that hold them.
 */
#ifndef ZEB_SRC_ZEBX_CODECS_H
#define ZEB_SRC_ZEBX_CODECS_H

// The byte forms of the extended module's values, and its two interfaces as
// the generic bindings know them. A record is its fields in the order listed;
// an item is zeb's own byte form of it (key, then value).

#include <memory>
#include <vector>

#include "vorn/binding.h"
#include "vorn/codec.h"
#include "zeb/marshallers.h"
#include "zeb/values.h"
#include "zeb/zebx_interfaces.h"
#include "zeb/zebx_level.h"
#include "zeb/zebx_types.h"
#include "zebx/protocol.h"

namespace brel::shelf::vorn {

namespace zebx = brel::iface::zebx;

// Hands the work to zeb's own marshaller, so an item has the same bytes here as in the base.
// WriteItems in bulk_codec.cpp lays out that form by hand, so the two have to change together.
template <>
struct Codec<brel::iface::zeb::SettingItem> {
  // An item with an empty key and an empty value: two 4-byte lengths and nothing else.
  static constexpr size_t kMinBytes = 8;
  static size_t SizeOf(const brel::iface::zeb::SettingItem& item) {
    return static_cast<size_t>(brel::iface::zeb::SettingItemMarshaller::SizeOf(item));
  }
  static void Encode(const StreamPtr& s, const brel::iface::zeb::SettingItem& item,
                     const ConnectionPtr& c) {
    brel::iface::zeb::SettingItemMarshaller::Encode(s, item, c, nullptr);
  }
  static brel::iface::zeb::SettingItem Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return brel::iface::zeb::SettingItemMarshaller::Decode(s, c, nullptr);
  }
};

template <>
struct Codec<zebx::WatchFilter::Kind>
    : EnumCodec<zebx::WatchFilter::Kind, zebx::WatchFilter::Kind::kPrefix> {};
template <>
struct Codec<zebx::Change::Kind> : EnumCodec<zebx::Change::Kind, zebx::Change::Kind::kRemoved> {};
template <>
struct Codec<zebx::WatchBatch::Kind>
    : EnumCodec<zebx::WatchBatch::Kind, zebx::WatchBatch::Kind::kResync> {};

// ReadReply compares against the same kDefault by hand, so a source added after it needs a change
// there as well as here.
template <>
struct Codec<zebx::Source> : EnumCodec<zebx::Source, zebx::Source::kDefault> {};

// The bulk forms write a mark by hand in this same order, history before revision.
template <>
struct Codec<zebx::RevisionMark>
    : FieldsCodec<zebx::RevisionMark, &zebx::RevisionMark::history,
                  &zebx::RevisionMark::revision> {};
// Covers the plain entry only; a TypedEntry passed here loses its source, which TypedEntryCodec
// adds.
template <>
struct Codec<zebx::Entry>
    : FieldsCodec<zebx::Entry, &zebx::Entry::key, &zebx::Entry::value, &zebx::Entry::revision> {};
template <>
struct Codec<zebx::Snapshot>
    : FieldsCodec<zebx::Snapshot, &zebx::Snapshot::mark, &zebx::Snapshot::entries> {};

// The typed form of an entry: its plain form, then its source.
struct TypedEntryCodec {
  // The sum of the two parts' minimums, so it follows any change to the plain entry.
  static constexpr size_t kMinBytes = Codec<zebx::Entry>::kMinBytes + Codec<zebx::Source>::kMinBytes;
  static size_t SizeOf(const zebx::TypedEntry& e) {
    // The first call sees the typed entry as its Entry base and counts key, value and revision;
    // the source is counted apart.
    return Codec<zebx::Entry>::SizeOf(e) + Codec<zebx::Source>::SizeOf(e.source);
  }
  static void Encode(const StreamPtr& s, const zebx::TypedEntry& e, const ConnectionPtr& c) {
    // The plain entry must come first, as Decode takes the parts in this order.
    Codec<zebx::Entry>::Encode(s, e, c);
    Codec<zebx::Source>::Encode(s, e.source, c);
  }
  static zebx::TypedEntry Decode(const StreamPtr& s, const ConnectionPtr& c) {
    zebx::TypedEntry e;
    // Assigns only the Entry part of e, leaving the source to be set from the bytes that follow.
    static_cast<zebx::Entry&>(e) = Codec<zebx::Entry>::Decode(s, c);
    e.source = Codec<zebx::Source>::Decode(s, c);
    return e;
  }
};

// The typed form of a snapshot: its mark, then its entries in their typed form.
template <>
struct Codec<zebx::TypedSnapshot> {
  using Entries = ListCodec<zebx::TypedEntry, TypedEntryCodec>;
  // The least a snapshot can take is its mark and a list at its own minimum.
  static constexpr size_t kMinBytes = Codec<zebx::RevisionMark>::kMinBytes + Entries::kMinBytes;
  static size_t SizeOf(const zebx::TypedSnapshot& v) {
    return Codec<zebx::RevisionMark>::SizeOf(v.mark) + Entries::SizeOf(v.entries);
  }
  // Not the bulk reply's form, which has a more flag between the mark and the count. Neither
  // reader can take the other's bytes, which is why FromSnapshot in bulk_proxy.cpp writes the
  // entries out again.
  static void Encode(const StreamPtr& s, const zebx::TypedSnapshot& v, const ConnectionPtr& c) {
    Codec<zebx::RevisionMark>::Encode(s, v.mark, c);
    Entries::Encode(s, v.entries, c);
  }
  static zebx::TypedSnapshot Decode(const StreamPtr& s, const ConnectionPtr& c) {
    zebx::TypedSnapshot v;
    // The mark has to be read first, since decoding the entries starts wherever it leaves the
    // stream.
    v.mark = Codec<zebx::RevisionMark>::Decode(s, c);
    v.entries = Entries::Decode(s, c);
    return v;
  }
};

// The order of these members is the order of the bytes. Moving one changes the form without
// touching the struct, and a peer with the former order would then read one field as another.
// default_value is listed unconditionally, so has_default must be consulted to know whether it
// means anything.
template <>
struct Codec<zebx::KeyDescription>
    : FieldsCodec<zebx::KeyDescription, &zebx::KeyDescription::key,
                  &zebx::KeyDescription::declared, &zebx::KeyDescription::type,
                  &zebx::KeyDescription::min, &zebx::KeyDescription::max,
                  &zebx::KeyDescription::max_bytes, &zebx::KeyDescription::choices,
                  &zebx::KeyDescription::has_default, &zebx::KeyDescription::default_value,
                  &zebx::KeyDescription::summary, &zebx::KeyDescription::description,
                  &zebx::KeyDescription::sub_keys, &zebx::KeyDescription::values> {};
template <>
struct Codec<zebx::Misfit>
    : FieldsCodec<zebx::Misfit, &zebx::Misfit::domain, &zebx::Misfit::key, &zebx::Misfit::value,
                  &zebx::Misfit::reason> {};
// Holds misfits, so the codec of Misfit stands ahead of it.
template <>
struct Codec<zebx::CheckReport>
    : FieldsCodec<zebx::CheckReport, &zebx::CheckReport::misfits, &zebx::CheckReport::checked,
                  &zebx::CheckReport::complete> {};
template <>
struct Codec<zebx::RemoveResult>
    : FieldsCodec<zebx::RemoveResult, &zebx::RemoveResult::revision,
                  &zebx::RemoveResult::removed> {};
// Both keys and prefix are listed whatever the kind, so the form does not vary with it; a reader
// goes by kind to know which one counts.
template <>
struct Codec<zebx::WatchFilter>
    : FieldsCodec<zebx::WatchFilter, &zebx::WatchFilter::kind, &zebx::WatchFilter::keys,
                  &zebx::WatchFilter::prefix> {};
template <>
struct Codec<zebx::WatchRequest>
    : FieldsCodec<zebx::WatchRequest, &zebx::WatchRequest::filter, &zebx::WatchRequest::after,
                  &zebx::WatchRequest::hold_ms> {};
// value is part of the form for kRemoved too.
template <>
struct Codec<zebx::Change>
    : FieldsCodec<zebx::Change, &zebx::Change::kind, &zebx::Change::key, &zebx::Change::value,
                  &zebx::Change::revision> {};
// The list of changes is sent for each kind of batch, kResync included, so kind has to be looked
// at before changes is relied on.
template <>
struct Codec<zebx::WatchBatch>
    : FieldsCodec<zebx::WatchBatch, &zebx::WatchBatch::kind, &zebx::WatchBatch::reached,
                  &zebx::WatchBatch::changes> {};

template <>
struct Codec<zebx::WatchSetEntry>
    : FieldsCodec<zebx::WatchSetEntry, &zebx::WatchSetEntry::tag, &zebx::WatchSetEntry::domain,
                  &zebx::WatchSetEntry::filter, &zebx::WatchSetEntry::after> {};
// Carries a whole WatchBatch beside ended, so a reader gets a batch to decode even for an entry
// that has ended.
template <>
struct Codec<zebx::WatchSetItem>
    : FieldsCodec<zebx::WatchSetItem, &zebx::WatchSetItem::tag, &zebx::WatchSetItem::domain,
                  &zebx::WatchSetItem::batch, &zebx::WatchSetItem::ended> {};
// A record of one field; a further field would go after items.
template <>
struct Codec<zebx::WatchSetBatch>
    : FieldsCodec<zebx::WatchSetBatch, &zebx::WatchSetBatch::items> {};

// stale_since_ms is sent whether or not stale is set.
template <>
struct Codec<zebx::HomeStatus>
    : FieldsCodec<zebx::HomeStatus, &zebx::HomeStatus::name, &zebx::HomeStatus::patterns,
                  &zebx::HomeStatus::mark, &zebx::HomeStatus::stale,
                  &zebx::HomeStatus::stale_since_ms, &zebx::HomeStatus::detail> {};
template <>
struct Codec<zebx::ServerStatus> : FieldsCodec<zebx::ServerStatus, &zebx::ServerStatus::homes> {};

// This and the bindings below only declare their functions, so a user of this header needs no
// proxy class or method table to compile.
template <>
struct InterfaceBinding<zebx::IZebxServer> {
  static const InterfaceInfo& Info();
  static const std::vector<Method<zebx::IZebxServer>>& Methods();
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr connection);
};

// The handlers of bulk_serve.h have their place in this Methods table; they take a shared_ptr to
// the IDomain it is typed for.
template <>
struct InterfaceBinding<zebx::IDomain> {
  static const InterfaceInfo& Info();
  static const std::vector<Method<zebx::IDomain>>& Methods();
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr connection);
};

template <>
struct InterfaceBinding<zebx::ILoad> {
  static const InterfaceInfo& Info();
  static const std::vector<Method<zebx::ILoad>>& Methods();
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr connection);
};

template <>
struct InterfaceBinding<zebx::IWatchSet> {
  static const InterfaceInfo& Info();
  static const std::vector<Method<zebx::IWatchSet>>& Methods();
  static std::shared_ptr<IProxy> MakeProxy(int32_t id, ConnectionPtr connection);
};

template <>
struct Codec<zebx::ServerLevel>
    : FieldsCodec<zebx::ServerLevel, &zebx::ServerLevel::version, &zebx::ServerLevel::features> {};

// Stands here rather than beside RootInfo because a specialisation of Codec has to be declared in
// a namespace that encloses the template.
template <>
struct Codec<zebx::detail::RootInfo>
    : FieldsCodec<zebx::detail::RootInfo, &zebx::detail::RootInfo::root,
                  &zebx::detail::RootInfo::version, &zebx::detail::RootInfo::checksum> {};

}  // namespace brel::shelf::vorn

#endif  // ZEB_SRC_ZEBX_CODECS_H
