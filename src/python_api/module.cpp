// The Python extension module vrelmox, written over CPython's limited API (abi3, 3.11+).
#include <Python.h>

namespace {

PyModuleDef vrelmox_module = {
    PyModuleDef_HEAD_INIT, "vrelmox", "Typed telemetry packets between the nodes of a network.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vrelmox(void) { return PyModuleDef_Init(&vrelmox_module); }
