// Router methods that hand ready-made traffic to the core: four transmit methods (a Packet or
// packed bytes, sent at once or queued) and eight receive methods (a Packet or packed bytes,
// processed at once or queued, from no side or from a named side). The binding changes nothing
// in what it hands over: no new id, timestamp, sender or endpoints, no decoding of packed bytes.
#include <array>

#include "python_api/node_methods.hpp"
#include "python_api/packet_class.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// The parameter name does two jobs: match_arguments gets it for keyword matching, and the table
// entries below repeat it in their signatures. Renaming one means renaming the other.
constexpr std::array<const char*, 1> kPacketParams = {"packet"};
constexpr std::array<const char*, 1> kDataParams = {"data"};

// Methods taking one Packet: `core(router, packet)` runs under the lock.
template <class Core>
PyObject* with_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* function, Core core) {
  // Each step that can fail runs inside this one guarded lambda, so a null from any of them is
  // what the Python caller gets back.
  return guarded([&]() -> PyObject* {
    // One slot per parameter, null until match_arguments fills it. The 1 in the next call is the
    // number of required arguments, so on success the slot is set and can be used without a
    // further null test.
    std::array<PyObject*, 1> in{};
    if (!match_arguments({function, kPacketParams, 1}, args, nargs, kwnames, in)) return nullptr;
    // The argument is turned into a Packet before call_router is entered, so a wrong type returns
    // without the node's lock ever being taken.
    const Packet* packet = packet_of(in[0]);
    if (packet == nullptr) return nullptr;
    // The packet is passed by reference into an object owned by the caller, whose argument array
    // keeps it alive until this function returns. Whatever the core keeps for later cannot rest on
    // that reference.
    return call_router(self, Borrow::Shared, [&](Router& router) { return core(router, *packet); });
  });
}

// Methods taking packed bytes: `core(router, bytes)` runs under the lock; the view lives as long
// as the bytes object the caller passed.
template <class Core>
PyObject* with_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* function, Core core) {
  // Same order as in with_packet: match, convert, then lock. Only the conversion differs, yielding
  // a view in place of a Packet.
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({function, kDataParams, 1}, args, nargs, kwnames, in)) return nullptr;
    // The test that follows asks whether a view was obtained, not whether it has any bytes in it.
    // This layer sets no minimum length of its own.
    auto data = bytes_argument(in[0]);
    if (!data) return nullptr;
    return call_router(self, Borrow::Shared, [&](Router& router) { return core(router, *data); });
  });
}

using Bytes = std::span<const std::uint8_t>;

// The string handed on is the method name for match_arguments and has to agree with the name in
// kMethods. The lambda's result travels back through with_packet to call_router, which makes the
// Python return value from it.
PyObject* transmit_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return with_packet(
      self, args, nargs, kwnames, "transmit_message",
      [](Router& router, const Packet& packet) { return router.transmit_message(packet); });
}

// Queueing takes the same path as sending, the router's lock included, so this call too can wait
// while another thread is inside the router.
PyObject* transmit_message_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return with_packet(
      self, args, nargs, kwnames, "transmit_message_queue",
      [](Router& router, const Packet& packet) { return router.transmit_message_queue(packet); });
}

// The transmit methods copy the bytes into a shared buffer before taking the lock; the core
// queues or sends that buffer without copying it again.
template <class Core>
PyObject* with_shared_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, const char* function, Core core) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({function, kDataParams, 1}, args, nargs, kwnames, in)) return nullptr;
    auto data = bytes_argument(in[0]);
    if (!data) return nullptr;
    // From here on the data no longer depends on the Python object: the buffer has its own
    // lifetime, which is what lets the queued variant hold on to it after the call has returned.
    SharedBytes bytes = make_shared_bytes(data->data(), data->size());
    // The lambda moves out of the captured buffer, so it is good for a single run. A second run
    // would pass on a handle that has already been emptied.
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return core(router, std::move(bytes)); });
  });
}

// Uses with_shared_data where receive_packed uses with_data: the transmit side hands over an owned
// buffer, the receive side only a view.
PyObject* transmit_packed_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return with_shared_data(self, args, nargs, kwnames, "transmit_packed_message",
                          [](Router& router, SharedBytes bytes) {
                            // The parameter is taken by value and moved on, so the handle ends up
                            // with the core and none is left behind here.
                            return router.transmit_packed_message(std::move(bytes));
                          });
}

