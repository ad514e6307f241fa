// What each part of the extension module supplies to the module's execution step: the three
// class objects (process-wide, created on first use) and the module function tables.
#pragma once

#include <Python.h>

#include <span>

namespace vrelmox::py {

// Borrowed references to the process-wide class objects; null with a Python error set when the
// class cannot be created.
PyObject* router_type_object();
PyObject* packet_type_object();
PyObject* relay_type_object();

// Module function definitions, each table in the order the module adds them.
std::span<PyMethodDef> packet_functions();    // unpack_packet_py, peek_header_py, make_packet
std::span<PyMethodDef> settings_functions();  // device identifier and tuning settings
std::span<PyMethodDef> registry_functions();  // endpoints, data types, schema documents

// The PyCFunction form of a METH_FASTCALL | METH_KEYWORDS entry point.
using FastcallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastcallKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace vrelmox::py
