/*
 * Builds the Python type for a core packet, storing the C++ Packet inside the Python object itself
 * rather than behind a pointer. wrap_packet_object moves a packet into a newly allocated object,
 * methods and getters reach it through held(), and packet_dealloc destroys it. Decoding methods
 * call a typed core getter, then convert its values or raise its error. The type is created on
 * first use, and packet_of() checks against that same type when an object comes back from Python.
 */
#include "python_api/packet_class.hpp"

#include <new>
#include <string>
#include <vector>

#include "python_api/module_parts.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::py {

namespace {

// Raw bytes instead of a Packet member, because Python's allocator returns zeroed memory and runs
// no C++ constructor. The Packet's life is managed by hand: placement new in wrap_packet_object,
// an explicit destructor call in packet_dealloc.
struct PyPacket {
  PyObject_HEAD alignas(Packet) unsigned char storage[sizeof(Packet)];
};

// std::launder is needed because placement new created the Packet in an array of unsigned char.
// Calling this on an object whose Packet is not yet built is undefined behaviour. The reference is
// valid only while self lives.
const Packet& held(PyObject* self) {
  return *std::launder(reinterpret_cast<const Packet*>(reinterpret_cast<PyPacket*>(self)->storage));
}

void packet_dealloc(PyObject* self) {
  // Read first, since self is gone after free_slot. An instance of a heap type owns a reference to
  // its type, dropped last. The type lacks Py_TPFLAGS_HAVE_GC, so there is nothing to untrack.
  PyTypeObject* type = Py_TYPE(self);
  held(self).~Packet();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// A list of Python objects made from each value by `make`.
template <class T, class Make>
PyObject* new_list(const std::vector<T>& values, Make make) {
  // The list starts with null slots. If make fails midway, the Ref releases the partial list
  // together with the items already stored, and a list may be freed with slots still null.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// One decoding method: the core's typed getter, then the values as a Python list.
template <auto Getter, class Make>
PyObject* decode_list(PyObject* self, Make make) {
  // A getter's error is raised before any list is made; an empty set of values gives an empty
  // list.
  return guarded([&]() -> PyObject* {
    auto values = (held(self).*Getter)();
    if (!values) return raise_core_error(values.error());
    return new_list(*values, make);
  });
}

// Widening to 64 bits lets one converter serve every signed width: an i8 of -1 stays -1. Unsigned
// values need their own, since a u64 of 18446744073709551615 would become -1 as int64_t.
PyObject* int_of_signed(std::int64_t v) {
  return new_int(v);
}
PyObject* int_of_unsigned(std::uint64_t v) {
  return new_int(v);
}
PyObject* float_of(double v) {
  return PyFloat_FromDouble(v);
}

// Bypasses decode_list: the values go to new_bytes in one call, with no conversion per element.
PyObject* data_as_u8(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto values = held(self).data_as_u8();
    if (!values) return raise_core_error(values.error());
    return new_bytes(*values);
  });
}
PyObject* data_as_u16(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_u16>(self, int_of_unsigned);
}
PyObject* data_as_u32(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_u32>(self, int_of_unsigned);
}
PyObject* data_as_u64(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_u64>(self, int_of_unsigned);
}
PyObject* data_as_i8(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_i8>(self, int_of_signed);
}
PyObject* data_as_i16(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_i16>(self, int_of_signed);
}
PyObject* data_as_i32(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_i32>(self, int_of_signed);
}
PyObject* data_as_i64(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_i64>(self, int_of_signed);
}
PyObject* data_as_f32(PyObject* self, PyObject*) {
  // Each float widens exactly to a double.
  return decode_list<&Packet::data_as_f32>(self, float_of);
}
PyObject* data_as_f64(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_f64>(self, float_of);
}
PyObject* data_as_bool(PyObject* self, PyObject*) {
  return decode_list<&Packet::data_as_bool>(self, new_bool);
}

PyObject* data_as_string(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto text = held(self).data_as_string();
    if (!text) return raise_core_error(text.error());
    return new_str(*text);
  });
}

PyObject* header_string(PyObject* self, PyObject*) {
  return guarded([&] { return new_str(held(self).header_string()); });
}

PyObject* wire_size(PyObject* self, PyObject*) {
  return guarded([&] { return new_int(held(self).wire_size()); });
}

// Plaintext packing. The only refusal, a packet addressed to every wire endpoint id, is raised
// like any core error.
PyObject* pack(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto bytes = pack_packet(held(self));
    // The first * opens the result, the second reaches the buffer it points to.
    if (!bytes) return raise_core_error(bytes.error());
    return new_bytes(**bytes);
  });
}

PyObject* packet_str(PyObject* self) {
  return guarded([&] { return new_str(held(self).to_string()); });
}

PyObject* get_ty(PyObject* self, void*) {
  return new_int(held(self).data_type());
}
PyObject* get_data_size(PyObject* self, void*) {
  return new_int(held(self).data_size());
}
PyObject* get_sender(PyObject* self, void*) {
  return new_str(held(self).sender_view());
}
PyObject* get_endpoints(PyObject* self, void*) {
  return new_u32_list(held(self).endpoints());
}
PyObject* get_timestamp_ms(PyObject* self, void*) {
  return new_int(held(self).timestamp());
}
PyObject* get_payload(PyObject* self, void*) {
  return new_bytes(held(self).payload());
}

