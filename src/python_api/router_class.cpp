// The Python class Router. For now the class object only: its name and docstring (whose first
// line is the constructor's text signature); instances cannot be created yet.
#include "python_api/module_parts.hpp"

namespace vrelmox::py {

namespace {

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Router(now_ms=None, handlers=None, hostname=None, address_mode=0, requested_address=0, "
         "timesync_enabled=True, timesync_role=0, timesync_priority=100, "
         "timesync_source_timeout_ms=5000, timesync_announce_interval_ms=1000, "
         "timesync_request_interval_ms=1000, timesync_consumer_promotion_enabled=True, "
         "timesync_max_slew_ppm=50000, e2e_mode=255, e2e_key_id=0, max_queue_budget=None, "
         "max_recent_rx_ids=None, starting_queue_size=None, queue_grow_step=None)\n"
         "--\n"
         "\n"
         "Python-visible router wrapper.\n"
         "\n"
         "The underlying `Router` is protected by a `Mutex` for host-side\n"
         "concurrency. Python callbacks for TX, packet handlers, and\n"
         "packed handlers are kept alive in this object.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.Router", sizeof(PyObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyObject* router_type_object() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return type;
}

}  // namespace vrelmox::py
