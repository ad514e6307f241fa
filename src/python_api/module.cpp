// The Python extension module vrelmox, written over CPython's limited API (abi3, 3.11+). Its
// one execution step adds the classes, the module functions, the enumerations built from the
// schema registry and their module constants, and lists every added name in __all__.
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/registry.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

namespace {

constexpr std::uint32_t kEnumTypeIdLimit = 4096;     // DataType members: ids 0..4095
constexpr std::uint32_t kEnumEndpointIdLimit = 256;  // DataEndpoint members: ids 0..255

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
// Takes over `value`.
bool add_name(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref text = Ref::steal(new_str(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

std::vector<std::span<PyMethodDef>> function_tables() {
  return {packet_functions(), settings_functions(), registry_functions()};
}

// Names a schema entry must not take as a module constant: the module's own classes,
// functions and enumerations.
std::vector<std::string> own_names() {
  std::vector<std::string> names = {
      "Router", "Packet", "Relay", "DataType", "DataEndpoint", "ElemKind", "RouteSelectionMode"};
  for (auto table : function_tables()) {
    for (const PyMethodDef& def : table) names.emplace_back(def.ml_name);
  }
  return names;
}

// A schema name becomes a module constant only when it is an identifier, is not private or a
// dunder name, and does not replace one of the module's own attributes.
bool constant_allowed(PyObject* name, std::string_view text, const std::vector<std::string>& own) {
  if (text.empty() || text.front() == '_') return false;
  if (PyUnicode_IsIdentifier(name) != 1) return false;
  for (const auto& taken : own) {
    if (taken == text) return false;
  }
  return true;
}

// Names that `enum` does not make members but treats as class settings or methods (dunder and
// _sunder_ names, private names of the class): such a schema name is left out of the
// enumeration rather than change how the class behaves.
bool enum_member_candidate(std::string_view text, std::string_view enum_name) {
  if (text.size() >= 2 && text.front() == '_' && text.back() == '_') return false;
  const std::string mangled = "_" + std::string(enum_name) + "__";
  return text.substr(0, mangled.size()) != mangled;
}

// IntEnum(enum_name, {"__module__": module_name, name: value, ...}); null with an error set.
PyObject* call_int_enum(PyObject* int_enum, const char* enum_name, PyObject* module_name,
                        const std::vector<std::pair<Ref, Ref>>& members) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "__module__", module_name) < 0) return nullptr;
  for (const auto& [name, value] : members) {
    if (PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return nullptr;
  }
  // `module=` as well: called from C, enum would otherwise take the module name from whatever
  // Python frame is two levels up (the import machinery).
  Ref args = Ref::steal(Py_BuildValue("(sO)", enum_name, dict.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "module", module_name));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(int_enum, args.get(), kwargs.get());
}

// Builds an enumeration. When `enum` refuses some member name, the members it accepts on
// their own are kept and the refused ones are left out, so an odd schema name cannot break
// the import.
PyObject* build_enum(PyObject* int_enum, const char* enum_name, PyObject* module_name,
                     const std::vector<std::pair<Ref, Ref>>& members) {
  PyObject* made = call_int_enum(int_enum, enum_name, module_name, members);
  if (made != nullptr || members.empty()) return made;
  PyErr_Clear();
  std::vector<std::pair<Ref, Ref>> accepted;
  for (const auto& [name, value] : members) {
    std::vector<std::pair<Ref, Ref>> one;
    one.emplace_back(Ref::borrow(name.get()), Ref::borrow(value.get()));
    Ref trial = Ref::steal(call_int_enum(int_enum, enum_name, module_name, one));
    if (!trial) {
      PyErr_Clear();
      continue;
    }
    accepted.emplace_back(Ref::borrow(name.get()), Ref::borrow(value.get()));
  }
  made = call_int_enum(int_enum, enum_name, module_name, accepted);
  if (made != nullptr) return made;
  PyErr_Clear();
  return call_int_enum(int_enum, enum_name, module_name, {});
}

// DataType or DataEndpoint: every registered id below `limit`, ascending, under its registry
// name; each allowed name is also set as a module constant holding a plain int.
template <class Exists, class NameOf>
bool add_schema_enum(PyObject* module, PyObject* int_enum, PyObject* module_name,
                     const char* enum_name, std::uint32_t limit, Exists exists, NameOf name_of,
                     const std::vector<std::string>& own) {
  std::vector<std::pair<Ref, Ref>> members;
  for (std::uint32_t id = 0; id < limit; ++id) {
    if (!exists(id)) continue;
    const SharedString name = name_of(id);
    Ref key = Ref::steal(new_str(*name));
    if (!key) {
      // A name that is not UTF-8 (the C interface takes any bytes) has no Python form.
      PyErr_Clear();
      continue;
    }
    if (enum_member_candidate(*name, enum_name)) {
      Ref value = Ref::steal(new_int(id));
      if (!value) return false;
      members.emplace_back(std::move(key), std::move(value));
      key = Ref::borrow(members.back().first.get());
    }
    if (constant_allowed(key.get(), *name, own)) {
      if (!add_name(module, name->c_str(), new_int(id))) return false;
    }
  }
  return add_name(module, enum_name, build_enum(int_enum, enum_name, module_name, members));
}

bool add_fixed_enum(PyObject* module, PyObject* int_enum, PyObject* module_name,
                    const char* enum_name,
                    std::initializer_list<std::pair<const char*, std::uint64_t>> entries) {
  std::vector<std::pair<Ref, Ref>> members;
  for (const auto& [name, value] : entries) {
    members.emplace_back(Ref::steal(new_str(name)), Ref::steal(new_int(value)));
    if (!members.back().first || !members.back().second) return false;
  }
  return add_name(module, enum_name, call_int_enum(int_enum, enum_name, module_name, members));
}

int module_exec_body(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "vrelmox: the execution step needs a module object");
    return -1;
  }

