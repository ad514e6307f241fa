// Router methods that export what the node knows as Python values, built while the Router's
// lock is held so the figures stay together.
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"
#include "python_api/topology_dict.hpp"

namespace vrelmox::py {

namespace {

PyObject* export_topology(PyObject* self, PyObject*) {
  return read_router(
      self, [](Router& router) { return router.export_topology(); }, topology_to_dict);
}

const PyMethodDef kMethods[] = {
    {"export_topology", export_topology, METH_NOARGS, "export_topology($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_export_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
