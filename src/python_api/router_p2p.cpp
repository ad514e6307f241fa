// Router methods of peer-to-peer messaging: the hostname lookup, port bindings, datagrams and
// streams. A destination named by hostname or address must be known to the node (BadArg
// otherwise); payloads are bytes objects. Binding keeps the callable in the object (and in the
// core's port list) until its port is cleared.
#include <array>
#include <optional>

#include "python_api/py_adapters.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"
#include "services/p2p_frames.hpp"

namespace vrelmox::py {

namespace {

// With these flags CPython passes a plain array of arguments: nargs positional ones, then the
// values of the keywords named in kwnames. match_arguments sorts both into the slots of `in`.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

using Bytes = std::span<const std::uint8_t>;

// A destination as a method names it: a hostname (str) or a node address (u32).
struct Destination {
  // A view, not a copy: the text must stay alive until find has run. The argument object does so,
  // as the caller holds it for the whole method call.
  std::optional<std::string_view> hostname;
  // Read only when hostname is empty.
  std::uint32_t address = 0;

  // Needs the Router, so it runs inside the borrowed call and not during argument conversion. An
  // empty result means the node is not known; the callers turn that into BadArg.
  std::optional<NodeIdentity> find(Router& router) const {
    return hostname ? router.resolve_hostname_address(*hostname)
                    : router.lookup_p2p_address(address);
  }
};

// Fills the one member that by_hostname selects, and returns false with the conversion's exception
// set. An empty str still counts as a hostname, so find then looks up by name and not by address
// 0.
bool convert_destination(PyObject* argument, bool by_hostname, Destination& out) {
  if (by_hostname) {
    out.hostname = to_str(argument, "hostname");
    return out.hostname.has_value();
  }
  return convert(argument, "address", out.address, to_u32);
}

// ---- resolve_hostname ----------------------------------------------------------------------

constexpr std::array<const char*, 1> kResolveParams = {"hostname"};

// Unlike the send and open methods, this one answers None for an unknown hostname and raises no
// error for it.
PyObject* resolve_hostname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"resolve_hostname", kResolveParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto hostname = to_str(in[0], "hostname");
    if (!hostname) return nullptr;
    return read_router(
        self, [&](Router& router) { return router.resolve_hostname_address(*hostname); },
        [](const std::optional<NodeIdentity>& node) -> PyObject* {
          if (!node) Py_RETURN_NONE;
          // A record without a hostname gives an empty str, so the "hostname" value is a str in
          // every returned dict.
          return DictBuilder()
              .set("hostname", new_str(node->hostname ? *node->hostname : std::string()))
              .set("address", new_int(node->address))
              .set("requested_address", new_int(node->requested_address))
              .set("birth_ms", new_int(node->birth_ms))
              .set("owner_hash", new_int(node->owner_hash))
              .finish();
        });
  });
}

// ---- datagrams and opening streams -----------------------------------------------------------

constexpr std::array<const char*, 4> kSendToHostnameParams = {"hostname", "dst_port", "src_port",
                                                              "payload"};
// Differs from the hostname list in its first name only. send_p2p relies on this, as it reads
// slots 1 to 3 the same way for both.
constexpr std::array<const char*, 4> kSendToAddressParams = {"address", "dst_port", "src_port",
                                                             "payload"};

// Common body of the two send methods. by_hostname selects the function name used in argument
// errors, the parameter list and the kind of destination, and these three must agree.
PyObject* send_p2p(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   bool by_hostname) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> in{};
    const char* function = by_hostname ? "send_p2p_to_hostname" : "send_p2p_to_address";
    if (!match_arguments({function, by_hostname ? kSendToHostnameParams : kSendToAddressParams, 4},
                         args, nargs, kwnames, in)) {
      return nullptr;
    }
    Destination destination;
    std::uint16_t dst_port = 0;
    std::uint16_t src_port = 0;
    // The chain stops at the first failure, so a single exception is set, for the leftmost bad
    // argument. Ports are u16: 65535 converts and 65536 does not.
    if (!convert_destination(in[0], by_hostname, destination) ||
        !convert(in[1], "dst_port", dst_port, to_u16) ||
        !convert(in[2], "src_port", src_port, to_u16)) {
      return nullptr;
    }
    auto payload = bytes_argument(in[3]);
    if (!payload) return nullptr;
    // The lookup and the send share one borrow of the router. An unknown destination ends the call
    // with BadArg before anything is handed to the core for sending.
    return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
      auto node = destination.find(router);
      if (!node) return fail(CoreError::bad_arg());
      return router.send_p2p_datagram(*node, dst_port, src_port, *payload);
    });
  });
}

// A method table entry has no room for an extra argument, so each Python name gets its own thin
// function that fixes the flag.
PyObject* send_p2p_to_hostname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return send_p2p(self, args, nargs, kwnames, true);
}

PyObject* send_p2p_to_address(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return send_p2p(self, args, nargs, kwnames, false);
}

constexpr std::array<const char*, 3> kOpenToHostnameParams = {"hostname", "dst_port", "src_port"};
constexpr std::array<const char*, 3> kOpenToAddressParams = {"address", "dst_port", "src_port"};