  const std::array<std::pair<const char*, PyObject* (*)()>, 3> classes = {{
      {"Router", router_type_object},
      {"Packet", packet_type_object},
      {"Relay", relay_type_object},
  }};
  for (const auto& [name, type_object] : classes) {
    PyObject* type = type_object();
    if (type == nullptr) return -1;
    if (!add_name(module, name, Ref::borrow(type).release())) return -1;
  }

  Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return -1;
  for (auto table : function_tables()) {
    for (PyMethodDef& def : table) {
      Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
      if (!function) return -1;
      Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
      if (!name) return -1;
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
      if (text == nullptr || !add_name(module, text, function.release())) return -1;
    }
  }

  Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
  if (!enum_module) return -1;
  Ref int_enum = Ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
  if (!int_enum) return -1;
  if (!PyUnicode_Check(module_name.get())) {
    PyErr_SetString(PyExc_TypeError, "vrelmox: module __name__ is not a str");
    return -1;
  }

  const auto own = own_names();
  const SchemaRegistry& registry = SchemaRegistry::global();
  if (!add_schema_enum(
          module, int_enum.get(), module_name.get(), "DataType", kEnumTypeIdLimit,
          [&](std::uint32_t id) { return registry.data_type_exists(id); },
          [&](std::uint32_t id) { return data_type_name(id, registry); }, own)) {
    return -1;
  }
  if (!add_schema_enum(
          module, int_enum.get(), module_name.get(), "DataEndpoint", kEnumEndpointIdLimit,
          [&](std::uint32_t id) { return registry.endpoint_exists(id); },
          [&](std::uint32_t id) { return endpoint_name(id, registry); }, own)) {
    return -1;
  }
  if (!add_fixed_enum(module, int_enum.get(), module_name.get(), "ElemKind",
                      {{"UNSIGNED", 0}, {"SIGNED", 1}, {"FLOAT", 2}})) {
    return -1;
  }
  if (!add_fixed_enum(module, int_enum.get(), module_name.get(), "RouteSelectionMode", {})) {
    return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  return guarded<int>(-1, [&] { return module_exec_body(module); });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "vrelmox",
    "Initializes the `vrelmox` Python extension module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vrelmox::py

PyMODINIT_FUNC PyInit_vrelmox(void) {
  return PyModuleDef_Init(&vrelmox::py::kModule);
}
