// Module functions over the process-wide schema registry: registration, lookups, removal and
// schema documents.
#include <array>
#include <optional>

#include "config/registry.hpp"
#include "python_api/module_parts.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"

namespace vrelmox::py {

namespace {

SchemaRegistry& registry() {
  return SchemaRegistry::global();
}

// Parses the arguments of a one-parameter function into `in`.
bool one_argument(const char* function, const std::array<const char*, 1>& names,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  std::array<PyObject*, 1>& in) {
  // The 1 is the number of leading parameters that must be given. register_endpoint passes 2 of
  // its 4 and register_data_type 7 of its 11, which agrees with the defaults shown in their
  // signatures in kFunctions.
  return match_arguments({function, names, 1}, args, nargs, kwnames, in);
}

// These are the keyword names Python callers use, so renaming one breaks calls such as
// endpoint_exists(endpoint=7). The signature texts in kFunctions repeat them and have to be
// changed together with them.
constexpr std::array<const char*, 1> kEndpointParam = {"endpoint"};
constexpr std::array<const char*, 1> kTyParam = {"ty"};
constexpr std::array<const char*, 1> kNameParam = {"name"};
constexpr std::array<const char*, 1> kDataParam = {"data"};
constexpr std::array<const char*, 1> kPathParam = {"path"};

// The body of a function taking one u32 id: `body(id)` gives the result.
template <class Body>
PyObject* with_id(const char* function, const std::array<const char*, 1>& names,
                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
  // Parsing, conversion and the body all run inside guarded, so a C++ exception from any of them
  // becomes a Python exception instead of unwinding into the interpreter. The lambda runs before
  // with_id returns, which is why capturing by reference is enough.
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!one_argument(function, names, args, nargs, kwnames, in)) return nullptr;
    auto id = to_u32(in[0], names[0]);
    if (!id) return nullptr;
    return body(*id);
  });
}

// The body of a function taking one str `name`.
template <class Body>
PyObject* with_name(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Body body) {
  // Works as with_id does, but the bodies receive the text as a std::string_view. It owns nothing,
  // so a body may use it during the call and must not store it.
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!one_argument(function, kNameParam, args, nargs, kwnames, in)) return nullptr;
    auto name = to_str(in[0], "name");
    if (!name) return nullptr;
    return body(*name);
  });
}

// Keeps two kinds of "no" apart: a result that holds an error raises RuntimeError, while a result
// that holds false is a normal answer and reaches Python as False.
PyObject* bool_result(const Result<bool>& removed) {
  if (!removed) return raise_core_error(removed.error());
  return new_bool(*removed);
}

// Takes over the reference `requested` on both paths: DictBuilder::set consumes it when nothing
// was found, and it is dropped when a record was. A miss is not an error but a short dict that
// echoes what was asked for: endpoint_info(7) without an endpoint 7 gives {"exists": False, "id":
// 7}.
PyObject* endpoint_dict(const std::optional<EndpointDefinition>& found, const char* key,
                        PyObject* requested) {
  if (!found) return DictBuilder().set("exists", new_bool(false)).set(key, requested).finish();
  Py_XDECREF(requested);
  // The record supplies both id and name, whichever of the two was used for the lookup, so a hit
  // has the same keys in the same order either way.
  return DictBuilder()
      .set("exists", new_bool(true))
      .set("id", new_int(found->id))
      .set("name", new_str(found->name))
      .set("description", new_str(found->description))
      .set("link_local_only", new_bool(found->link_local_only))
      .finish();
}