// CPython keeps pointers into this table, so it must outlive the type. In each docstring the
// signature line followed by "--" and a blank line is what inspect reads as the signature;
// changing that layout turns it into ordinary help text. METH_NOARGS passes null as the second
// argument, hence the unnamed parameters.
PyMethodDef kMethods[] = {
    {"data_as_u8", data_as_u8, METH_NOARGS,
     "data_as_u8($self)\n--\n\nDecode payload as a list of u8 values (for unsigned byte arrays)."},
    {"data_as_u16", data_as_u16, METH_NOARGS,
     "data_as_u16($self)\n--\n\nDecode payload as a list of u16 values (for unsigned 16-bit "
     "arrays)."},
    {"data_as_u32", data_as_u32, METH_NOARGS,
     "data_as_u32($self)\n--\n\nDecode payload as a list of u32 values (for unsigned 32-bit "
     "arrays)."},
    {"data_as_u64", data_as_u64, METH_NOARGS,
     "data_as_u64($self)\n--\n\nDecode payload as a list of u64 values (for unsigned 64-bit "
     "arrays)."},
    {"data_as_i8", data_as_i8, METH_NOARGS,
     "data_as_i8($self)\n--\n\nDecode payload as a list of i8 values (for signed 8-bit arrays)."},
    {"data_as_i16", data_as_i16, METH_NOARGS,
     "data_as_i16($self)\n--\n\nDecode payload as a list of i16 values (for signed 16-bit "
     "arrays)."},
    {"data_as_i32", data_as_i32, METH_NOARGS,
     "data_as_i32($self)\n--\n\nDecode payload as a list of i32 values (for signed 32-bit "
     "arrays)."},
    {"data_as_i64", data_as_i64, METH_NOARGS,
     "data_as_i64($self)\n--\n\nDecode payload as a list of i64 values (for signed 64-bit "
     "arrays)."},
    {"data_as_f32", data_as_f32, METH_NOARGS,
     "data_as_f32($self)\n--\n\nDecode payload as a list of f32 values (for float32 arrays)."},
    {"data_as_f64", data_as_f64, METH_NOARGS,
     "data_as_f64($self)\n--\n\nDecode payload as a list of f64 values (for float64 arrays)."},
    {"data_as_bool", data_as_bool, METH_NOARGS,
     "data_as_bool($self)\n--\n\nDecode payload as a list of bool values (for boolean arrays)."},
    {"data_as_string", data_as_string, METH_NOARGS,
     "data_as_string($self)\n--\n\nDecode payload as a UTF-8 string for `DataType::String`."},
    {"header_string", header_string, METH_NOARGS,
     "header_string($self)\n--\n\nHuman-readable header string (no payload)."},
    {"wire_size", wire_size, METH_NOARGS,
     "wire_size($self)\n--\n\nWire size in bytes when packed."},
    {"pack", pack, METH_NOARGS, "pack($self)\n--\n\nPack to wire format bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in third place is the setter: assigning to one of these attributes raises
// AttributeError, which keeps the packet read-only from Python.
PyGetSetDef kProperties[] = {
    {"ty", get_ty, nullptr, "DataType as an integer (see `DataType` IntEnum).", nullptr},
    {"data_size", get_data_size, nullptr, "Declared data size for the packet payload, in bytes.",
     nullptr},
    {"sender", get_sender, nullptr, "Sender identifier as a UTF-8 string.", nullptr},
    {"endpoints", get_endpoints, nullptr, "Endpoints as integer IDs (see `DataEndpoint` IntEnum).",
     nullptr},
    {"timestamp_ms", get_timestamp_ms, nullptr,
     "Packet timestamp in milliseconds (source-defined semantics).", nullptr},
    {"payload", get_payload, nullptr, "Raw payload bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc slot is essential: the inherited one would free the memory without running
// ~Packet().
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python-visible wrapper around `Packet`.\n"
                                  "\n"
                                  "Constructed indirectly via:\n"
                                  "- `unpack_packet_py`\n"
                                  "- `make_packet`\n"
                                  "- callbacks (router handlers)")},
    {Py_tp_dealloc, reinterpret_cast<void*>(packet_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(packet_str)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

// No constructor: Packet() raises "cannot create 'builtins.Packet' instances".
PyType_Spec kSpec = {"builtins.Packet", sizeof(PyPacket), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// Returns a borrowed reference; the static pointer keeps the type alive, so callers must not
// release it. When creation fails the pointer stays null with the exception set, and the next call
// tries again.
PyObject* packet_type_object() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return type;
}

PyObject* wrap_packet_object(Packet packet) {
  PyObject* type = packet_type_object();
  if (type == nullptr) return nullptr;
  // Allocates directly, because the type forbids instantiation and has no tp_new to call. This
  // also takes the type reference that packet_dealloc drops.
  PyObject* self = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  // Must follow the allocation at once: releasing self before this point would make packet_dealloc
  // destroy a Packet that was never built.
  new (reinterpret_cast<PyPacket*>(self)->storage) Packet(std::move(packet));
  return self;
}

// The pointer reaches into the object, so the caller must hold a reference to it while reading.
// Null can also mean that the type could not be created.
const Packet* packet_of(PyObject* object) {
  PyObject* type = packet_type_object();
  if (type == nullptr) return nullptr;
  // The object's real type decides, not its __class__: a look-alike (a mock shaped after
  // Packet) holds no packet to read.
  if (PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(type)) == 0) {
    raise_not_instance(object, "Packet");
    return nullptr;
  }
  return &held(object);
}

}  // namespace vrelmox::py