// Common body of the two open methods, built like send_p2p. It goes through read_router and not
// call_router because the caller needs a value back: the local stream id for send_p2p_stream,
// close_p2p_stream and reset_p2p_stream.
PyObject* open_p2p_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, bool by_hostname) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> in{};
    const char* function =
        by_hostname ? "open_p2p_stream_to_hostname" : "open_p2p_stream_to_address";
    if (!match_arguments({function, by_hostname ? kOpenToHostnameParams : kOpenToAddressParams, 3},
                         args, nargs, kwnames, in)) {
      return nullptr;
    }
    Destination destination;
    std::uint16_t dst_port = 0;
    std::uint16_t src_port = 0;
    if (!convert_destination(in[0], by_hostname, destination) ||
        !convert(in[1], "dst_port", dst_port, to_u16) ||
        !convert(in[2], "src_port", src_port, to_u16)) {
      return nullptr;
    }
    return read_router(
        self,
        [&](Router& router) -> Result<std::uint32_t> {
          // An unknown destination fails inside the Result, so no stream is opened and the
          // conversion below does not run. That is why it can dereference the id unchecked.
          auto node = destination.find(router);
          if (!node) return fail(CoreError::bad_arg());
          return router.open_p2p_stream(*node, dst_port, src_port);
        },
        [](const Result<std::uint32_t>& id) { return new_int(*id); });
  });
}

PyObject* open_p2p_stream_to_hostname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return open_p2p_stream(self, args, nargs, kwnames, true);
}

PyObject* open_p2p_stream_to_address(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return open_p2p_stream(self, args, nargs, kwnames, false);
}

// ---- bindings ----------------------------------------------------------------------------------

constexpr std::array<const char*, 2> kBindParams = {"port", "callback"};
constexpr std::array<const char*, 1> kPortParams = {"port"};

// Common body of the two bind methods. A successful bind leaves the callable held twice: by the
// core through its adapter, and by p2p_callbacks in the object's data. The clear methods undo
// both.
PyObject* bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               bool stream) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({stream ? "bind_p2p_stream_port" : "bind_p2p_port", kBindParams, 2}, args,
                         nargs, kwnames, in)) {
      return nullptr;
    }
    std::uint16_t port = 0;
    if (!convert(in[0], "port", port, to_u16)) return nullptr;
    PyObject* callback = in[1];
    // The capture and the status outlive the block below, since finish_call uses them after the
    // router has been let go.
    CallbackCapture capture;
    Status status;
    {
      // Exclusive, because binding changes the object's own data. A callback that runs while the
      // router is borrowed therefore cannot count on binding a port, whereas clearing needs only a
      // shared borrow.
      RouterCall call(self, Borrow::Exclusive);
      if (!call) return nullptr;
      RouterData& data = call.data();
      // Port 0 is refused before the callable is adopted, so the object's data stays unchanged.
      // Bindable ports are 1 to 65535.
      if (port == 0) {
        status = fail(CoreError::bad_arg());
      } else {
        SharedCallable holder = data.adopted.adopt(callback);
        // The core method and the adapter must be chosen together, as datagram and stream
        // callbacks have separate adapters.
        status = stream ? call.node().bind_p2p_stream_port(port, py_p2p_stream_callback(holder))
                        : call.node().bind_p2p_port(port, py_p2p_datagram_callback(holder));
        // The flag is part of the key, so datagram port 7 and stream port 7 are separate entries,
        // {false, 7} and {true, 7}. Binding a port again appends to its list, and the earlier
        // callable stays referenced until the port is cleared. A failed bind adds nothing.
        if (status) data.p2p_callbacks[{stream, port}].push_back(Ref::borrow(callback));
      }
    }
    return finish_call(capture, status);
  });
}

PyObject* bind_p2p_port(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return bind(self, args, nargs, kwnames, false);
}

PyObject* bind_p2p_stream_port(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return bind(self, args, nargs, kwnames, true);
}

// Common body of the two clear methods. A port with no kept callables is not an error: the lookup
// finds nothing, and the call still finishes with a good status.
PyObject* clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                bool stream) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({stream ? "clear_p2p_stream_port" : "clear_p2p_port", kPortParams, 1},
                         args, nargs, kwnames, in)) {
      return nullptr;
    }
    std::uint16_t port = 0;
    if (!convert(in[0], "port", port, to_u16)) return nullptr;
    CallbackCapture capture;
    std::vector<Ref> released;  // let go once the locks are released: a release may run Python
    {
      // A shared borrow, so that a callback may clear its own port.
      RouterCall call(self, Borrow::Shared);
      if (!call) return nullptr;
      // The core lets go of its callbacks first, while the references in p2p_callbacks still hold
      // the callables. The last reference is thus not dropped in the middle of the core call.
      if (stream) {
        call.node().clear_p2p_stream_port(port);
      } else {
        call.node().clear_p2p_port(port);
      }
      auto& kept = call.data().p2p_callbacks;
      // Only the entry of this kind and port is taken. Clearing datagram port 7 leaves the
      // callables of stream port 7 in place.
      if (auto found = kept.find({stream, port}); found != kept.end()) {
        // Moved out before the erase, which would otherwise destroy the references here, under the
        // borrow. They now go when the function returns, after the block has ended.
        released = std::move(found->second);
        kept.erase(found);
      }
    }
    return finish_call(capture, Status{});
  });
}