PyObject* transmit_packed_message_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return with_shared_data(self, args, nargs, kwnames, "transmit_packed_message_queue",
                          [](Router& router, SharedBytes bytes) {
                            return router.transmit_packed_message_queue(std::move(bytes));
                          });
}

PyObject* receive_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return with_packet(self, args, nargs, kwnames, "receive_packet",
                     [](Router& router, const Packet& packet) { return router.receive(packet); });
}

// The core reads straight from the caller's bytes object, with no copy made in this layer. That
// works because the object outlives the call.
PyObject* receive_packed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return with_data(self, args, nargs, kwnames, "receive_packed",
                   [](Router& router, Bytes data) { return router.receive_packed(data); });
}

PyObject* receive_packet_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return with_packet(
      self, args, nargs, kwnames, "receive_packet_queue",
      [](Router& router, const Packet& packet) { return router.rx_packet_to_queue(packet); });
}

// The queue outlives this call but the view does not, so bytes that are to stay queued need
// storage of their own in the core.
PyObject* receive_packed_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return with_data(
      self, args, nargs, kwnames, "receive_packed_queue",
      [](Router& router, Bytes data) { return router.rx_packed_packet_to_queue(data); });
}

// With these flags CPython calls a method with an argument array, the count of positional
// arguments and a tuple of keyword names, which is null when no keywords are used. Keyword values
// follow the positional ones in the same array, hence the four parameters of the functions above.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The table has no null entry at its end, so it must be read by its length. In each signature
// string the part up to the "--" line becomes the method's text signature, and $self marks the
// bound object. The four from_side entries have no function in this file: they instantiate shared
// templates with the Python name and the Router member to call, so there the name appears twice
// and both spellings must stay equal.
const PyMethodDef kMethods[] = {
    {"transmit_message", as_method(transmit_message), kFlags,
     "transmit_message($self, packet)\n--\n\n"},
    {"transmit_message_queue", as_method(transmit_message_queue), kFlags,
     "transmit_message_queue($self, packet)\n--\n\n"},
    {"transmit_packed_message", as_method(transmit_packed_message), kFlags,
     "transmit_packed_message($self, data)\n--\n\n"},
    {"transmit_packed_message_queue", as_method(transmit_packed_message_queue), kFlags,
     "transmit_packed_message_queue($self, data)\n--\n\n"},
    {"receive_packed", as_method(receive_packed), kFlags, "receive_packed($self, data)\n--\n\n"},
    {"receive_packet", as_method(receive_packet), kFlags, "receive_packet($self, packet)\n--\n\n"},
    {"receive_packed_from_side",
     as_method(methods::side_data<RouterData, "receive_packed_from_side",
                                  &Router::receive_packed_from_side>),
     kFlags, "receive_packed_from_side($self, side_id, data)\n--\n\n"},
    {"receive_packed_queue", as_method(receive_packed_queue), kFlags,
     "receive_packed_queue($self, data)\n--\n\n"},
    {"receive_packet_queue", as_method(receive_packet_queue), kFlags,
     "receive_packet_queue($self, packet)\n--\n\n"},
    {"receive_packed_queue_from_side",
     as_method(methods::side_data<RouterData, "receive_packed_queue_from_side",
                                  &Router::rx_packed_packet_to_queue_from_side>),
     kFlags, "receive_packed_queue_from_side($self, side_id, data)\n--\n\n"},
    {"receive_packet_from_side",
     as_method(methods::side_packet<RouterData, "receive_packet_from_side",
                                    &Router::receive_packet_from_side>),
     kFlags, "receive_packet_from_side($self, side_id, packet)\n--\n\n"},
    {"receive_packet_queue_from_side",
     as_method(methods::side_packet<RouterData, "receive_packet_queue_from_side",
                                    &Router::rx_packet_to_queue_from_side>),
     kFlags, "receive_packet_queue_from_side($self, side_id, packet)\n--\n\n"},
};

}  // namespace

// The span takes its length from the array and points at static storage, so it stays valid after
// the return and grows when an entry is added.
std::span<const PyMethodDef> router_traffic_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
