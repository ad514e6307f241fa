// The Python class Packet: a read-only view holding its own copy of one core packet.
#pragma once

#include <Python.h>

#include "packet/packet.hpp"

namespace vrelmox::py {

// A new Packet object holding `packet`; null with the allocation's Python error set.
PyObject* wrap_packet_object(Packet packet);

// The packet held by a Packet object; null with TypeError ("'<type>' object is not an instance
// of 'Packet'", no parameter note) for any other object.
const Packet* packet_of(PyObject* object);

}  // namespace vrelmox::py