PyObject* clear_p2p_port(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return clear(self, args, nargs, kwnames, false);
}

PyObject* clear_p2p_stream_port(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return clear(self, args, nargs, kwnames, true);
}

// ---- stream operations -------------------------------------------------------------------------

constexpr std::array<const char*, 2> kStreamDataParams = {"stream_id", "payload"};
constexpr std::array<const char*, 1> kStreamParams = {"stream_id"};

// Sends bytes on a stream named by its local id, the number the open methods return. No
// destination is looked up, as the id alone selects the stream.
PyObject* send_p2p_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({"send_p2p_stream", kStreamDataParams, 2}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    std::uint32_t stream_id = 0;
    if (!convert(in[0], "stream_id", stream_id, to_u32)) return nullptr;
    auto payload = bytes_argument(in[1]);
    if (!payload) return nullptr;
    // Data, close and reset all go through the same core call and differ in the flag; only this
    // method passes a payload.
    return call_router(self, Borrow::Shared, [&](Router& router) {
      return router.p2p_stream_op(stream_id, kP2pStreamData, *payload);
    });
  });
}

// Common body of close and reset. The caller supplies the name for argument errors and the flag
// for the core, so the two must describe the same operation.
PyObject* end_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* function, std::uint8_t flags) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({function, kStreamParams, 1}, args, nargs, kwnames, in)) return nullptr;
    std::uint32_t stream_id = 0;
    if (!convert(in[0], "stream_id", stream_id, to_u32)) return nullptr;
    // The payload is empty, as only the flag matters for ending a stream.
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return router.p2p_stream_op(stream_id, flags, {}); });
  });
}

PyObject* close_p2p_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return end_stream(self, args, nargs, kwnames, "close_p2p_stream", kP2pStreamClose);
}

PyObject* reset_p2p_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return end_stream(self, args, nargs, kwnames, "reset_p2p_stream", kP2pStreamReset);
}

// Text after the "--" line becomes the method's docstring, and the part before it is the signature
// that inspect shows. The signature must be kept in step with the parameter arrays by hand, since
// match_arguments reads only the arrays.
const PyMethodDef kMethods[] = {
    {"resolve_hostname", as_method(resolve_hostname), kFlags,
     "resolve_hostname($self, hostname)\n--\n\n"
     "The node record of a hostname: this Router's own, or a node discovery heard within the last "
     "30 s (None otherwise; sends and opens to it are refused with BadArg)."},
    {"send_p2p_to_hostname", as_method(send_p2p_to_hostname), kFlags,
     "send_p2p_to_hostname($self, hostname, dst_port, src_port, payload)\n--\n\n"},
    {"send_p2p_to_address", as_method(send_p2p_to_address), kFlags,
     "send_p2p_to_address($self, address, dst_port, src_port, payload)\n--\n\n"},
    {"bind_p2p_port", as_method(bind_p2p_port), kFlags,
     "bind_p2p_port($self, port, callback)\n--\n\n"},
    {"clear_p2p_port", as_method(clear_p2p_port), kFlags, "clear_p2p_port($self, port)\n--\n\n"},
    {"bind_p2p_stream_port", as_method(bind_p2p_stream_port), kFlags,
     "bind_p2p_stream_port($self, port, callback)\n--\n\n"},
    {"clear_p2p_stream_port", as_method(clear_p2p_stream_port), kFlags,
     "clear_p2p_stream_port($self, port)\n--\n\n"},
    {"open_p2p_stream_to_hostname", as_method(open_p2p_stream_to_hostname), kFlags,
     "open_p2p_stream_to_hostname($self, hostname, dst_port, src_port)\n--\n\n"
     "Opens a stream to a known node; its local stream id. A stream whose peer falls silent is "
     "released with a Reset event (nothing sent): 30 s after it was opened while not accepted, "
     "or once nothing came in on it for 30 s while discovery does not hear its peer either."},
    {"open_p2p_stream_to_address", as_method(open_p2p_stream_to_address), kFlags,
     "open_p2p_stream_to_address($self, address, dst_port, src_port)\n--\n\n"
     "open_p2p_stream_to_hostname by node address."},
    {"send_p2p_stream", as_method(send_p2p_stream), kFlags,
     "send_p2p_stream($self, stream_id, payload)\n--\n\n"},
    {"close_p2p_stream", as_method(close_p2p_stream), kFlags,
     "close_p2p_stream($self, stream_id)\n--\n\n"},
    {"reset_p2p_stream", as_method(reset_p2p_stream), kFlags,
     "reset_p2p_stream($self, stream_id)\n--\n\n"},
};

}  // namespace

// The span points at a static table, so it stays valid for the life of the module. It carries the
// length, as the table has no null entry at its end.
std::span<const PyMethodDef> router_p2p_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
