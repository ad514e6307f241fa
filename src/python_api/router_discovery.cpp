// Router members for the node's identity and for driving discovery by hand: the `sender_id` and
// `current_address` attributes, set_sender_id and configure_address, and announce_discovery,
// announce_leave and poll_discovery (periodic runs the same poll itself).
#include <array>

#include "python_api/node_methods.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// The closure argument goes unused, as kGetSet registers null for it. The first lambda reads the
// address from the Router and the second turns it into a Python int.
PyObject* get_current_address(PyObject* self, void*) {
  return read_router(
      self, [](Router& router) { return router.current_address(); },
      [](std::uint32_t address) { return new_int(address); });
}

constexpr std::array<const char*, 2> kAddressParams = {"address_mode", "requested_address"};

PyObject* configure_address(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({"configure_address", kAddressParams, 0}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    std::uint8_t mode = 0;
    std::uint32_t requested = 0;
    if (!convert(in[0], "address_mode", mode, to_u8) ||
        !convert(in[1], "requested_address", requested, to_u32)) {
      return nullptr;
    }
    // An explicit 0 and an omitted argument mean the same: configure_address() reaches the core as
    // mode 0 with address 1.
    if (requested == 0) requested = 1;
    // Modes 0, 1 and 2 pass; 3 to 255 fit a u8 but raise ValueError here, before the router is
    // taken.
    if (mode >= 3) {
      PyErr_SetString(PyExc_ValueError, "bad address_mode");
      return nullptr;
    }
    // The frame expects a Status, so the success value of the core call is dropped and only its
    // error is passed on.
    return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
      auto changed = router.configure_address(mode, requested);
      if (!changed) return fail(changed.error());
      return {};
    });
  });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// No null sentinel ends this table, since the span returned below carries its length. CPython
// parses each text up to the "--" line as the signature, so its names must match kAddressParams
// and the like.
const PyMethodDef kMethods[] = {
    {"set_sender_id", as_method(methods::set_sender_id<RouterData>), kFlags,
     "set_sender_id($self, sender_id)\n--\n\n"},
    {"configure_address", as_method(configure_address), kFlags,
     "configure_address($self, address_mode=0, requested_address=0)\n--\n\n"},
    {"announce_discovery", methods::announce_discovery<RouterData>, METH_NOARGS,
     "announce_discovery($self)\n--\n\n"},
    {"announce_leave", methods::announce_leave<RouterData>, METH_NOARGS,
     "announce_leave($self)\n--\n\n"},
    {"poll_discovery", methods::poll_discovery<RouterData>, METH_NOARGS,
     "poll_discovery($self)\n--\n\n"},
};

// A null setter makes an attribute read-only. The all-null last entry is required: CPython walks
// the table until it finds a null name.
PyGetSetDef kGetSet[] = {
    {"sender_id", methods::get_sender_id<RouterData>, nullptr, nullptr, nullptr},
    {"current_address", get_current_address, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::span<const PyMethodDef> router_discovery_methods() {
  return kMethods;
}

PyGetSetDef* router_getset() {
  return kGetSet;
}

}  // namespace vrelmox::py
