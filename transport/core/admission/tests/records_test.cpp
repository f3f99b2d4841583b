/*
 * Pins the fixed vocabulary that the exchanges share: refusals, cancel codes, error texts and
 * presentation kinds. A refusal is turned into the code sent to the peer, and a code received from
 * the peer is turned back into a reason, which then travels inside a by_peer refusal. The two
 * directions are not inverses, since several refusals share one code and unlisted numbers fall
 * together into Unknown. The tests are tables without shared state, so a new kind or code needs a
 * row in each table it touches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "transport/core/admission/admission_error.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission {
namespace {

TEST(Refusal, TextForms) {
  EXPECT_EQ(text_of(AdmissionRefusal(RefusalKind::Cancelled)), "Cancelled");
  // A cancel by the peer is the one form here whose text carries a reason as well as a name.
  EXPECT_EQ(text_of(AdmissionRefusal::by_peer(AdmissionCancelReason::Timeout)),
            "CancelledByPeer { reason: Timeout }");
  EXPECT_EQ(text_of(AdmissionRefusal(RefusalKind::Malformed)), "Malformed");
  EXPECT_EQ(text_of(AdmissionRefusal(RefusalKind::Concurrent)), "Concurrent");
  EXPECT_STREQ(text_of(AdmissionCancelReason::MismatchedSas), "MismatchedSas");
  EXPECT_STREQ(text_of(AdmissionCancelReason::Unknown), "Unknown");
}

TEST(Refusal, ReceivedCodesMapToReasons) {
  struct Case {
    std::uint32_t code;
    AdmissionCancelReason reason;
  };
  // The rows include the numbers just outside the known range, 0 and 8, and the largest 32-bit
  // value. All three must give Unknown instead of failing, so a peer may send a code this side
  // does not know.
  const Case cases[] = {
      {0, AdmissionCancelReason::Unknown},
      {1, AdmissionCancelReason::User},
      {2, AdmissionCancelReason::Timeout},
      {3, AdmissionCancelReason::UnexpectedMessage},
      {4, AdmissionCancelReason::MismatchedSas},
      {5, AdmissionCancelReason::MismatchedCommitment},
      {6, AdmissionCancelReason::KeyMismatch},
      {7, AdmissionCancelReason::InvalidMessage},
      {8, AdmissionCancelReason::Unknown},
      {4294967295u, AdmissionCancelReason::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_from_code(c.code), c.reason) << c.code;
    // Unknown stands for many numbers, so it has none to map back to. The check after the loop
    // expects code_of to give nothing for it.
    if (c.reason != AdmissionCancelReason::Unknown) {
      EXPECT_EQ(code_of(c.reason), c.code);
    }
  }
  EXPECT_EQ(code_of(AdmissionCancelReason::Unknown), std::nullopt);
}

TEST(Refusal, CancelCodeSentForEachRefusal) {
  struct Case {
    AdmissionRefusal refusal;
    std::optional<std::uint32_t> code;
  };
  // A refusal caused by the peer's own cancel has no code, because nothing is sent back in answer
  // to it. Elsewhere the code is coarser than the refusal: WrongCheckCode and AttemptsExhausted
  // both send 4.
  const Case cases[] = {
      {RefusalKind::Cancelled, 1},
      {AdmissionRefusal::by_peer(AdmissionCancelReason::User), std::nullopt},
      {RefusalKind::WrongCheckCode, 4},
      {RefusalKind::AttemptsExhausted, 4},
      {RefusalKind::MismatchedCommitment, 5},
      {RefusalKind::Unauthentic, 6},
      {RefusalKind::BadSignature, 6},
      {RefusalKind::UnexpectedMessage, 3},
      {RefusalKind::Malformed, 7},
      {RefusalKind::UnsupportedVersion, 7},
      {RefusalKind::OtherFlow, 3},
      {RefusalKind::RoleMismatch, 3},
      {RefusalKind::Concurrent, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(cancel_code_for(c.refusal), c.code) << text_of(c.refusal);
  // A lapse is not a refusal and has no row above. Its code is the number that the receiving side
  // reads as Timeout.
  EXPECT_EQ(kLapseCancelCode, 2u);
}

TEST(Refusal, EqualityLooksAtTheReasonOnlyForPeerCancels) {
  EXPECT_EQ(AdmissionRefusal::by_peer(AdmissionCancelReason::User),
            AdmissionRefusal::by_peer(AdmissionCancelReason::User));
  EXPECT_NE(AdmissionRefusal::by_peer(AdmissionCancelReason::User),
            AdmissionRefusal::by_peer(AdmissionCancelReason::Timeout));
  EXPECT_EQ(AdmissionRefusal(RefusalKind::Malformed).reason(), std::nullopt);
}

TEST(AdmissionError, NamesAndDisplayTexts) {
  struct Case {
    AdmissionError error;
    const char* name;
    const char* text;
  };
  // An unreadable error embeds the text of its refusal, including the peer's reason. The largest
  // 64-bit time must print in full, which a signed conversion would turn into -1.
  const Case cases[] = {
      {AdmissionError::invalid_presentation("neither an offer nor a grant"), "InvalidPresentation",
       "the presentation is invalid: neither an offer nor a grant"},
      {AdmissionError::Kind::InvalidRendezvous, "InvalidRendezvous", "the rendezvous is longer than 255 bytes"},
      {AdmissionError::unreadable(RefusalKind::Malformed), "Unreadable",
       "the other side's first message cannot be taken: Malformed"},
      {AdmissionError::unreadable(AdmissionRefusal::by_peer(AdmissionCancelReason::Timeout)), "Unreadable",
       "the other side's first message cannot be taken: CancelledByPeer { reason: Timeout }"},
      {AdmissionError::Kind::NotAsked, "NotAsked", "the exchange does not ask for this now"},
      {AdmissionError::Kind::SignatureDoesNotVerify, "SignatureDoesNotVerify",
       "the signature does not verify against the presented long-term key"},
      {AdmissionError::Kind::CodeLapsed, "CodeLapsed", "the scanned code has lapsed"},
      {AdmissionError::Kind::Busy, "Busy", "the last one has not ended"},
      {AdmissionError::paused(5000), "Paused", "none before 5000"},
      {AdmissionError::paused(18446744073709551615ull), "Paused", "none before 18446744073709551615"},
      {AdmissionError::not_a_code(2), "NotACode", "an entry is 2 ASCII digits"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.name(), c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(Presentation, KindNumbersAndLongTermKeys) {
  // The long-term key {1, 2} and the transport key {3} differ, so returning the wrong one would
  // show.
  const Offer offer{NodeKeys{{1, 2}, {3}}, "a"};
  const Grant grant{{9, 9}, {}};
  EXPECT_EQ(kind_number(Presentation(offer)), 1);
  EXPECT_EQ(kind_number(Presentation(grant)), 2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(long_term_key(Presentation(offer)), (Bytes{1, 2}));
  EXPECT_EQ(long_term_key(Presentation(grant)), (Bytes{9, 9}));
}

}  // namespace
}  // namespace tovanik::transport::admission
