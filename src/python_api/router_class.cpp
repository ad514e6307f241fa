// The Python class Router: the object over one core Router, its constructor with the options
// and their checks, the process-wide singleton, the method frame and the garbage collector's
// view of the callables the object and its core hold. The methods live in router_*.cpp by
// family.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/identity.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/node_methods.hpp"
#include "python_api/py_adapters.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// ---- constructor options ------------------------------------------------------------------------

constexpr std::array<const char*, 19> kParams = {
    "now_ms",
    "handlers",
    "hostname",
    "address_mode",
    "requested_address",
    "timesync_enabled",
    "timesync_role",
    "timesync_priority",
    "timesync_source_timeout_ms",
    "timesync_announce_interval_ms",
    "timesync_request_interval_ms",
    "timesync_consumer_promotion_enabled",
    "timesync_max_slew_ppm",
    "e2e_mode",
    "e2e_key_id",
    "max_queue_budget",
    "max_recent_rx_ids",
    "starting_queue_size",
    "queue_grow_step",
};

// Lies outside the accepted modes 0 to 3, so an option left alone can be told from an explicit
// choice. Passing 2 or 255 configures the same mode, but only 255 counts as unchanged in
// all_default().
constexpr std::uint8_t kE2eModeDefault = 255;  // selects end-to-end mode 2
constexpr std::uint8_t kE2eModeFromDefault = 2;

// The nineteen arguments after conversion. Objects are borrowed from the call's arguments.
struct Options {
  // Null means the option was not given: build_router() then picks the monotonic clock, and a null
  // handlers gives an empty record list.
  PyObject* now_ms = nullptr;
  PyObject* handlers = nullptr;
  // A view owns no characters, so these options must not outlive the arguments of the call they
  // were converted from.
  std::optional<std::string_view> hostname;
  // Conversion only makes the value fit eight bits; the accepted range, 0 to 2, is checked later
  // in router_options_from_py().
  std::uint8_t address_mode = 0;
  std::uint32_t requested_address = 0;
  bool timesync_enabled = true;
  std::uint8_t timesync_role = 0;
  // Starts with the defaults of TimeSyncConfig itself; its role is filled from timesync_role once
  // all conversions have succeeded.
  TimeSyncConfig timesync;
  std::uint8_t e2e_mode = kE2eModeDefault;
  std::uint32_t e2e_key_id = 0;
  MemoryLimitArguments memory;

  // True when every option has its default; memory limits count as changed whenever given.
  bool all_default() const {
    // Comparing with a fresh TimeSyncConfig keeps this test in step with that type's defaults.
    // Values are compared, not presence: passing a priority equal to the default still counts as
    // unchanged.
    const TimeSyncConfig defaults;
    return now_ms == nullptr && handlers == nullptr && !hostname && address_mode == 0 &&
           requested_address == 0 && timesync_enabled && timesync_role == 0 &&
           timesync.priority == defaults.priority &&
           timesync.source_timeout_ms == defaults.source_timeout_ms &&
           timesync.announce_interval_ms == defaults.announce_interval_ms &&
           timesync.request_interval_ms == defaults.request_interval_ms &&
           timesync.consumer_promotion_enabled == defaults.consumer_promotion_enabled &&
           timesync.max_slew_ppm == defaults.max_slew_ppm && e2e_mode == kE2eModeDefault &&
           e2e_key_id == 0 && !memory.any();
  }
};

// Leaves the optional empty and succeeds when the argument was not given, so absence stays
// distinct from any value. False means the converter failed, and the output is then untouched.
template <class T, class Convert>
bool convert_optional(PyObject* argument, const char* name, std::optional<T>& out, Convert to) {
  if (!given(argument)) return true;
  auto value = to(argument, name);
  if (!value) return false;
  out = *value;
  return true;
}

