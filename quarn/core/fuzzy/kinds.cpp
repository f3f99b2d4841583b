/*
 * Gives the payload box its deep copy and equality, and derives a single kind's tag and length
 * gate from whichever alternative its payload holds.
 */
#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket {

PayloadBox::PayloadBox() : p_(std::make_unique<KindPayload>()) {}
// A moved-from box holds null, and its copy is null too.
PayloadBox::PayloadBox(const PayloadBox& other)
    : p_(other.p_ ? std::make_unique<KindPayload>(*other.p_) : nullptr) {}
PayloadBox::PayloadBox(PayloadBox&&) noexcept = default;
PayloadBox& PayloadBox::operator=(const PayloadBox& other) {
  // The new payload is built before the old one is released, so a failed allocation leaves this
  // box unchanged.
  if (this != &other) p_ = other.p_ ? std::make_unique<KindPayload>(*other.p_) : nullptr;
  return *this;
}
PayloadBox& PayloadBox::operator=(PayloadBox&&) noexcept = default;
PayloadBox::~PayloadBox() = default;

bool operator==(const PayloadBox& a, const PayloadBox& b) {
  // Two null boxes are equal; a null and a filled one are not.
  if (!a.p_ || !b.p_) return a.p_ == b.p_;
  return *a.p_ == *b.p_;
}

KindTag SingleKind::tag() const {
  // The lane width picks the fuzzy tag, so a default-built box reads as Fuzzy8.
  if (const FuzzyPayload* f = fuzzy()) return f->matrix.width == LaneWidth::U8 ? KindTag::Fuzzy8 : KindTag::Fuzzy16;
  return KindTag::Literal;
}
FuzzyPayload* SingleKind::fuzzy() { return std::get_if<FuzzyPayload>(&payload->v); }
const FuzzyPayload* SingleKind::fuzzy() const { return std::get_if<FuzzyPayload>(&payload->v); }
LiteralPayload* SingleKind::literal() { return std::get_if<LiteralPayload>(&payload->v); }
const LiteralPayload* SingleKind::literal() const { return std::get_if<LiteralPayload>(&payload->v); }

std::uint64_t min_haystack_len(const SingleKind& kind) {
  const FuzzyPayload* f = kind.fuzzy();
  return f ? f->min_haystack_len : 0;
}

}  // namespace quarn_search::neo_plinket
