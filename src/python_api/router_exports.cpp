// Router methods that export what the node knows as Python values: the core gathers under its
// state lock and returns a record; the dict is built from the record after that lock is
// released, while the Router object's own lock is still held.
#include <array>
#include <string>

#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"
#include "python_api/stats_dicts.hpp"
#include "python_api/topology_dict.hpp"

namespace vrelmox::py {

namespace {

PyObject* export_topology(PyObject* self, PyObject*) {
  return read_router(
      self, [](Router& router) { return router.export_topology(); }, topology_to_dict);
}

constexpr std::array<const char*, 1> kSenderIdParams = {"sender_id"};

PyObject* client_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!match_arguments({"client_stats", kSenderIdParams, 1}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    auto sender = to_str(in[0], "sender_id");
    if (!sender) return nullptr;
    return read_router(
        self, [&](Router& router) { return router.client_stats(*sender); },
        [](const std::optional<ClientStats>& stats) -> PyObject* {
          if (!stats) Py_RETURN_NONE;
          return client_stats_to_dict(*stats);
        });
  });
}

PyObject* export_runtime_stats(PyObject* self, PyObject*) {
  return read_router(
      self, [](Router& router) { return router.export_runtime_stats(); }, runtime_stats_to_dict);
}

// The text is taken under the Router object's lock; the str is made after it is released.
PyObject* export_memory_layout_json(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::string text;
    {
      RouterCall call(self, Borrow::Shared);
      if (!call) return nullptr;
      text = call.router().export_memory_layout_json();
    }
    return new_str(text);
  });
}

const PyMethodDef kMethods[] = {
    {"export_topology", export_topology, METH_NOARGS, "export_topology($self)\n--\n\n"},
    {"client_stats", as_method(client_stats), METH_FASTCALL | METH_KEYWORDS,
     "client_stats($self, sender_id)\n--\n\n"},
    {"export_runtime_stats", export_runtime_stats, METH_NOARGS,
     "export_runtime_stats($self)\n--\n\n"},
    {"export_memory_layout_json", export_memory_layout_json, METH_NOARGS,
     "export_memory_layout_json($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_export_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