// Shared by the constructor and new_singleton(), which differ only in the function name passed.
// Positions in the array follow kParams, so a parameter inserted there shifts every index below,
// including the memory limits at 15 to 18.
std::optional<Options> convert_options(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                       const char* function) {
  // Value-initialised, so every slot starts as null.
  std::array<PyObject*, kParams.size()> in{};
  if (!match_arguments({function, kParams, 0}, args, nargs, kwnames, in)) return std::nullopt;
  Options o;
  if (given(in[0])) o.now_ms = in[0];
  if (given(in[1])) o.handlers = in[1];
  // The chain stops at the first failed conversion, so no later converter runs with an exception
  // already pending.
  if (!convert_optional(in[2], "hostname", o.hostname, to_str) ||
      !convert(in[3], "address_mode", o.address_mode, to_u8) ||
      !convert(in[4], "requested_address", o.requested_address, to_u32) ||
      !convert(in[5], "timesync_enabled", o.timesync_enabled, to_bool) ||
      !convert(in[6], "timesync_role", o.timesync_role, to_u8) ||
      !convert(in[7], "timesync_priority", o.timesync.priority, to_u64) ||
      !convert(in[8], "timesync_source_timeout_ms", o.timesync.source_timeout_ms, to_u64) ||
      !convert(in[9], "timesync_announce_interval_ms", o.timesync.announce_interval_ms, to_u64) ||
      !convert(in[10], "timesync_request_interval_ms", o.timesync.request_interval_ms, to_u64) ||
      !convert(in[11], "timesync_consumer_promotion_enabled", o.timesync.consumer_promotion_enabled,
               to_bool) ||
      !convert(in[12], "timesync_max_slew_ppm", o.timesync.max_slew_ppm, to_u32) ||
      !convert(in[13], "e2e_mode", o.e2e_mode, to_u8) ||
      !convert(in[14], "e2e_key_id", o.e2e_key_id, to_u32) ||
      !o.memory.convert(std::span(in).subspan<15, 4>())) {
    return std::nullopt;
  }
  // Copied without a range check, because a role above 2 is refused only when time sync is
  // enabled.
  o.timesync.role = o.timesync_role;
  return o;
}

// The handler records of the `handlers` list; the callables go into the object's lists and the
// adapters' holders into its adopted set. Null with ValueError/TypeError set, or throws Panic
// for a reserved endpoint or a failed endpoint registration.
std::optional<std::vector<EndpointHandler>> handlers_from_py(PyObject* handlers, RouterData& data) {
  std::vector<EndpointHandler> records;
  // An engaged but empty result means no handlers; nullopt is kept for failure.
  if (handlers == nullptr) return records;
  if (!PyList_Check(handlers)) {
    raise_value_error("handlers must be list of (endpoint, pkt_cb, ser_cb) tuples");
    return std::nullopt;
  }
  // Caps the loop, so items appended meanwhile are not visited, while the repeated size check
  // handles removals: with 3 items, if converting the first removes two, the loop ends at i = 1.
  const Py_ssize_t initial = PyList_Size(handlers);
  // The list may change while the endpoint conversions run Python code.
  for (Py_ssize_t i = 0; i < initial && i < PyList_Size(handlers); ++i) {
    // PyList_GetItem lends its reference. Owning the tuple here keeps it and its callbacks alive
    // even if Python code run by the endpoint conversion removes it from the list.
    Ref item = Ref::borrow(PyList_GetItem(handlers, i));
    if (!item) return std::nullopt;
    if (!PyTuple_Check(item.get())) {
      raise_value_error("handler must be a 3-tuple");
      return std::nullopt;
    }
    if (PyTuple_Size(item.get()) != 3) {
      raise_value_error("tuple arity must be 3");
      return std::nullopt;
    }
    auto endpoint = to_u32(PyTuple_GetItem(item.get(), 0), nullptr);
    if (!endpoint) return std::nullopt;
    // Both are borrowed from the tuple, which item keeps alive; the arity check above guarantees
    // that the two positions exist.
    PyObject* callbacks[2] = {PyTuple_GetItem(item.get(), 1), PyTuple_GetItem(item.get(), 2)};
    // Kind 0 is the packet callback and kind 1 the packed one. An item (7, f, g) gives two records
    // for endpoint 7 in that order, and (7, f, None) gives one.
    for (int kind = 0; kind < 2; ++kind) {
      PyObject* callback = callbacks[kind];
      // A None callback adds no record and also skips the endpoint checks below.
      if (callback == Py_None) continue;
      (kind == 0 ? data.packet_handlers : data.packed_handlers).push_back(Ref::borrow(callback));
      if (*endpoint == kEndpointTimeSync || *endpoint == kEndpointDiscovery) {
        throw Panic("reserved internal endpoint handlers must not be user-registered");
      }
      if (auto registered = ensure_endpoint_registered(*endpoint); !registered) {
        throw Panic("endpoint handler endpoint registration failed: " +
                    registered.error().debug_text());
      }
      // The adopted set belongs to the same data as the handler lists, so the record's holder and
      // the object's own reference are both reachable from the Python object.
      SharedCallable holder = data.adopted.adopt(callback);
      records.push_back(kind == 0 ? py_packet_handler(*endpoint, std::move(holder))
                                  : py_packed_handler(*endpoint, std::move(holder)));
    }
  }
  return records;
}

