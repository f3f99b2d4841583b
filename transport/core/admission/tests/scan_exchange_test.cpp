// Whole exchanges between a showing side (ScanCodes / ScanShower) and a scanning side (ScanScanner)
// with freshly generated keys, the host's part (carrying envelopes, signing transcripts, typing the
// check code) played by the test; then the table of refusals, and the registry's pause.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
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

// Every call takes its time as an argument, in milliseconds, so the tests reach deadlines by
// adding to this value and never wait.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// The exact envelope a side is expected to send when it ends an exchange with this code.
Bytes cancel(std::int32_t code) { return wire::encode(1, wire::Cancel{code}); }

// The one body of a one-envelope send.
wire::Body body_of(const Bytes& envelope) { return *wire::decode(envelope, 1); }

// Reads the step's next action as the expected kind. With another kind it records a failure and
// returns a default value, so the test goes on without following a null pointer. The reference
// points into the step, which must outlive it.
template <class Next>
const Next& next_as(const AdmissionStep& step) {
  EXPECT_TRUE(std::holds_alternative<Next>(step.next)) << step.next.index();
  static const Next fallback{};
  const Next* next = std::get_if<Next>(&step.next);
  return next ? *next : fallback;
}

// Unwraps a call that should succeed. An error is reported with its message and replaced by an
// empty step, so later checks fail instead of reading a missing value.
AdmissionStep ok(std::expected<AdmissionStep, AdmissionError> step) {
  EXPECT_TRUE(step) << (step ? "" : step.error().message());
  return step ? *step : AdmissionStep{};
}

AdmissionOutcome ended(const AdmissionStep& step) { return next_as<next::Ended>(step).outcome; }

// Both devices of one exchange: a granting host that shows, an offering device that scans.
struct Devices {
  // Members are initialised in the order they are declared, so the keys must stay above the
  // presentations, which are built from their public points.
  SigningKey shower_key;
  SigningKey scanner_key;
  Presentation shower_presentation = make_grant(shower_key.public_point(), 2);
  Presentation scanner_presentation = make_offer(scanner_key.public_point(), "new phone");
  // The registry starts with kT0 as its earliest time, so a code can be shown at kT0 itself but
  // not before.
  ScanCodes codes{kT0};
  std::optional<ScanShower> shower;
  std::optional<ScanScanner> scanner;
  Bytes code;

  // show, poll, scan; returns the scanner's first step.
  AdmissionStep start(ByteView rendezvous = bytes_of("rv-1"), std::uint64_t at = kT0) {
    auto made = codes.show(shower_presentation, rendezvous, at);
    EXPECT_TRUE(made);
    // The handle refers to the same exchange that the registry watches, so what is done through it
    // decides whether the registry answers Busy.
    shower = *made;
    const AdmissionStep shown = shower->poll(at);
    EXPECT_TRUE(shown.send.empty());
    code = next_as<next::ShowScanCode>(shown).code;
    // The scan happens 1000 ms after the code is shown. The scanner's own deadline counts from
    // here, hence the extra 1000 in the deadline tests.
    auto scanned = ScanScanner::scan(code, scanner_presentation, at + 1000);
    EXPECT_TRUE(scanned);
    scanner = *scanned;
    return scanner->poll(at + 1000);
  }

  // Plays the host's part: signs the transcript that the step asks for. It fails the test if the
  // step asks for something else.
  static Bytes signature(const SigningKey& key, const AdmissionStep& step) {
    return key.sign(next_as<next::Sign>(step).transcript);
  }
};

