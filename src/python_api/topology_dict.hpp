// The dictionary that export_topology returns, for both node kinds: the keys, order and nesting
// of the topology JSON document, with every endpoint id list accompanied by the endpoint names
// the registry holds at the moment of the call.
#pragma once

#include <Python.h>

#include "discovery/snapshot.hpp"

namespace vrelmox::py {

// A new dict, or null with the Python error that stopped it (no partial dict is returned).
PyObject* topology_to_dict(const TopologySnapshot& snapshot);

}  // namespace vrelmox::py
