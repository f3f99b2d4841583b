/*
 * Turns calls on two JavaScript classes into operations on the transport endpoint and its loopback
 * proxies. A callback converts its arguments, unwraps `this` where it needs the instance, and then
 * either answers at once or passes a coroutine to `start`. The coroutine runs on run-time threads,
 * where no Node-API value can be made, so it ends with an Outcome: a failure, or a function that
 * Promises later calls on the JavaScript thread to build the result. A proxy can outlive its
 * JavaScript object, held by a task until the endpoint's root token is cancelled.
 */
#include "transport/node/endpoint_classes.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancellation.h"
#include "transport/core/crypto/secret.h"
#include "transport/core/endpoint/endpoint.h"
#include "transport/core/proxy/loopback_proxy.h"
#include "transport/node/classes.h"
#include "transport/node/convert.h"
#include "transport/node/promises.h"
#include "transport/node/runtime.h"

namespace tovanik::transport::node {

namespace ep = endpoint;
using proxy::LoopbackProxy;
using Outcome = Promises::Outcome;

JsError failed(const ep::TransportError& error) { return JsError::with_code("GenericFailure", error.message()); }

namespace {

// The native object of a JavaScript LoopbackProxy: the proxy and its endpoint's root token. When the
// host collects the object, the proxy is handed to a task that keeps it until the endpoint ends.
struct ProxyBox {
  // Moved out only by the ProxyHandle destructor, so methods called on a live JavaScript object
  // use it without a null check.
  std::shared_ptr<LoopbackProxy> proxy;
  common::async::CancellationToken root;
};

// Both parameters are taken by value because the coroutine frame outlives the handle that starts
// it; the frame's reference keeps the proxy alive after the JavaScript object is gone.
asio::awaitable<void> keep_until_cancelled(std::shared_ptr<LoopbackProxy> proxy, common::async::CancellationToken root) {
  co_await root.async_wait(asio::use_awaitable);
  proxy.reset();
}

struct ProxyHandle final : Wrapped {
  explicit ProxyHandle(std::shared_ptr<ProxyBox> b) : box(std::move(b)) {}
  ~ProxyHandle() override {
    if (box && box->proxy && !box->root.is_cancelled()) {
      // The proxy moves into the task while the token is copied, so the task needs nothing from
      // the box, which may be freed as soon as this destructor returns. With the root already
      // cancelled there is nothing to wait for, and the proxy goes with the box.
      asio::co_spawn(RunTime::process().executor(), keep_until_cancelled(std::move(box->proxy), box->root),
                     asio::detached);
    }
  }
  std::shared_ptr<ProxyBox> box;
};

// ---- plain objects

Js<ep::EndpointConfig> read_config(napi_env env, napi_value value) {
  // The secret key is read first, so from then on each failing return has to wipe it. A field
  // added below must do the same, or one bad property would leave key bytes in freed memory.
  auto reader = ObjectReader::open(env, value, "EndpointConfig");
  if (!reader) return std::unexpected(reader.error());
  auto secret = reader->required("secretKey", to_bytes);
  if (!secret) return std::unexpected(secret.error());
  ep::EndpointConfig config;
  config.secret_key = std::move(*secret);
  auto relays = reader->required("relayUrls", to_texts);
  if (!relays) {
    crypto::wipe(config.secret_key);
    return std::unexpected(relays.error());
  }
  config.relay_urls = std::move(*relays);
  auto relay_only = reader->required("relayOnly", to_bool);
  if (!relay_only) {
    crypto::wipe(config.secret_key);
    return std::unexpected(relay_only.error());
  }
  config.relay_only = *relay_only;
  auto port = reader->get("port");
  // `port` has three states: a failed read, an absent value and a value. An absent one skips this
  // block and leaves the default of config.port in place.
  if (port && *port) {
    auto number = to_port(env, **port);
    // A failed conversion is folded back into `port`, so that it shares the wipe and return below
    // with a failed read.
    if (!number) port = std::unexpected(decorate(number.error(), "EndpointConfig", "port"));
    else config.port = *number;
  }
  if (!port) {
    crypto::wipe(config.secret_key);
    return std::unexpected(port.error());
  }
  // The key leaves here unwiped inside the returned config; endpoint_bind moves it straight into a
  // ConfigCopy, whose deleter takes over the wiping.
  return config;
}

// Reads the argument of both `proxy` and `setHost`. All three properties are required, and the
// first that fails, in the order below, is the one reported.
Js<ep::HostAddress> read_host(napi_env env, napi_value value) {
  auto reader = ObjectReader::open(env, value, "HostAddress");
  if (!reader) return std::unexpected(reader.error());
  auto id = reader->required("endpointId", to_text);
  if (!id) return std::unexpected(id.error());
  auto relays = reader->required("relayUrls", to_texts);
  if (!relays) return std::unexpected(relays.error());
  auto direct = reader->required("directAddresses", to_texts);
  if (!direct) return std::unexpected(direct.error());
  return ep::HostAddress{std::move(*id), std::move(*relays), std::move(*direct)};
}

// Writes the same three property names that read_host requires, so the result of one endpoint's
// `address` can be given to another's `proxy` as it stands. Keep the two in step when a property
// changes.
Js<napi_value> write_host(napi_env env, const ep::HostAddress& host) {
  auto id = make_text(env, host.endpoint_id);
  if (!id) return id;
  auto relays = make_texts(env, host.relay_urls);
  if (!relays) return relays;
  auto direct = make_texts(env, host.direct_addresses);
  if (!direct) return direct;
  return make_object(env, {{"endpointId", *id}, {"relayUrls", *relays}, {"directAddresses", *direct}});
}

// `refusal` is added only when the state has one, so JavaScript otherwise finds the property
// missing, not null.
Js<napi_value> write_relay_state(napi_env env, const ep::RelayState& state) {
  auto url = make_text(env, state.url);
  if (!url) return url;
  auto connected = make_bool(env, state.connected);
  if (!connected) return connected;
  auto object = make_object(env, {{"url", *url}, {"connected", *connected}});
  if (!object || !state.refusal) return object;
  auto refusal = make_text(env, *state.refusal);
  if (!refusal) return refusal;
  if (auto set = set_property(env, *object, "refusal", *refusal); !set) return std::unexpected(set.error());
  return object;
}

// ---- call steps shared by the methods

// Starts `work` for the Promise of the call, keeping `this` until it settles.
Js<napi_value> start(napi_env env, const CallInfo& call, asio::awaitable<Outcome> work) {
  // Registration stores `promises` near its end, so it is still empty if registration stopped
  // after the classes were exported. Returning here destroys `work` unstarted, together with the
  // inputs held in its frame.
  Promises* promises = call.data != nullptr ? call.data->promises.get() : nullptr;
  if (promises == nullptr) return std::unexpected(JsError::with_code("GenericFailure", "the module is not registered"));
  return promises->start(env, call.self, std::move(work));
}

Outcome settle_with_failure(const ep::TransportError& error) { return std::unexpected(failed(error)); }

// ---- Endpoint: Promise bodies (run on the run time; their inputs are copies)

// The config's secret key bytes are wiped however the task ends, also when it never runs (the
// bind operation wipes what it was handed).
struct WipeConfig {
  // Wipes before deleting, since the bytes can no longer be reached once the memory is back on the
  // heap.
  void operator()(ep::EndpointConfig* config) const {
    crypto::wipe(config->secret_key);
    delete config;
  }
};
using ConfigCopy = std::unique_ptr<ep::EndpointConfig, WipeConfig>;

// The Promise keeps `this` of `bind` (the constructor the instance is made from).
asio::awaitable<Outcome> bind_task(ConfigCopy config) {
  auto bound = co_await ep::Endpoint::bind(RunTime::process().executor(), std::move(*config));
  if (!bound) co_return settle_with_failure(bound.error());
  // The endpoint cannot become a JavaScript object on this thread, so it travels inside the
  // function. If the environment closes first, Promises drops the outcome and with it this
  // reference to the endpoint.
  co_return Promises::Settle([endpoint = std::move(*bound)](napi_env env, napi_value constructor) -> Js<napi_value> {
    return new_instance(env, ClassId::Endpoint, constructor, std::make_unique<Handle<ep::Endpoint>>(endpoint));
  });
}

// As in the other tasks, the shared_ptr is taken by value: the frame holds its own reference, so
// the endpoint lasts until the operation ends even if the environment is torn down meanwhile.
asio::awaitable<Outcome> close_task(std::shared_ptr<ep::Endpoint> endpoint) {
  co_await endpoint->close();
  co_return settle_undefined();
}

asio::awaitable<Outcome> rebind_task(std::shared_ptr<ep::Endpoint> endpoint) {
  auto done = co_await endpoint->rebind();
  if (!done) co_return settle_with_failure(done.error());
  co_return settle_undefined();
}

// `forward` is not awaited, but wrapping it in a task still moves the call to a run-time thread
// and lets its failure reject the Promise instead of failing the JavaScript call.
asio::awaitable<Outcome> forward_task(std::shared_ptr<ep::Endpoint> endpoint, std::string target) {
  auto done = endpoint->forward(std::move(target));
  if (!done) co_return settle_with_failure(done.error());
  co_return settle_undefined();
}

asio::awaitable<Outcome> set_relays_task(std::shared_ptr<ep::Endpoint> endpoint, std::vector<std::string> urls) {
  auto done = co_await endpoint->set_relays(std::move(urls));
  if (!done) co_return settle_with_failure(done.error());
  co_return settle_undefined();
}

asio::awaitable<Outcome> network_change_task(std::shared_ptr<ep::Endpoint> endpoint) {
  co_await endpoint->network_change();
  co_return settle_undefined();
}

asio::awaitable<Outcome> proxy_task(std::shared_ptr<ep::Endpoint> endpoint, ep::HostAddress host) {
  auto made = co_await endpoint->proxy(std::move(host));
  if (!made) co_return settle_with_failure(made.error());
  // Pairs the proxy with this endpoint's root token, because the ProxyHandle destructor needs the
  // token at a time when it has no endpoint at hand.
  auto box = std::make_shared<ProxyBox>(ProxyBox{std::move(*made), endpoint->shared()->root});
  co_return Promises::Settle([box](napi_env env, napi_value) -> Js<napi_value> {
    // `nullptr` stands where bind_task passes a constructor: the `this` kept for this call is an
    // Endpoint instance, which cannot construct a LoopbackProxy.
    return new_instance(env, ClassId::LoopbackProxy, nullptr, std::make_unique<ProxyHandle>(box));
  });
}

// ---- Endpoint callbacks

napi_value endpoint_bind(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 1);
    if (!call) return std::unexpected(call.error());
    auto config = read_config(env, call->args[0]);
    if (!config) return std::unexpected(config.error());
    // The config goes into a ConfigCopy before the coroutine is made, so the key is wiped also
    // when `start` refuses: destroying an unstarted coroutine destroys its parameters.
    return start(env, *call, bind_task(ConfigCopy(new ep::EndpointConfig(std::move(*config)))));
  });
}

