// Router methods of network variables: enabling a type, watching its changes, publishing,
// reading with a staleness bound, and reading the cache alone. Type ids must be registered
// (ValueError "bad data type"); the built-in ids 1 to 18 are refused by the core.
#include <array>
#include <optional>

#include "config/registry.hpp"
#include "python_api/packet_class.hpp"
#include "python_api/py_adapters.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"
#include "services/network_variables.hpp"

namespace vrelmox::py {

namespace {

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// A type id argument that names a registered data type; ValueError "bad data type" otherwise.
std::optional<std::uint32_t> registered_type(PyObject* argument) {
  auto type = to_u32(argument, "ty");
  if (!type) return std::nullopt;
  if (!SchemaRegistry::global().data_type_exists(*type)) {
    raise_value_error("bad data type");
    return std::nullopt;
  }
  return type;
}

// Turns a lookup's inner result into a Python object: None when there is no packet, otherwise a
// Packet object made from the value. Both reading methods below use it as their conversion step.
PyObject* optional_packet(const std::optional<Packet>& packet) {
  if (!packet) Py_RETURN_NONE;
  return wrap_packet_object(*packet);
}

constexpr std::array<const char*, 3> kEnableParams = {"ty", "can_read", "can_write"};

// All three arguments are required. They are converted in order, and the first failure returns
// with its own exception set, before the router is touched.
PyObject* enable_network_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> in{};
    if (!match_arguments({"enable_network_variable", kEnableParams, 3}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto type = to_u32(in[0], "ty");
    if (!type) return nullptr;
    auto can_read = to_bool(in[1], "can_read");
    if (!can_read) return nullptr;
    auto can_write = to_bool(in[2], "can_write");
    if (!can_write) return nullptr;
    // The registry is asked only after every conversion, so a wrong can_write is reported ahead of
    // an unregistered type.
    if (!SchemaRegistry::global().data_type_exists(*type))
      return raise_value_error("bad data type");
    return call_router(self, Borrow::Shared, [&](Router& router) {
      return router.enable_network_variable(*type, *can_read, *can_write);
    });
  });
}

constexpr std::array<const char*, 2> kUpdateParams = {"ty", "callback"};

// Does by hand what call_router does for the other methods, because it needs the object's
// RouterData as well as the core Router: the callable has to be adopted and then kept in
// network_variable_callbacks.
PyObject* on_network_variable_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({"on_network_variable_update", kUpdateParams, 2}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    auto type = to_u32(in[0], "ty");
    if (!type) return nullptr;
    PyObject* callback = in[1];
    // Declared outside the block below, as is the status, because finish_call needs both after the
    // RouterCall has ended.
    CallbackCapture capture;
    Status status;
    {
      // Exclusive, since the call changes the object's own data: the adopted callables and the
      // list of kept references. Every early return inside the block ends the borrow through the
      // destructor.
      RouterCall call(self, Borrow::Exclusive);
      if (!call) return nullptr;
      if (!SchemaRegistry::global().data_type_exists(*type))
        return raise_value_error("bad data type");
      // Checked before the callable is adopted, so that a refused type leaves the object's data as
      // it was.
      status = check_network_variable_type(*type);
      if (status) {
        RouterData& data = call.data();
        status = call.node().on_network_variable_update(
            *type, py_network_variable_callback(data.adopted.adopt(callback)));
        // A reference is kept only if the core accepted the callback. Nothing takes entries out
        // here, so registering the same callable twice keeps two references.
        if (status) data.network_variable_callbacks.push_back(Ref::borrow(callback));
      }
    }
    // Runs after the block has let the router go, and turns the capture and the status into the
    // method's result or exception.
    return finish_call(capture, status);
  });
}

constexpr std::array<const char*, 1> kPacketParams = {"pkt"};

PyObject* set_network_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"set_network_variable", kPacketParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    const Packet* packet = packet_of(in[0]);
    if (packet == nullptr) {
      // The exception is already set by packet_of; this adds which parameter it concerns.
      add_parameter_note("pkt");
      return nullptr;
    }
    // The core call works on this copy, made before the router is taken, and not on the packet
    // inside the Python object.
    const Packet copy = *packet;
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return router.set_network_variable(copy); });
  });
}

constexpr std::array<const char*, 2> kGetParams = {"ty", "stale_after_ms"};

// Both arguments must be passed, but stale_after_ms may be None, which reaches the core as an
// empty optional. For example, (ty, None) sets no bound, while (ty, 500) passes 500.
PyObject* get_network_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({"get_network_variable", kGetParams, 2}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto type = to_u32(in[0], "ty");
    if (!type) return nullptr;
    std::optional<std::uint64_t> stale_after_ms;
    if (given(in[1])) {
      stale_after_ms = to_u64(in[1], "stale_after_ms");
      // An empty optional means a failed conversion here, not None: None never enters this branch.
      if (!stale_after_ms) return nullptr;
    }
    if (!SchemaRegistry::global().data_type_exists(*type))
      return raise_value_error("bad data type");
    // The result has two layers. An error in the Result becomes an exception in the frame, so the
    // conversion may dereference it unchecked; an empty optional inside a good Result becomes
    // None.
    return read_router(
        self, [&](Router& router) { return router.get_network_variable(*type, stale_after_ms); },
        [](const Result<std::optional<Packet>>& value) { return optional_packet(*value); });
  });
}

constexpr std::array<const char*, 1> kTypeParams = {"ty"};

// Takes no staleness bound and makes its own checks on the type and on read access before it looks
// at the cache.
PyObject* cached_network_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"cached_network_variable", kTypeParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto type = registered_type(in[0]);
    if (!type) return nullptr;
    return read_router(
        self,
        [&](Router& router) -> Result<std::optional<Packet>> {
          // The type check comes before the access check, so a type that cannot be a network
          // variable is reported as such and not as a missing permission.
          if (Status allowed = check_network_variable_type(*type); !allowed) {
            return fail(allowed.error());
          }
          // Without read access the caller gets an error, which leaves None to mean that the cache
          // returned no packet.
          if (!router.network_variable_can_read(*type)) {
            return fail(CoreError::permission_denied());
          }
          return router.cached_network_variable(*type);
        },
        [](const Result<std::optional<Packet>>& value) { return optional_packet(*value); });
  });
}

const PyMethodDef kMethods[] = {
    {"enable_network_variable", as_method(enable_network_variable), kFlags,
     "enable_network_variable($self, ty, can_read, can_write)\n--\n\n"},
    {"on_network_variable_update", as_method(on_network_variable_update), kFlags,
     "on_network_variable_update($self, ty, callback)\n--\n\n"},
    {"set_network_variable", as_method(set_network_variable), kFlags,
     "set_network_variable($self, pkt)\n--\n\n"},
    {"get_network_variable", as_method(get_network_variable), kFlags,
     "get_network_variable($self, ty, stale_after_ms)\n--\n\n"},
    {"cached_network_variable", as_method(cached_network_variable), kFlags,
     "cached_network_variable($self, ty)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_network_variable_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