// Treats `requested` as endpoint_dict does, so a caller passes a new reference and must not
// release it afterwards.
PyObject* data_type_dict(const std::optional<DataTypeDefinition>& found, const char* key,
                         PyObject* requested) {
  if (!found) return DictBuilder().set("exists", new_bool(false)).set(key, requested).finish();
  Py_XDECREF(requested);
  const WireShape& shape = found->shape;
  // A dynamic type reports element_count 0, whatever count was passed when it was registered. The
  // message class, reliable mode and encryption policy go out as the plain numbers that
  // register_data_type casts to these enums, so the values read here can be passed back to it.
  return DictBuilder()
      .set("exists", new_bool(true))
      .set("id", new_int(found->id))
      .set("name", new_str(found->name))
      .set("description", new_str(found->description))
      .set("is_static", new_bool(shape.is_static()))
      .set("element_count", new_int(shape.is_static() ? shape.count : std::uint64_t{0}))
      .set("message_data_type", new_int(shape.kind.code()))
      .set("message_class", new_int(static_cast<std::uint8_t>(shape.message_class)))
      .set("reliable", new_int(static_cast<std::uint8_t>(found->reliable_mode)))
      .set("priority", new_int(found->priority))
      .set("e2e_encryption", new_int(static_cast<std::uint8_t>(found->e2e_policy)))
      // From the record already read (a second lookup could meet another type by then); the
      // String and Binary element sizes follow the tuning settings as they are now.
      .set("fixed_size", new_int(shape.static_size()))
      .set("endpoints", new_u32_list(found->endpoints))
      .finish();
}

// An unknown id answers False; an exception comes only from an argument that does not parse or
// convert, or from a failure inside the call.
PyObject* endpoint_exists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("endpoint_exists", kEndpointParam, args, nargs, kw,
                 [](std::uint32_t id) { return new_bool(registry().endpoint_exists(id)); });
}

PyObject* data_type_exists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("data_type_exists", kTyParam, args, nargs, kw,
                 [](std::uint32_t id) { return new_bool(registry().data_type_exists(id)); });
}

// The position of a name is its index in the `in` array of register_endpoint. The first two are
// required, so an optional parameter has to stay behind them.
constexpr std::array<const char*, 4> kRegisterEndpointParams = {"endpoint", "name",
                                                                "link_local_only", "description"};

// All arguments are converted before the registry is called, so a call with a bad argument
// registers nothing. The result is the id the registry hands back.
PyObject* register_endpoint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> in{};
    if (!match_arguments({"register_endpoint", kRegisterEndpointParams, 2}, args, nargs, kw, in)) {
      return nullptr;
    }
    auto endpoint = to_u32(in[0], "endpoint");
    if (!endpoint) return nullptr;
    auto name = to_str(in[1], "name");
    if (!name) return nullptr;
    // The optional parameters default to values, not None: None is refused like any other
    // object of the wrong type.
    bool link_local_only = false;
    // These presets stand when the argument is omitted, because its slot in `in` stays null:
    // register_endpoint(7, "radio") registers with link_local_only false and an empty description.
    std::string_view description;
    if (!convert(in[2], "link_local_only", link_local_only, to_bool) ||
        !convert(in[3], "description", description, to_str)) {
      return nullptr;
    }
    // The registry takes the description before the flag, the reverse of the order in which Python
    // callers pass them.
    auto id = registry().register_endpoint(*endpoint, *name, description, link_local_only);
    if (!id) return raise_core_error(id.error());
    return new_int(*id);
  });
}

// The order is the positional order for Python callers and also fixes the indices 0 to 10 used in
// register_data_type. A name inserted in the middle would shift every later index and change the
// meaning of existing positional calls.
constexpr std::array<const char*, 11> kRegisterTypeParams = {
    "ty",        "name",     "is_static", "element_count", "message_data_type", "message_class",
    "endpoints", "reliable", "priority",  "description",   "e2e_encryption"};