using EndpointPtr = std::shared_ptr<ep::Endpoint>;

// An Endpoint method without arguments: unwraps `this` and runs `body(call, endpoint)`.
template <class Body>
napi_value endpoint_method0(napi_env env, napi_callback_info info, Body body) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 0);
    if (!call) return std::unexpected(call.error());
    auto endpoint = unwrap_shared<ep::Endpoint>(env, *call, ClassId::Endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    // `body` gets a reference to the shared_ptr inside the wrapped object, good for this call
    // only. A body that starts a task passes it by value, which gives the task its own reference.
    return body(*call, **endpoint);
  });
}

// An Endpoint method with one argument converted by `convert`.
template <class Convert, class Body>
napi_value endpoint_method1(napi_env env, napi_callback_info info, Convert convert, Body body) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 1);
    if (!call) return std::unexpected(call.error());
    // The argument is converted before `this` is unwrapped, so a call with both a bad argument and
    // a wrong object reports the argument.
    auto argument = convert(env, call->args[0]);
    if (!argument) return std::unexpected(argument.error());
    auto endpoint = unwrap_shared<ep::Endpoint>(env, *call, ClassId::Endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    return body(*call, **endpoint, std::move(*argument));
  });
}

napi_value endpoint_port(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info, [&](const CallInfo&, const EndpointPtr& e) -> Js<napi_value> {
    auto port = e->port();
    return port ? make_whole(env, *port) : make_null(env);
  });
}