// Checks the options and fills the configuration; false with ValueError set.
bool router_options_from_py(const Options& o, RouterConfig& config) {
  // Accepts 0 to 3 and 255; 4 to 254 are refused.
  if (o.e2e_mode > 3 && o.e2e_mode != kE2eModeDefault) {
    raise_value_error("bad e2e_mode");
    return false;
  }
  config.e2e_mode = o.e2e_mode == kE2eModeDefault ? kE2eModeFromDefault : o.e2e_mode;
  if (o.address_mode > 2) {
    raise_value_error("bad address_mode");
    return false;
  }
  config.address_mode = o.address_mode;
  // Mode 0 ignores the requested address and stores 0. In modes 1 and 2 a request of 0 becomes 1,
  // while a request of 7 stays 7.
  config.requested_address =
      o.address_mode == 0 ? 0 : (o.requested_address == 0 ? 1 : o.requested_address);
  if (o.hostname) {
    // Every node refuses the address packets of a node without a name: it could never be known.
    if (!node_name_usable(*o.hostname)) {
      raise_value_error("empty hostname");
      return false;
    }
    config.hostname = make_shared_string(*o.hostname);
  }
  auto memory = o.memory.checked();
  if (!memory) return false;
  config.set_memory(*memory);
  // The role is checked only when time sync is on: role 5 is refused with it enabled and ignored
  // with it disabled, where the configuration is reset to empty.
  if (o.timesync_enabled) {
    if (o.timesync_role > 2) {
      raise_value_error("bad timesync_role");
      return false;
    }
    config.timesync = o.timesync;
  } else {
    config.timesync.reset();
  }
  config.e2e_key_id = o.e2e_key_id;
  return true;
}

// Constructor steps after the argument conversion: handlers, options, clock, core router. The
// new object's data, or null with an exception set.
std::unique_ptr<RouterData> build_router(const Options& o) {
  // Created first because the handler conversion stores references in it. On any early return or
  // exception it is destroyed together with them.
  auto data = std::make_unique<RouterData>();
  // Handlers come before the option checks, so when both are bad the handler error is the one
  // reported.
  auto handlers = handlers_from_py(o.handlers, *data);
  if (!handlers) return nullptr;
  RouterConfig config = RouterConfig::from_handlers(std::move(*handlers));
  if (!router_options_from_py(o, config)) return nullptr;
  std::unique_ptr<Clock> clock;
  if (o.now_ms != nullptr) {
    clock = std::make_unique<PythonClock>(data->adopted.adopt(o.now_ms));
  } else {
    clock = std::make_unique<MonotonicClock>();
  }
  // Must exist before the router is built and be flushed afterwards, so that an interrupt raised
  // in the clock during construction ends the call instead of yielding an object.
  CallbackCapture capture;  // construction reads the clock, which may be a Python callable
  data->shared =
      std::make_shared<SharedRouter>(Router::from_config(std::move(config), std::move(clock)));
  if (!capture.flush()) return nullptr;  // the clock raised an interrupt
  return data;
}

PyObject* new_router_object(PyTypeObject* type, std::unique_ptr<RouterData> data) {
  return new_node_object(type, std::move(data));
}

// ---- the singleton ------------------------------------------------------------------------------

struct SingletonSlot {
  // Guards the router reference. It is not held while build_router() runs: a Python callable that
  // called new_singleton() from there would lock it a second time on the same thread.
  std::mutex mutex;
  SharedRouterRef router;
};

SingletonSlot& singleton_slot() {
  // Allocated and not deleted, so no static destructor releases the router, and with it Python
  // callables, while the process is shutting down.
  static auto* slot = new SingletonSlot();  // filled once, kept for the life of the process
  return *slot;
}

// Returns its own shared reference, usable after the lock is released, or null while no singleton
// exists.
SharedRouterRef current_singleton() {
  SingletonSlot& slot = singleton_slot();
  std::lock_guard lock(slot.mutex);
  return slot.router;
}

// ---- the class ----------------------------------------------------------------------------------

PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Brings the tuple and dict of tp_new into the array form that new_singleton() receives
    // directly, so both use convert_options(). It must live until the router is built, since the
    // options borrow from it.
    VectorcallArguments in;
    if (!vectorcall_arguments(args, kwargs, in)) return nullptr;
    auto options = convert_options(in.values.data(), in.nargs, in.kwnames.get(), "Router");
    if (!options) return nullptr;
    auto data = build_router(*options);
    if (!data) return nullptr;
    return new_router_object(type, std::move(data));
  });
}

