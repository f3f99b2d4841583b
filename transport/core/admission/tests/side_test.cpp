/*
 * Exercises Side first by direct calls, then through the call functions poll, receive, sign and
 * cancel with a small fake machine behind them. Time is passed in as a plain number, so deadlines
 * are tested without a clock. A Side gathers queued envelopes and, in the end, an outcome; step
 * hands over what is queued and says what the caller must do next. Once an outcome is set it
 * stays, and later steps repeat it with nothing to send.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "transport/core/admission/exchange.h"
#include "transport/core/admission/side.h"
#include "transport/core/admission/tests/test_keys.h"

namespace tovanik::transport::admission::side {
namespace {

using testing::hex;
using testing::make_offer;
using testing::p256_generator;
using testing::SigningKey;

// With kStart this puts the deadline of new_side() at 301000.
constexpr std::uint64_t kLife = 300000;
constexpr std::uint64_t kStart = 1000;

// The flow is 1, so envelopes the tests encode with flow 1 belong to this side and those with flow
// 2 do not.
Side new_side() { return Side::create(1, make_offer(p256_generator()), kStart, kLife).value(); }

Bytes cancel_envelope(std::int32_t code) { return wire::encode(1, wire::Cancel{code}); }

// Returns AdmissionNext rather than next::Ended so that the result compares directly with
// AdmissionStep::next.
AdmissionNext ended(AdmissionOutcome outcome) { return next::Ended{std::move(outcome)}; }
AdmissionNext refused(AdmissionRefusal refusal) { return ended(outcome::Refused{refusal}); }

TEST(Side, CreateEncodesAndChecksThePresentation) {
  // The empty braces make a grant with no machines, below the minimum of 1, so create returns an
  // error and no Side exists.
  const auto bad = Side::create(1, Grant{p256_generator(), {}}, 0, kLife);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AdmissionError::Kind::InvalidPresentation);
  EXPECT_EQ(bad.error().message(), "the presentation is invalid: a grant names 1 to 1024 machines, not 0");

  const Side side = new_side();
  ASSERT_TRUE(side.own().has_value());
  EXPECT_EQ(side.own()->kind, 1);
  EXPECT_EQ(side.own()->long_term_key, p256_generator());
  // There is nothing to sign until set_transcript is called, so a new side does not ask for a
  // signature.
  EXPECT_FALSE(side.own()->transcript.has_value());
  EXPECT_EQ(side.deadline(), kStart + kLife);
  EXPECT_EQ(side.flow(), 1u);
}

// A plain sum would wrap: max - 10 + 300000 comes out as 299989, a deadline already far in the
// past. The sum is held at max instead, so the side still lives at max - 1.
TEST(Side, DeadlineSaturates) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Side side = Side::create(1, make_offer(p256_generator()), max - 10, kLife).value();
  EXPECT_EQ(side.deadline(), max);
  EXPECT_FALSE(side.lapse(max - 1));
  EXPECT_TRUE(side.lapse(max));
}

// The deadline itself counts as expired: 300999 is still in time and 301000 is not. Lapsing also
// drops own(), so a reader must check it before use.
TEST(Side, LapsesExactlyAtTheDeadline) {
  Side side = new_side();
  EXPECT_FALSE(side.lapse(kStart + kLife - 1));
  EXPECT_TRUE(side.step(next::Message{}).send.empty());
  EXPECT_TRUE(side.lapse(kStart + kLife));
  EXPECT_FALSE(side.own().has_value());
  const AdmissionStep step = side.step(next::Message{});
  // These are the bytes of cancel_envelope(2), written out so that the encoding is pinned as well
  // as the code.
  EXPECT_EQ(step.send, std::vector<Bytes>{hex("0801 1001 5202 0802")});
  EXPECT_EQ(step.next, ended(outcome::Lapsed{}));

  // Time going back changes nothing once ended; nothing more is sent.
  EXPECT_TRUE(side.lapse(0));
  // The clock value follows the caller even backwards; lapse(0) is true because of the stored
  // outcome, not because of a comparison with the deadline.
  EXPECT_EQ(side.now(), 0u);
  EXPECT_EQ(side.step(next::Message{}), (AdmissionStep{{}, ended(outcome::Lapsed{})}));
}

// The first refusal wins and queues at most one cancel. A fresh side is needed for each entry
// because an ended side accepts no other refusal.
TEST(Side, EachRefusalSendsItsCancelCodeOnce) {
  const AdmissionRefusal refusals[] = {
      RefusalKind::Cancelled,         RefusalKind::WrongCheckCode, RefusalKind::AttemptsExhausted,
      RefusalKind::MismatchedCommitment, RefusalKind::Unauthentic, RefusalKind::BadSignature,
      RefusalKind::UnexpectedMessage, RefusalKind::Malformed,      RefusalKind::UnsupportedVersion,
      RefusalKind::OtherFlow,         RefusalKind::RoleMismatch,   RefusalKind::Concurrent,
      AdmissionRefusal::by_peer(AdmissionCancelReason::User)};
  for (const auto& refusal : refusals) {
    Side side = new_side();
    side.refuse(refusal);
    side.refuse(RefusalKind::Malformed);  // ignored: the exchange has ended
    const AdmissionStep step = side.step(next::Message{});
    // The code is optional: a refusal without one must send nothing.
    const auto code = cancel_code_for(refusal);
    EXPECT_EQ(step.send, code ? std::vector<Bytes>{cancel_envelope(static_cast<std::int32_t>(*code))}
                              : std::vector<Bytes>{})
        << text_of(refusal);
    EXPECT_EQ(step.next, refused(refusal)) << text_of(refusal);
  }
}

// While a transcript is set and its signature is missing, step replaces the next action the
// machine offers with Sign. After the signature is taken, the machine's own action passes through
// again.
TEST(Side, StepPutsAPendingSignatureFirst) {
  SigningKey key;
  Side side = Side::create(1, make_offer(key.public_point()), kStart, kLife).value();
  EXPECT_EQ(side.step(next::ShowCheckCode{42}).next, AdmissionNext(next::ShowCheckCode{42}));

  // Default parts are enough here, since the test needs some transcript to sign and does not look
  // at its content.
  transcript::Parts parts;
  side.set_transcript(parts);
  const Bytes t = *side.own()->transcript;
  EXPECT_EQ(side.step(next::ShowCheckCode{42}).next, AdmissionNext(next::Sign{t}));
  EXPECT_EQ(side.step(next::Message{}).next, AdmissionNext(next::Sign{t}));
  ASSERT_TRUE(side.take_signature(key.sign(t)).has_value());
  EXPECT_EQ(side.step(next::ShowCheckCode{42}).next, AdmissionNext(next::ShowCheckCode{42}));
}

// body() either returns the decoded body or ends the side itself, so callers need no error path of
// their own. A cancel from the peer is not answered with another cancel, while a foreign flow is
// answered with code 3 and unreadable input with code 7.
TEST(Side, BodyDecodesOrEnds) {
  // An entry has either a body or a refusal; sent lists the envelopes the following step must
  // carry.
  struct Case {
    const char* name;
    Bytes envelope;
    std::optional<wire::Body> body;
    std::vector<Bytes> sent;
    std::optional<AdmissionRefusal> refusal;
  };
  // Codes 0, 9 and -1 all become Unknown instead of failing to decode, whereas 2 and 4 keep their
  // meaning as Timeout and MismatchedSas.
  const Case cases[] = {
      {"a body for the machine", wire::encode(1, wire::Sealed{{1}}), wire::Body(wire::Sealed{{1}}), {}, std::nullopt},
      {"cancel code 0", cancel_envelope(0), std::nullopt, {},
       AdmissionRefusal::by_peer(AdmissionCancelReason::Unknown)},
      {"cancel code 9", cancel_envelope(9), std::nullopt, {}, AdmissionRefusal::by_peer(AdmissionCancelReason::Unknown)},
      {"cancel code -1", cancel_envelope(-1), std::nullopt, {},
       AdmissionRefusal::by_peer(AdmissionCancelReason::Unknown)},
      {"cancel code 4", cancel_envelope(4), std::nullopt, {},
       AdmissionRefusal::by_peer(AdmissionCancelReason::MismatchedSas)},
      {"cancel code 2", cancel_envelope(2), std::nullopt, {}, AdmissionRefusal::by_peer(AdmissionCancelReason::Timeout)},
      {"other flow", wire::encode(2, wire::Cancel{1}), std::nullopt, {cancel_envelope(3)}, RefusalKind::OtherFlow},
      {"unknown version", hex("0802 1001 5200"), std::nullopt, {cancel_envelope(7)}, RefusalKind::UnsupportedVersion},
      {"undecodable", hex("ff"), std::nullopt, {cancel_envelope(7)}, RefusalKind::Malformed},
      {"no body", hex("0801 1001"), std::nullopt, {cancel_envelope(7)}, RefusalKind::Malformed},
  };
  for (const auto& c : cases) {
    Side side = new_side();
    EXPECT_EQ(body(side, c.envelope), c.body) << c.name;
    const AdmissionStep step = side.step(next::Message{});
    EXPECT_EQ(step.send, c.sent) << c.name;
    if (c.refusal) {
      EXPECT_EQ(step.next, refused(*c.refusal)) << c.name;
    } else {
      EXPECT_EQ(step.next, AdmissionNext(next::Message{})) << c.name;
    }
    // Once ended, bytes are not read at all.
    if (c.refusal) {
      // The envelope is well formed and on the right flow, so nullopt can only come from the side
      // having ended.
      EXPECT_EQ(body(side, wire::encode(1, wire::Sealed{})), std::nullopt) << c.name;
    }
  }
}

// A role machine with just enough behaviour to drive the call frame: it takes Sealed bodies and
// admits once signed and "confirmed".
class FakeExchange final : public Exchange {
 public:
  explicit FakeExchange(Side side) : side_(std::move(side)) {}
  Side& side() override { return side_; }
  // The count goes up before decoding, so a test can tell an envelope that was never handed over
  // from one that was refused. When body() gives nothing the side has already ended, hence the
  // bare return.
  void take(ByteView envelope) override {
    ++takes;
    auto b = body(side_, envelope);
    if (!b) return;
    if (!std::holds_alternative<wire::Sealed>(*b)) return side_.refuse(RefusalKind::UnexpectedMessage);
    got_sealed = true;
    advance();
  }
  // Sealed and the signature may arrive in either order, so this runs after each of them and acts
  // only when both are there. The reply is queued before admitting, and the step that reports
  // Admitted still carries it.
  void advance() override {
    if (got_sealed && side_.has_signature()) {
      side_.queue(wire::Sealed{{0x42}});
      side_.admit(make_offer(p256_generator(), "peer"));
    }
  }
  // A fixed answer that is easy to recognise: when a step shows something else, the side has put
  // Sign or an outcome in its place.
  AdmissionNext next() const override { return next::ShowCheckCode{57}; }
  void release() override { ++releases; }

  int takes = 0;
  int releases = 0;
  bool got_sealed = false;

 private:
  Side side_;
};

TEST(CallFrame, CancelSendsOneCancelThenRepeatsTheOutcome) {
  FakeExchange ex(new_side());
  const AdmissionStep first = cancel(ex, kStart + 1);
  EXPECT_EQ(first.send, std::vector<Bytes>{cancel_envelope(1)});
  EXPECT_EQ(first.next, refused(RefusalKind::Cancelled));
  const AdmissionStep second = cancel(ex, kStart + 2);
  EXPECT_TRUE(second.send.empty());
  EXPECT_EQ(second.next, refused(RefusalKind::Cancelled));
  // Only a lower bound, because cancel is called twice and the second call finds the exchange
  // already ended.
  EXPECT_GE(ex.releases, 1);
}

TEST(CallFrame, LapseWinsOverTheCallsWork) {
  FakeExchange ex(new_side());
  EXPECT_EQ(poll(ex, kStart + kLife - 1), (AdmissionStep{{}, next::ShowCheckCode{57}}));
  // Signing at the deadline returns the lapse step; the signature is not examined.
  const auto step = sign(ex, Bytes{1, 2, 3}, kStart + kLife);
  // No transcript was set and three bytes cannot be a signature, so either check would have given
  // an error. Getting a step proves the deadline is looked at first.
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->send, std::vector<Bytes>{cancel_envelope(2)});
  EXPECT_EQ(step->next, ended(outcome::Lapsed{}));
  // After the end, incoming bytes are ignored unread.
  EXPECT_EQ(receive(ex, wire::encode(1, wire::Sealed{}), kStart + kLife + 1),
            (AdmissionStep{{}, ended(outcome::Lapsed{})}));
  EXPECT_EQ(ex.takes, 0);
}

// A caller's mistake is returned as an error and leaves the exchange running, so the caller can
// sign again and still finish.
TEST(CallFrame, CallerErrorsReturnNoStepAndKeepTheQueue) {
  SigningKey key;
  FakeExchange ex(Side::create(1, make_offer(key.public_point()), kStart, kLife).value());
  // The length is right, so the error comes from there being no transcript to sign yet.
  EXPECT_EQ(sign(ex, Bytes(64, 1), kStart).error().kind(), AdmissionError::Kind::NotAsked);

  ex.side().set_transcript(transcript::Parts{});
  // Copied, because own() is empty after admission and a reference into it would not outlive the
  // exchange.
  const Bytes t = *ex.side().own()->transcript;
  // A real signature by the right key, but over other bytes.
  EXPECT_EQ(sign(ex, key.sign(testing::bytes_of("other")), kStart).error().kind(),
            AdmissionError::Kind::SignatureDoesNotVerify);
  EXPECT_EQ(poll(ex, kStart), (AdmissionStep{{}, next::Sign{t}}));

  // Sealed arrives before the signature: nothing to send yet, still Sign.
  EXPECT_EQ(receive(ex, wire::encode(1, wire::Sealed{{7}}), kStart + 5), (AdmissionStep{{}, next::Sign{t}}));
  // The signature lets the machine finish in the same call.
  const auto done = sign(ex, key.sign(t), kStart + 6);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->send, std::vector<Bytes>{wire::encode(1, wire::Sealed{{0x42}})});
  EXPECT_EQ(done->next, ended(outcome::Admitted{make_offer(p256_generator(), "peer")}));
  EXPECT_FALSE(ex.side().own().has_value());
  // Release comes with the end of the exchange, not with the earlier calls that left it running.
  EXPECT_EQ(ex.releases, 1);
  // A signature after the end is not examined: the step repeats the outcome.
  EXPECT_EQ(sign(ex, Bytes{}, kStart + 7).value().next, done->next);
}

// Faults come from two places: the fake refuses a Key body that decoded well, and body() refuses
// the rest before the fake sees a body. Either way the same call returns the refusal and releases
// once.
TEST(CallFrame, PeerFaultsEndTheExchangeAsRefused) {
  struct Case {
    const char* name;
    Bytes envelope;
    std::vector<Bytes> sent;
    AdmissionRefusal refusal;
  };
  const Case cases[] = {
      {"unexpected body", wire::encode(1, wire::Key{}), {cancel_envelope(3)}, RefusalKind::UnexpectedMessage},
      {"other flow", wire::encode(2, wire::Sealed{}), {cancel_envelope(3)}, RefusalKind::OtherFlow},
      {"unknown version", hex("0803 1001 2a00"), {cancel_envelope(7)}, RefusalKind::UnsupportedVersion},
      {"peer cancel 0", cancel_envelope(0), {}, AdmissionRefusal::by_peer(AdmissionCancelReason::Unknown)},
  };
  for (const auto& c : cases) {
    FakeExchange ex(new_side());
    const AdmissionStep step = receive(ex, c.envelope, kStart + 1);
    EXPECT_EQ(step.send, c.sent) << c.name;
    EXPECT_EQ(step.next, refused(c.refusal)) << c.name;
    EXPECT_EQ(ex.releases, 1) << c.name;
  }
}

}  // namespace
}  // namespace tovanik::transport::admission::side