napi_value endpoint_close(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info, [&](const CallInfo& call, const EndpointPtr& e) { return start(env, call, close_task(e)); });
}

napi_value endpoint_rebind(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info, [&](const CallInfo& call, const EndpointPtr& e) { return start(env, call, rebind_task(e)); });
}

napi_value endpoint_network_change(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info,
                          [&](const CallInfo& call, const EndpointPtr& e) { return start(env, call, network_change_task(e)); });
}

napi_value endpoint_address(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info, [&](const CallInfo&, const EndpointPtr& e) { return write_host(env, e->address()); });
}

napi_value endpoint_relay_states(napi_env env, napi_callback_info info) {
  return endpoint_method0(env, info, [&](const CallInfo&, const EndpointPtr& e) {
    // Held by value, so the length given to make_array and the elements read by index come from
    // the same list even if relay states change meanwhile.
    const auto states = e->relay_states();
    return make_array(env, states.size(), [&](std::size_t i) { return write_relay_state(env, states[i]); });
  });
}

napi_value endpoint_proxy(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, read_host, [&](const CallInfo& call, const EndpointPtr& e, ep::HostAddress host) {
    return start(env, call, proxy_task(e, std::move(host)));
  });
}

napi_value endpoint_forward(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, to_text, [&](const CallInfo& call, const EndpointPtr& e, std::string target) {
    return start(env, call, forward_task(e, std::move(target)));
  });
}

