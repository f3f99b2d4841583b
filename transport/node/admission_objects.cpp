/*
 * Translates between the admission exchange's C++ values and plain JavaScript objects. Readers go
 * down through nested objects and stop at the first property that is missing or of the wrong type;
 * writers build the inner values first and then the object around them. Variants become objects
 * with a `kind` text that tells which further property to expect. An admission step is written
 * through write_step, write_next and write_outcome, and an admitted peer ends in
 * write_presentation, whose output has the same shape that read_presentation takes.
 */
#include "transport/node/admission_objects.h"

#include <array>
#include <string>
#include <variant>

#include "transport/node/convert.h"

namespace tovanik::transport::node {

namespace adm = admission;

namespace {

// Indexed by the numeric value of RefusalKind, so the words must stand in the order of the
// enumerators: value 2 gives "wrong-check-code". A kind inserted in the middle shifts all later
// words unless its word is inserted at the same place. With too few words the array still compiles
// and its tail holds null pointers.
constexpr std::array<const char*, 13> kRefusalWords = {
    "cancelled",          "cancelled-by-peer", "wrong-check-code",   "attempts-exhausted", "mismatched-commitment",
    "unauthentic",        "bad-signature",     "unexpected-message", "malformed",          "unsupported-version",
    "other-flow",         "role-mismatch",     "concurrent",
};

// Indexed by the value of AdmissionCancelReason under the same rule of order: value 1 gives
// "timeout".
constexpr std::array<const char*, 8> kReasonWords = {
    "user", "timeout", "unexpected-message", "mismatched-sas", "mismatched-commitment", "key-mismatch",
    "invalid-message", "unknown",
};

// Has the shape ObjectReader::required expects of a converter, as to_bytes does, so other readers
// can pass this function on for a nested `keys` property.
Js<adm::NodeKeys> read_node_keys(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "NodeKeys");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto long_term = reader->required("longTermKey", to_bytes);
  if (!long_term) return std::unexpected(std::move(long_term.error()));
  auto transport = reader->required("transportKey", to_bytes);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Both values come from the same converter, so the compiler would not notice if they were
  // swapped; the order here has to follow the fields of NodeKeys.
  return adm::NodeKeys{std::move(*long_term), std::move(*transport)};
}

Js<adm::Machine> read_machine(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "Machine");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto keys = reader->required("keys", read_node_keys);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto relays = reader->required("relayUrls", to_texts);
  if (!relays) return std::unexpected(std::move(relays.error()));
  auto name = reader->required("name", to_text);
  if (!name) return std::unexpected(std::move(name.error()));
  return adm::Machine{std::move(*keys), std::move(*relays), std::move(*name)};
}

// The length call also serves as the type check, since Node-API refuses a value that is not an
// array. An empty array gives an empty list without an error.
Js<std::vector<adm::Machine>> read_machines(napi_env env, napi_value value) {
  std::uint32_t length = 0;
  if (napi_status status = napi_get_array_length(env, value, &length); status != napi_ok) {
    return std::unexpected(status_error(env, status, "Failed to get Array length"));
  }
  // No space is reserved from `length`: a sparse array can claim billions of elements, while the
  // vector grows just with the machines that were really read.
  std::vector<adm::Machine> machines;
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, i, &element); status != napi_ok) {
      return std::unexpected(status_error(env, status, "Failed to get element with index `" + std::to_string(i) + "`."));
    }
    // One bad element fails the whole list, and the machines read before it are dropped.
    auto machine = read_machine(env, element);
    if (!machine) return std::unexpected(std::move(machine.error()));
    machines.push_back(std::move(*machine));
  }
  return machines;
}

// Returns the Presentation variant and not a bare Offer, so that both branches of
// read_presentation have the same type and can return the reader's result directly.
Js<adm::Presentation> read_offer(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "Offer");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto keys = reader->required("keys", read_node_keys);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto name = reader->required("name", to_text);
  if (!name) return std::unexpected(std::move(name.error()));
  return adm::Offer{std::move(*keys), std::move(*name)};
}

