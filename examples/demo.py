"""Loads the example schema document and prints the endpoints and data types it registered."""
import json
import pathlib
import struct

import vrelmox

KINDS = ["Float64", "Float32", "UInt8", "UInt16", "UInt32", "UInt64", "UInt128", "Int8",
         "Int16", "Int32", "Int64", "Int128", "Bool", "String", "Binary", "NoData"]

path = pathlib.Path(__file__).with_name("schema.json")
vrelmox.register_schema_json_file(str(path))
document = json.loads(path.read_text())

print(f"schema loaded from {path.name}")
print("endpoints:")
for record in document["endpoints"]:
    info = vrelmox.endpoint_info_by_name(record["name"])
    print(f"  {info['id']:>4}  {info['name']:<16} {info['description']}")
print("data types:")
for record in document["types"]:
    info = vrelmox.data_type_info_by_name(record["name"])
    shape = (f"{info['element_count']} x {KINDS[info['message_data_type']]}"
             if info["is_static"] else f"dynamic {KINDS[info['message_data_type']]}")
    targets = ", ".join(vrelmox.endpoint_info(e)["name"] for e in info["endpoints"])
    print(f"  {info['id']:>4}  {info['name']:<16} {shape:<16} -> {targets}")

# One packet of the first type, through the wire format and back.
gps = vrelmox.data_type_info_by_name("GPS_DATA")
packet = vrelmox.make_packet(gps["id"], "demo", gps["endpoints"], 1000,
                             struct.pack("<3d", 52.52, 13.405, 34.0))
wire = packet.pack()
print(f"packed {packet.header_string()!r} into {len(wire)} bytes")
print("unpacked:", vrelmox.unpack_packet_py(wire))
