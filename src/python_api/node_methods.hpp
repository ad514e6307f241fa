// The bodies of the methods the Python Router and Relay classes share, written once over the
// object's data type (node_object.hpp): sides, identity, discovery, queue processing, received
// traffic, routes and the topology export. Each class lists them in its own method table,
// under the same names and text signatures.
//
// Besides what node_object.hpp asks, a data type supplies the transmit adapters of its sides:
// static SideTx packed_tx(SharedCallable) and packet_tx(SharedCallable).
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/registry.hpp"
#include "link/side_transport.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/node_object.hpp"
#include "python_api/packet_class.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/stats_dicts.hpp"
#include "python_api/topology_dict.hpp"
#include "routing/route_table.hpp"

namespace vrelmox::py::methods {

// A method's name as a template argument: methods::process<Data, "periodic", ...>.
template <std::size_t N>
struct Name {
  // Implicit, so that a string literal is the argument.
  constexpr Name(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  char chars[N];
};

// Matches the arguments of method `function` of the class of `Data`.
template <class Data, std::size_t Count>
bool match(const char* function, const std::array<const char*, Count>& names, std::size_t required,
           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::array<PyObject*, Count>& in) {
  return match_arguments({function, names, required, Data::kTexts.owner}, args, nargs, kwnames, in);
}

// ---- sides -------------------------------------------------------------------------------------

enum class SideKind { Packed, Packet };

// Adds a side under the exclusive borrow and stores `tx` at its id; returns the id.
template <class Data>
PyObject* add_side(PyObject* self, std::string_view name, PyObject* tx, bool reliable_enabled,
                   SideKind kind, const SideTransportConfig& settings) {
  CallbackCapture capture;  // the clock may be a Python callable
  std::uint64_t id = 0;
  {
    NodeCall<Data> call(self, Borrow::Exclusive);
    if (!call) return nullptr;
    Data& data = call.data();
    SharedCallable holder = data.adopted.adopt(tx);
    SideTx side_tx = kind == SideKind::Packed ? Data::packed_tx(std::move(holder))
                                              : Data::packet_tx(std::move(holder));
    id = call.node().add_side(make_shared_string(name), std::move(side_tx), settings,
                              reliable_enabled);
    if (data.transmit.size() <= id) data.transmit.resize(id + 1);
    // The earlier object at this id (if any) is released when the holder is replaced.
    Ref previous = std::exchange(data.transmit[id], Ref::borrow(tx));
  }
  if (!capture.flush()) return nullptr;
  return new_int(id);
}

inline constexpr std::array<const char*, 3> kAddParams = {"name", "tx", "reliable_enabled"};

// name, tx, reliable_enabled of the add-side methods; false with the conversion's error set.
bool add_side_arguments(std::span<PyObject* const> in, std::string_view& name, PyObject*& tx,
                        bool& reliable_enabled);

template <class Data, SideKind Kind>
PyObject* add_side_plain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> in{};
    const char* function = Kind == SideKind::Packed ? "add_side_packed" : "add_side_packet";
    if (!match<Data>(function, kAddParams, 2, args, nargs, kwnames, in)) return nullptr;
    std::string_view name;
    PyObject* tx = nullptr;
    bool reliable_enabled = false;
    if (!add_side_arguments(in, name, tx, reliable_enabled)) return nullptr;
    return add_side<Data>(self, name, tx, reliable_enabled, Kind, SideTransportConfig::plain());
  });
}

inline constexpr std::array<const char*, 7> kProfileParams = {"name",
                                                              "tx",
                                                              "reliable_enabled",
                                                              "profile",
                                                              "max_frame_bytes",
                                                              "compact_header_target_bytes",
                                                              "max_side_transport_templates"};

// The framing of add_side_packed_profile from its arguments after the first three; none with the
// conversion's error or the profile's ValueError set.
std::optional<SideTransportConfig> profile_arguments(std::span<PyObject* const, 4> in);

template <class Data>
PyObject* add_side_packed_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 7> in{};
    if (!match<Data>("add_side_packed_profile", kProfileParams, 2, args, nargs, kwnames, in)) {
      return nullptr;
    }
    std::string_view name;
    PyObject* tx = nullptr;
    bool reliable_enabled = false;
    if (!add_side_arguments(std::span(in).first(3), name, tx, reliable_enabled)) return nullptr;
    auto settings = profile_arguments(std::span(in).template subspan<3, 4>());
    if (!settings) return nullptr;
    return add_side<Data>(self, name, tx, reliable_enabled, SideKind::Packed, *settings);
  });
}

inline constexpr std::array<const char*, 1> kRemoveParams = {"side_id"};