// Follows the quick order: the scanner's signature is ready before the response arrives, so the
// response alone releases its sealed presentation. The shower, in contrast, holds its own
// presentation back until the check code has been typed.
TEST(ScanExchange, ScannerSignsBeforeTheResponse) {
  Devices d;
  const AdmissionStep first = d.start();
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Initiate>(body_of(first.send[0])));
  // The signature is accepted but nothing can be sent yet, since the channel for the sealed
  // message is complete only with the response.
  const AdmissionStep scanner_signed = ok(d.scanner->sign(Devices::signature(d.scanner_key, first), kT0 + 1100));
  EXPECT_TRUE(scanner_signed.send.empty());
  EXPECT_EQ(scanner_signed.next, AdmissionNext{next::Message{}});

  const AdmissionStep answered = d.shower->receive(first.send[0], kT0 + 1200);
  ASSERT_EQ(answered.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Response>(body_of(answered.send[0])));
  // The signed presentation is not sent now. Sending it before the check code is entered would
  // hand it to a scanner the user has not confirmed.
  const AdmissionStep shower_signed = ok(d.shower->sign(Devices::signature(d.shower_key, answered), kT0 + 1300));
  EXPECT_TRUE(shower_signed.send.empty());
  EXPECT_EQ(shower_signed.next, AdmissionNext{next::EnterCheckCode{}});

  // The response completes the channel, so one step both sends the signature kept from before and
  // shows the digits.
  const AdmissionStep shown = d.scanner->receive(answered.send[0], kT0 + 1400);
  ASSERT_EQ(shown.send.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Sealed>(body_of(shown.send[0])));
  const std::uint8_t digits = next_as<next::ShowCheckCode>(shown).digits;
  EXPECT_GE(digits, 10);
  EXPECT_LE(digits, 99);

  // The scanner's presentation has arrived, yet the exchange does not end: without the check code
  // it is not admitted.
  const AdmissionStep peer_taken = d.shower->receive(shown.send[0], kT0 + 1500);
  EXPECT_TRUE(peer_taken.send.empty());
  EXPECT_EQ(peer_taken.next, AdmissionNext{next::EnterCheckCode{}});

  // The check code was the last thing missing, so this one step sends the shower's sealed
  // presentation and ends with the scanner's.
  const AdmissionStep confirmed = ok(d.shower->enter_check_code(std::to_string(digits), kT0 + 1600));
  ASSERT_EQ(confirmed.send.size(), 1u);
  EXPECT_EQ(ended(confirmed), AdmissionOutcome{outcome::Admitted{d.scanner_presentation}});

  const AdmissionStep admitted = d.scanner->receive(confirmed.send[0], kT0 + 1700);
  EXPECT_TRUE(admitted.send.empty());
  EXPECT_EQ(ended(admitted), AdmissionOutcome{outcome::Admitted{d.shower_presentation}});

  // Later steps repeat the outcome, send nothing, and the role state is gone.
  EXPECT_EQ(d.shower->poll(kT0 + 2000), (AdmissionStep{{}, confirmed.next}));
  // The scanner's last step had nothing to send, so the repeated step equals it whole. The
  // shower's had an envelope, so the line above compares with an empty send.
  EXPECT_EQ(d.scanner->poll(kT0 + 2000), admitted);
  EXPECT_EQ(d.scanner->rendezvous(), bytes_of("rv-1"));
}

// Runs the same exchange in the slow order: the response comes before the scanner signs, and the
// check code before the shower signs. The rendezvous is empty as well. The outcome must not depend
// on the order.
TEST(ScanExchange, ResponseBeforeTheScannerSignsAndCheckCodeFirst) {
  Devices d;
  const AdmissionStep first = d.start({});
  const AdmissionStep answered = d.shower->receive(first.send[0], kT0 + 1200);
  // The user types the code before anything else is signed; white space is ignored.
  const AdmissionStep before_signature = d.scanner->receive(answered.send[0], kT0 + 1300);
  EXPECT_TRUE(before_signature.send.empty());
  // The scanner still asks for the signature after the response, and over the same bytes, so a
  // host that is already signing the first transcript need not start again.
  const Bytes scanner_transcript = next_as<next::Sign>(before_signature).transcript;
  EXPECT_EQ(scanner_transcript, next_as<next::Sign>(first).transcript);

  // The response is already held, so signing now does at once what the response did in the
  // previous test: it sends the sealed message and shows the digits.
  const AdmissionStep signed_late = ok(d.scanner->sign(d.scanner_key.sign(scanner_transcript), kT0 + 1400));
  ASSERT_EQ(signed_late.send.size(), 1u);
  const std::uint8_t digits = next_as<next::ShowCheckCode>(signed_late).digits;

  // For the digits 42 this builds a space, 4, a tab, 2 and a line break.
  const std::string typed = std::string(" ") + char('0' + digits / 10) + "\t" + char('0' + digits % 10) + "\n";
  const AdmissionStep confirmed = ok(d.shower->enter_check_code(typed, kT0 + 1500));
  EXPECT_TRUE(confirmed.send.empty());
  EXPECT_TRUE(std::holds_alternative<next::Sign>(confirmed.next));  // the shower's signature comes first

  // The scanner's message is taken while the shower's signature is still outstanding, and the step
  // goes on asking for that signature.
  const AdmissionStep peer_taken = d.shower->receive(signed_late.send[0], kT0 + 1600);
  EXPECT_TRUE(peer_taken.send.empty());
  // The check code and the scanner's presentation are already in, so the signature is the last
  // condition and releases the final message.
  const AdmissionStep finished = ok(d.shower->sign(Devices::signature(d.shower_key, peer_taken), kT0 + 1700));
  ASSERT_EQ(finished.send.size(), 1u);
  EXPECT_EQ(ended(finished), AdmissionOutcome{outcome::Admitted{d.scanner_presentation}});
  EXPECT_EQ(ended(d.scanner->receive(finished.send[0], kT0 + 1800)),
            AdmissionOutcome{outcome::Admitted{d.shower_presentation}});
}

