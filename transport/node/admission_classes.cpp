/*
 * Carries JavaScript calls into the admission machines and their answers back, as Node-API
 * callbacks. A callback reads its arguments in order, unwraps the native object behind `this` if
 * it needs one, checks the time, calls the machine and turns the result into a plain object, a
 * Buffer, a number or a new instance. Failures travel as Js errors up to run_callback, so no step
 * after a failed one runs. A script constructs ScanCodes and gets a ScanShower from its show,
 * while the static scan yields a ScanScanner; the two sides then share the templates for poll,
 * cancel, receive and signed.
 */
#include "transport/node/admission_classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/core/admission/scan_codes.h"
#include "transport/core/admission/scan_scanner.h"
#include "transport/core/admission/scan_shower.h"
#include "transport/node/admission_objects.h"
#include "transport/node/classes.h"
#include "transport/node/convert.h"

namespace tovanik::transport::node {

namespace adm = admission;
using adm::scan::ScanCodes;
using adm::scan::ScanScanner;
using adm::scan::ScanShower;

namespace {

// The time rule: refused times fail "GenericFailure", or "InvalidArgument" in the methods that can
// also be refused by the machine.
enum class TimeCode { Generic, Invalid };

// Turns a JavaScript number into the machine's time, or fails with one fixed message whose code
// depends on the caller. Methods on an instance call this after unwrapping `this`, so a wrong
// receiver is reported before a refused time.
Js<std::uint64_t> checked_time(double value, TimeCode code) {
  if (auto now = time_of(value)) return *now;
  JsError error = JsError::with_code("GenericFailure", std::string(kTimeMessage));
  return std::unexpected(code == TimeCode::Invalid ? invalid(std::move(error)) : std::move(error));
}

// ---- ScanCodes

napi_value codes_construct(napi_env env, napi_callback_info info) {
  // The time is checked before the machine is made, so a refused time leaves `this` without a
  // native object.
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 1);
    if (!call) return std::unexpected(call.error());
    auto time = to_time(env, call->args[0]);
    if (!time) return std::unexpected(time.error());
    auto now = checked_time(*time, TimeCode::Generic);
    if (!now) return std::unexpected(now.error());
    auto codes = std::make_shared<ScanCodes>(*now);
    // From here the machine belongs to the JavaScript object through its Handle. The ClassId given
    // here has to be the one that show and notBefore pass to unwrap_native.
    if (auto wrapped = wrap(env, call->self, ClassId::ScanCodes, std::make_unique<Handle<ScanCodes>>(std::move(codes)));
        !wrapped) {
      return std::unexpected(wrapped.error());
    }
    return call->self;
  });
}

// Out of line: the short path of notBefore (below) stays a small function.
[[gnu::noinline]] napi_value codes_not_before_full(napi_env env, napi_callback_info info) {
  // The same answer as the short path, but through run_callback, where a failed step has a Js
  // error to carry. A change to what notBefore returns has to be made in both.
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 0);
    if (!call) return std::unexpected(call.error());
    auto codes = unwrap_native<ScanCodes>(env, *call, ClassId::ScanCodes);
    if (!codes) return std::unexpected(codes.error());
    return make_whole(env, (*codes)->not_before());
  });
}

napi_value codes_not_before(napi_env env, napi_callback_info info) {
  return read_only_call<ScanCodes>(
      env, info, ClassId::ScanCodes,
      [](napi_env env, const ScanCodes& codes) -> napi_value {
        // The lambda returns a bare napi_value and has no room for an error, so null is its sign
        // that the number could not be created.
        napi_value value = nullptr;
        return create_whole(env, codes.not_before(), &value) == napi_ok ? value : nullptr;
      },
      codes_not_before_full);
}

// Opens an exchange and returns the ScanShower that drives it. Arguments are converted in the
// order presentation, rendezvous, time, and the first bad one decides the error, even when `this`
// is wrong as well. A refusal by the machine itself goes through refused(), apart from the type
// and time errors.
napi_value codes_show(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 3);
    if (!call) return std::unexpected(call.error());
    auto presentation = read_presentation(env, call->args[0]);
    if (!presentation) return std::unexpected(presentation.error());
    auto rendezvous = to_bytes(env, call->args[1]);
    if (!rendezvous) return std::unexpected(rendezvous.error());
    auto time = to_time(env, call->args[2]);
    if (!time) return std::unexpected(time.error());
    auto codes = unwrap_native<ScanCodes>(env, *call, ClassId::ScanCodes);
    if (!codes) return std::unexpected(codes.error());
    auto now = checked_time(*time, TimeCode::Invalid);
    if (!now) return std::unexpected(now.error());
    auto shower = (*codes)->show(*presentation, *rendezvous, *now);
    if (!shower) return std::unexpected(refused(shower.error()));
    // The shower gets two owners: the Handle passed to new_instance and this local pointer. The
    // local one is needed below, because after a failed new_instance it is the way left to reach
    // the shower and cancel it.
    auto handle = std::make_shared<ScanShower>(*shower);
    auto instance = new_instance(env, ClassId::ScanShower, nullptr, std::make_unique<Handle<ScanShower>>(handle));
    // JavaScript never got the shower: end its exchange so that the registry is not busy with it.
    if (!instance) handle->cancel(*now);
    return instance;
  });
}