template <class Data>
PyObject* remove_side(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match<Data>("remove_side", kRemoveParams, 1, args, nargs, kwnames, in)) return nullptr;
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    CallbackCapture capture;
    Status status;
    {
      NodeCall<Data> call(self, Borrow::Exclusive);
      if (!call) return nullptr;
      status = call.node().remove_side(*side);
      // On a Router's "rx queue busy" the side is gone from the core already, but its callable
      // stays listed until the id is taken again.
      if (status && *side < call.data().transmit.size()) {
        Ref released = std::move(call.data().transmit[*side]);
      }
    }
    return finish_call(capture, status);
  });
}

inline constexpr std::array<const char*, 2> kSwitchParams = {"side_id", "enabled"};

template <class Data, Name Function, auto Setter>
PyObject* set_side_switch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match<Data>(Function.chars, kSwitchParams, 2, args, nargs, kwnames, in)) return nullptr;
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    auto enabled = to_bool(in[1], "enabled");
    if (!enabled) return nullptr;
    return call_node<Data>(self, Borrow::Shared,
                           [&](auto& node) { return (node.*Setter)(*side, *enabled); });
  });
}

inline constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The side methods of both classes, in table order.
template <class Data>
std::span<const PyMethodDef> side_methods() {
  using N = typename Data::NodeType;
  static const PyMethodDef methods[] = {
      {"add_side_packed", as_method(add_side_plain<Data, SideKind::Packed>), kFlags,
       "add_side_packed($self, name, tx, reliable_enabled=False)\n--\n\n"},
      {"add_side_packed_profile", as_method(add_side_packed_profile<Data>), kFlags,
       "add_side_packed_profile($self, name, tx, reliable_enabled=False, profile=\"ipv6_like\", "
       "max_frame_bytes=0, compact_header_target_bytes=0, max_side_transport_templates=64)"
       "\n--\n\n"},
      {"add_side_packet", as_method(add_side_plain<Data, SideKind::Packet>), kFlags,
       "add_side_packet($self, name, tx, reliable_enabled=False)\n--\n\n"},
      {"remove_side", as_method(remove_side<Data>), kFlags, "remove_side($self, side_id)\n--\n\n"},
      {"set_side_ingress_enabled",
       as_method(set_side_switch<Data, "set_side_ingress_enabled", &N::set_side_ingress_enabled>),
       kFlags, "set_side_ingress_enabled($self, side_id, enabled)\n--\n\n"},
      {"set_side_egress_enabled",
       as_method(set_side_switch<Data, "set_side_egress_enabled", &N::set_side_egress_enabled>),
       kFlags, "set_side_egress_enabled($self, side_id, enabled)\n--\n\n"},
  };
  return methods;
}

// ---- identity and discovery --------------------------------------------------------------------

template <class Data>
PyObject* get_sender_id(PyObject* self, void*) {
  return read_node<Data>(
      self, [](auto& node) { return node.sender_id(); },
      [](const SharedString& id) { return new_str(*id); });
}

inline constexpr std::array<const char*, 1> kSenderIdParams = {"sender_id"};

template <class Data>
PyObject* set_sender_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match<Data>("set_sender_id", kSenderIdParams, 1, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto id = to_str(in[0], "sender_id");
    if (!id) return nullptr;
    return call_node<Data>(self, Borrow::Shared, [&](auto& node) { return node.set_sender_id(*id); });
  });
}

template <class Data>
PyObject* announce_discovery(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return call_node<Data>(self, Borrow::Shared,
                           [](auto& node) { return node.announce_discovery(true); });
  });
}

template <class Data>
PyObject* announce_leave(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return call_node<Data>(self, Borrow::Shared, [](auto& node) { return node.announce_leave(); });
  });
}

template <class Data>
PyObject* poll_discovery(PyObject* self, PyObject*) {
  return read_node<Data>(
      self, [](auto& node) { return node.poll_discovery(); },
      [](const Result<bool>& announced) { return new_bool(*announced); });
}

// ---- exports: the core gathers under its state lock and returns a record; the dict is built
// from the record after that lock is released, while the object's own lock is still held -------

template <class Data>
PyObject* export_topology(PyObject* self, PyObject*) {
  return read_node<Data>(
      self, [](auto& node) { return node.export_topology(); }, topology_to_dict);
}

template <class Data>
PyObject* client_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match<Data>("client_stats", kSenderIdParams, 1, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto sender = to_str(in[0], "sender_id");
    if (!sender) return nullptr;
    return read_node<Data>(
        self, [&](auto& node) { return node.client_stats(*sender); },
        [](const std::optional<ClientStats>& stats) -> PyObject* {
          if (!stats) Py_RETURN_NONE;
          return client_stats_to_dict(*stats);
        });
  });
}