// Works on Scanner and the side:: functions directly instead of through ScanScanner, because the
// test needs the transcript before any step has asked for it.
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
  // The first message was handed out by the sign call, so the poll must not send it a second time.
  EXPECT_EQ(side::poll(*scanner, kT0 + 7), (AdmissionStep{{}, next::Message{}}));
}

// Later stages of one exchange, for the tables below.
struct Staged : Devices {
  AdmissionStep first;     // scanner: Initiate + Sign
  AdmissionStep answered;  // shower: Response + Sign
  AdmissionStep shown;     // scanner after signing and taking the response: Sealed + ShowCheckCode
  std::uint8_t digits = 0;

  // The stage functions build on one another and return the object, so a table row can chain them.
  // Each runs the earlier stages itself, so a row calls only one of them on a fresh object.
  Staged& started() {
    first = start();
    return *this;
  }
  Staged& opened() {
    started();
    answered = shower->receive(first.send.at(0), kT0 + 1200);
    return *this;
  }
  // Ends with the scanner's sealed message made but not delivered, and the shower neither signed
  // nor confirmed. Rows can therefore deliver, alter or hold back that message.
  Staged& scanner_sealed() {
    opened();
    ok(scanner->sign(signature(scanner_key, first), kT0 + 1300));
    shown = scanner->receive(answered.send.at(0), kT0 + 1400);
    digits = next_as<next::ShowCheckCode>(shown).digits;
    return *this;
  }
  // at() throws if the stage sent nothing, which ends the test with an error instead of reading
  // past the end.
  const Bytes& initiate() const { return first.send.at(0); }
  const Bytes& response() const { return answered.send.at(0); }
  const Bytes& sealed() const { return shown.send.at(0); }
};

// The envelope with one byte of its body's payload flipped (`from_end` bytes before its end).
Bytes tampered(const Bytes& envelope, std::size_t from_end = 1) {
  Bytes out = envelope;
  // The payload ends the envelope, so flipping a bit in its last byte leaves the lengths and field
  // numbers intact. The envelope still decodes and the refusal comes from authentication, not from
  // parsing.
  out[out.size() - from_end] ^= 0x01;
  return out;
}

AdmissionOutcome refused(AdmissionRefusal refusal) { return outcome::Refused{refusal}; }

