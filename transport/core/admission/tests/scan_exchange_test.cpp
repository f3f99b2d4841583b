// Whole exchanges between a showing side (ScanCodes / ScanShower) and a scanning side (ScanScanner)
// with freshly generated keys, the host's part (carrying envelopes, signing transcripts, typing the
// check code) played by the test; then the table of refusals, and the registry's pause.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "transport/core/admission/check_code_entry.h"
#include "transport/core/admission/envelope.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/scan_codes.h"
#include "transport/core/admission/scan_scanner.h"
#include "transport/core/admission/scan_shower.h"
#include "transport/core/admission/tests/test_keys.h"

namespace tovanik::transport::admission::scan {
namespace {

using testing::bytes_of;
using testing::make_grant;
using testing::make_offer;
using testing::SigningKey;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

Bytes cancel(std::int32_t code) { return wire::encode(1, wire::Cancel{code}); }

// The one body of a one-envelope send.
wire::Body body_of(const Bytes& envelope) { return *wire::decode(envelope, 1); }

template <class Next>
const Next& next_as(const AdmissionStep& step) {
  EXPECT_TRUE(std::holds_alternative<Next>(step.next)) << step.next.index();
  static const Next fallback{};
  const Next* next = std::get_if<Next>(&step.next);
  return next ? *next : fallback;
}

AdmissionStep ok(std::expected<AdmissionStep, AdmissionError> step) {
  EXPECT_TRUE(step) << (step ? "" : step.error().message());
  return step ? *step : AdmissionStep{};
}

AdmissionOutcome ended(const AdmissionStep& step) { return next_as<next::Ended>(step).outcome; }

// Both devices of one exchange: a granting host that shows, an offering device that scans.
struct Devices {
  SigningKey shower_key;
  SigningKey scanner_key;
  Presentation shower_presentation = make_grant(shower_key.public_point(), 2);
  Presentation scanner_presentation = make_offer(scanner_key.public_point(), "new phone");
  ScanCodes codes{kT0};
  std::optional<ScanShower> shower;
  std::optional<ScanScanner> scanner;
  Bytes code;

  // show, poll, scan; returns the scanner's first step.
  AdmissionStep start(ByteView rendezvous = bytes_of("rv-1"), std::uint64_t at = kT0) {
    auto made = codes.show(shower_presentation, rendezvous, at);
    EXPECT_TRUE(made);
    shower = *made;
    const AdmissionStep shown = shower->poll(at);
    EXPECT_TRUE(shown.send.empty());
    code = next_as<next::ShowScanCode>(shown).code;
    auto scanned = ScanScanner::scan(code, scanner_presentation, at + 1000);
    EXPECT_TRUE(scanned);
    scanner = *scanned;
    return scanner->poll(at + 1000);
  }

  static Bytes signature(const SigningKey& key, const AdmissionStep& step) {
    return key.sign(next_as<next::Sign>(step).transcript);
  }
};

TEST(ScanExchange, ScannerSignsBeforeTheResponse) {
  Devices d;
  const AdmissionStep first = d.start();
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Initiate>(body_of(first.send[0])));
  const AdmissionStep scanner_signed = ok(d.scanner->sign(Devices::signature(d.scanner_key, first), kT0 + 1100));
  EXPECT_TRUE(scanner_signed.send.empty());
  EXPECT_EQ(scanner_signed.next, AdmissionNext{next::Message{}});

  const AdmissionStep answered = d.shower->receive(first.send[0], kT0 + 1200);
  ASSERT_EQ(answered.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Response>(body_of(answered.send[0])));
  const AdmissionStep shower_signed = ok(d.shower->sign(Devices::signature(d.shower_key, answered), kT0 + 1300));
  EXPECT_TRUE(shower_signed.send.empty());
  EXPECT_EQ(shower_signed.next, AdmissionNext{next::EnterCheckCode{}});

  const AdmissionStep shown = d.scanner->receive(answered.send[0], kT0 + 1400);
  ASSERT_EQ(shown.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Sealed>(body_of(shown.send[0])));
  const std::uint8_t digits = next_as<next::ShowCheckCode>(shown).digits;
  EXPECT_GE(digits, 10);
  EXPECT_LE(digits, 99);