napi_value endpoint_set_relays(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, to_texts, [&](const CallInfo& call, const EndpointPtr& e, std::vector<std::string> urls) {
    return start(env, call, set_relays_task(e, std::move(urls)));
  });
}

napi_value endpoint_route(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, to_text, [&](const CallInfo&, const EndpointPtr& e, std::string id) -> Js<napi_value> {
    auto route = e->route(id);
    if (!route) return make_null(env);
    // Only Relay is tested by name and any other route becomes "direct", so a new Route value
    // would need its own word here. An id without a route has given null above.
    return make_text(env, *route == p2p::Route::Relay ? "relay" : "direct");
  });
}

napi_value endpoint_refusal(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, to_text, [&](const CallInfo&, const EndpointPtr& e, std::string id) -> Js<napi_value> {
    auto refusal = e->refusal(id);
    if (!refusal) return make_null(env);
    // A refusal other than Removed is told as "no-place", so this choice too must grow with the
    // enum.
    return make_text(env, *refusal == ep::Refusal::Removed ? "removed" : "no-place");
  });
}

napi_value endpoint_disconnect(napi_env env, napi_callback_info info) {
  return endpoint_method1(env, info, to_texts,
                          [&](const CallInfo&, const EndpointPtr& e, std::vector<std::string> keys) -> Js<napi_value> {
                            // Runs on the JavaScript thread without a Promise, so a transport
                            // error fails the call itself and the returned strings are handed back
                            // directly.
                            auto rest = e->disconnect(std::move(keys));
                            if (!rest) return std::unexpected(failed(rest.error()));
                            return make_texts(env, *rest);
                          });
}

