#include "python_api/py_adapters.hpp"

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

}  // namespace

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

EndpointHandler py_packet_handler(std::uint32_t endpoint, SharedCallable pkt_cb) {
  return EndpointHandler::for_packets(
      endpoint, py_packet_callback(std::move(pkt_cb), "packet wrapper", "packet handler error"));
}

EndpointHandler py_packed_handler(std::uint32_t endpoint, SharedCallable ser_cb) {
  return EndpointHandler::for_packed(endpoint,
                                     py_bytes_callback(std::move(ser_cb), "packed handler error"));
}

std::uint64_t PythonClock::now_ms() const {
  if (!now_ms_ || now_ms_->get() == nullptr) return 0;
  LockScope lock;
  PyObject* callable = now_ms_->get();
  if (callable == nullptr) return 0;  // cleared by the garbage collector meanwhile
  Ref keep = Ref::borrow(callable);
  Ref result = Ref::steal(PyObject_CallNoArgs(callable));
  std::uint64_t value = 0;
  if (result) {
    Ref index = Ref::steal(PyNumber_Index(result.get()));
    if (index) {
      const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
      if (!(converted == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        value = converted;
      }
    }
  }
  // The clock reports no failure: a raised call or an unusable result reads 0. An interrupt
  // raised in it still reaches the method that drove the core.
  drop_pending_keeping_interrupts(callable);
  return value;
}

}  // namespace vrelmox::py
