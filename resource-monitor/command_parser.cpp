/*
 * Turns one line of JSON into a Command with the help of a table that lists each command's type
 * name and its fields in order. parse_command reads the line into a tree, finds the table row from
 * the type value and has the object or array form converted into one optional slot per field.
 * build then reads the slots by position, so the table rows, their field order and the indices in
 * build must agree. Failures travel back as CommandError values, and the first one met ends the
 * parse.
 */
#include "resource-monitor/command_parser.h"

#include <array>
#include <optional>

#include "common/jsonl/json_messages.h"
#include "common/jsonl/json_tree.h"

namespace tovanik::monitor {
namespace {

using common::jsonl::describe_json;
using common::jsonl::syntax_message;

using common::jsonl::JsonNode;
using common::jsonl::read_json;
using K = JsonNode::Kind;

// The kind decides which JSON type to_field accepts and which FieldValue member it fills. U32 and
// U64 share `number` and differ in the upper bound and the type name in messages.
enum class FieldKind { U32, U64, Bool, String, ExternalList };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  // An absent optional field leaves its slot empty, which build turns into false or an empty list.
  // An explicit null is not absence: to_field refuses it as a wrong type.
  bool optional;
};

struct VariantSpec {
  std::string_view type;
  std::string_view variant_name;  // as named in length messages
  std::vector<FieldSpec> fields;
};

// A row's position is the number that variant_of returns and build switches on, so adding or
// moving a row means changing build too. The order inside a row fixes both the array form and the
// slot numbers: `identities` comes first in processTable, so its version sits in slot 1, while the
// other commands have it in slot 0.
const std::array<VariantSpec, 8>& variants() {
  static const std::array<VariantSpec, 8> table = {{
      {"configure", "Configure",
       {{"version", FieldKind::U32, false},
        {"rootPid", FieldKind::U32, false},
        {"sampleIntervalMs", FieldKind::U64, false},
        {"externalProcesses", FieldKind::ExternalList, true}}},
      {"setExternalProcesses", "SetExternalProcesses",
       {{"version", FieldKind::U32, false}, {"processes", FieldKind::ExternalList, false}}},
      {"setSampleInterval", "SetSampleInterval",
       {{"version", FieldKind::U32, false}, {"sampleIntervalMs", FieldKind::U64, false}}},
      {"setStreaming", "SetStreaming", {{"version", FieldKind::U32, false}, {"enabled", FieldKind::Bool, false}}},
      {"sampleNow", "SampleNow", {{"version", FieldKind::U32, false}, {"requestId", FieldKind::String, false}}},
      {"processTable", "ProcessTable",
       {{"identities", FieldKind::Bool, true},
        {"version", FieldKind::U32, false},
        {"requestId", FieldKind::String, false}}},
      {"readHistory", "ReadHistory",
       {{"version", FieldKind::U32, false},
        {"requestId", FieldKind::String, false},
        {"windowMs", FieldKind::U64, false}}},
      {"shutdown", "Shutdown", {{"version", FieldKind::U32, false}}},
  }};
  return table;
}

// One parsed field; which member holds the value follows from the field's kind.
struct FieldValue {
  std::uint64_t number = 0;
  bool flag = false;
  std::string text;
  std::vector<ExternalProcess> list;
};

FieldValue number_value(std::uint64_t n) {
  FieldValue v;
  v.number = n;
  return v;
}
FieldValue flag_value(bool b) {
  FieldValue v;
  v.flag = b;
  return v;
}
FieldValue text_value(std::string t) {
  FieldValue v;
  v.text = std::move(t);
  return v;
}
FieldValue list_value(std::vector<ExternalProcess> l) {
  FieldValue v;
  v.list = std::move(l);
  return v;
}
using Fields = std::vector<std::optional<FieldValue>>;
using Kind = CommandError::Kind;

// Leaves `syntax` empty, so it serves every kind but Syntax; syntax_error builds that one itself.
std::unexpected<CommandError> fail(Kind kind, std::string message) {
  return std::unexpected(CommandError{kind, std::nullopt, std::move(message)});
}

std::unexpected<CommandError> invalid_type(const JsonNode& node, std::string_view expected) {
  return fail(Kind::WrongType, "invalid type: " + describe_json(node) + ", expected " + std::string(expected));
}

std::unexpected<CommandError> missing_field(std::string_view name) {
  return fail(Kind::MissingField, "missing field `" + std::string(name) + "`");
}

std::unexpected<CommandError> duplicate_field(std::string_view name) {
  return fail(Kind::DuplicateField, "duplicate field `" + std::string(name) + "`");
}

std::unexpected<CommandError> invalid_length(std::size_t given, std::string_view expected) {
  return fail(Kind::WrongLength, "invalid length " + std::to_string(given) + ", expected " + std::string(expected));
}

// Accepts an Unsigned node up to and including `max`. A larger one, or an Integer node, is the
// right type with a bad value; anything else is a wrong type. With UINT32_MAX as the limit,
// 4294967295 passes and 4294967296 gives BadValue with "expected u32".
std::expected<std::uint64_t, CommandError> to_unsigned(const JsonNode& node, std::uint64_t max,
                                                       std::string_view expected) {
  if (node.kind == K::Unsigned && node.unsigned_ <= max) return node.unsigned_;
  if (node.kind == K::Unsigned || node.kind == K::Integer) {
    return fail(Kind::BadValue, "invalid value: " + describe_json(node) + ", expected " + std::string(expected));
  }
  return invalid_type(node, expected);
}

// Reads one external process from either form, {"pid":7,"startTimeMs":5} or [7,5]. Unknown object
// members are skipped, as they are in the command itself.
std::expected<ExternalProcess, CommandError> to_external(const JsonNode& node) {
  ExternalProcess e;
  auto start_time = [&](const JsonNode& value) -> std::expected<void, CommandError> {
    // Null counts as no start time, just like leaving the value out.
    if (value.kind == K::Null) return {};
    auto v = to_unsigned(value, UINT64_MAX, "u64");
    if (!v) return std::unexpected(std::move(v.error()));
    e.start_time_ms = *v;
    return {};
  };
  if (node.kind == K::Object) {
    // Separate flags are needed because the values can't show whether a member was seen: pid 0 is
    // accepted, and a null start time leaves the optional empty. A second startTimeMs after a null
    // one is therefore still a duplicate.
    bool have_pid = false, have_start = false;
    for (const auto& [name, value] : node.members) {
      if (name == "pid") {
        if (have_pid) return duplicate_field("pid");
        have_pid = true;
        auto v = to_unsigned(value, UINT32_MAX, "u32");
        if (!v) return std::unexpected(std::move(v.error()));
        e.pid = static_cast<std::uint32_t>(*v);
      } else if (name == "startTimeMs") {
        if (have_start) return duplicate_field("startTimeMs");
        have_start = true;
        if (auto r = start_time(value); !r) return std::unexpected(std::move(r.error()));
      }
    }
    if (!have_pid) return missing_field("pid");
    return e;
  }
  if (node.kind == K::Array) {
    // The pid is the one element that must be there: [7] and [7,null] both mean pid 7 without a
    // start time.
    if (node.items.empty()) return invalid_length(0, "struct ExternalProcess with 2 elements");
    auto v = to_unsigned(node.items[0], UINT32_MAX, "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    e.pid = static_cast<std::uint32_t>(*v);
    if (node.items.size() >= 2) {
      if (auto r = start_time(node.items[1]); !r) return std::unexpected(std::move(r.error()));
    }
    // Checked after the first two elements are converted, so ["x",5,1] reports the wrong type of
    // its pid and [7,5,1] reports invalid length 3.
    if (node.items.size() > 2) return invalid_length(node.items.size(), "2 elements in sequence");
    return e;
  }
  return invalid_type(node, "struct ExternalProcess");
}

// Converts one value by its field kind. The scalar kinds return from inside the switch;
// ExternalList leaves it and is handled below.
std::expected<FieldValue, CommandError> to_field(const JsonNode& node, FieldKind kind) {
  switch (kind) {
    case FieldKind::U32:
    case FieldKind::U64: {
      auto v = kind == FieldKind::U32 ? to_unsigned(node, UINT32_MAX, "u32") : to_unsigned(node, UINT64_MAX, "u64");
      if (!v) return std::unexpected(std::move(v.error()));
      return number_value(*v);
    }
    case FieldKind::Bool:
      if (node.kind != K::Boolean) return invalid_type(node, "a boolean");
      return flag_value(node.boolean);
    case FieldKind::String:
      if (node.kind != K::String) return invalid_type(node, "a string");
      return text_value(node.string);
    case FieldKind::ExternalList:
      break;
  }
  if (node.kind != K::Array) return invalid_type(node, "a sequence");
  std::vector<ExternalProcess> list;
  list.reserve(node.items.size());
  // One bad entry fails the whole list, and with it the command. Entries keep their order, and
  // repeated pids are not merged here.
  for (const auto& item : node.items) {
    auto e = to_external(item);
    if (!e) return std::unexpected(std::move(e.error()));
    list.push_back(*e);
  }
  return list_value(std::move(list));
}

// Used when an array form is too short. The count covers optional fields as well, so configure is
// described as having 4 elements although 3 are enough.
std::string length_expectation(const VariantSpec& v) {
  std::size_t n = v.fields.size();
  return "struct variant Command::" + std::string(v.variant_name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Fills the slots from members in whatever order they come. A name that matches no field falls
// through the inner loop and is ignored.
std::expected<Fields, CommandError> fields_from_object(const JsonNode& root, const VariantSpec& v) {
  Fields fields(v.fields.size());
  for (const auto& [name, value] : root.members) {
    // parse_command has already read this member and checked that it occurs once.
    if (name == "type") continue;
    for (std::size_t i = 0; i < v.fields.size(); ++i) {
      if (v.fields[i].name != name) continue;
      // A filled slot doubles as the "already seen" mark. Testing it before the conversion means a
      // repeated field is reported as a duplicate even when its second value is also invalid.
      if (fields[i]) return duplicate_field(name);
      auto f = to_field(value, v.fields[i].kind);
      if (!f) return std::unexpected(std::move(f.error()));
      fields[i] = std::move(*f);
    }
  }
  // Absent fields are looked for in table order, so {"type":"configure"} complains about `version`
  // first.
  for (std::size_t i = 0; i < v.fields.size(); ++i) {
    if (!fields[i] && !v.fields[i].optional) return missing_field(v.fields[i].name);
  }
  return fields;
}

// Fills the slots by position: item 0 is the type name, so field i comes from item i + 1.
// `root.items` must not be empty, or the subtraction below would wrap around; parse_command
// rejects an empty array before calling.
std::expected<Fields, CommandError> fields_from_array(const JsonNode& root, const VariantSpec& v) {
  Fields fields(v.fields.size());
  const std::size_t given = root.items.size() - 1;
  for (std::size_t i = 0; i < v.fields.size(); ++i) {
    // The array ran out at field i. ["configure",3,100,500] gives 3 fields and stops at the
    // optional externalProcesses, which is accepted. ["configure",3,100] gives 2 and stops at the
    // required sampleIntervalMs, so it fails with invalid length 2.
    if (i >= given) {
      // Only a run of optional fields may be left off the end.
      for (std::size_t j = i; j < v.fields.size(); ++j) {
        if (!v.fields[j].optional) return invalid_length(given, length_expectation(v));
      }
      break;
    }
    // An optional field that is not last can't be skipped in this form: in ["processTable",3,"a"]
    // the 3 lands in `identities` and is refused because it is not a boolean.
    auto f = to_field(root.items[i + 1], v.fields[i].kind);
    if (!f) return std::unexpected(std::move(f.error()));
    fields[i] = std::move(*f);
  }
  // Surplus elements are reported after the known fields have been converted, so a bad field value
  // takes precedence over the length.
  if (given > v.fields.size()) {
    return invalid_length(given, std::to_string(v.fields.size()) + " elements in sequence");
  }
  return fields;
}

// The narrowing loses nothing for slots of kind U32, since to_field has already held them to
// UINT32_MAX. An empty slot reads as 0.
std::uint32_t u32(const Fields& f, std::size_t i) { return f[i] ? static_cast<std::uint32_t>(f[i]->number) : 0; }
std::uint64_t u64(const Fields& f, std::size_t i) { return f[i] ? f[i]->number : 0; }
bool flag(const Fields& f, std::size_t i) { return f[i] && f[i]->flag; }
// Moves the string out of its slot, as `list` does with its vector, so a slot should be read once.
std::string text(Fields& f, std::size_t i) { return f[i] ? std::move(f[i]->text) : std::string(); }
std::vector<ExternalProcess> list(Fields& f, std::size_t i) {
  return f[i] ? std::move(f[i]->list) : std::vector<ExternalProcess>();
}

// `variant` is the table row, and the slot numbers follow that row's field order. The braces also
// rely on the member order of each command struct, so reordering one of the three means changing
// the others.
Command build(std::size_t variant, Fields& f) {
  switch (variant) {
    case 0: return command::Configure{u32(f, 0), u32(f, 1), u64(f, 2), list(f, 3)};
    case 1: return command::SetExternalProcesses{u32(f, 0), list(f, 1)};
    case 2: return command::SetSampleInterval{u32(f, 0), u64(f, 1)};
    case 3: return command::SetStreaming{u32(f, 0), flag(f, 1)};
    case 4: return command::SampleNow{u32(f, 0), text(f, 1)};
    case 5: return command::ProcessTable{flag(f, 0), u32(f, 1), text(f, 2)};
    case 6: return command::ReadHistory{u32(f, 0), text(f, 1), u64(f, 2)};
    // Row 7, shutdown, is taken by the default; a new row without its own case would end up here
    // as a Shutdown.
    default: return command::Shutdown{u32(f, 0)};
  }
}

// Finds the variant that a "type" value names.
std::expected<std::size_t, CommandError> variant_of(const JsonNode& type) {
  if (type.kind != K::String) return invalid_type(type, "variant identifier");
  const auto& table = variants();
  // Exact, case-sensitive comparison. The index found is the row number that build expects.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].type == type.string) return i;
  std::string message("unknown variant `");
  message.append(type.string).append("`, expected one of ");
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) message.append(", ");
    message.append("`").append(table[i].type).append("`");
  }
  return fail(Kind::UnknownCommand, std::move(message));
}

// The failure with the place in the line where it was found appended.
std::unexpected<CommandError> positioned(std::unexpected<CommandError> failure, std::size_t column) {
  // The line number is constant because the parser is given a single line at a time.
  failure.error().message.append(" at line 1 column ").append(std::to_string(column));
  return failure;
}

std::unexpected<CommandError> syntax_error(const common::jsonl::JsonSyntaxError& error) {
  return positioned(std::unexpected(CommandError{Kind::Syntax, error.kind, std::string(syntax_message(error.kind))}),
                    error.column);
}

}  // namespace

// Checks run in a fixed order: JSON syntax, then the type, then the fields, then text after the
// value. When a line has several problems, that order decides which message the host sees.
std::expected<Command, CommandError> parse_command(std::string_view line) {
  auto doc = read_json(line);
  if (!doc) return syntax_error(doc.error());
  const JsonNode& root = doc->root;
  const std::size_t end = doc->end_column;

  std::optional<std::size_t> variant;
  if (root.kind == K::Object) {
    // Scans all members instead of stopping at the first "type", so that a second one is noticed.
    // An unknown name in the first one is reported before the duplicate is reached.
    bool seen = false;
    for (const auto& [name, value] : root.members) {
      if (name != "type") continue;
      if (seen) return positioned(duplicate_field("type"), end);
      seen = true;
      auto v = variant_of(value);
      if (!v) return positioned(std::unexpected(std::move(v.error())), end);
      variant = *v;
    }
    if (!variant) return positioned(missing_field("type"), end);
  } else if (root.kind == K::Array) {
    if (root.items.empty()) return positioned(missing_field("type"), end);
    auto v = variant_of(root.items[0]);
    if (!v) return positioned(std::unexpected(std::move(v.error())), end);
    variant = *v;
  } else {
    return positioned(invalid_type(root, "internally tagged enum Command"), end);
  }

  // The root is an object or an array from here on, because other kinds returned above.
  const VariantSpec& spec = variants()[*variant];
  auto fields = root.kind == K::Object ? fields_from_object(root, spec) : fields_from_array(root, spec);
  // Field errors are passed on without a position, unlike those about the type or the syntax.
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Text after the value matters only once the command itself is good: {"type":"bogus"} x is
  // reported as an unknown variant, not as a syntax error.
  if (doc->trailing) return syntax_error(*doc->trailing);
  return build(*variant, *fields);
}

}  // namespace tovanik::monitor
