// Module functions that build and read packets without a node: make_packet, peek_header_py,
// unpack_packet_py.
#include <array>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/packet_class.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"
#include "python_api/py_payload.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::py {

namespace {

// Shared by the two functions that take just wire bytes.
constexpr std::array<const char*, 1> kDataParams = {"data"};

PyObject* unpack_packet_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"unpack_packet_py", kDataParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto data = bytes_argument(in[0]);
    if (!data) return nullptr;
    auto packet = unpack_packet(*data);
    if (!packet) return raise_core_error(packet.error());
    // Decoding alone is not enough: a packet that unpacks but fails validate() is raised as a core
    // error and never reaches Python.
    if (auto valid = packet->validate(); !valid) return raise_core_error(valid.error());
    return wrap_packet_object(std::move(*packet));
  });
}

// Reads the envelope without unpack_packet() or validate(), so bytes that peek well can still be
// refused by unpack_packet_py.
PyObject* peek_header_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"peek_header_py", kDataParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto data = bytes_argument(in[0]);
    if (!data) return nullptr;
    auto header = peek_header(*data);
    if (!header) return raise_core_error(header.error());
    return DictBuilder()
        .set("ty", new_int(header->data_type))
        .set("sender", new_str(*header->sender))
        .set("endpoints", new_u32_list(*header->endpoints))
        .set("timestamp_ms", new_int(header->timestamp))
        .finish();
  });
}

// The order fixes the indexes used in make_packet: in[0] is ty and in[4] is payload. A new
// parameter also changes both array sizes, the count given to match_arguments and the docstring
// signature.
constexpr std::array<const char*, 5> kMakeParams = {"ty", "sender", "endpoints", "timestamp_ms",
                                                    "payload"};

PyObject* make_packet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 5> in{};
    if (!match_arguments({"make_packet", kMakeParams, 5}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    // Arguments are converted in parameter order and the first failure returns, so with a bad ty
    // and a bad sender the caller hears about ty.
    auto ty = to_u32(in[0], "ty");
    if (!ty) return nullptr;
    auto sender = to_str(in[1], "sender");
    if (!sender) return nullptr;
    auto endpoints = to_u32_list(in[2], "endpoints");
    if (!endpoints) return nullptr;
    auto timestamp_ms = to_u64(in[3], "timestamp_ms");
    if (!timestamp_ms) return nullptr;

    // Type and endpoints are checked before the payload is converted, so an unknown type is
    // reported whatever the payload is. With endpoints [1, 99] and 99 unregistered, the second
    // pass refuses the call. An empty list passes this loop and is left to Packet::create.
    const auto& registry = SchemaRegistry::global();
    if (!registry.data_type_exists(*ty)) return raise_core_error(CoreError::invalid_type());
    for (std::uint32_t endpoint : *endpoints) {
      if (!registry.endpoint_exists(endpoint)) {
        return raise_core_error(CoreError::unpack("bad endpoint"));
      }
    }
    auto payload = payload_bytes_from_py(in[4]);
    if (!payload) return nullptr;
    // Needs a type already known to the registry, and must run before Packet::create, which
    // receives this same buffer.
    fit_payload_to_type(*ty, *payload);

    // next_packet_id() is called only here, so a call refused by the earlier checks draws no id.
    auto packet =
        Packet::create(*ty, *endpoints, *sender, *timestamp_ms, next_packet_id(), *payload);
    if (!packet) return raise_core_error(packet.error());
    return wrap_packet_object(std::move(*packet));
  });
}

// There is no null entry at the end: the span returned below carries the length. Code that scans
// for a terminating entry cannot take this array as it is.
PyMethodDef kFunctions[] = {
    {"unpack_packet_py", as_method(unpack_packet_py), METH_FASTCALL | METH_KEYWORDS,
     "unpack_packet_py(data)\n--\n\nUnpacks wire bytes into a `PyPacket` instance."},
    {"peek_header_py", as_method(peek_header_py), METH_FASTCALL | METH_KEYWORDS,
     "peek_header_py(data)\n--\n\nPeeks the packet envelope from wire bytes and returns a Python "
     "dictionary summary."},
    {"make_packet", as_method(make_packet), METH_FASTCALL | METH_KEYWORDS,
     "make_packet(ty, sender, endpoints, timestamp_ms, payload)\n--\n\nBuilds a `PyPacket` from "
     "explicit packet fields supplied by Python."},
};

}  // namespace

// The span points at the static table, so it stays valid after the call, and its elements are the
// table's own entries, not copies.
std::span<PyMethodDef> packet_functions() {
  return kFunctions;
}

}  // namespace vrelmox::py
