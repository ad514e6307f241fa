// The Python class Relay. For now the class object only: its name and docstring (whose first
// line is the constructor's text signature); instances cannot be created yet.
#include "python_api/module_parts.hpp"

namespace vrelmox::py {

namespace {

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Relay(now_ms=None, max_queue_budget=None, "
                                  "max_recent_rx_ids=None, starting_queue_size=None, "
                                  "queue_grow_step=None)\n"
                                  "--\n"
                                  "\n"
                                  "Python-visible relay wrapper.\n"
                                  "\n"
                                  "The Relay:\n"
                                  "  - fans out packed packets from one side to all others\n"
                                  "  - has RX/TX queues and time-budgeted processing\n"
                                  "  - uses the same Clock abstraction as Router.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.Relay", sizeof(PyObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyObject* relay_type_object() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return type;
}

}  // namespace vrelmox::py
