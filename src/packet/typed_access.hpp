// Checks that a packet's effective element kind is the one a typed getter decodes.
#pragma once

#include "config/error.hpp"
#include "config/schema.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// The kind of the packet's shape override, else of the registry's record for its type
// (Binary for an unregistered type).
ElementKind effective_element_kind(const Packet& packet);

// Ok when the effective kind is `wanted`; else TypeMismatch {element size of wanted, element
// size of the packet's kind}.
Status check_element_kind(const Packet& packet, ElementKind wanted);

}  // namespace vrelmox