TEST(ScanExchange, RefusalTable) {
  // `act` drives a fresh pair of devices to the point of interest and returns the step to be
  // judged. The outcome and the envelopes sent are both compared exactly.
  struct Case {
    const char* name;
    std::function<AdmissionStep(Staged&)> act;
    AdmissionOutcome outcome;
    std::vector<Bytes> send;
  };
  // The rows keep local and remote apart: the side that finds the problem sends a cancel code, and
  // the side that receives a cancel sends nothing. Unexpected order gives code 3, failed
  // authentication 6, a malformed message 7 and a lapse 2.
  const Case cases[] = {
      {"second Initiate", [](Staged& s) { return s.opened().shower->receive(s.initiate(), kT0 + 1300); },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"Sealed before any Initiate",
       [](Staged& s) {
         s.started();
         // The payload is arbitrary, since the message must be refused for its place in the order
         // before anyone tries to open it.
         return s.shower->receive(wire::encode(1, wire::Sealed{Bytes(40, 1)}), kT0 + 1100);
       },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"Response sent to the showing side",
       [](Staged& s) { return s.opened().shower->receive(s.response(), kT0 + 1300); },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"Sealed before the scanner sent its own",
       [](Staged& s) {
         s.opened();
         // The scanner now holds the response, so the channel exists, but a sealed message from
         // the shower may only follow the scanner's own.
         s.scanner->receive(s.response(), kT0 + 1300);  // not signed yet: nothing sealed
         return s.scanner->receive(wire::encode(1, wire::Sealed{Bytes(40, 1)}), kT0 + 1400);
       },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"second Response", [](Staged& s) { return s.scanner_sealed().scanner->receive(s.response(), kT0 + 1500); },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"second Sealed after the peer was taken",
       [](Staged& s) {
         // The first delivery is accepted. The second has the same bytes and is refused for its
         // order, not as unauthentic.
         s.scanner_sealed().shower->receive(s.sealed(), kT0 + 1500);
         return s.shower->receive(s.sealed(), kT0 + 1600);
       },
       refused(RefusalKind::UnexpectedMessage), {cancel(3)}},
      {"scanner's Sealed replayed back to it",
       [](Staged& s) { return s.scanner_sealed().scanner->receive(s.sealed(), kT0 + 1500); },
       refused(RefusalKind::Unauthentic), {cancel(6)}},
      {"tampered Sealed ciphertext",
       [](Staged& s) { return s.scanner_sealed().shower->receive(tampered(s.sealed()), kT0 + 1500); },
       refused(RefusalKind::Unauthentic), {cancel(6)}},
      {"tampered Initiate",
       [](Staged& s) { return (s.started(), s.shower->receive(tampered(s.initiate()), kT0 + 1100)); },
       refused(RefusalKind::Unauthentic), {cancel(6)}},
      {"Initiate shorter than a key",
       [](Staged& s) {
         s.started();
         // 31 bytes is one short of the key at the front of the message, so it is refused before
         // any decryption.
         return s.shower->receive(wire::encode(1, wire::Initiate{Bytes(31, 7)}), kT0 + 1100);
       },
       refused(RefusalKind::Malformed), {cancel(7)}},
      {"tampered Response",
       [](Staged& s) { return s.opened().scanner->receive(tampered(s.response()), kT0 + 1300); },
       refused(RefusalKind::Unauthentic), {cancel(6)}},
      {"wrong check code",
       [](Staged& s) {
         s.scanner_sealed();
         // Keeps the wrong code within 10 to 99, as 99 + 1 would have three digits. The entry is
         // then well formed, and the refusal comes from its value, not from NotACode. A single
         // wrong entry ends the exchange.
         const int wrong = s.digits == 99 ? 10 : s.digits + 1;
         return ok(s.shower->enter_check_code(std::to_string(wrong), kT0 + 1500));
       },
       refused(RefusalKind::WrongCheckCode), {cancel(4)}},
      {"showing side at its deadline", [](Staged& s) { return s.opened().shower->poll(kT0 + kCodeLifeMs); },
       outcome::Lapsed{}, {cancel(2)}},
      {"scanning side 60000 ms after the scan",
       [](Staged& s) { return s.opened().scanner->poll(kT0 + 1000 + kCheckLifeMs); }, outcome::Lapsed{}, {cancel(2)}},
      {"showing side cancelled by its user", [](Staged& s) { return s.opened().shower->cancel(kT0 + 1300); },
       refused(RefusalKind::Cancelled), {cancel(1)}},
      {"scanning side told by the peer's Cancel",
       [](Staged& s) {
         // The shower's cancel by its user carries code 1, which the scanner reads back as the
         // reason User.
         const AdmissionStep gone = s.opened().shower->cancel(kT0 + 1300);
         return s.scanner->receive(gone.send.at(0), kT0 + 1400);
       },
       refused(AdmissionRefusal::by_peer(AdmissionCancelReason::User)), {}},
      {"scanning side's presentation of the showing side's own kind",
       [](Staged& s) {
         // An offering shower whose code claims a grant: the scanner (an offer) takes the code, and
         // the showing side finds a presentation of its own kind in the Sealed message.
         s.shower_presentation = make_offer(s.shower_key.public_point(), "pretender");
         auto made = s.codes.show(s.shower_presentation, bytes_of("rv"), kT0);
         s.shower = *made;
         // The code is taken apart and encoded again with only the kind changed. With the true
         // kind the scanner would refuse it at the scan, and the shower would never get to see the
         // presentation.
         const auto code = *wire::decode_scan_code(next_as<next::ShowScanCode>(s.shower->poll(kT0)).code);
         const Bytes forged = wire::encode_scan_code(kGrantKind, code.key, code.rendezvous, code.expires_at);
         s.scanner = *ScanScanner::scan(forged, s.scanner_presentation, kT0 + 1000);
         s.first = s.scanner->poll(kT0 + 1000);
         ok(s.scanner->sign(Devices::signature(s.scanner_key, s.first), kT0 + 1100));
         const AdmissionStep answered = s.shower->receive(s.first.send.at(0), kT0 + 1200);
         const AdmissionStep sealed = s.scanner->receive(answered.send.at(0), kT0 + 1300);
         return s.shower->receive(sealed.send.at(0), kT0 + 1400);
       },
       refused(RefusalKind::RoleMismatch), {cancel(3)}},
  };
  for (const Case& c : cases) {
    // Every row gets new keys, devices and registry, since an exchange that has ended cannot be
    // used for another row.
    Staged staged;
    const AdmissionStep step = c.act(staged);
    EXPECT_EQ(step.next, AdmissionNext{next::Ended{c.outcome}}) << c.name;
    EXPECT_EQ(step.send, c.send) << c.name;
  }
}