template <class Data>
PyObject* export_runtime_stats(PyObject* self, PyObject*) {
  return read_node<Data>(
      self, [](auto& node) { return node.export_runtime_stats(); }, runtime_stats_to_dict);
}

// The text is taken under the object's lock; the str is made after it is released.
template <class Data>
PyObject* export_memory_layout_json(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::string text;
    {
      NodeCall<Data> call(self, Borrow::Shared);
      if (!call) return nullptr;
      text = call.node().export_memory_layout_json();
    }
    return new_str(text);
  });
}

// ---- queues ------------------------------------------------------------------------------------

inline constexpr std::array<const char*, 1> kTimeoutParams = {"timeout_ms"};

// A processing method with a time budget (0: none).
template <class Data, Name Function, auto Operation>
PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match<Data>(Function.chars, kTimeoutParams, 1, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto timeout_ms = to_u32(in[0], "timeout_ms");
    if (!timeout_ms) return nullptr;
    return call_node<Data>(self, Borrow::Shared,
                           [&](auto& node) { return (node.*Operation)(*timeout_ms); });
  });
}

// A processing method without a time budget.
template <class Data, auto Operation>
PyObject* process_all(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return call_node<Data>(self, Borrow::Shared, [](auto& node) { return (node.*Operation)(0); });
  });
}

// A queue clear. On a poisoned node it does nothing and reports nothing.
template <class Data, auto Clear>
PyObject* clear(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    {
      NodeCall<Data> call(self, Borrow::Shared);
      if (!call) {
        if (!call.poisoned()) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
      }
      (call.node().*Clear)();
    }
    Py_RETURN_NONE;
  });
}

// ---- received traffic --------------------------------------------------------------------------

inline constexpr std::array<const char*, 2> kSidePacketParams = {"side_id", "packet"};
inline constexpr std::array<const char*, 2> kSideDataParams = {"side_id", "data"};

// A method taking a side id and a Packet: `Receive(side, packet)` runs under the lock.
template <class Data, Name Function, auto Receive>
PyObject* side_packet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match<Data>(Function.chars, kSidePacketParams, 2, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    const Packet* packet = packet_of(in[1]);
    if (packet == nullptr) return nullptr;
    return call_node<Data>(self, Borrow::Shared,
                           [&](auto& node) { return (node.*Receive)(*side, *packet); });
  });
}

// A method taking a side id and packed bytes: `Receive(side, bytes)` runs under the lock; the view
// lives as long as the bytes object the caller passed.
template <class Data, Name Function, auto Receive>
PyObject* side_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match<Data>(Function.chars, kSideDataParams, 2, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    auto data = bytes_argument(in[1]);
    if (!data) return nullptr;
    return call_node<Data>(self, Borrow::Shared,
                           [&](auto& node) { return (node.*Receive)(*side, *data); });
  });
}

// ---- routes ------------------------------------------------------------------------------------

enum class Arg { Src, Ty, Dst, Enabled, Weight, Priority, Mode };

constexpr const char* arg_name(Arg arg) {
  switch (arg) {
    case Arg::Src:
      return "src_side_id";
    case Arg::Ty:
      return "ty";
    case Arg::Dst:
      return "dst_side_id";
    case Arg::Enabled:
      return "enabled";
    case Arg::Weight:
      return "weight";
    case Arg::Priority:
      return "priority";
    case Arg::Mode:
      return "mode";
  }
  return "";
}

// The converted arguments of one route call; `value` is the weight, priority or mode.
struct RouteArgs {
  SourceSide src;
  std::uint32_t ty = 0;
  std::uint64_t dst = 0;
  bool enabled = false;
  std::uint32_t value = 0;
};

// Converts one argument into `out` (a source side of None stands for the node's own packets, a
// selection mode must be 0 to 2); false with the conversion's exception set.
bool convert_route_argument(Arg arg, PyObject* in, RouteArgs& out);

template <Arg... Args>
struct RouteParams {
  static constexpr std::array<Arg, sizeof...(Args)> args{Args...};
  static constexpr std::array<const char*, sizeof...(Args)> names{arg_name(Args)...};
  static constexpr bool typed = ((Args == Arg::Ty) || ...);
};