Js<adm::Presentation> read_grant(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "Grant");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto long_term = reader->required("longTermKey", to_bytes);
  if (!long_term) return std::unexpected(std::move(long_term.error()));
  auto machines = reader->required("machines", read_machines);
  if (!machines) return std::unexpected(std::move(machines.error()));
  return adm::Grant{std::move(*long_term), std::move(*machines)};
}

// The property names must match those in read_node_keys, or an object written here could not be
// read back. A failed part is returned as it is, because it already has this function's result
// type; the readers have to rewrap theirs in std::unexpected.
Js<napi_value> write_node_keys(napi_env env, const adm::NodeKeys& keys) {
  auto long_term = make_buffer(env, keys.long_term_key);
  if (!long_term) return long_term;
  auto transport = make_buffer(env, keys.transport_key);
  if (!transport) return transport;
  return make_object(env, {{"longTermKey", *long_term}, {"transportKey", *transport}});
}

Js<napi_value> write_machine(napi_env env, const adm::Machine& machine) {
  auto keys = write_node_keys(env, machine.keys);
  if (!keys) return keys;
  auto relays = make_texts(env, machine.relay_urls);
  if (!relays) return relays;
  auto name = make_text(env, machine.name);
  if (!name) return name;
  return make_object(env, {{"keys", *keys}, {"relayUrls", *relays}, {"name", *name}});
}

Js<napi_value> write_outcome(napi_env env, const adm::AdmissionOutcome& outcome) {
  if (const auto* admitted = std::get_if<adm::outcome::Admitted>(&outcome)) {
    auto kind = make_text(env, "admitted");
    if (!kind) return kind;
    auto peer = write_presentation(env, admitted->peer);
    if (!peer) return peer;
    return make_object(env, {{"kind", *kind}, {"peer", *peer}});
  }
  if (const auto* refused = std::get_if<adm::outcome::Refused>(&outcome)) {
    auto kind = make_text(env, "refused");
    if (!kind) return kind;
    auto word = make_text(env, refusal_word(refused->refusal.kind()));
    if (!word) return word;
    std::vector<Property> properties{{"kind", *kind}, {"refusal", *word}};
    // The property is added just when the refusal carries a reason. Without one the script finds
    // no `cancelReason` at all, not a null; with reason value 0 it finds "user".
    if (auto reason = refused->refusal.reason()) {
      auto reason_word = make_text(env, cancel_reason_word(*reason));
      if (!reason_word) return reason_word;
      properties.push_back({"cancelReason", *reason_word});
    }
    return make_object(env, properties);
  }
  // Whatever is neither Admitted nor Refused is written as "lapsed", so a further alternative of
  // the outcome needs its own branch above this line.
  auto kind = make_text(env, "lapsed");
  if (!kind) return kind;
  return make_object(env, {{"kind", *kind}});
}

