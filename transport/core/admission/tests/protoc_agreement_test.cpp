// Cross-checks the hand-written codec against protoc: `--decode_raw` must read our encodings as the
// expected fields, and with the schema in fixtures/admission.proto, protoc must re-encode what it
// decoded from our bytes to the very same bytes (so our encoding is the canonical one: field order,
// defaults left out, always-written fields, ten-byte negatives), and what protoc encodes we decode.
// Skipped when protoc is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/testing/temp_tree.h"
#include "transport/core/admission/envelope.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/signed_message.h"
#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/admission/wire_presentation_check.h"

namespace tovanik::transport::admission::wire {
namespace {

// Each test gets its own directory, and protoc runs through the shell with files as its standard
// input and output, so binary payloads never pass through the command line. The encode and decode
// helpers differ only in the arguments they hand to protoc().
class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::system returns non-zero when the shell cannot find protoc. The skip leaves SetUp at
    // once, so tree_ stays empty and the test body does not run.
    if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
    tree_.emplace("admission-protoc");
    dir_ = tree_->root().string();
  }

  // Runs protoc with `args`, the input on standard input; the standard output, or none on failure.
  std::optional<std::string> protoc(const std::string& args, const std::string& input) {
    // Both names are reused by every call, which is fine because the output is copied into a
    // string before protoc() returns.
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc reads it.
    std::ofstream(in, std::ios::binary) << input;
    // The cd lets the arguments name admission.proto without a path. The redirections are opened
    // after it, so dir_ has to be an absolute path. `args` is left unquoted for the shell to split
    // into separate arguments.
    const std::string command = "cd '" + std::string(ADMISSION_FIXTURE_DIR) + "' && protoc " + args + " < '" + in +
                                "' > '" + out + "' 2>/dev/null";
    // A non-zero status also covers input that protoc itself rejects, so callers see one kind of
    // failure.
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream stream(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
  }
  std::optional<std::string> decode_raw(const Bytes& bytes) {
    return protoc("--decode_raw", std::string(bytes.begin(), bytes.end()));
  }
  std::optional<std::string> decode_as(const char* type, const Bytes& bytes) {
    return protoc(std::string("--decode=tovanik.admission.") + type + " admission.proto",
                  std::string(bytes.begin(), bytes.end()));
  }
  std::optional<Bytes> encode_as(const char* type, const std::string& text) {
    auto out = protoc(std::string("--encode=tovanik.admission.") + type + " admission.proto", text);
    if (!out) return std::nullopt;
    return Bytes(out->begin(), out->end());
  }

  std::optional<common::testing::TempTree> tree_;
  std::string dir_;
};

TEST_F(Protoc, DecodeRawReadsOurFields) {
  EXPECT_EQ(decode_raw(encode(1, Cancel{2})), "1: 1\n2: 1\n10 {\n  1: 2\n}\n");
  // A code of 0 is the default and is left out, yet the empty field 10 is still written, since its
  // presence alone says that the body is a Cancel.
  EXPECT_EQ(decode_raw(encode(1, Cancel{0})), "1: 1\n2: 1\n10: \"\"\n");
  // A negative int32 is sign-extended to 64 bits before it becomes a varint, so -1 appears without
  // a schema as 2^64 - 1.
  EXPECT_EQ(decode_raw(encode(1, Cancel{-1})), "1: 1\n2: 1\n10 {\n  1: 18446744073709551615\n}\n");
  // The empty transaction id leaves no field 1, while the starter stays in field 2.
  EXPECT_EQ(decode_raw(encode(1, Start{{}, 3})), "1: 1\n2: 1\n6 {\n  2: 3\n}\n");
  std::array<std::uint8_t, 32> key{};
  // Without a schema protoc prints bytes as a nested message if they parse as one. 'k' (0x6b)
  // opens a group that is never closed, and 'a' (0x61) announces eight bytes that do not follow,
  // so both fields come out as strings.
  key.fill('k');
  EXPECT_EQ(decode_raw(encode_scan_code(2, key, Bytes{'a', 'b'}, 300000)),
            "1: 1\n2: 2\n3: \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"\n4: \"ab\"\n5: 300000\n");
}

TEST_F(Protoc, SchemaRoundTripIsByteExact) {
  std::array<std::uint8_t, 32> key{};
  // The values run from 0 to 31 * 7 = 217, so the key holds a zero byte and bytes above 127, which
  // must survive the text form.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  Grant grant = testing::make_grant(testing::p256_generator(), 3);
  // One machine has two relay URLs to fix the order of repeated values, and another has neither
  // name nor URLs to show how empty fields are left out. The grant therefore needs at least three
  // machines.
  grant.machines[1].relay_urls = {"https://a.example/", "https://b.example/"};
  grant.machines[2].name.clear();
  grant.machines[2].relay_urls.clear();

  struct Sample {
    const char* type;
    Bytes bytes;
  };
  // The samples sit at the edges of the encoding: the smallest int32, a 300-byte payload whose
  // length needs two varint bytes, the largest 64-bit expiry with its ten-byte varint, and empty
  // bodies and keys.
  const Sample samples[] = {
      {"Envelope", encode(1, Cancel{2})},
      {"Envelope", encode(1, Cancel{0})},
      {"Envelope", encode(1, Cancel{-2147483647 - 1})},
      {"Envelope", encode(1, Initiate{Bytes(48, 0xab)})},
      {"Envelope", encode(1, Response{})},
      {"Envelope", encode(1, Sealed{Bytes(300, 0x01)})},
      {"Envelope", encode(1, Start{{0, 1, 2}, -7})},
      {"Envelope", encode(1, Accept{{9}})},
      {"Envelope", encode(1, Key{Bytes(32, 0)})},
      {"Envelope", encode(7, Mac{{}, {1}})},
      {"ScanCode", encode_scan_code(2, key, Bytes{'a', 'b'}, 300000)},
      {"ScanCode", encode_scan_code(1, {}, {}, 0)},
      {"ScanCode", encode_scan_code(1, key, Bytes(255, 0xfe), 18446744073709551615ull)},
      {"Signed", encode_signed({Bytes(10, 3), Bytes(64, 4)})},
      {"WirePresentation", encode_presentation(testing::make_offer(testing::p256_generator(), "")).value()},
      {"WirePresentation", encode_presentation(testing::make_offer(testing::p256_generator(), "caf\xc3\xa9")).value()},
      {"WirePresentation", encode_presentation(grant).value()},
      {"WirePresentation", encode_wire_presentation(WirePresentation{WireOffer{WireKeys{}, ""}})},
  };
  // Decoding alone would not notice swapped fields or a default written out, because a protobuf
  // parser accepts both. Comparing the re-encoded bytes does.
  for (const auto& s : samples) {
    const auto text = decode_as(s.type, s.bytes);
    ASSERT_TRUE(text.has_value()) << s.type;
    const auto again = encode_as(s.type, *text);
    ASSERT_TRUE(again.has_value()) << *text;
    EXPECT_EQ(*again, s.bytes) << s.type << ":\n" << *text;
  }
  // The round trip would also pass if a value sat under the wrong field name, so these two texts
  // pin the names and the sign.
  EXPECT_EQ(decode_as("Envelope", encode(1, Cancel{-1})), "version: 1\nflow: 1\ncancel {\n  code: -1\n}\n");
  EXPECT_EQ(decode_as("Envelope", encode(1, Cancel{0})), "version: 1\nflow: 1\ncancel {\n}\n");
}

TEST_F(Protoc, WeDecodeWhatProtocEncodes) {
  // The doubled backslashes reach protoc as \001 and \002, its octal escapes, giving the
  // transaction id {1, 2}.
  const auto start = encode_as("Envelope", "version: 1 flow: 1 start { transaction_id: \"\\001\\002\" starter: -7 }");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(decode(*start, 1).value(), Body(Start{{1, 2}, -7}));

  const auto cancel = encode_as("Envelope", "version: 1 flow: 1 cancel { code: -1 }");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(decode(*cancel, 1).value(), Body(Cancel{-1}));

  // The key is sixteen characters written twice, the 32 bytes a key takes. The rendezvous is left
  // out and must read back as empty.
  const auto code = encode_as("ScanCode", "version: 1 shower: 1 key: \"0123456789abcdef0123456789abcdef\" "
                                          "expires_at: 12345678901234");
  ASSERT_TRUE(code.has_value());
  const auto scanned = decode_scan_code(*code).value();
  EXPECT_EQ(scanned.shower, 1u);
  EXPECT_EQ(scanned.expires_at, 12345678901234ull);
  EXPECT_TRUE(scanned.rendezvous.empty());

  // A presentation encoded by protoc from text passes our checks and reads back field by field.
  const Bytes point = testing::p256_generator();
  const Bytes ed = testing::rfc8032_public_key();
  // Writes each byte as a backslash and exactly three octal digits, so 4 becomes \004 and a digit
  // after it cannot be drawn into the escape. With the terminating zero that is five characters,
  // within the buffer of eight.
  auto octal = [](const Bytes& bytes) {
    std::string out;
    char buf[8];
    for (auto b : bytes) {
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    }
    return out;
  };
  const auto offer = encode_as("WirePresentation", "offer { keys { long_term_key: \"" + octal(point) +
                                                       "\" transport_key: \"" + octal(ed) + "\" } name: \"desk\" }");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(checked_presentation(*offer).value(), Presentation(Offer{NodeKeys{point, ed}, "desk"}));
}

}  // namespace
}  // namespace tovanik::transport::admission::wire