// Each successful call returns a new Python object over the one shared core. After
// new_singleton(hostname="a"), a call without options succeeds, but repeating hostname="a" raises
// RuntimeError, because any changed option is refused, even with the same value.
PyObject* new_singleton(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto options = convert_options(args, nargs, kwnames, "new_singleton");
    if (!options) return nullptr;
    // A static method receives no class, so the result is a plain Router even when called through
    // a subclass.
    auto* type = reinterpret_cast<PyTypeObject*>(router_type_object());
    if (type == nullptr) return nullptr;
    if (SharedRouterRef existing = current_singleton()) {
      if (!options->all_default()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Router singleton already exists; cannot modify constructor options");
        return nullptr;
      }
      // Only the core is shared; this object's own handler lists start empty.
      auto data = std::make_unique<RouterData>();
      data->shared = std::move(existing);
      return new_router_object(type, std::move(data));
    }
    auto data = build_router(*options);
    if (!data) return nullptr;
    {
      // Construction ran Python code (the clock, handler conversions): another call may have
      // filled the slot meanwhile.
      SingletonSlot& slot = singleton_slot();
      std::lock_guard lock(slot.mutex);
      // The call that loses the race fails even if its options were all default. The lock is
      // released before its unused router is destroyed, since data is declared outside this block.
      if (slot.router) {
        PyErr_SetString(PyExc_RuntimeError, "Router singleton already exists");
        return nullptr;
      }
      // The slot's own reference keeps the core alive after the Python objects over it are gone.
      slot.router = data->shared;
    }
    return new_router_object(type, std::move(data));
  });
}

// Plain text that is not derived from Options, so a changed default must be changed here too. With
// the name in front and the "--" line behind, Python reads it as the text signature.
constexpr const char* kSignatureTail =
    "(now_ms=None, handlers=None, hostname=None, address_mode=0, requested_address=0, "
    "timesync_enabled=True, timesync_role=0, timesync_priority=100, "
    "timesync_source_timeout_ms=5000, timesync_announce_interval_ms=1000, "
    "timesync_request_interval_ms=1000, timesync_consumer_promotion_enabled=True, "
    "timesync_max_slew_ppm=50000, e2e_mode=255, e2e_key_id=0, max_queue_budget=None, "
    "max_recent_rx_ids=None, starting_queue_size=None, queue_grow_step=None)";

const std::string& class_doc() {
  static const std::string doc = std::string("Router") + kSignatureTail +
                                 "\n--\n\n"
                                 "Python-visible router wrapper.\n"
                                 "\n"
                                 "The underlying `Router` is protected by a `Mutex` for host-side\n"
                                 "concurrency. Python callbacks for TX, packet handlers, and\n"
                                 "packed handlers are kept alive in this object.";
  return doc;
}

// The method table stores a pointer into this string, which therefore has to be static.
const std::string& singleton_doc() {
  static const std::string doc = std::string("new_singleton") + kSignatureTail +
                                 "\n--\n\nCreate or retrieve a per-process singleton Router.";
  return doc;
}

// Every method of the class: the families in their order, then new_singleton, then the end.
std::vector<PyMethodDef>& method_table() {
  // Python's method descriptors point into this table, so it must stay in place and unchanged once
  // the type exists.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> methods;
    for (auto family :
         {methods::side_methods<RouterData>(), router_log_methods(), router_traffic_methods(),
          router_queue_methods(), methods::route_methods<RouterData>(),
          router_network_variable_methods(), router_timesync_methods(), router_p2p_methods(),
          router_discovery_methods(), router_export_methods()}) {
      methods.insert(methods.end(), family.begin(), family.end());
    }
    methods.push_back({"new_singleton", as_method(new_singleton),
                       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, singleton_doc().c_str()});
    // The all-null entry is how Python finds the end of the table.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
  }();
  return table;
}

}  // namespace

// Builds the type on first use and returns the same object afterwards, as a reference the caller
// does not own. The caller must hold the interpreter lock. If creation fails, the pointer stays
// null with an exception set, and the next call tries again.
PyObject* router_type_object() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(router_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc<RouterData>)},
        {Py_tp_traverse, reinterpret_cast<void*>(node_traverse<RouterData>)},
        {Py_tp_clear, reinterpret_cast<void*>(node_clear<RouterData>)},
        {Py_tp_methods, method_table().data()},
        {Py_tp_getset, router_getset()},
        {0, nullptr},
    };
    // The part before the last dot becomes the class's __module__. The garbage collection flag
    // goes with the traverse and clear slots: a handler that refers to its own Router forms a
    // cycle that reference counting alone cannot free.
    static PyType_Spec type_shape = {"builtins.Router", sizeof(PyNodeObject<RouterData>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                     slots};
    type = PyType_FromSpec(&type_shape);
  }
  return type;
}

}  // namespace vrelmox::py