// Works in three stages: convert each argument to its C++ type, check the codes, then register.
// Conversion errors therefore win over code errors: with a str as ty and 9 as message_class, the
// error is about ty. Nothing reaches the registry until both earlier stages have passed.
PyObject* register_data_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 11> in{};
    if (!match_arguments({"register_data_type", kRegisterTypeParams, 7}, args, nargs, kw, in)) {
      return nullptr;
    }
    auto ty = to_u32(in[0], "ty");
    if (!ty) return nullptr;
    auto name = to_str(in[1], "name");
    if (!name) return nullptr;
    auto is_static = to_bool(in[2], "is_static");
    if (!is_static) return nullptr;
    auto element_count = to_u64(in[3], "element_count");
    if (!element_count) return nullptr;
    auto message_data_type = to_u8(in[4], "message_data_type");
    if (!message_data_type) return nullptr;
    auto message_class = to_u8(in[5], "message_class");
    if (!message_class) return nullptr;
    auto endpoints = to_u32_list(in[6], "endpoints");
    if (!endpoints) return nullptr;
    // The optional parameters default to values, not None: None is refused like any other
    // object of the wrong type.
    std::uint8_t reliable = 0;
    std::uint8_t priority = 0;
    std::uint8_t e2e_encryption = 0;
    std::string_view description;
    // The || chain stops at the first failure, so no further conversion runs while a Python
    // exception is pending.
    if (!convert(in[7], "reliable", reliable, to_u8) ||
        !convert(in[8], "priority", priority, to_u8) ||
        !convert(in[9], "description", description, to_str) ||
        !convert(in[10], "e2e_encryption", e2e_encryption, to_u8)) {
      return nullptr;
    }

    // Not every number that fits a u8 is an element kind; from_code gives an empty result for the
    // others, and they end as ValueError.
    const auto kind = ElementKind::from_code(*message_data_type);
    if (!kind) return raise_value_error("bad message_data_type");
    // The three checks accept 0, 1 and 2 and must come before the casts below, since a static_cast
    // to an enum accepts a number that names no enumerator. A 3 gives ValueError here, while 256
    // has already failed in to_u8. The priority has no such check: each value from 0 to 255 is
    // passed on.
    if (*message_class > 2) return raise_value_error("bad message_class");
    if (reliable > 2) return raise_value_error("bad reliable");
    if (e2e_encryption > 2) return raise_value_error("bad e2e_encryption");

    const auto klass = static_cast<MessageClass>(*message_class);
    // For a dynamic type the element count is not used, though it is a required argument and must
    // still convert to a u64.
    const WireShape shape = *is_static ? WireShape::make_static(*kind, *element_count, klass)
                                       : WireShape::make_dynamic(*kind, klass);
    auto id = registry().register_data_type(*ty, *name, description, shape, *endpoints,
                                            static_cast<ReliableMode>(reliable), priority,
                                            static_cast<E2eEncryptionPolicy>(e2e_encryption));
    if (!id) return raise_core_error(id.error());
    return new_int(*id);
  });
}

PyObject* register_schema_json_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!one_argument("register_schema_json_bytes", kDataParam, args, nargs, kw, in)) {
      return nullptr;
    }
    auto data = bytes_argument(in[0]);
    if (!data) return nullptr;
    // The view has an explicit length, so a zero byte in the document does not cut it short. It
    // points into the caller's bytes without a copy and is used only during this call.
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (auto loaded = registry().load_schema_json_bytes(text); !loaded) {
      return raise_core_error(loaded.error());
    }
    Py_RETURN_NONE;
  });
}

PyObject* register_schema_json_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> in{};
    if (!one_argument("register_schema_json_file", kPathParam, args, nargs, kw, in)) {
      return nullptr;
    }
    auto path = to_str(in[0], "path");
    if (!path) return nullptr;
    // A failure the registry reports while loading is raised as the RuntimeError of
    // raise_core_error, so host code has to catch that type and not OSError.
    if (auto loaded = registry().load_schema_json_file(*path); !loaded) {
      return raise_core_error(loaded.error());
    }
    Py_RETURN_NONE;
  });
}

// The id is turned back into a Python int for the echo, and endpoint_dict takes that reference
// over.
PyObject* endpoint_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("endpoint_info", kEndpointParam, args, nargs, kw, [](std::uint32_t id) {
    return endpoint_dict(registry().find_endpoint(id), "id", new_int(id));
  });
}

PyObject* data_type_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("data_type_info", kTyParam, args, nargs, kw, [](std::uint32_t id) {
    return data_type_dict(registry().find_data_type(id), "id", new_int(id));
  });
}

// The miss is echoed under "name" here: an unknown "radio" gives {"exists": False, "name":
// "radio"}, with no id key.
PyObject* endpoint_info_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_name("endpoint_info_by_name", args, nargs, kw, [](std::string_view name) {
    return endpoint_dict(registry().find_endpoint_by_name(name), "name", new_str(name));
  });
}