// ---- the two sides: poll, cancel, receive, signed (and enterCheckCode on the shower)

template <class Side>
napi_value side_poll(napi_env env, napi_callback_info info, ClassId id, bool cancel) {
  // One body serves poll and cancel, since both take just a time and return a step. Neither result
  // is tested for an error: the machine reports the end of an exchange inside the step, so a
  // script must look at `next` and not wait for an exception.
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 1);
    if (!call) return std::unexpected(call.error());
    auto time = to_time(env, call->args[0]);
    if (!time) return std::unexpected(time.error());
    auto side = unwrap_native<Side>(env, *call, id);
    if (!side) return std::unexpected(side.error());
    auto now = checked_time(*time, TimeCode::Generic);
    if (!now) return std::unexpected(now.error());
    return write_step(env, cancel ? (*side)->cancel(*now) : (*side)->poll(*now));
  });
}

// Hands the peer's bytes to the machine. What the machine makes of them comes back as a step, not
// as an error, so this method throws for a wrong argument, receiver or time or a failed
// conversion, but has no path through refused(). That is why it uses the Generic time code.
template <class Side>
napi_value side_receive(napi_env env, napi_callback_info info, ClassId id) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 2);
    if (!call) return std::unexpected(call.error());
    auto message = to_bytes(env, call->args[0]);
    if (!message) return std::unexpected(message.error());
    auto time = to_time(env, call->args[1]);
    if (!time) return std::unexpected(time.error());
    auto side = unwrap_native<Side>(env, *call, id);
    if (!side) return std::unexpected(side.error());
    auto now = checked_time(*time, TimeCode::Generic);
    if (!now) return std::unexpected(now.error());
    return write_step(env, (*side)->receive(*message, *now));
  });
}

// Takes finished signature bytes from the script; the transcript goes out to it in a step of kind
// "sign". Unlike poll and receive, the machine can refuse this call outright, hence the Invalid
// time code.
template <class Side>
napi_value side_signed(napi_env env, napi_callback_info info, ClassId id) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 2);
    if (!call) return std::unexpected(call.error());
    auto signature = to_bytes(env, call->args[0]);
    if (!signature) return std::unexpected(signature.error());
    auto time = to_time(env, call->args[1]);
    if (!time) return std::unexpected(time.error());
    auto side = unwrap_native<Side>(env, *call, id);
    if (!side) return std::unexpected(side.error());
    auto now = checked_time(*time, TimeCode::Invalid);
    if (!now) return std::unexpected(now.error());
    // Two layers of result: an error here means the call was refused and is thrown, while a step,
    // even one whose `next` is "ended", is returned as a normal value.
    auto step = (*side)->sign(*signature, *now);
    if (!step) return std::unexpected(refused(step.error()));
    return write_step(env, *step);
  });
}

// Node-API takes plain functions of this signature, so each pairing of class and method needs its
// own small wrapper. The template argument and the ClassId must name the same class, because
// unwrap_native uses both to turn `this` into a Side.
napi_value shower_poll(napi_env env, napi_callback_info info) {
  return side_poll<ScanShower>(env, info, ClassId::ScanShower, false);
}
napi_value shower_cancel(napi_env env, napi_callback_info info) {
  return side_poll<ScanShower>(env, info, ClassId::ScanShower, true);
}
napi_value shower_receive(napi_env env, napi_callback_info info) {
  return side_receive<ScanShower>(env, info, ClassId::ScanShower);
}
napi_value shower_signed(napi_env env, napi_callback_info info) {
  return side_signed<ScanShower>(env, info, ClassId::ScanShower);
}

