// The dictionaries that client_stats and export_runtime_stats return, for both node kinds: the
// keys and nesting of the JSON documents of the same records, with None where they write null.
#pragma once

#include <Python.h>

#include "stats/client_stats.hpp"
#include "stats/runtime_stats.hpp"

namespace vrelmox::py {

// Each returns a new dict, or null with the Python error that stopped it (no partial dict).
//
// The client statistics' keys in the document's order; "reachable_endpoints" names the ids
// through the registry as it is now.
PyObject* client_stats_to_dict(const ClientStats& stats);
// The runtime statistics. A side dict keeps the document's key order but for two moves: its
// "max_side_transport_templates" comes last before "adaptive", and the two compact overhead
// figures come right after "side_transport_bytes_saved".
PyObject* runtime_stats_to_dict(const RuntimeStats& stats);

}  // namespace vrelmox::py
