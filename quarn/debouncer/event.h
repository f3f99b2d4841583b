// The file-system event record the debouncer queues and the index intake reads: a kind with nested tags,
// an ordered list of absolute paths and a few attributes, plus `StampedEvent`, the event with the
// monotonic instant at which the debouncer took it.
//
// Contract
// - Two kinds are equal only when their tag and every nested tag are equal; the nested tags of a tag that
//   does not use them stay at their defaults, so the factory functions are the only way to build a kind.
// - `tracker` links the two halves of one rename; `need_rescan` says events were lost and the named paths
//   (every watched path when there are none) must be looked at again; `info` is a free text.
// - `debug_text` renders an event for logs.
// Thread-safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_debouncer {

enum class KindTag : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class AccessKind : std::uint8_t { Any, Read, Open, Close, Other };
enum class AccessMode : std::uint8_t { Any, Execute, Read, Write, Other };
enum class CreateKind : std::uint8_t { Any, File, Folder, Other };
enum class ModifyKind : std::uint8_t { Any, Data, Metadata, Name, Other };
enum class DataChange : std::uint8_t { Any, Size, Content, Other };
enum class MetadataKind : std::uint8_t { Any, AccessTime, WriteTime, Permissions, Ownership, Extended, Other };
enum class RenameMode : std::uint8_t { Any, To, From, Both, Other };
enum class RemoveKind : std::uint8_t { Any, File, Folder, Other };

struct EventKind {
  KindTag tag = KindTag::Any;
  // Access
  AccessKind access = AccessKind::Any;
  AccessMode access_mode = AccessMode::Any;  // Open and Close only
  // Create / Remove
  CreateKind create = CreateKind::Any;
  RemoveKind remove = RemoveKind::Any;
  // Modify
  ModifyKind modify = ModifyKind::Any;
  DataChange data = DataChange::Any;
  MetadataKind metadata = MetadataKind::Any;
  RenameMode rename = RenameMode::Any;

  friend bool operator==(const EventKind&, const EventKind&) = default;

  static EventKind any() { return {}; }
  static EventKind other() { return with(KindTag::Other); }
  static EventKind access_of(AccessKind k, AccessMode m = AccessMode::Any) {
    EventKind e = with(KindTag::Access);
    e.access = k;
    if (k == AccessKind::Open || k == AccessKind::Close) e.access_mode = m;
    return e;
  }
  static EventKind create_of(CreateKind k) {
    EventKind e = with(KindTag::Create);
    e.create = k;
    return e;
  }
  static EventKind remove_of(RemoveKind k) {
    EventKind e = with(KindTag::Remove);
    e.remove = k;
    return e;
  }
  static EventKind modify_any() { return modify_with(ModifyKind::Any); }
  static EventKind modify_data(DataChange d) {
    EventKind e = modify_with(ModifyKind::Data);
    e.data = d;
    return e;
  }
  static EventKind modify_metadata(MetadataKind m) {
    EventKind e = modify_with(ModifyKind::Metadata);
    e.metadata = m;
    return e;
  }
  static EventKind modify_name(RenameMode r) {
    EventKind e = modify_with(ModifyKind::Name);
    e.rename = r;
    return e;
  }

  bool is_create() const { return tag == KindTag::Create; }
  bool is_remove() const { return tag == KindTag::Remove; }
  bool is_modify() const { return tag == KindTag::Modify; }
  bool is_name(RenameMode r) const { return tag == KindTag::Modify && modify == ModifyKind::Name && rename == r; }

 private:
  static EventKind with(KindTag t) {
    EventKind e;
    e.tag = t;
    return e;
  }
  static EventKind modify_with(ModifyKind m) {
    EventKind e = with(KindTag::Modify);
    e.modify = m;
    return e;
  }
};

struct EventAttributes {
  std::optional<std::uint64_t> tracker;
  bool need_rescan = false;
  std::optional<std::string> info;
  friend bool operator==(const EventAttributes&, const EventAttributes&) = default;
};

struct Event {
  EventKind kind;
  std::vector<std::string> paths;
  EventAttributes attrs;
  friend bool operator==(const Event&, const Event&) = default;
};

using Instant = std::chrono::steady_clock::time_point;

struct StampedEvent {
  Event event;
  Instant time;
  friend bool operator==(const StampedEvent&, const StampedEvent&) = default;
};

std::string debug_text(const EventKind& kind);
std::string debug_text(const Event& event);

}  // namespace quarn_debouncer
