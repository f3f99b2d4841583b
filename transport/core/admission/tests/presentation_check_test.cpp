/*
 * Pins down which presentations pass the checks, and which message or kind the first failing check
 * gives. Typed values go in through encode_presentation, hand-made bytes through
 * checked_presentation, so the checks are exercised on both the sending and the receiving path.
 * Most rules sit in tables of named cases, where an empty message stands for success. Inputs with
 * two faults at once fix the order of the checks, so reordering them breaks these tests even if
 * the same inputs are still refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/admission/wire_limits.h"
#include "transport/core/admission/wire_presentation.h"
#include "transport/core/admission/wire_presentation_check.h"

namespace tovanik::transport::admission::wire {

// Failed comparisons show the kind's number and the text.
void PrintTo(const PresentationError& e, std::ostream* out) {
  *out << "{kind " << static_cast<int>(e.kind) << ", \"" << e.message << "\"}";
}

namespace {

using testing::hex;
using testing::make_grant;
using testing::make_offer;
using testing::p256_generator;
using testing::rfc8032_public_key;

// One message covers a wrong length, a wrong prefix and a point off the curve, so the cases below
// share it.
const std::string kLongTermMessage = "a long-term key is an uncompressed P-256 point of 65 bytes";

// An uncompressed point is a prefix byte, 32 bytes of x and 32 of y, so index 64 is the last byte
// of y. Flipping its lowest bit keeps size and prefix right, and only the curve check can fail.
Bytes off_curve_key() {
  Bytes key = p256_generator();
  key[64] ^= 1;
  return key;
}

// The message of the first failing check, or "" when the presentation passes.
std::string failure_of(const Presentation& presentation) {
  const auto encoded = encode_presentation(presentation);
  return encoded ? std::string() : encoded.error().message;
}

TEST(PresentationCheck, EncodedBytesRoundTrip) {
  const Presentation offer = make_offer(p256_generator(), "laptop");
  const auto encoded = encode_presentation(offer);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  const auto back = checked_presentation(*encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, offer);

  // An empty relay list and an empty machine name are both allowed, and must come back as empty
  // rather than as an error.
  Grant grant = make_grant(p256_generator(), 3);
  grant.machines[1].relay_urls.clear();
  grant.machines[2].name.clear();
  const auto grant_bytes = encode_presentation(grant);
  ASSERT_TRUE(grant_bytes.has_value()) << grant_bytes.error().message;
  EXPECT_EQ(checked_presentation(*grant_bytes).value(), Presentation(grant));
}

TEST(PresentationCheck, OfferEncodingWritesKeysAlwaysAndDefaultsNever) {
  // An offer with empty keys and name is still "offer { keys {} }" on the wire (and then fails).
  WirePresentation empty_offer{WireOffer{WireKeys{}, ""}};
  // A tag is the field number times 8 plus the wire type, 2 for length-delimited. So 0a is field
  // 1, here with 2 bytes of content: the keys, again field 1, with length 0.
  EXPECT_EQ(encode_wire_presentation(empty_offer), hex("0a02 0a00"));
  // 12 is field 2, the grant, with length 0. Unlike the offer above, an empty grant writes nothing
  // inside.
  EXPECT_EQ(encode_wire_presentation(WirePresentation{WireGrant{}}), hex("1200"));
  EXPECT_EQ(encode_wire_presentation(WirePresentation{}), Bytes{});
}

TEST(PresentationCheck, MessagesOfTheFirstFailingCheck) {
  const Bytes good = p256_generator();
  // Starts from a valid grant with one machine, so a failure comes from what `change` did to it.
  auto grant_with = [&](auto&& change) {
    Grant grant = make_grant(good, 1);
    change(grant);
    return Presentation(grant);
  };
  struct Case {
    const char* name;
    Presentation presentation;
    std::string message;
  };
  // These two lengths straddle the text limit, which counts bytes and not characters. The
  // three-byte string below tells the two apart: 342 characters make 1026 bytes and fail, 341 make
  // 1023 and pass.
  const std::string name_1024(1024, 'n');
  const std::string name_1025(1025, 'n');
  std::string three_byte_342;
  for (int i = 0; i < 342; ++i) three_byte_342 += "\xe2\x82\xac";  // 1026 bytes, 342 characters

  const Case cases[] = {
      {"good offer", make_offer(good), ""},
      {"good grant", make_grant(good, 1), ""},
      {"1024 machines", make_grant(good, 1024), ""},
      {"no machines", Grant{good, {}}, "a grant names 1 to 1024 machines, not 0"},
      {"1025 machines", make_grant(good, 1025), "a grant names 1 to 1024 machines, not 1025"},
      {"no machines beats a bad grant key", Grant{Bytes{1}, {}}, "a grant names 1 to 1024 machines, not 0"},
      {"16 relays", grant_with([](Grant& g) { g.machines[0].relay_urls.assign(16, "r"); }), ""},
      {"17 relays", grant_with([](Grant& g) { g.machines[0].relay_urls.assign(17, "r"); }),
       "a machine names at most 16 relays"},
      {"17 relays beats bad keys", grant_with([](Grant& g) {
         // Both faults sit in the same machine; the expected message shows that its relays are
         // counted before its keys are looked at.
         g.machines[0].relay_urls.assign(17, "r");
         g.machines[0].keys.transport_key = Bytes(31, 0);
       }),
       "a machine names at most 16 relays"},
      {"offer long-term key off the curve", make_offer(off_curve_key()), kLongTermMessage},
      {"offer long-term key of 64 bytes", make_offer(Bytes(good.begin(), good.end() - 1)), kLongTermMessage},
      {"offer long-term key compressed prefix", make_offer([&] {
         // The length stays 65, so it is the prefix alone that makes this key fail: 0x02 marks a
         // compressed point, which this check does not accept.
         Bytes k = good;
         k[0] = 0x02;
         return k;
       }()),
       kLongTermMessage},
      {"empty long-term key", make_offer(Bytes{}), kLongTermMessage},
      {"grant key off the curve", grant_with([&](Grant& g) { g.long_term_key = off_curve_key(); }), kLongTermMessage},
      {"machine key off the curve", grant_with([&](Grant& g) { g.machines[0].keys.long_term_key = off_curve_key(); }),
       kLongTermMessage},
      {"machine name before grant key", grant_with([&](Grant& g) {
         // The machine's text error wins over the empty grant key, so the machines are checked
         // before the grant's own key.
         g.machines[0].name = name_1025;
         g.long_term_key = {};
       }),
       "a text is at most 1024 bytes"},
      {"relay url of 1025 bytes", grant_with([&](Grant& g) { g.machines[0].relay_urls = {name_1025}; }),
       "a text is at most 1024 bytes"},
      {"name of 1024 bytes", make_offer(good, name_1024), ""},
      {"name of 1025 bytes", make_offer(good, name_1025), "a text is at most 1024 bytes"},
      {"342 three-byte characters", make_offer(good, three_byte_342), "a text is at most 1024 bytes"},
      {"341 three-byte characters", make_offer(good, three_byte_342.substr(3)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.presentation), c.message) << c.name;

  // The long-term key is bad as well, yet the transport key is the one reported: it is checked
  // first.
  Offer short_transport = make_offer(off_curve_key());
  short_transport.keys.transport_key = Bytes(31, 0);
  EXPECT_EQ(failure_of(short_transport), "a transport key is 32 bytes");
  Offer long_transport = make_offer(good);
  long_transport.keys.transport_key = Bytes(33, 0);
  EXPECT_EQ(failure_of(long_transport), "a transport key is 32 bytes");
  Offer not_a_point = make_offer(off_curve_key());
  // Two digits and 62 zeros make 64 hex digits, or 32 bytes, so the size check passes and the
  // point check is reached. It too comes before the long-term key.
  not_a_point.keys.transport_key = hex("02" + std::string(62, '0'));  // y = 2 has no x
  EXPECT_EQ(failure_of(not_a_point), "a transport key is not an Ed25519 point");
}

TEST(PresentationCheck, EachCheckFailsWithItsKind) {
  using Kind = PresentationError::Kind;
  const Bytes good = p256_generator();
  // encode_presentation would refuse these values, so the cases below write them with
  // encode_wire_presentation, which does not run the checks, and let checked_presentation find the
  // fault.
  Offer short_transport = make_offer(good);
  short_transport.keys.transport_key = Bytes(31, 0);
  Grant many_relays = make_grant(good, 1);
  many_relays.machines[0].relay_urls.assign(17, "r");
  // The failure's kind, or none when the call passed.
  auto kind_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error().kind); };
  struct Case {
    const char* name;
    std::optional<Kind> got;
    Kind kind;
  };
  const Case cases[] = {
      {"truncated", kind_of(checked_presentation(hex("0a05 0a00"))), Kind::Decode},
      {"empty", kind_of(checked_presentation(Bytes{})), Kind::NoKind},
      {"no keys", kind_of(checked_presentation(hex("0a00"))), Kind::MissingKeys},
      {"short transport key", kind_of(checked_presentation(encode_wire_presentation(
                                  WirePresentation{WireOffer{wire_keys(short_transport.keys), ""}}))),
       Kind::TransportKey},
      {"off-curve long-term key", kind_of(checked_long_term_key(off_curve_key())), Kind::LongTermKey},
      {"long name", kind_of(checked_text(std::string(1025, 'n'))), Kind::Text},
      {"no machines", kind_of(checked_presentation(encode_wire_presentation(WirePresentation{WireGrant{}}))),
       Kind::MachineCount},
      {"17 relays", kind_of(checked_presentation(encode_wire_presentation(WirePresentation{[&] {
         WireGrant g;
         g.long_term_key = good;
         // The relay count is given beside the list and agrees with its 17 entries.
         g.machines.push_back(WireMachine{wire_keys(many_relays.machines[0].keys), many_relays.machines[0].relay_urls,
                                          17, ""});
         return g;
       }()}))),
       Kind::RelayCount},
  };
  // A call that passed gives an empty optional, which equals no kind, so an unexpected success
  // fails the case too.
  for (const auto& c : cases) EXPECT_EQ(c.got, std::optional(c.kind)) << c.name;
}

TEST(PresentationCheck, DecodedInputTable) {
  const Bytes good_keys_message = [] {
    // 0x41 is 65, the length of the P-256 point in field 1. Below, 0x12 0x20 opens field 2 with
    // the 32-byte Ed25519 key, so the whole message is 2 + 65 + 2 + 32 = 101 bytes.
    Bytes keys = hex("0a41");
    const Bytes point = p256_generator();
    keys.insert(keys.end(), point.begin(), point.end());
    keys.insert(keys.end(), {0x12, 0x20});
    const Bytes ed = rfc8032_public_key();
    keys.insert(keys.end(), ed.begin(), ed.end());
    return keys;
  }();
  // Writes the length as a single byte, which is a valid varint only up to 127. The longest body
  // used here is 108 bytes: the 103-byte keys field and a 5-byte name field. A longer case would
  // need a multi-byte length.
  auto offer_with = [&](const Bytes& offer_body) {
    Bytes out = {0x0a};
    out.push_back(static_cast<std::uint8_t>(offer_body.size()));
    out.insert(out.end(), offer_body.begin(), offer_body.end());
    return out;
  };
  auto keys_field = [&] {
    Bytes out = {0x0a, static_cast<std::uint8_t>(good_keys_message.size())};
    out.insert(out.end(), good_keys_message.begin(), good_keys_message.end());
    return out;
  }();
  // Takes `a` by value, so `keys_field` stays unchanged and can be used in several cases.
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    Bytes input;
    std::string message;  // "" for success
  };
  // The bad names fail for different reasons: c3 needs a continuation byte and 28 is not one,
  // while eda080 encodes a surrogate, which UTF-8 forbids. Tag 10 is field 2 as a varint. Empty
  // keys fields around a full one must not wipe it, since occurrences merge. Between an offer and
  // a grant, the later one decides the kind.
  const Case cases[] = {
      {"empty input", {}, "neither an offer nor a grant"},
      {"offer with no keys", hex("0a00"), "the keys are missing"},
      {"offer with keys and name", offer_with(concat(keys_field, hex("1202 6869"))), ""},
      {"name not UTF-8", offer_with(concat(keys_field, hex("1202 c328"))), "field 2 is not valid UTF-8"},
      {"name with a surrogate", offer_with(concat(keys_field, hex("1203 eda080"))), "field 2 is not valid UTF-8"},
      {"name as varint", offer_with(concat(keys_field, hex("1001"))), "field 2 has the wrong wire type"},
      {"keys merge across occurrences", offer_with(concat(concat(hex("0a00"), keys_field), hex("0a00"))), ""},
      {"grant then offer: offer wins", concat(hex("1200"), offer_with(keys_field)), ""},
      {"offer then grant: grant wins", concat(offer_with(keys_field), hex("1200")),
       "a grant names 1 to 1024 machines, not 0"},
      {"truncated", hex("0a05 0a00"), "the message is truncated"},
  };
  for (const auto& c : cases) {
    const auto got = checked_presentation(c.input);
    EXPECT_EQ(got ? std::string() : got.error().message, c.message) << c.name;
  }
}

TEST(PresentationCheck, SizeLimit) {
  // An offer padded with an unknown field to exactly the limit passes the size check; one byte more
  // fails on size before anything is decoded.
  const Bytes offer = encode_presentation(make_offer(p256_generator())).value();
  auto padded = [&](std::size_t total) {
    Bytes out = offer;
    // The length needs exactly three varint bytes of 7 bits each. Near the limit the payload
    // shifted right by 14 is 63, so the last byte is neither zero nor in need of a continuation
    // bit. A much smaller total would break this layout.
    const std::size_t payload = total - out.size() - 1 - 3;  // tag + 3-byte length
    out.push_back(0x1a);                                     // field 3, length-delimited
    out.push_back(static_cast<std::uint8_t>(0x80 | (payload & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((payload >> 7) & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(payload >> 14));
    out.resize(total, 0);
    return out;
  };
  const Bytes at_limit = padded(kMaxPresentationBytes);
  // The literal fixes the limit's value, so changing the constant alone fails here.
  ASSERT_EQ(at_limit.size(), 1044480u);
  EXPECT_TRUE(checked_presentation(at_limit).has_value());
  EXPECT_EQ(checked_presentation(padded(kMaxPresentationBytes + 1)).error(),
            (PresentationError{PresentationError::Kind::TooLarge, "a presentation is at most 1044480 bytes"}));
}

TEST(PresentationCheck, ManyEmptyMachinesAreCountedNotKept) {
  // Half a megabyte of empty machine entries: the count is reported exactly.
  Bytes grant_body;
  const std::size_t count = 200000;
  // Each entry is field 2 with length 0, so it has no keys. The error is still about the count,
  // which shows that the count is checked before the machines' contents.
  for (std::size_t i = 0; i < count; ++i) grant_body.insert(grant_body.end(), {0x12, 0x00});
  Bytes input = {0x12};
  std::size_t n = grant_body.size();
  // Writes the length as a varint, low 7 bits first. The body is 400000 bytes, which gives 80 b5
  // 18: the remainders 0 and 53 with the continuation bit, then 24. The whole input is 400004
  // bytes, below the size limit, so the count check is reached.
  while (n >= 0x80) {
    input.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  input.push_back(static_cast<std::uint8_t>(n));
  input.insert(input.end(), grant_body.begin(), grant_body.end());
  EXPECT_EQ(checked_presentation(input).error().message, "a grant names 1 to 1024 machines, not 200000");
}

}  // namespace
}  // namespace tovanik::transport::admission::wire
