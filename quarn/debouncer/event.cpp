/*
 * Renders event kinds and whole events as nested text for log lines. The `name` overloads turn
 * each nested tag into a word, the kind overload of `debug_text` nests those words by tag, and the
 * event overload puts its result ahead of the paths and attributes.
 */
#include "quarn/debouncer/event.h"

#include <fmt/format.h>

namespace quarn_debouncer {
namespace {

// The enumerator's value is the array index, here and in the overloads below. Each table must keep
// the order and length of its enum in event.h; an enumerator without an entry would read past the
// end.
const char* name(AccessKind k) {
  constexpr const char* names[] = {"Any", "Read", "Open", "Close", "Other"};
  return names[static_cast<int>(k)];
}
const char* name(AccessMode m) {
  constexpr const char* names[] = {"Any", "Execute", "Read", "Write", "Other"};
  return names[static_cast<int>(m)];
}
const char* name(CreateKind k) {
  constexpr const char* names[] = {"Any", "File", "Folder", "Other"};
  return names[static_cast<int>(k)];
}
const char* name(RemoveKind k) {
  constexpr const char* names[] = {"Any", "File", "Folder", "Other"};
  return names[static_cast<int>(k)];
}
const char* name(DataChange d) {
  constexpr const char* names[] = {"Any", "Size", "Content", "Other"};
  return names[static_cast<int>(d)];
}
const char* name(MetadataKind m) {
  constexpr const char* names[] = {"Any", "AccessTime", "WriteTime", "Permissions", "Ownership", "Extended", "Other"};
  return names[static_cast<int>(m)];
}
const char* name(RenameMode r) {
  constexpr const char* names[] = {"Any", "To", "From", "Both", "Other"};
  return names[static_cast<int>(r)];
}

}  // namespace

std::string debug_text(const EventKind& k) {
  switch (k.tag) {
    case KindTag::Any:
      return "Any";
    case KindTag::Other:
      return "Other";
    case KindTag::Access:
      // Only these two carry a mode, giving for example Access(Close(Write)); a read gives
      // Access(Read).
      if (k.access == AccessKind::Open || k.access == AccessKind::Close)
        return fmt::format("Access({}({}))", name(k.access), name(k.access_mode));
      return fmt::format("Access({})", name(k.access));
    case KindTag::Create:
      return fmt::format("Create({})", name(k.create));
    case KindTag::Remove:
      return fmt::format("Remove({})", name(k.remove));
    case KindTag::Modify:
      switch (k.modify) {
        case ModifyKind::Any:
          return "Modify(Any)";
        case ModifyKind::Other:
          return "Modify(Other)";
        case ModifyKind::Data:
          return fmt::format("Modify(Data({}))", name(k.data));
        case ModifyKind::Metadata:
          return fmt::format("Modify(Metadata({}))", name(k.metadata));
        case ModifyKind::Name:
          return fmt::format("Modify(Name({}))", name(k.rename));
      }
  }
  // Reached only by a value that matches no case, including an unlisted modify kind that drops out
  // of the inner switch.
  return "Other";
}

// Removing the file /a with no attributes gives: Event { kind: Remove(File), paths: ["/a"],
// attr:tracker: None, attr:flag: None, attr:info: None }.
std::string debug_text(const Event& e) {
  std::string out = "Event { kind: " + debug_text(e.kind) + ", paths: [";
  for (std::size_t i = 0; i < e.paths.size(); ++i) {
    if (i) out += ", ";
    // Paths are quoted but not escaped, so a quote inside a path appears as it is.
    out += '"' + e.paths[i] + '"';
  }
  out += "], attr:tracker: ";
  out += e.attrs.tracker ? fmt::format("Some({})", *e.attrs.tracker) : "None";
  out += fmt::format(", attr:flag: {}, attr:info: ", e.attrs.need_rescan ? "Some(Rescan)" : "None");
  out += e.attrs.info ? '"' + *e.attrs.info + '"' : "None";
  out += " }";
  return out;
}

}  // namespace quarn_debouncer
