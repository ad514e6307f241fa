// The core's callbacks over Python callables: side transmit callbacks, endpoint handlers and the
// node clock. Each adapter owns one reference to its callable (through a SharedCallable) and may
// be called on any thread; it takes the interpreter lock itself when its thread lacks it.
//
// A callable that raises makes the adapter return Io with the adapter's fixed text; the exception
// goes to the CallbackCapture of the Python method that drove the core (py_callable.hpp). What a
// callable returns is ignored. The clock never fails: whatever goes wrong reads 0.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "config/error.hpp"
#include "link/side_table.hpp"
#include "node/clock.hpp"
#include "packet/packet.hpp"
#include "python_api/py_callable.hpp"
#include "router/config.hpp"
#include "services/service_tables.hpp"

namespace vrelmox::py {

// Calls the callable with the bytes (a new bytes object); Io(`call_failure`) when it raises.
std::function<Status(std::span<const std::uint8_t>)> py_bytes_callback(SharedCallable callable,
                                                                       const char* call_failure);

// Calls the callable with a new Packet object holding a copy of the packet; Io(`wrap_failure`)
// when the object cannot be made (the callable is not called), Io(`call_failure`) when it raises.
std::function<Status(const Packet&)> py_packet_callback(SharedCallable callable,
                                                        const char* wrap_failure,
                                                        const char* call_failure);

// Transmit callbacks of Router sides.
SideTx py_router_packed_tx(SharedCallable tx);
SideTx py_router_packet_tx(SharedCallable tx);

// Transmit callbacks of Relay sides.
SideTx py_relay_packed_tx(SharedCallable tx);
SideTx py_relay_packet_tx(SharedCallable tx);

// Local handlers of a Router endpoint.
EndpointHandler py_packet_handler(std::uint32_t endpoint, SharedCallable pkt_cb);
EndpointHandler py_packed_handler(std::uint32_t endpoint, SharedCallable ser_cb);

// Port callbacks of peer-to-peer datagrams and streams: the callable gets a metadata dict and the
// payload as bytes. Io("p2p metadata") / Io("p2p stream metadata") when the dict cannot be
// filled (the callable is not called); Io("p2p handler error") / Io("p2p stream handler error")
// when it raises.
P2pDatagramCallback py_p2p_datagram_callback(SharedCallable callable);
P2pStreamCallback py_p2p_stream_callback(SharedCallable callable);

// Update callbacks of a network variable: the callable gets a new Packet object holding the new
// value; Io("network variable update callback") when it cannot be made or the callable raises.
NetworkVariableUpdateCallback py_network_variable_callback(SharedCallable callable);

// The clock over a Python `now_ms` callable (none: reads 0 forever). The callable is called
// with no arguments; an int (or __index__ object) within u64 is the reading, and so is a finite
// float from 0 up, truncated to whole milliseconds. Anything else, or a raised exception, is a
// failed reading: it reads the last good reading (0 before the first), as if no time had passed,
// and leaves no exception set. A raised interrupt (KeyboardInterrupt, SystemExit) reads the same
// and goes to the driving method's CallbackCapture.
class PythonClock final : public Clock {
 public:
  explicit PythonClock(SharedCallable now_ms) : now_ms_(std::move(now_ms)) {}
  std::uint64_t now_ms() const override;
  std::uint64_t now_ns() const override { return HostClock::ms_to_ns_saturating(now_ms()); }
  ClockReading reading() const override { return HostClock::from_ms(now_ms()); }

 private:
  SharedCallable now_ms_;
  mutable std::atomic<std::uint64_t> last_good_{0};
};

}  // namespace vrelmox::py