  const AdmissionStep peer_taken = d.shower->receive(shown.send[0], kT0 + 1500);
  EXPECT_TRUE(peer_taken.send.empty());
  EXPECT_EQ(peer_taken.next, AdmissionNext{next::EnterCheckCode{}});

  const AdmissionStep confirmed = ok(d.shower->enter_check_code(std::to_string(digits), kT0 + 1600));
  ASSERT_EQ(confirmed.send.size(), 1u);
  EXPECT_EQ(ended(confirmed), AdmissionOutcome{outcome::Admitted{d.scanner_presentation}});

  const AdmissionStep admitted = d.scanner->receive(confirmed.send[0], kT0 + 1700);
  EXPECT_TRUE(admitted.send.empty());
  EXPECT_EQ(ended(admitted), AdmissionOutcome{outcome::Admitted{d.shower_presentation}});

  // Later steps repeat the outcome, send nothing, and the role state is gone.
  EXPECT_EQ(d.shower->poll(kT0 + 2000), (AdmissionStep{{}, confirmed.next}));
  EXPECT_EQ(d.scanner->poll(kT0 + 2000), admitted);
  EXPECT_EQ(d.scanner->rendezvous(), bytes_of("rv-1"));
}

TEST(ScanExchange, ResponseBeforeTheScannerSignsAndCheckCodeFirst) {
  Devices d;
  const AdmissionStep first = d.start({});
  const AdmissionStep answered = d.shower->receive(first.send[0], kT0 + 1200);
  // The user types the code before anything else is signed; white space is ignored.
  const AdmissionStep before_signature = d.scanner->receive(answered.send[0], kT0 + 1300);
  EXPECT_TRUE(before_signature.send.empty());
  const Bytes scanner_transcript = next_as<next::Sign>(before_signature).transcript;
  EXPECT_EQ(scanner_transcript, next_as<next::Sign>(first).transcript);

  const AdmissionStep signed_late = ok(d.scanner->sign(d.scanner_key.sign(scanner_transcript), kT0 + 1400));
  ASSERT_EQ(signed_late.send.size(), 1u);
  const std::uint8_t digits = next_as<next::ShowCheckCode>(signed_late).digits;

  const std::string typed = std::string(" ") + char('0' + digits / 10) + "\t" + char('0' + digits % 10) + "\n";
  const AdmissionStep confirmed = ok(d.shower->enter_check_code(typed, kT0 + 1500));
  EXPECT_TRUE(confirmed.send.empty());
  EXPECT_TRUE(std::holds_alternative<next::Sign>(confirmed.next));  // the shower's signature comes first

  const AdmissionStep peer_taken = d.shower->receive(signed_late.send[0], kT0 + 1600);
  EXPECT_TRUE(peer_taken.send.empty());
  const AdmissionStep finished = ok(d.shower->sign(Devices::signature(d.shower_key, peer_taken), kT0 + 1700));
  ASSERT_EQ(finished.send.size(), 1u);
  EXPECT_EQ(ended(finished), AdmissionOutcome{outcome::Admitted{d.scanner_presentation}});
  EXPECT_EQ(ended(d.scanner->receive(finished.send[0], kT0 + 1800)),
            AdmissionOutcome{outcome::Admitted{d.shower_presentation}});
}

TEST(ScanExchange, ScannerSignsBeforeItsFirstPoll) {
  Devices d;
  auto made = d.codes.show(d.shower_presentation, bytes_of("x"), kT0);
  ASSERT_TRUE(made);
  const Bytes code = next_as<next::ShowScanCode>(made->poll(kT0)).code;
  auto scanner = Scanner::scan(code, d.scanner_presentation, kT0 + 5);
  ASSERT_TRUE(scanner);
  // The transcript exists from the scan, so a signature is taken before any poll; that call's step
  // hands out the queued first message.
  const Bytes transcript = *scanner->side().own()->transcript;
  const AdmissionStep step = ok(side::sign(*scanner, d.scanner_key.sign(transcript), kT0 + 6));
  ASSERT_EQ(step.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Initiate>(body_of(step.send[0])));
  EXPECT_EQ(step.next, AdmissionNext{next::Message{}});
  EXPECT_EQ(side::poll(*scanner, kT0 + 7), (AdmissionStep{{}, next::Message{}}));
}

}  // namespace
}  // namespace tovanik::transport::admission::scan
