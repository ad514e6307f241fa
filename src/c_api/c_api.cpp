// The exported vrel_* functions live in this folder; see include/vrelmox.h.