// Exists on the shower alone. The entry is passed on as text and is not parsed here, so leading
// zeros and spaces reach the machine as they were typed: "007" stays three characters.
napi_value shower_enter_check_code(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 2);
    if (!call) return std::unexpected(call.error());
    auto entry = to_text(env, call->args[0]);
    if (!entry) return std::unexpected(entry.error());
    auto time = to_time(env, call->args[1]);
    if (!time) return std::unexpected(time.error());
    auto shower = unwrap_native<ScanShower>(env, *call, ClassId::ScanShower);
    if (!shower) return std::unexpected(shower.error());
    auto now = checked_time(*time, TimeCode::Invalid);
    if (!now) return std::unexpected(now.error());
    auto step = (*shower)->enter_check_code(*entry, *now);
    if (!step) return std::unexpected(refused(step.error()));
    return write_step(env, *step);
  });
}

// Static, so there is no native object to unwrap and the scanner comes into being in this call.
// The bytes of the code are converted first, then the presentation, then the time; a refused scan
// creates no JavaScript object.
napi_value scanner_scan(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 3);
    if (!call) return std::unexpected(call.error());
    auto code = to_bytes(env, call->args[0]);
    if (!code) return std::unexpected(code.error());
    auto presentation = read_presentation(env, call->args[1]);
    if (!presentation) return std::unexpected(presentation.error());
    auto time = to_time(env, call->args[2]);
    if (!time) return std::unexpected(time.error());
    auto now = checked_time(*time, TimeCode::Invalid);
    if (!now) return std::unexpected(now.error());
    auto scanner = ScanScanner::scan(*code, *presentation, *now);
    if (!scanner) return std::unexpected(refused(scanner.error()));
    // In a call such as ScanScanner.scan(...), `this` is the class itself, so call->self hands
    // new_instance the constructor. In show, `this` is a ScanCodes and not the class wanted, which
    // is why null is passed there.
    return new_instance(env, ClassId::ScanScanner, call->self,
                        std::make_unique<Handle<ScanScanner>>(std::make_shared<ScanScanner>(std::move(*scanner))));
  });
}

napi_value scanner_poll(napi_env env, napi_callback_info info) {
  return side_poll<ScanScanner>(env, info, ClassId::ScanScanner, false);
}
napi_value scanner_cancel(napi_env env, napi_callback_info info) {
  return side_poll<ScanScanner>(env, info, ClassId::ScanScanner, true);
}
napi_value scanner_receive(napi_env env, napi_callback_info info) {
  return side_receive<ScanScanner>(env, info, ClassId::ScanScanner);
}
napi_value scanner_signed(napi_env env, napi_callback_info info) {
  return side_signed<ScanScanner>(env, info, ClassId::ScanScanner);
}

// Reads from the scanner without a time argument, so no time error is possible here. The bytes are
// returned as a Buffer.
napi_value scanner_rendezvous(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Js<napi_value> {
    auto call = read_call(env, info, 0);
    if (!call) return std::unexpected(call.error());
    auto scanner = unwrap_native<ScanScanner>(env, *call, ClassId::ScanScanner);
    if (!scanner) return std::unexpected(scanner.error());
    return make_buffer(env, (*scanner)->rendezvous());
  });
}

}  // namespace

// Defines the classes one after another and stops at the first failure. The array is taken by
// reference with its size, so a caller with an array of another length does not compile.
Js<void> define_admission_classes(napi_env env, napi_value (&constructors)[3]) {
  auto codes = define_class(env, "ScanCodes", codes_construct,
                      {method_property("notBefore", codes_not_before), method_property("show", codes_show)});
  if (!codes) return std::unexpected(codes.error());
  // ScanShower and ScanScanner get no_constructor because their instances come from show and scan,
  // which supply the native machine along with the object.
  auto shower = define_class(env, "ScanShower", no_constructor,
                       {method_property("cancel", shower_cancel), method_property("enterCheckCode", shower_enter_check_code),
                        method_property("poll", shower_poll), method_property("receive", shower_receive),
                        method_property("signed", shower_signed)});
  if (!shower) return std::unexpected(shower.error());
  auto scanner = define_class(env, "ScanScanner", no_constructor,
                        {static_property("scan", scanner_scan),
                         method_property("cancel", scanner_cancel), method_property("poll", scanner_poll),
                         method_property("receive", scanner_receive), method_property("rendezvous", scanner_rendezvous),
                         method_property("signed", scanner_signed)});
  if (!scanner) return std::unexpected(scanner.error());
  // The slots are filled after all the definitions have succeeded, so on an error the caller's
  // array is left as it was. The order is part of the contract with the caller.
  constructors[0] = *codes;
  constructors[1] = *shower;
  constructors[2] = *scanner;
  return {};
}

}  // namespace tovanik::transport::node
