// Router methods that export what the node knows as Python values (node_methods.hpp): the core
// gathers under its state lock and returns a record; the dict is built from the record after that
// lock is released, while the Router object's own lock is still held.
#include "python_api/node_methods.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

const PyMethodDef kMethods[] = {
    {"export_topology", methods::export_topology<RouterData>, METH_NOARGS,
     "export_topology($self)\n--\n\n"},
    {"client_stats", as_method(methods::client_stats<RouterData>), METH_FASTCALL | METH_KEYWORDS,
     "client_stats($self, sender_id)\n--\n\n"},
    {"export_runtime_stats", methods::export_runtime_stats<RouterData>, METH_NOARGS,
     "export_runtime_stats($self)\n--\n\n"},
    {"export_memory_layout_json", methods::export_memory_layout_json<RouterData>, METH_NOARGS,
     "export_memory_layout_json($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_export_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
