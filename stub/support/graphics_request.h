// The graphics mode that the "video=efifb:" option asks for, recorded by
// the option parser and carried out later by the graphics set-up.
#pragma once

#include <stdint.h>

namespace stub {

enum : uint32_t {
  GRAPHICS_REQUEST_NONE = 0,
  GRAPHICS_REQUEST_MODE = 1,
  GRAPHICS_REQUEST_RESOLUTION = 2,
  GRAPHICS_REQUEST_AUTO = 3,
  GRAPHICS_REQUEST_LIST = 4,
};

struct graphics_request_record {
  uint32_t kind;
  union {
    uint32_t mode;   // kind GRAPHICS_REQUEST_MODE
    uint32_t width;  // kind GRAPHICS_REQUEST_RESOLUTION
  };
  uint32_t height;
  int32_t pixel_format;  // 0 rgb, 1 bgr, -1 any
  uint8_t depth;         // bits per pixel, 0 any
};

// All zero at load: no request.
extern graphics_request_record graphics_request;

// Reads the comma-separated items after "efifb:" ("mode=N", WxH with an
// optional "-rgb", "-bgr" or "-DEPTH", "auto", "list"); the last valid item
// decides, invalid ones change nothing.
void parse_graphics_options(const char* text);

}  // namespace stub