// One route method: converts its arguments in signature order, refuses an unregistered data type
// (the core does not look it up) and calls `core(node, arguments)`.
template <class Data, class P, Name Function, auto Core>
PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, P::args.size()> in{};
    if (!match<Data>(Function.chars, P::names, P::args.size(), args, nargs, kwnames, in)) {
      return nullptr;
    }
    RouteArgs converted;
    for (std::size_t i = 0; i < P::args.size(); ++i) {
      if (!convert_route_argument(P::args[i], in[i], converted)) return nullptr;
    }
    return call_node<Data>(self, Borrow::Shared, [&](auto& node) -> Status {
      if (P::typed && !SchemaRegistry::global().data_type_exists(converted.ty)) {
        return fail(CoreError::invalid_type());
      }
      return Core(node, converted);
    });
  });
}

// The route methods of both classes, in table order.
template <class Data>
std::span<const PyMethodDef> route_methods() {
  using SrcOnly = RouteParams<Arg::Src>;
  using SrcDst = RouteParams<Arg::Src, Arg::Dst>;
  using SrcDstEnabled = RouteParams<Arg::Src, Arg::Dst, Arg::Enabled>;
  using SrcTyDst = RouteParams<Arg::Src, Arg::Ty, Arg::Dst>;
  using SrcTyDstEnabled = RouteParams<Arg::Src, Arg::Ty, Arg::Dst, Arg::Enabled>;
  using SrcDstWeight = RouteParams<Arg::Src, Arg::Dst, Arg::Weight>;
  using SrcDstPriority = RouteParams<Arg::Src, Arg::Dst, Arg::Priority>;
  using SrcMode = RouteParams<Arg::Src, Arg::Mode>;
  static const PyMethodDef methods[] = {
      {"set_route",
       as_method(
           route<Data, SrcDstEnabled, "set_route",
                 [](auto& n, const RouteArgs& a) { return n.set_route(a.src, a.dst, a.enabled); }>),
       kFlags, "set_route($self, src_side_id, dst_side_id, enabled)\n--\n\n"},
      {"clear_route",
       as_method(route<Data, SrcDst, "clear_route",
                       [](auto& n, const RouteArgs& a) { return n.clear_route(a.src, a.dst); }>),
       kFlags, "clear_route($self, src_side_id, dst_side_id)\n--\n\n"},
      {"set_typed_route",
       as_method(route<Data, SrcTyDstEnabled, "set_typed_route",
                       [](auto& n, const RouteArgs& a) {
                         return n.set_typed_route(a.src, a.ty, a.dst, a.enabled);
                       }>),
       kFlags, "set_typed_route($self, src_side_id, ty, dst_side_id, enabled)\n--\n\n"},
      {"clear_typed_route",
       as_method(route<Data, SrcTyDst, "clear_typed_route",
                       [](auto& n, const RouteArgs& a) {
                         return n.clear_typed_route(a.src, a.ty, a.dst);
                       }>),
       kFlags, "clear_typed_route($self, src_side_id, ty, dst_side_id)\n--\n\n"},
      {"set_route_weight",
       as_method(route<Data, SrcDstWeight, "set_route_weight",
                       [](auto& n, const RouteArgs& a) {
                         return n.set_route_weight(a.src, a.dst, a.value);
                       }>),
       kFlags, "set_route_weight($self, src_side_id, dst_side_id, weight)\n--\n\n"},
      {"clear_route_weight",
       as_method(
           route<Data, SrcDst, "clear_route_weight",
                 [](auto& n, const RouteArgs& a) { return n.clear_route_weight(a.src, a.dst); }>),
       kFlags, "clear_route_weight($self, src_side_id, dst_side_id)\n--\n\n"},
      {"set_route_priority",
       as_method(route<Data, SrcDstPriority, "set_route_priority",
                       [](auto& n, const RouteArgs& a) {
                         return n.set_route_priority(a.src, a.dst, a.value);
                       }>),
       kFlags, "set_route_priority($self, src_side_id, dst_side_id, priority)\n--\n\n"},
      {"clear_route_priority",
       as_method(
           route<Data, SrcDst, "clear_route_priority",
                 [](auto& n, const RouteArgs& a) { return n.clear_route_priority(a.src, a.dst); }>),
       kFlags, "clear_route_priority($self, src_side_id, dst_side_id)\n--\n\n"},
      {"set_source_route_mode",
       as_method(route<Data, SrcMode, "set_source_route_mode",
                       [](auto& n, const RouteArgs& a) {
                         return n.set_source_route_mode(a.src, a.value);
                       }>),
       kFlags, "set_source_route_mode($self, src_side_id, mode)\n--\n\n"},
      {"clear_source_route_mode",
       as_method(
           route<Data, SrcOnly, "clear_source_route_mode",
                 [](auto& n, const RouteArgs& a) { return n.clear_source_route_mode(a.src); }>),
       kFlags, "clear_source_route_mode($self, src_side_id)\n--\n\n"},
  };
  return methods;
}

}  // namespace vrelmox::py::methods
