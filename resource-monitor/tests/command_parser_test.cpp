/*
 * Feeds single command lines to parse_command and checks either the resulting Command or the
 * failure in its parts: the kind, the message text and, for syntax errors, the JSON reader's own
 * kind. The table tests run their rows through one loop, so a new case is a new row, and a failing
 * row prints its line. Together the tables fix how the object and array forms differ, which
 * members may be left out, and which error wins when a line has several.
 */
#include "resource-monitor/command_parser.h"

#include <gtest/gtest.h>

namespace tovanik::monitor {
namespace {

using namespace command;
using K = CommandError::Kind;
using common::jsonl::JsonErrorKind;

// Members of the object form may come in any order, while the array form is positional after the
// tag. The start time of an external process may be null or absent, so [7] and [8,null] both give
// an empty one. `externalProcesses` may be absent and then gives an empty list, and an absent
// `identities` gives false. In the array form of `processTable`, `identities` sits before the
// version: ["processTable",true,3,"p"] gives ProcessTable{true, 3, "p"}.
TEST(ParseCommand, AcceptsEveryVariantInObjectAndArrayForm) {
  struct Row {
    // A view is enough because the lines of this table are string literals, which outlive it.
    std::string_view line;
    Command expected;
  } rows[] = {
      {R"({"version":3,"type":"shutdown"})", Shutdown{3}},
      {R"({"type":"shutdown","version":3})", Shutdown{3}},
      {R"(  {"type":"shutdown","version":3}	 )", Shutdown{3}},
      {R"(["shutdown",3])", Shutdown{3}},
      {R"({"type":"configure","version":3,"rootPid":42,"sampleIntervalMs":1000})", Configure{3, 42, 1000, {}}},
      {R"({"type":"configure","version":3,"rootPid":42,"sampleIntervalMs":0,"externalProcesses":[{"pid":5,"startTimeMs":7999},{"pid":6,"startTimeMs":null,"name":"x"},[7],[8,null],[9,100]]})",
       Configure{3, 42, 0, {{5, 7999}, {6, std::nullopt}, {7, std::nullopt}, {8, std::nullopt}, {9, 100}}}},
      {R"(["configure",3,42,1000])", Configure{3, 42, 1000, {}}},
      {R"(["configure",3,42,1000,[{"pid":1}]])", Configure{3, 42, 1000, {{1, std::nullopt}}}},
      {R"({"type":"setExternalProcesses","version":3,"processes":[]})", SetExternalProcesses{3, {}}},
      {R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":18446744073709551615})",
       SetSampleInterval{3, UINT64_MAX}},
      {R"({"type":"setStreaming","version":3,"enabled":true})", SetStreaming{3, true}},
      {R"({"type":"sampleNow","version":3,"requestId":""})", SampleNow{3, ""}},
      {R"(["sampleNow",3,"r1"])", SampleNow{3, "r1"}},
      {R"({"type":"processTable","version":3,"requestId":"p"})", ProcessTable{false, 3, "p"}},
      {R"({"type":"processTable","version":3,"requestId":"p","identities":true})", ProcessTable{true, 3, "p"}},
      {R"(["processTable",true,3,"p"])", ProcessTable{true, 3, "p"}},
      {R"({"type":"readHistory","version":4294967295,"requestId":"h","windowMs":60000})",
       ReadHistory{UINT32_MAX, "h", 60000}},
      // Unknown members are ignored and may repeat; their values must still be JSON.
      {R"({"type":"shutdown","version":3,"extra":[1,{"a":null}],"extra":2})", Shutdown{3}},
      // Another version parses: the main loop, not the parser, refuses it.
      {R"({"version":2,"type":"shutdown"})", Shutdown{2}},
  };
  for (const auto& row : rows) {
    auto parsed = parse_command(row.line);
    // ASSERT ends the test at the first refused line, since the comparison below dereferences the
    // result; a mere mismatch lets the remaining rows run.
    ASSERT_TRUE(parsed) << row.line << ": " << parsed.error();
    EXPECT_EQ(*parsed, row.expected) << row.line;
  }
}

// The kind sorts each failure; the message is the exact text the host sees after "invalid command: ".
TEST(ParseCommand, FailureKindsAndMessages) {
  // Names are matched with their case, so `Shutdown` is unknown, and the message then lists the
  // accepted names in this order.
  const std::string variants =
      "one of `configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, `sampleNow`, "
      "`processTable`, `readHistory`, `shutdown`";
  // Columns count bytes from 1. The object {"type":"shutdown","version":3} is 31 bytes long, so
  // with a space and an x behind it the x is at column 33. A no-break space right behind the
  // object is reported at 32, its first byte, because JSON does not take it as whitespace. Errors
  // about the value as a whole point at its end: null gives column 4 and [] gives column 2.
  struct Row {
    // Owned, because some lines are built by concatenation and one holds a NUL: its explicit
    // length of 55 keeps the NUL, at byte 52, and the three bytes behind it in the line.
    std::string line;
    // WrongType and BadValue divide numbers by their form. -1 and 4294967296 are integers outside
    // u32 and give BadValue, whereas 3.0 is a floating-point number and gives WrongType even
    // though its value would fit. 18446744073709551616, one above the u64 maximum, is read as
    // floating point and so also ends as WrongType.
    K kind;
    // Lengths in array-form messages leave out the tag, so ["sampleNow",3] has length 1. Too few
    // elements name the struct variant and its full count, while too many only say how many were
    // expected. `configure` speaks of 4 elements although 3 are accepted, as its last one is
    // optional.
    std::string message;  // exact, or a prefix when `prefix` is set
    // Set where the row leaves the column open and checks only the text before it.
    bool prefix = false;
  } rows[] = {
      // Syntax errors carry the position.
      {R"({"version":3)", K::Syntax, "EOF while parsing an object at line 1 column ", true},
      {R"({"version":)", K::Syntax, "EOF while parsing a value at line 1 column ", true},
      {"", K::Syntax, "EOF while parsing a value at line 1 column ", true},
      {R"({"version":x})", K::Syntax, "expected ident at line 1 column ", true},
      {R"({3:3})", K::Syntax, "key must be a string at line 1 column ", true},
      {R"({"type":"shutdown","version":3} x)", K::Syntax, "trailing characters at line 1 column 33"},
      {"{\"type\":\"shutdown\",\"version\":3}\xC2\xA0", K::Syntax, "trailing characters at line 1 column 32"},
      {std::string("{\"version\":3,\"type\":\"processTable\",\"requestId\":\"a\"}\0zzz", 55), K::Syntax,
       "trailing characters at line 1 column 52"},
      {std::string(128, '[') + std::string(128, ']'), K::Syntax, "recursion limit exceeded at line 1 column 128"},
      // The value as a whole and its "type" member carry the position too.
      {"5", K::WrongType, "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
      {R"("shutdown")", K::WrongType,
       "invalid type: string \"shutdown\", expected internally tagged enum Command at line 1 column 10"},
      {"null", K::WrongType, "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
      {R"({"version":3})", K::MissingField, "missing field `type` at line 1 column 13"},
      {"[]", K::MissingField, "missing field `type` at line 1 column 2"},
      {R"({"type":"shutdown","type":"shutdown","version":3})", K::DuplicateField,
       "duplicate field `type` at line 1 column ", true},
      {R"({"type":5,"version":3})", K::WrongType,
       "invalid type: integer `5`, expected variant identifier at line 1 column ", true},
      {R"([true,3])", K::WrongType, "invalid type: boolean `true`, expected variant identifier at line 1 column 8"},
      {R"({"type":"Shutdown","version":3})", K::UnknownCommand,
       "unknown variant `Shutdown`, expected " + variants + " at line 1 column 31"},
      // Field problems carry no position.
      {R"({"type":"shutdown"})", K::MissingField, "missing field `version`"},
      {R"({"type":"configure","version":3,"sampleIntervalMs":0})", K::MissingField, "missing field `rootPid`"},
      {R"({"type":"configure","version":3,"rootPid":1})", K::MissingField, "missing field `sampleIntervalMs`"},
      {R"({"type":"setExternalProcesses","version":3})", K::MissingField, "missing field `processes`"},
      {R"({"type":"setStreaming","version":3})", K::MissingField, "missing field `enabled`"},
      {R"({"type":"sampleNow","version":3})", K::MissingField, "missing field `requestId`"},
      {R"({"type":"readHistory","version":3,"requestId":"h"})", K::MissingField, "missing field `windowMs`"},
      {R"({"type":"sampleNow","version":3,"requestId":"a","requestId":"b"})", K::DuplicateField,
       "duplicate field `requestId`"},
      {R"({"type":"shutdown","version":"3"})", K::WrongType, "invalid type: string \"3\", expected u32"},
      {R"({"type":"shutdown","version":-1})", K::BadValue, "invalid value: integer `-1`, expected u32"},
      {R"({"type":"shutdown","version":3.0})", K::WrongType, "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"shutdown","version":1.5})", K::WrongType, "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":4294967296,"sampleIntervalMs":0})", K::BadValue,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":-5})", K::BadValue,
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":18446744073709551616})", K::WrongType,
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"setStreaming","version":3,"enabled":1})", K::WrongType,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"sampleNow","version":3,"requestId":null})", K::WrongType, "invalid type: null, expected a string"},
      {R"({"type":"processTable","version":3,"requestId":"p","identities":null})", K::WrongType,
       "invalid type: null, expected a boolean"},
      {R"({"type":"setExternalProcesses","version":3,"processes":{}})", K::WrongType,
       "invalid type: map, expected a sequence"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":null})", K::WrongType,
       "invalid type: null, expected a sequence"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[5]})", K::WrongType,
       "invalid type: integer `5`, expected struct ExternalProcess"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{}]})", K::MissingField, "missing field `pid`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1,"pid":2}]})", K::DuplicateField,
       "duplicate field `pid`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1,"startTimeMs":"x"}]})", K::WrongType,
       "invalid type: string \"x\", expected u64"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[]]})", K::WrongLength,
       "invalid length 0, expected struct ExternalProcess with 2 elements"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[1,2,3]]})", K::WrongLength,
       "invalid length 3, expected 2 elements in sequence"},
      // Array form lengths.
      {R"(["sampleNow",3])", K::WrongLength,
       "invalid length 1, expected struct variant Command::SampleNow with 2 elements"},
      {R"(["sampleNow",3,"r1",4])", K::WrongLength, "invalid length 3, expected 2 elements in sequence"},
      {R"(["shutdown"])", K::WrongLength, "invalid length 0, expected struct variant Command::Shutdown with 1 element"},
      {R"(["configure",3])", K::WrongLength,
       "invalid length 1, expected struct variant Command::Configure with 4 elements"},
      {R"(["setExternalProcesses",3])", K::WrongLength,
       "invalid length 1, expected struct variant Command::SetExternalProcesses with 2 elements"},
      {R"(["setSampleInterval"])", K::WrongLength,
       "invalid length 0, expected struct variant Command::SetSampleInterval with 2 elements"},
      {R"(["setStreaming",3])", K::WrongLength,
       "invalid length 1, expected struct variant Command::SetStreaming with 2 elements"},
      {R"(["processTable",3,"p"])", K::WrongType, "invalid type: integer `3`, expected a boolean"},
      {R"(["processTable"])", K::WrongLength,
       "invalid length 0, expected struct variant Command::ProcessTable with 3 elements"},
      {R"(["readHistory",3,"h"])", K::WrongLength,
       "invalid length 2, expected struct variant Command::ReadHistory with 3 elements"},
      // A semantic error of the value is found before what follows it.
      {R"({"type":"shutdown"} x)", K::MissingField, "missing field `version`"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_command(row.line);
    // An accepted line has no error to read, so it has to stop the test here.
    ASSERT_FALSE(parsed) << row.line;
    EXPECT_EQ(parsed.error().kind, row.kind) << row.line << "\n got: " << parsed.error();
    // The reader's kind is present exactly when the failure is a syntax error, so the two fields
    // cannot disagree.
    EXPECT_EQ(parsed.error().syntax.has_value(), row.kind == K::Syntax) << row.line;
    if (row.prefix) {
      EXPECT_TRUE(parsed.error().message.starts_with(row.message)) << row.line << "\n got: " << parsed.error();
    } else {
      EXPECT_EQ(parsed.error().message, row.message) << row.line;
    }
  }
}

