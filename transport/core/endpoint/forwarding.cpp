// The endpoint's calls of the host side: the forward target and the admitted key sets.
#include "transport/core/endpoint/endpoint.h"

namespace tovanik::transport::endpoint {

namespace {

// Parses each text as a key; the ones that are not keys are appended to `bad` in their order.
KeySet parse_keys(const std::vector<std::string>& texts, std::vector<std::string>& bad) {
  // Equal keys collapse in the set, but a bad text that occurs twice is appended twice. `bad` is
  // not cleared, so one vector can gather the rejects of several calls.
  KeySet keys;
  for (const auto& text : texts) {
    auto key = p2p::PublicKey::parse(text);
    if (key) {
      keys.insert(*key);
    } else {
      bad.push_back(text);
    }
  }
  return keys;
}

}  // namespace

// The target is parsed before the state is locked, so a malformed address is reported whatever
// state the endpoint is in. A target can be set once: a second call gets already_forwards and
// leaves the first in place.
std::expected<void, TransportError> Endpoint::forward(std::string target) {
  auto parsed = p2p::parse_socket_address(target);
  if (!parsed) return std::unexpected(TransportError::forward_target(std::move(target), parsed.error().message));
  std::optional<forward::Forwarder> start;
  {
    // The inner scope ends before spawn_forwarder, so the forwarder is made under the state lock
    // and started outside it.
    auto state = shared_->lock_open();
    if (!state) return std::unexpected(state.error());
    if ((*state)->forward) return std::unexpected(TransportError::already_forwards());
    (*state)->forward = *parsed;
    start = (*state)->forwarder(shared_->settings().first_stream);
  }
  shared_->spawn_forwarder(std::move(start));
  return {};
}

// Bad texts do not fail the call: the valid keys still take effect, and the rejects come back with
// those of `stated` ahead of those of `removed`.
std::expected<std::vector<std::string>, TransportError> Endpoint::admit_keys(std::vector<std::string> stated,
                                                                            std::vector<std::string> removed) {
  std::vector<std::string> bad;
  KeySet stated_keys = parse_keys(stated, bad);
  KeySet removed_keys = parse_keys(removed, bad);
  auto state = shared_->lock_open();
  if (!state) return std::unexpected(state.error());
  auto cell = (*state)->admission;
  // Lock order: the endpoint state first, then the admission mutex, both held until return.
  std::lock_guard lock(cell->mutex);
  cell->admission.set_keys(std::move(stated_keys), std::move(removed_keys));
  return bad;
}

// Like admit_keys, acts on the keys that parse and returns the texts that do not.
std::expected<std::vector<std::string>, TransportError> Endpoint::disconnect(std::vector<std::string> keys) {
  std::vector<std::string> bad;
  const KeySet parsed = parse_keys(keys, bad);
  auto state = shared_->lock_open();
  if (!state) return std::unexpected(state.error());
  auto cell = (*state)->admission;
  std::lock_guard lock(cell->mutex);
  cell->admission.disconnect(parsed);
  return bad;
}

}  // namespace tovanik::transport::endpoint
