#include "python_api/py_adapters.hpp"

#include <optional>
#include <utility>

#include "python_api/packet_class.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

namespace {

// A one-item argument tuple; takes over `item`. Failing to build it means the interpreter cannot
// allocate at all, which no callback result can report.
Ref one_argument(PyObject* item, const char* what) {
  if (item == nullptr) throw Panic(what);
  Ref args = Ref::steal(PyTuple_New(1));
  if (!args) {
    Py_DECREF(item);
    throw Panic(what);
  }
  PyTuple_SetItem(args.get(), 0, item);  // steals item
  return args;
}

// A metadata value; an object the interpreter cannot create at all is fatal.
PyObject* made(PyObject* object) {
  if (object == nullptr) throw Panic("cannot create a metadata value for a callback");
  return object;
}

// Calls the callable with (metadata, payload); the dict comes from `fill`, which sets its keys.
template <class Fill>
Status call_with_metadata(PyObject* callable, std::span<const std::uint8_t> payload, Fill&& fill,
                          const char* metadata_failure, const char* call_failure) {
  DictBuilder builder;
  fill(builder);
  Ref metadata = Ref::steal(builder.finish());
  if (!metadata) {
    PyErr_Clear();
    return fail(CoreError::io(metadata_failure));
  }
  Ref data = Ref::steal(made(new_bytes(payload)));
  Ref args = Ref::steal(PyTuple_New(2));
  if (!args) throw Panic("cannot create an argument tuple for a callback");
  PyTuple_SetItem(args.get(), 0, metadata.release());  // steals
  PyTuple_SetItem(args.get(), 1, data.release());
  if (call_python(callable, args.get())) return {};
  return fail(CoreError::io(call_failure));
}

}  // namespace

P2pDatagramCallback py_p2p_datagram_callback(SharedCallable callable) {
  return std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
      [callable = std::move(callable)](const P2pDatagramInfo& datagram) {
        LockScope lock;
        return call_with_metadata(
            callable->get(), datagram.payload,
            [&](DictBuilder& dict) {
              dict.set("source_hostname", made(new_str(datagram.source_hostname)))
                  .set("source_address", made(new_int(datagram.source_address)))
                  .set("source_port", made(new_int(datagram.source_port)))
                  .set("destination_port", made(new_int(datagram.destination_port)));
            },
            "p2p metadata", "p2p handler error");
      });
}

P2pStreamCallback py_p2p_stream_callback(SharedCallable callable) {
  return std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
      [callable = std::move(callable)](const P2pStreamEvent& event) {
        LockScope lock;
        return call_with_metadata(
            callable->get(), event.payload,
            [&](DictBuilder& dict) {
              dict.set("kind", made(new_str(p2p_stream_event_name(event.kind))))
                  .set("stream_id", made(new_int(event.stream_id)))
                  .set("peer_stream_id", made(new_int(event.peer_stream_id)))
                  .set("sequence", made(new_int(event.sequence)))
                  .set("peer_hostname", made(new_str(event.peer_hostname)))
                  .set("peer_address", made(new_int(event.peer_address)))
                  .set("local_port", made(new_int(event.local_port)))
                  .set("peer_port", made(new_int(event.peer_port)));
            },
            "p2p stream metadata", "p2p stream handler error");
      });
}

NetworkVariableUpdateCallback py_network_variable_callback(SharedCallable callable) {
  return std::make_shared<const std::function<Status(const Packet&)>>(py_packet_callback(
      std::move(callable), "network variable update callback", "network variable update callback"));
}

std::function<Status(std::span<const std::uint8_t>)> py_bytes_callback(SharedCallable callable,
                                                                       const char* call_failure) {
  return [callable = std::move(callable), call_failure](std::span<const std::uint8_t> bytes) {
    LockScope lock;
    Ref args = one_argument(new_bytes(bytes), "cannot create a bytes object for a callback");
    if (call_python(callable->get(), args.get())) return Status{};
    return Status{fail(CoreError::io(call_failure))};
  };
}

std::function<Status(const Packet&)> py_packet_callback(SharedCallable callable,
                                                        const char* wrap_failure,
                                                        const char* call_failure) {
  return [callable = std::move(callable), wrap_failure, call_failure](const Packet& packet) {
    LockScope lock;
    PyObject* wrapped = wrap_packet_object(packet);
    if (wrapped == nullptr) {
      PyErr_Clear();
      return Status{fail(CoreError::io(wrap_failure))};
    }
    Ref args = one_argument(wrapped, "cannot create an argument tuple for a callback");
    if (call_python(callable->get(), args.get())) return Status{};
    return Status{fail(CoreError::io(call_failure))};
  };
}

SideTx py_router_packed_tx(SharedCallable tx) {
  return SideTxPacked{py_bytes_callback(std::move(tx), "router side tx error")};
}

SideTx py_router_packet_tx(SharedCallable tx) {
  return SideTxPacket{
      py_packet_callback(std::move(tx), "router packet wrapper", "router packet tx error")};
}

SideTx py_relay_packed_tx(SharedCallable tx) {
  return SideTxPacked{py_bytes_callback(std::move(tx), "relay tx error")};
}

SideTx py_relay_packet_tx(SharedCallable tx) {
  return SideTxPacket{
      py_packet_callback(std::move(tx), "relay packet wrapper", "relay packet tx error")};
}

EndpointHandler py_packet_handler(std::uint32_t endpoint, SharedCallable pkt_cb) {
  return EndpointHandler::for_packets(
      endpoint, py_packet_callback(std::move(pkt_cb), "packet wrapper", "packet handler error"));
}

EndpointHandler py_packed_handler(std::uint32_t endpoint, SharedCallable ser_cb) {
  return EndpointHandler::for_packed(endpoint,
                                     py_bytes_callback(std::move(ser_cb), "packed handler error"));
}

namespace {

// The milliseconds a clock callable's result stands for: an int (or __index__ object) within
// u64, or a finite float from 0 below 2^64, truncated. None for anything else, with the Python
// error (if any) left set for the caller to drop.
std::optional<std::uint64_t> clock_result_ms(PyObject* result) {
  if (PyFloat_Check(result)) {
    const double value = PyFloat_AsDouble(result);
    // 2^64 as a double; NaN fails both comparisons.
    if (!(value >= 0.0 && value < 18446744073709551616.0)) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  Ref index = Ref::steal(PyNumber_Index(result));
  if (!index) return std::nullopt;
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return converted;
}

}  // namespace

std::uint64_t PythonClock::now_ms() const {
  if (!now_ms_ || now_ms_->get() == nullptr) return last_good_.load(std::memory_order_relaxed);
  LockScope lock;
  PyObject* callable = now_ms_->get();
  if (callable == nullptr) return last_good_.load(std::memory_order_relaxed);
  Ref keep = Ref::borrow(callable);
  Ref result = Ref::steal(PyObject_CallNoArgs(callable));
  std::optional<std::uint64_t> value;
  if (result) value = clock_result_ms(result.get());
  // The clock reports no failure: a raised call or an unusable result is no reading at all, not
  // a reading of 0 (which would look like the clock set back to its origin). An interrupt raised
  // in it still reaches the method that drove the core.
  drop_pending_keeping_interrupts(callable);
  if (!value) return last_good_.load(std::memory_order_relaxed);
  last_good_.store(*value, std::memory_order_relaxed);
  return *value;
}

}  // namespace vrelmox::py