PyObject* data_type_info_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_name("data_type_info_by_name", args, nargs, kw, [](std::string_view name) {
    return data_type_dict(registry().find_data_type_by_name(name), "name", new_str(name));
  });
}

PyObject* remove_endpoint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("remove_endpoint", kEndpointParam, args, nargs, kw,
                 [](std::uint32_t id) { return bool_result(registry().remove_endpoint(id)); });
}

PyObject* remove_endpoint_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  return with_name("remove_endpoint_by_name", args, nargs, kw, [](std::string_view name) {
    auto found = registry().find_endpoint_by_name(name);
    // An unknown name is answered with False before any removal is tried, so an error can come
    // only from removing an endpoint that was found.
    if (!found) return new_bool(false);
    return bool_result(registry().remove_endpoint(found->id));
  });
}

PyObject* remove_data_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_id("remove_data_type", kTyParam, args, nargs, kw,
                 [](std::uint32_t id) { return bool_result(registry().remove_data_type(id)); });
}

// Here the registry resolves the name itself, in one call, where remove_endpoint_by_name looks up
// the id first.
PyObject* remove_data_type_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  return with_name("remove_data_type_by_name", args, nargs, kw, [](std::string_view name) {
    return bool_result(registry().remove_data_type_by_name(name));
  });
}

// With these flags CPython passes one array that holds the positional values followed by the
// keyword values, the number of positional ones, and a tuple of keyword names.
// register_endpoint(7, name="a") arrives with nargs 1, two values in the array and ("name",) as
// the names.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// CPython reads the text before the "--" line as the signature that help() and inspect show; it
// does not check it against the parameter arrays, so the two are kept in step by hand. Function
// objects point into this table, so it needs static storage.
PyMethodDef kFunctions[] = {
    {"endpoint_exists", as_method(endpoint_exists), kFastcall, "endpoint_exists(endpoint)\n--\n\n"},
    {"data_type_exists", as_method(data_type_exists), kFastcall, "data_type_exists(ty)\n--\n\n"},
    {"register_endpoint", as_method(register_endpoint), kFastcall,
     "register_endpoint(endpoint, name, link_local_only=False, description=\"\")\n--\n\n"},
    {"register_data_type", as_method(register_data_type), kFastcall,
     "register_data_type(ty, name, is_static, element_count, message_data_type, message_class, "
     "endpoints, reliable=0, priority=0, description=\"\", e2e_encryption=0)\n--\n\n"},
    {"register_schema_json_bytes", as_method(register_schema_json_bytes), kFastcall,
     "register_schema_json_bytes(data)\n--\n\n"},
    {"register_schema_json_file", as_method(register_schema_json_file), kFastcall,
     "register_schema_json_file(path)\n--\n\n"},
    {"endpoint_info", as_method(endpoint_info), kFastcall, "endpoint_info(endpoint)\n--\n\n"},
    {"data_type_info", as_method(data_type_info), kFastcall, "data_type_info(ty)\n--\n\n"},
    {"endpoint_info_by_name", as_method(endpoint_info_by_name), kFastcall,
     "endpoint_info_by_name(name)\n--\n\n"},
    {"data_type_info_by_name", as_method(data_type_info_by_name), kFastcall,
     "data_type_info_by_name(name)\n--\n\n"},
    {"remove_endpoint", as_method(remove_endpoint), kFastcall, "remove_endpoint(endpoint)\n--\n\n"},
    {"remove_endpoint_by_name", as_method(remove_endpoint_by_name), kFastcall,
     "remove_endpoint_by_name(name)\n--\n\n"},
    {"remove_data_type", as_method(remove_data_type), kFastcall, "remove_data_type(ty)\n--\n\n"},
    {"remove_data_type_by_name", as_method(remove_data_type_by_name), kFastcall,
     "remove_data_type_by_name(name)\n--\n\n"},
};

}  // namespace

// The table has no null entry at its end; the span carries the length, so a caller that needs a
// null-terminated array has to add the terminator.
std::span<PyMethodDef> registry_functions() {
  return kFunctions;
}

}  // namespace vrelmox::py