// `next`: its kind, then at most one further property.
Js<napi_value> write_next(napi_env env, const adm::AdmissionNext& next) {
  // Builds the object for one alternative. A null `name` means that the kind stands alone, and
  // `value` is then ignored. Otherwise `value` has been made before the call and may hold an
  // error, which is returned in place of the object.
  auto with = [&](const char* kind_word, const char* name, Js<napi_value> value) -> Js<napi_value> {
    auto kind = make_text(env, kind_word);
    if (!kind) return kind;
    if (name == nullptr) return make_object(env, {{"kind", *kind}});
    if (!value) return value;
    return make_object(env, {{"kind", *kind}, {name, *value}});
  };
  // The last branch takes any type not named before it and reads its `outcome`, so a new
  // alternative without such a member fails to compile here. The digits of a check code go out as
  // a number, which has no leading zeros: 0042 would arrive as 42.
  return std::visit(
      [&](const auto& n) -> Js<napi_value> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, adm::next::Message>) return with("message", nullptr, {});
        else if constexpr (std::is_same_v<N, adm::next::Sign>) return with("sign", "transcript", make_buffer(env, n.transcript));
        else if constexpr (std::is_same_v<N, adm::next::ShowScanCode>) return with("showScanCode", "code", make_buffer(env, n.code));
        else if constexpr (std::is_same_v<N, adm::next::EnterCheckCode>) return with("enterCheckCode", nullptr, {});
        else if constexpr (std::is_same_v<N, adm::next::ShowCheckCode>) return with("showCheckCode", "digits", make_whole(env, n.digits));
        else if constexpr (std::is_same_v<N, adm::next::ShowCode>) return with("showCode", "code", make_text(env, n.code));
        else if constexpr (std::is_same_v<N, adm::next::ShowRequest>) return with("showRequest", nullptr, {});
        else if constexpr (std::is_same_v<N, adm::next::EnterCode>) return with("enterCode", "attemptsLeft", make_whole(env, n.attempts_left));
        else return with("ended", "outcome", write_outcome(env, n.outcome));
      },
      next);
}

}  // namespace

// The index is not checked, so `kind` must be one of the values that have a word in the table.
const char* refusal_word(adm::RefusalKind kind) { return kRefusalWords[static_cast<std::size_t>(kind)]; }

const char* cancel_reason_word(adm::AdmissionCancelReason reason) {
  return kReasonWords[static_cast<std::size_t>(reason)];
}

// Reads `kind` first and then just the property it names; with kind "offer", a `grant` property
// beside it is not looked at. The comparison is exact, so "Offer" fails as an unknown variant.
Js<adm::Presentation> read_presentation(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "Presentation");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto kind = reader->required("kind", to_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "offer") return reader->required("offer", read_offer);
  if (*kind == "grant") return reader->required("grant", read_grant);
  return std::unexpected(JsError::with_code("InvalidArg", "Unknown variant `" + *kind + "`"));
}

Js<napi_value> write_presentation(napi_env env, const adm::Presentation& presentation) {
  if (const auto* offer = std::get_if<adm::Offer>(&presentation)) {
    auto kind = make_text(env, "offer");
    if (!kind) return kind;
    auto keys = write_node_keys(env, offer->keys);
    if (!keys) return keys;
    auto name = make_text(env, offer->name);
    if (!name) return name;
    auto body = make_object(env, {{"keys", *keys}, {"name", *name}});
    if (!body) return body;
    return make_object(env, {{"kind", *kind}, {"offer", *body}});
  }
  // Offer is ruled out by now. If the variant held anything but a Grant, std::get would throw
  // std::bad_variant_access, so a third kind of presentation needs a branch before this.
  const auto& grant = std::get<adm::Grant>(presentation);
  auto kind = make_text(env, "grant");
  if (!kind) return kind;
  auto long_term = make_buffer(env, grant.long_term_key);
  if (!long_term) return long_term;
  auto machines = make_array(env, grant.machines.size(), [&](std::size_t i) { return write_machine(env, grant.machines[i]); });
  if (!machines) return machines;
  auto body = make_object(env, {{"longTermKey", *long_term}, {"machines", *machines}});
  if (!body) return body;
  return make_object(env, {{"kind", *kind}, {"grant", *body}});
}

// The messages keep their order, since element i of `send` is made from step.send[i]. A step with
// nothing to send gives an empty array and not a missing property, so a script can loop over
// `send` without testing for it.
Js<napi_value> write_step(napi_env env, const adm::AdmissionStep& step) {
  auto send = make_array(env, step.send.size(), [&](std::size_t i) { return make_buffer(env, step.send[i]); });
  if (!send) return send;
  auto next = write_next(env, step.next);
  if (!next) return next;
  return make_object(env, {{"send", *send}, {"next", *next}});
}

}  // namespace tovanik::transport::node
