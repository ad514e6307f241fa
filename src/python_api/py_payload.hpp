// Payload bytes from Python objects. The fit of a payload to a Static data type's size is
// packet/payload_fit.hpp.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "packet/payload_fit.hpp"

namespace vrelmox::py {

// bytes and bytearray (and subclasses) are copied; any other sequence of ints 0..255 (list,
// tuple, range, memoryview, array) is iterated. A str and non-sequences (ints, None, dicts,
// generators) raise TypeError; an item outside 0..255 raises OverflowError. No parameter note.
std::optional<std::vector<std::uint8_t>> payload_bytes_from_py(PyObject* object);

}  // namespace vrelmox::py