// Checks that a deadline takes effect at its exact millisecond: one earlier both sides still ask
// for their signature, and at it the poll ends the exchange and sends the timeout code. The
// scanner's deadline counts from its scan, 1000 ms after kT0.
TEST(ScanExchange, OneMillisecondBeforeTheDeadlinesTheExchangeRuns) {
  Staged s;
  s.opened();
  EXPECT_TRUE(std::holds_alternative<next::Sign>(s.shower->poll(kT0 + kCodeLifeMs - 1).next));
  EXPECT_TRUE(std::holds_alternative<next::Sign>(s.scanner->poll(kT0 + 1000 + kCheckLifeMs - 1).next));
  EXPECT_EQ(s.shower->poll(kT0 + kCodeLifeMs), (AdmissionStep{{cancel(2)}, next::Ended{outcome::Lapsed{}}}));
}

TEST(ScanExchange, CheckCodeEntries) {
  struct Case {
    const char* entry;
    std::optional<int> read;
  };
  // An entry is exactly two ASCII digits once Unicode white space is removed from any place. The
  // reader does not judge the value, so "07" reads as 7 although no check code is below 10.
  const Case cases[] = {
      {"42", 42},          {" 42", 42},         {"4 2", 42},         {"42 ", 42},
      {"\t4\n2\r\n", 42},  {"\v4\f2", 42},      {"\u3000" "4\u00a0" "2\u2028", 42},
      {"\u2000" "0" "\u200a" "7\u205f", 7},     {"4-2", std::nullopt},
      {"423", std::nullopt}, {"4", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"\uff14\uff12", std::nullopt},  // full-width digits
      {"4\u200b2", std::nullopt},      // zero-width space is not white space
      {"4\xff", std::nullopt},         // not UTF-8
      {"a2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_check_code(c.entry);
    // Widened to int to match the table, so that a failure prints numbers and not characters.
    EXPECT_EQ(read ? std::optional<int>(*read) : std::nullopt, c.read) << c.entry;
  }

  // On the machine: a malformed entry fails the call and leaves the exchange as it was; a right
  // one with white space around and between the digits confirms.
  Staged s;
  s.scanner_sealed();
  // These entries fail the call but do not count as a wrong code: the right code is still accepted
  // afterwards on the same exchange.
  for (const char* bad : {"4-2", "423", "", "\uff14\uff12"}) {
    auto entered = s.shower->enter_check_code(bad, kT0 + 1500);
    ASSERT_FALSE(entered) << bad;
    EXPECT_EQ(entered.error(), AdmissionError::not_a_code(2));
    EXPECT_EQ(entered.error().message(), "an entry is 2 ASCII digits");
  }
  const std::string spaced = std::string("\t") + char('0' + s.digits / 10) + " \u3000" + char('0' + s.digits % 10) + "\n";
  EXPECT_TRUE(s.shower->enter_check_code(spaced, kT0 + 1600));
  // The code was accepted just before, so entering it again, even correctly, is no longer asked
  // for.
  auto again = s.shower->enter_check_code(std::to_string(s.digits), kT0 + 1700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AdmissionError(AdmissionError::Kind::NotAsked));
  // The entry is examined before the state: a malformed one is still NotACode.
  EXPECT_EQ(s.shower->enter_check_code("x", kT0 + 1700).error(), AdmissionError::not_a_code(2));
}

TEST(ScanExchange, CallerErrorsLeaveTheExchangeAsItWas) {
  Staged s;
  s.started();
  // Before the first message: nothing to sign or to enter.
  EXPECT_EQ(s.shower->sign(Bytes(64, 1), kT0 + 1100).error(), AdmissionError(AdmissionError::Kind::NotAsked));
  EXPECT_EQ(s.shower->enter_check_code("42", kT0 + 1100).error(), AdmissionError(AdmissionError::Kind::NotAsked));
  const AdmissionStep answered = s.shower->receive(s.initiate(), kT0 + 1200);
  // A signature by the wrong key, or over other bytes: the Sign step stays.
  const Bytes& transcript = next_as<next::Sign>(answered).transcript;
  // Each signature is sound in itself. The first is by the scanner's key, the second by the right
  // key over other bytes, so both the key and the transcript must match.
  EXPECT_EQ(s.shower->sign(s.scanner_key.sign(transcript), kT0 + 1300).error(),
            AdmissionError(AdmissionError::Kind::SignatureDoesNotVerify));
  EXPECT_EQ(s.shower->sign(s.shower_key.sign(bytes_of("other")), kT0 + 1300).error(),
            AdmissionError(AdmissionError::Kind::SignatureDoesNotVerify));
  // The poll still asks for a signature over the same transcript, so the host can try again with
  // the right key.
  EXPECT_EQ(s.shower->poll(kT0 + 1400), (AdmissionStep{{}, next::Sign{transcript}}));
  // The scanning side likewise.
  EXPECT_EQ(s.scanner->sign(s.shower_key.sign(next_as<next::Sign>(s.first).transcript), kT0 + 1300).error(),
            AdmissionError(AdmissionError::Kind::SignatureDoesNotVerify));
  ok(s.scanner->sign(Devices::signature(s.scanner_key, s.first), kT0 + 1300));
  // The same valid signature is refused the second time, because the scanner has moved on to
  // waiting for a message.
  EXPECT_EQ(s.scanner->sign(Devices::signature(s.scanner_key, s.first), kT0 + 1300).error(),
            AdmissionError(AdmissionError::Kind::NotAsked));
}

TEST(ScanExchange, ScanningACode) {
  const SigningKey key;
  const Presentation offer = make_offer(key.public_point());
  const ShowerChannel channel = ShowerChannel::open();
  // Makes codes around a usable channel key, so that only the expiry and the kind of the showing
  // side vary. The channel is never answered in this test.
  const auto code_until = [&](std::uint64_t expires_at, std::uint32_t shower = kGrantKind) {
    return wire::encode_scan_code(shower, channel.public_key(), bytes_of("rv"), expires_at);
  };
  const std::uint64_t expiry = kT0 + kCodeLifeMs;

  // A code has already lapsed at its expiry time itself, not one millisecond after.
  EXPECT_EQ(ScanScanner::scan(code_until(expiry), offer, expiry).error(),
            AdmissionError(AdmissionError::Kind::CodeLapsed));
  // One millisecond earlier the code is taken, and the exchange lapses at the code's expiry.
  auto last_moment = ScanScanner::scan(code_until(expiry), offer, expiry - 1);
  ASSERT_TRUE(last_moment);
  EXPECT_TRUE(std::holds_alternative<next::Sign>(last_moment->poll(expiry - 1).next));
  // The scanner's deadline is the earlier of the code's expiry and the scan time plus
  // kCheckLifeMs. Here the expiry is one millisecond away and wins; in the next case it is ten
  // minutes away and the 60000 ms win.
  EXPECT_EQ(last_moment->poll(expiry).next, AdmissionNext{next::Ended{outcome::Lapsed{}}});
  // Ten minutes before its expiry: 60000 ms from the scan.
  auto early = ScanScanner::scan(code_until(kT0 + 600000), offer, kT0);
  ASSERT_TRUE(early);
  EXPECT_TRUE(std::holds_alternative<next::Sign>(early->poll(kT0 + kCheckLifeMs - 1).next));
  EXPECT_EQ(early->poll(kT0 + kCheckLifeMs).next, AdmissionNext{next::Ended{outcome::Lapsed{}}});
  EXPECT_EQ(early->rendezvous(), bytes_of("rv"));

  // The code says that an offering device shows it, and the scanner is offering too. An exchange
  // needs one offer and one grant, so it is refused at the scan.
  EXPECT_EQ(ScanScanner::scan(code_until(expiry, kOfferKind), offer, kT0).error(),
            AdmissionError::unreadable(RefusalKind::RoleMismatch));
  EXPECT_EQ(ScanScanner::scan(bytes_of("not a code"), offer, kT0).error(),
            AdmissionError::unreadable(RefusalKind::Malformed));
  // Empty input is valid protobuf with no fields, so what is refused is the version that is not
  // there, not the encoding.
  EXPECT_EQ(ScanScanner::scan({}, offer, kT0).error(), AdmissionError::unreadable(RefusalKind::UnsupportedVersion));
  // A code whose key is a small-order point cannot be sent to.
  EXPECT_EQ(ScanScanner::scan(wire::encode_scan_code(kGrantKind, {}, {}, expiry), offer, kT0).error(),
            AdmissionError::unreadable(RefusalKind::Malformed));
  Offer broken = std::get<Offer>(offer);
  // One byte short makes the transport key invalid, so the scanning device's own presentation is
  // refused, although the code is good.
  broken.keys.transport_key.pop_back();
  EXPECT_EQ(ScanScanner::scan(code_until(expiry), broken, kT0).error().kind(),
            AdmissionError::Kind::InvalidPresentation);
}

TEST(ScanCodesRegistry, BusyPausedAndRendezvous) {
  const SigningKey key;
  const Presentation grant = make_grant(key.public_point());
  ScanCodes codes(kT0);
  // One millisecond before the registry's start time is refused, and the error carries the time
  // from which a code may be shown.
  EXPECT_EQ(codes.show(grant, {}, kT0 - 1).error(), AdmissionError::paused(kT0));
  auto first = codes.show(grant, {}, kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(codes.not_before(), kT0);
  // The previous code's exchange still runs: Busy, checked before the rendezvous length.
  EXPECT_EQ(codes.show(grant, Bytes(256, 1), kT0 + 10).error(), AdmissionError(AdmissionError::Kind::Busy));
  EXPECT_EQ(codes.show(grant, {}, kT0 + kCodeLifeMs - 1).error(), AdmissionError(AdmissionError::Kind::Busy));
  // At its deadline the same call ends it as lapsed and goes on.
  EXPECT_EQ(codes.show(grant, Bytes(256, 1), kT0 + kCodeLifeMs).error(),
            AdmissionError(AdmissionError::Kind::InvalidRendezvous));
  // The lapse was caused by the registry's call, but its cancel envelope waits in the exchange
  // until the holder of the first code polls, so the host can still send it.
  EXPECT_EQ(first->poll(kT0 + kCodeLifeMs), (AdmissionStep{{cancel(2)}, next::Ended{outcome::Lapsed{}}}));
  // 255 bytes is the longest rendezvous accepted. The failed call before did not leave a code
  // behind that would make this one Busy.
  auto second = codes.show(grant, Bytes(255, 1), kT0 + kCodeLifeMs);
  ASSERT_TRUE(second);
  // Ends the second exchange, so that the next call is not answered with Busy.
  second->cancel(kT0 + kCodeLifeMs + 1);

  Grant no_key = std::get<Grant>(grant);
  no_key.long_term_key.clear();
  EXPECT_EQ(codes.show(no_key, {}, kT0 + kCodeLifeMs + 2).error().kind(), AdmissionError::Kind::InvalidPresentation);
}

TEST(ScanCodesRegistry, AStartedScannerPausesNewCodes) {
  Staged s;
  s.started();
  const std::uint64_t t1 = kT0 + 5000;
  // The first message starts the pause, counted from the time it is received and not from when the
  // code was shown.
  s.shower->receive(s.initiate(), t1);
  EXPECT_EQ(s.codes.not_before(), t1 + kCheckLifeMs);
  // The exchange fails at once; the pause holds all the same.
  s.shower->cancel(t1 + 1);
  // The exchange has ended, so this refusal comes from the pause and not from Busy. The next line
  // shows that the pause is over at its exact end.
  EXPECT_EQ(s.codes.show(s.shower_presentation, {}, t1 + kCheckLifeMs - 1).error(),
            AdmissionError::paused(t1 + kCheckLifeMs));
  EXPECT_TRUE(s.codes.show(s.shower_presentation, {}, t1 + kCheckLifeMs));
}

TEST(ScanCodesRegistry, APauseFarInTheFutureIsCapped) {
  const SigningKey key;
  const Presentation grant = make_grant(key.public_point());
  ScanCodes codes(kT0 + 1'000'000'000);  // the host's clock went back
  // The registry was created with a time 1'000'000'000 ms ahead, more than eleven days. The first
  // call shortens the wait to kCheckLifeMs from its own time and stores that, so a corrected clock
  // does not block new codes for days.
  EXPECT_EQ(codes.show(grant, {}, kT0).error(), AdmissionError::paused(kT0 + kCheckLifeMs));
  EXPECT_EQ(codes.not_before(), kT0 + kCheckLifeMs);
  EXPECT_TRUE(codes.show(grant, {}, kT0 + kCheckLifeMs));
  // Saturation at the end of time.
  ScanCodes late(0);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding the code's life to the largest time would wrap round to a small number and make the
  // code lapse at once. The sum stops at the largest value instead.
  auto last = late.show(grant, {}, max);
  ASSERT_TRUE(last);
  // Polled one millisecond before the maximum, because at the maximum the code would have reached
  // its expiry.
  const auto code = wire::decode_scan_code(next_as<next::ShowScanCode>(last->poll(max - 1)).code);
  EXPECT_EQ(code->expires_at, max);
}

TEST(ScanCodesRegistry, CallsFromOtherThreadsWhileAnExchangeRuns) {
  // The registry's lock, then the shower's: show calls from one thread while another drives the
  // exchange and raises the pause must neither deadlock nor make a second code.
  Staged s;
  s.started();
  std::atomic<bool> driving{true};
  std::atomic<int> busy{0}, other{0};
  std::thread host([&] {
    // Runs for as long as the main thread drives the exchange and for at least 100 calls, so the
    // count checked below is reached even if the exchange finishes first.
    for (std::uint64_t i = 0; driving.load() || i < 100; ++i) {
      auto made = s.codes.show(s.shower_presentation, {}, kT0 + 2000 + i);
      (made ? other : (made.error() == AdmissionError(AdmissionError::Kind::Busy) ? busy : other))++;
    }
  });
  const AdmissionStep answered = s.shower->receive(s.initiate(), kT0 + 1200);
  for (int i = 0; i < 100; ++i) s.shower->poll(kT0 + 1300 + i);
  ok(s.shower->sign(Devices::signature(s.shower_key, answered), kT0 + 1500));
  driving = false;
  // The join comes before the counters are read, so no call is still running when they are
  // checked.
  host.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(busy.load(), 100);
  // The pause counts from the first message at kT0 + 1200, and neither the later polls nor the
  // refused show calls may move it.
  EXPECT_EQ(s.codes.not_before(), kT0 + 1200 + kCheckLifeMs);
}

}  // namespace
}  // namespace tovanik::transport::admission::scan
