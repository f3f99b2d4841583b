/*
 * Turns one line of JSON into a watch or close request, or into nothing when it must be refused.
 * Each value is first reduced to a small tagged record, because the op that decides which fields
 * matter may come after them in an object. The array form finds fields by position and the object
 * form by name, and both end in the same builder, which applies the type and value checks. No
 * state is kept between calls.
 */
#include "watcher/wire.h"

#include <array>
#include <vector>

#include "common/jsonl/json_tree.h"

namespace tovanik::watcher {
namespace {

using common::jsonl::JsonNode;

// One value as seen at the top level of the request, kept until the op is known.
struct Seen {
  enum class Type { none, unsigned_number, string, boolean, other };
  Type type = Type::none;
  uint64_t number = 0;
  std::string text;
  bool flag = false;
  // Set only for the object form; elements of the array form leave it at 0.
  int count = 0;
};

Seen seen_of(const JsonNode& node) {
  Seen s;
  switch (node.kind) {
    case JsonNode::Kind::Unsigned:
      s.type = Seen::Type::unsigned_number;
      s.number = node.unsigned_;
      break;
    case JsonNode::Kind::String:
      s.type = Seen::Type::string;
      s.text = node.string;
      break;
    case JsonNode::Kind::Boolean:
      s.type = Seen::Type::boolean;
      s.flag = node.boolean;
      break;
    default:
      s.type = Seen::Type::other;  // null, negative or fractional numbers, containers
  }
  return s;
}

// The first five values index the array in decode_request, so unknown must stay last and be
// skipped before indexing.
enum class Member { op, id, directory, recursive, names, unknown };

Member member_of(std::string_view name) {
  if (name == "op") return Member::op;
  if (name == "id") return Member::id;
  if (name == "directory") return Member::directory;
  if (name == "recursive") return Member::recursive;
  if (name == "names") return Member::names;
  return Member::unknown;
}

// A null pointer stands for a field that is absent or was given more than once, and refuses the
// request if the op needs it.
std::optional<Wire> build(const Seen& op, const Seen* id, const Seen* directory, const Seen* recursive,
                          const Seen* names) {
  if (op.type != Seen::Type::string) return std::nullopt;
  const bool watch = op.text == "watch";
  if (!watch && op.text != "close") return std::nullopt;
  if (id == nullptr || id->type != Seen::Type::unsigned_number || id->number == 0) return std::nullopt;
  // Returns before the watch fields are looked at, so a close never depends on them.
  if (!watch) return CloseRequest{id->number};
  if (directory == nullptr || directory->type != Seen::Type::string || directory->text.empty()) return std::nullopt;
  if (recursive == nullptr || recursive->type != Seen::Type::boolean) return std::nullopt;
  if (names == nullptr || names->type != Seen::Type::boolean) return std::nullopt;
  return WatchRequest{id->number, directory->text, recursive->flag, names->flag};
}

}  // namespace

std::optional<Wire> decode_request(std::string_view line) {
  auto doc = common::jsonl::read_json(line);
  if (!doc || doc->trailing) return std::nullopt;
  const JsonNode& root = doc->root;
  if (root.kind == JsonNode::Kind::Array) {
    std::vector<Seen> e;
    e.reserve(root.items.size());
    for (const auto& item : root.items) e.push_back(seen_of(item));
    if (e.empty() || e[0].type != Seen::Type::string) return std::nullopt;
    // The length must match exactly: ["watch",1,"/a",true] has four elements and is refused.
    if (e[0].text == "watch" && e.size() == 5) return build(e[0], &e[1], &e[2], &e[3], &e[4]);
    if (e[0].text == "close" && e.size() == 2) return build(e[0], &e[1], nullptr, nullptr, nullptr);
    return std::nullopt;
  }
  if (root.kind != JsonNode::Kind::Object) return std::nullopt;
  std::array<Seen, 5> m;  // by Member; a member named twice is counted and refused below
  for (const auto& [name, value] : root.members) {
    const Member which = member_of(name);
    if (which == Member::unknown) continue;
    Seen& slot = m[static_cast<size_t>(which)];
    // seen_of returns a record whose count is 0, so the running count is taken before the slot is
    // overwritten. With "id" given twice it reaches 2, and once() then yields null.
    const int count = slot.count + 1;
    slot = seen_of(value);
    slot.count = count;
  }
  const Seen& op = m[static_cast<size_t>(Member::op)];
  if (op.count != 1 || op.type != Seen::Type::string) return std::nullopt;
  const auto once = [&](Member which) -> const Seen* {
    const Seen& s = m[static_cast<size_t>(which)];
    return s.count == 1 ? &s : nullptr;
  };
  if (op.text == "close") return build(op, once(Member::id), nullptr, nullptr, nullptr);
  // An op other than close arrives here too, and build refuses it unless it is watch.
  return build(op, once(Member::id), once(Member::directory), once(Member::recursive), once(Member::names));
}

}  // namespace tovanik::watcher
