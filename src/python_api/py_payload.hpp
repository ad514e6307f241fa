// Payload bytes from Python objects, and the fit of a payload to a static data type's size.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vrelmox::py {

// bytes and bytearray (and subclasses) are copied; any other sequence of ints 0..255 (list,
// tuple, range, memoryview, array) is iterated. A str and non-sequences (ints, None, dicts,
// generators) raise TypeError; an item outside 0..255 raises OverflowError. No parameter note.
std::optional<std::vector<std::uint8_t>> payload_bytes_from_py(PyObject* object);

// The fixed payload size of a Static data type; none for a Dynamic or unregistered type. String
// and Binary elements count the tuning settings as they are now.
std::optional<std::uint64_t> expected_payload_size(std::uint32_t type_id);

// Makes `payload` exactly the static size of `type_id` (zero-extended or cut); a Dynamic or
// unregistered type leaves it as it is.
void fit_payload_to_type(std::uint32_t type_id, std::vector<std::uint8_t>& payload);

}  // namespace vrelmox::py
