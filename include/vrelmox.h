/* vrelmox: the public C interface. Every exported function is named vrel_*. */
#ifndef VRELMOX_H
#define VRELMOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VRELMOX_H */
