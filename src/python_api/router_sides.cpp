// Router methods that build and edit the side table: the three add-side methods, remove_side
// and the ingress and egress switches.
#include <array>

#include "link/side_transport.hpp"
#include "python_api/py_adapters.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// Selects which adapter wraps the Python callable, and in add_side_plain also the function name.
enum class SideKind { Packed, Packet };

// Adds a side under the exclusive borrow and stores `tx` at its id; returns the id.
PyObject* add_side(PyObject* self, std::string_view name, PyObject* tx, bool reliable_enabled,
                   SideKind kind, const SideTransportConfig& settings) {
  // Declared outside the block below so that it outlives `call`: flush() runs only after the
  // router call has ended.
  CallbackCapture capture;  // the clock may be a Python callable
  std::uint64_t id = 0;
  {
    RouterCall call(self, Borrow::Exclusive);
    if (!call) return nullptr;
    RouterData& data = call.data();
    // The holder made from `tx` moves into the side's transmit function, while `transmit` keeps a
    // reference of its own, listed by side id.
    SharedCallable holder = data.adopted.adopt(tx);
    SideTx side_tx = kind == SideKind::Packed ? py_router_packed_tx(std::move(holder))
                                              : py_router_packet_tx(std::move(holder));
    // The core chooses the id, so the callable can be listed only after this call.
    id = call.router().add_side(make_shared_string(name), std::move(side_tx), settings,
                                reliable_enabled);
    // The list is indexed by side id and only ever grows: with size 2 and id 4 it becomes 5 long,
    // and slots 2 and 3 stay empty.
    if (data.transmit.size() <= id) data.transmit.resize(id + 1);
    // The earlier object at this id (if any) is released when the holder is replaced.
    Ref previous = std::exchange(data.transmit[id], Ref::borrow(tx));
  }
  // When flush() reports failure, the method returns null in place of the id.
  if (!capture.flush()) return nullptr;
  return new_int(id);
}

// The first two are required, as the count of 2 passed to match_arguments says. kProfileParams
// starts with the same three names, which lets add_side_arguments serve both layouts.
constexpr std::array<const char*, 3> kAddParams = {"name", "tx", "reliable_enabled"};

// name, tx, reliable_enabled of the add-side methods; false with the conversion's error set.
bool add_side_arguments(const std::span<PyObject*> in, std::string_view& name, PyObject*& tx,
                        bool& reliable_enabled) {
  auto converted_name = to_str(in[0], "name");
  if (!converted_name) return false;
  name = *converted_name;
  tx = in[1];
  // A null slot means the argument was omitted; the caller's initial value, false in both callers,
  // then stands.
  if (in[2] != nullptr) {
    auto reliable = to_bool(in[2], "reliable_enabled");
    if (!reliable) return false;
    reliable_enabled = *reliable;
  }
  return true;
}

// One body for add_side_packed and add_side_packet. Both use the plain transport settings; `Kind`
// changes only the reported function name and the adapter chosen in add_side.
template <SideKind Kind>
PyObject* add_side_plain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> in{};
    const char* function = Kind == SideKind::Packed ? "add_side_packed" : "add_side_packet";
    if (!match_arguments({function, kAddParams, 2}, args, nargs, kwnames, in)) return nullptr;
    std::string_view name;
    PyObject* tx = nullptr;
    bool reliable_enabled = false;
    if (!add_side_arguments(in, name, tx, reliable_enabled)) return nullptr;
    return add_side(self, name, tx, reliable_enabled, Kind, SideTransportConfig::plain());
  });
}

// The positions matter: the method below reads the profile at index 3 and the three numbers at 4,
// 5 and 6, so a reordering has to be carried over there.
constexpr std::array<const char*, 7> kProfileParams = {"name",
                                                       "tx",
                                                       "reliable_enabled",
                                                       "profile",
                                                       "max_frame_bytes",
                                                       "compact_header_target_bytes",
                                                       "max_side_transport_templates"};

