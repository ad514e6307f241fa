"""Two Routers in one process and one typed packet between them."""
import vrelmox

# The schema: an endpoint, and a data type addressed to it (Static: one Float32, kind code 1).
vrelmox.register_endpoint(150, "GROUND")
vrelmox.register_data_type(301, "TEMPERATURE", True, 1, 1, 0, [150])

ground = vrelmox.Router(hostname="ground", handlers=[
    (150, lambda p: print(f"ground got {p.data_as_f32()[0]:.1f} C from {p.sender}"), None)])
sensor = vrelmox.Router(hostname="sensor")

# The sensor's only side hands each frame it transmits to the ground station.
sensor.add_side_packed("radio", ground.receive_packed)
sensor.log_f32(301, [21.5])