// A syntax failure keeps the JSON reader's own kind, also when the value is followed by more bytes.
TEST(ParseCommand, SyntaxFailuresCarryTheReadersKind) {
  // An empty line ends where a value should begin and gives EofInValue, while {"version":3 ends
  // inside the object and gives EofInObject. The row with the stray x holds a complete, valid
  // command, so only the bytes behind it make it fail.
  struct Row {
    std::string line;
    JsonErrorKind syntax;
  } rows[] = {
      {"", JsonErrorKind::EofInValue},
      {R"({"version":3)", JsonErrorKind::EofInObject},
      {R"({"version":x})", JsonErrorKind::InvalidLiteral},
      {R"({3:3})", JsonErrorKind::KeyMustBeString},
      {R"({"type":"shutdown","version":3} x)", JsonErrorKind::TrailingCharacters},
      {std::string(128, '[') + std::string(128, ']'), JsonErrorKind::DepthLimit},
  };
  for (const auto& row : rows) {
    auto parsed = parse_command(row.line);
    ASSERT_FALSE(parsed) << row.line;
    EXPECT_EQ(parsed.error().kind, K::Syntax) << row.line;
    // Comparing the optional with a plain value fails when it is empty, so this also checks that a
    // kind is present.
    EXPECT_EQ(parsed.error().syntax, row.syntax) << row.line << "\n got: " << parsed.error();
  }
}

// The outer object takes one level, so 126 arrays inside it make 127 and pass, while 127 arrays
// make 128 and fail. The member holding them is unknown, which shows that the limit also applies
// to values that are otherwise ignored.
TEST(ParseCommand, NestingLimit) {
  // 127 levels are fine (the inner levels are an ignored member's value).
  std::string ok = R"({"type":"shutdown","version":3,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The second parse_command runs only when the expectation fails, as streamed operands are
  // evaluated on failure alone; a successful result has no error to print.
  EXPECT_TRUE(parse_command(ok)) << parse_command(ok).error();
  std::string deep = R"({"type":"shutdown","version":3,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto parsed = parse_command(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().syntax, JsonErrorKind::DepthLimit);
  EXPECT_TRUE(parsed.error().message.starts_with("recursion limit exceeded at line 1 column ")) << parsed.error();
}

}  // namespace
}  // namespace tovanik::monitor
