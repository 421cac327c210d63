/* The module's public interface: the four entry points a host looks up by name after loading
   libzorbel.so. Every call fills info with the module's five info values and sets *errorFlag
   to 0 or to one of the host convention's failure codes (-2, -3, -4). Only plugin_get_data
   may be called from several threads at once. */
#ifndef ZORBEL_H
#define ZORBEL_H

#include <stdint.h>

/* Marks the entry points as the module's only exported symbols (everything else is hidden). */
#define ZORBEL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a series by its master file. */
ZORBEL_EXPORT void plugin_open(const char* masterFileName, int32_t info[], int32_t* errorFlag);

/* Reads the detector header: frame geometry, element size, pixel sizes and number of frames. */
ZORBEL_EXPORT void plugin_get_header(int32_t* nx, int32_t* ny, int32_t* bytesPerPixel, float* xPixelSize,
                                     float* yPixelSize, int32_t* frameCount, int32_t info[], int32_t* errorFlag);

/* Reads frame *frameNumber (from 1) into the nx * ny pixels, as 32-bit values with the pixel
   mask applied. The two unused arguments are part of the host convention. */
ZORBEL_EXPORT void plugin_get_data(int32_t* frameNumber, int32_t* unused1, int32_t* unused2, int32_t* pixels,
                                   int32_t info[], int32_t* errorFlag);

/* Closes the series and releases everything the module holds. */
ZORBEL_EXPORT void plugin_close(void);

#ifdef __cplusplus
}
#endif

#endif