napi_value endpoint_admit_keys(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    // Written out because the shared helpers take at most one argument. Both lists are converted
    // before `this` is unwrapped, as in endpoint_method1, and a bad first list is reported before
    // the second is looked at.
    auto call = read_call(env, info, 2);
    if (!call) return std::unexpected(call.error());
    auto stated = to_texts(env, call->args[0]);
    if (!stated) return std::unexpected(stated.error());
    auto removed = to_texts(env, call->args[1]);
    if (!removed) return std::unexpected(removed.error());
    auto endpoint = unwrap_shared<ep::Endpoint>(env, *call, ClassId::Endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto rest = (**endpoint)->admit_keys(std::move(*stated), std::move(*removed));
    if (!rest) return std::unexpected(failed(rest.error()));
    return make_texts(env, *rest);
  });
}

// ---- LoopbackProxy callbacks

// The proxy box of `this`, for the length of the call.
Js<ProxyBox*> unwrap_proxy(napi_env env, const CallInfo& call) {
  // The cast holds because unwrap is asked for the LoopbackProxy class id, which proxy_task gives
  // to ProxyHandle objects. The box belongs to the handle, so the pointer must not be kept past
  // the call.
  auto box = unwrap(env, call, ClassId::LoopbackProxy);
  if (!box) return std::unexpected(box.error());
  return static_cast<ProxyHandle*>(*box)->box.get();
}

napi_value proxy_port(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 0);
    if (!call) return std::unexpected(call.error());
    auto box = unwrap_proxy(env, *call);
    if (!box) return std::unexpected(box.error());
    return make_whole(env, (*box)->proxy->port());
  });
}

// Closes the proxy but leaves it in the box, so `port`, `setHost` or a second `close` still reach
// the same proxy object.
napi_value proxy_close(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 0);
    if (!call) return std::unexpected(call.error());
    auto box = unwrap_proxy(env, *call);
    if (!box) return std::unexpected(box.error());
    (*box)->proxy->close();
    return make_undefined(env);
  });
}

napi_value proxy_set_host(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 1);
    if (!call) return std::unexpected(call.error());
    auto host = read_host(env, call->args[0]);
    if (!host) return std::unexpected(host.error());
    auto box = unwrap_proxy(env, *call);
    if (!box) return std::unexpected(box.error());
    if (auto set = (*box)->proxy->set_host(std::move(*host)); !set) return std::unexpected(failed(set.error()));
    return make_undefined(env);
  });
}

}  // namespace

Js<void> define_endpoint_classes(napi_env env, napi_value (&constructors)[2]) {
  auto endpoint = define_class(env, "Endpoint", no_constructor,
                               {static_property("bind", endpoint_bind),
                                method_property("address", endpoint_address),
                                method_property("admitKeys", endpoint_admit_keys),
                                method_property("close", endpoint_close),
                                method_property("disconnect", endpoint_disconnect),
                                method_property("forward", endpoint_forward),
                                method_property("networkChange", endpoint_network_change),
                                method_property("port", endpoint_port),
                                method_property("proxy", endpoint_proxy),
                                method_property("rebind", endpoint_rebind),
                                method_property("refusal", endpoint_refusal),
                                method_property("relayStates", endpoint_relay_states),
                                method_property("route", endpoint_route),
                                method_property("setRelays", endpoint_set_relays)});
  if (!endpoint) return std::unexpected(endpoint.error());
  // An accessor with a getter and no setter: LoopbackProxy's `port` is read as a plain property,
  // while Endpoint's `port` is a method to call. The cast is needed because or-ing two enum values
  // gives an integer.
  const napi_property_descriptor port = {"port", nullptr, nullptr, proxy_port, nullptr, nullptr,
                                         static_cast<napi_property_attributes>(napi_enumerable | napi_configurable),
                                         nullptr};
  auto loopback = define_class(env, "LoopbackProxy", no_constructor,
                               {method_property("close", proxy_close), method_property("setHost", proxy_set_host), port});
  if (!loopback) return std::unexpected(loopback.error());
  // Written only once both definitions have succeeded; on failure the caller's array is untouched.
  // register_module reads the slots by these fixed positions.
  constructors[0] = *endpoint;
  constructors[1] = *loopback;
  return {};
}

}  // namespace tovanik::transport::node