// Converts all arguments, then resolves the profile name, and only then calls add_side, so a bad
// argument leaves the side table unchanged.
PyObject* add_side_packed_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 7> in{};
    if (!match_arguments({"add_side_packed_profile", kProfileParams, 2}, args, nargs, kwnames,
                         in)) {
      return nullptr;
    }
    std::string_view name;
    PyObject* tx = nullptr;
    bool reliable_enabled = false;
    if (!add_side_arguments(std::span(in).first(3), name, tx, reliable_enabled)) return nullptr;
    // Used when `profile` is omitted. The signature text in kMethods repeats this default and
    // those of the numbers below, so they have to change together.
    std::string_view profile_name = "ipv6_like";
    if (in[3] != nullptr) {
      auto converted = to_str(in[3], "profile");
      if (!converted) return nullptr;
      profile_name = *converted;
    }
    std::uint64_t max_frame_bytes = 0;
    std::uint64_t compact_target = 0;
    std::uint64_t max_templates = kDefaultMaxSideTransportTemplates;
    // Pairs an argument's index with the variable it fills; the same index also finds the
    // parameter name for the conversion error.
    const std::array<std::pair<int, std::uint64_t*>, 3> numbers = {
        {{4, &max_frame_bytes}, {5, &compact_target}, {6, &max_templates}}};
    for (const auto& [index, target] : numbers) {
      // An omitted number keeps the initial value set above.
      if (in[index] == nullptr) continue;
      auto value = to_u64(in[index], kProfileParams[index]);
      if (!value) return nullptr;
      *target = *value;
    }
    // Resolved after the numbers, so a call with both a bad number and an unknown profile reports
    // the number.
    auto profile = parse_side_transport_profile(profile_name);
    if (!profile) {
      return raise_value_error("profile must be canonical, template, ipv6_like, or ipv4_like");
    }
    return add_side(
        self, name, tx, reliable_enabled, SideKind::Packed,
        SideTransportConfig::for_profile(*profile, max_frame_bytes, compact_target, max_templates));
  });
}

constexpr std::array<const char*, 1> kRemoveParams = {"side_id"};

// Removes the side from the core first and drops the listed callable only if that succeeded. The
// exclusive borrow is needed because `transmit` is changed.
PyObject* remove_side(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"remove_side", kRemoveParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    CallbackCapture capture;
    // Kept outside the block so that finish_call can combine it with the captured callback state
    // once `call` has ended.
    Status status;
    {
      RouterCall call(self, Borrow::Exclusive);
      if (!call) return nullptr;
      status = call.router().remove_side(*side);
      // On "rx queue busy" the side is gone from the core already, but its callable stays listed
      // until the id is taken again.
      if (status && *side < call.data().transmit.size()) {
        // Moving the reference out empties the slot without shrinking the list, so the other sides
        // keep their indexes. The size check covers ids that were never listed here.
        Ref released = std::move(call.data().transmit[*side]);
      }
    }
    return finish_call(capture, status);
  });
}

constexpr std::array<const char*, 2> kSwitchParams = {"side_id", "enabled"};

// Shared body of the two switches; `Setter` is the Router member to call. Nothing in RouterData
// changes, so the shared borrow is enough.
template <Status (Router::*Setter)(std::uint64_t, bool)>
PyObject* set_side_switch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* function) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> in{};
    if (!match_arguments({function, kSwitchParams, 2}, args, nargs, kwnames, in)) return nullptr;
    auto side = to_u32(in[0], "side_id");
    if (!side) return nullptr;
    auto enabled = to_bool(in[1], "enabled");
    if (!enabled) return nullptr;
    return call_router(self, Borrow::Shared,
                       [&](Router& router) { return (router.*Setter)(*side, *enabled); });
  });
}

// A thin wrapper is needed because set_side_switch takes an extra `function` argument and so does
// not fit the method table.
PyObject* set_side_ingress_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return set_side_switch<&Router::set_side_ingress_enabled>(self, args, nargs, kwnames,
                                                            "set_side_ingress_enabled");
}

PyObject* set_side_egress_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return set_side_switch<&Router::set_side_egress_enabled>(self, args, nargs, kwnames,
                                                           "set_side_egress_enabled");
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Defaults appear here only as signature text; the values in force are the initial ones in the
// methods above.
const PyMethodDef kMethods[] = {
    {"add_side_packed", as_method(add_side_plain<SideKind::Packed>), kFlags,
     "add_side_packed($self, name, tx, reliable_enabled=False)\n--\n\n"},
    {"add_side_packed_profile", as_method(add_side_packed_profile), kFlags,
     "add_side_packed_profile($self, name, tx, reliable_enabled=False, profile=\"ipv6_like\", "
     "max_frame_bytes=0, compact_header_target_bytes=0, max_side_transport_templates=64)\n--\n\n"},
    {"add_side_packet", as_method(add_side_plain<SideKind::Packet>), kFlags,
     "add_side_packet($self, name, tx, reliable_enabled=False)\n--\n\n"},
    {"remove_side", as_method(remove_side), kFlags, "remove_side($self, side_id)\n--\n\n"},
    {"set_side_ingress_enabled", as_method(set_side_ingress_enabled), kFlags,
     "set_side_ingress_enabled($self, side_id, enabled)\n--\n\n"},
    {"set_side_egress_enabled", as_method(set_side_egress_enabled), kFlags,
     "set_side_egress_enabled($self, side_id, enabled)\n--\n\n"},
};

}  // namespace

// The view stays valid for the life of the program, as kMethods is a static array.
std::span<const PyMethodDef> router_side_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
