"""Placeholder demo: imports the module (replaced once the Router exists)."""
import vrelmox

print("vrelmox imported from", vrelmox.__file__)
