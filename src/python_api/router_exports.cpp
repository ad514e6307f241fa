// Router methods that export what the node knows as Python values, built while the Router's
// lock is held so the figures stay together.
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"
#include "python_api/topology_dict.hpp"

namespace vrelmox::py {

namespace {

PyObject* export_topology(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    CallbackCapture capture;  // the clock may be a Python callable
    Ref result;
    {
      RouterCall call(self, Borrow::Shared);
      if (!call) return nullptr;
      result = Ref::steal(topology_to_dict(call.router().export_topology()));
    }
    if (!result || !capture.flush()) return nullptr;
    return result.release();
  });
}

const PyMethodDef kMethods[] = {
    {"export_topology", export_topology, METH_NOARGS, "export_topology($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> router_export_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
