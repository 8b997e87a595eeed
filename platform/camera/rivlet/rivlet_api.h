// The camera pipeline library's entry points, as the nodes call them (C linkage, the library's own
// names). C types chosen: the node handle is an opaque pointer; kinds, value types, counts and
// results are 32-bit signed; frames are signed 64-bit (host frame number minus the node's first
// frame); the bound frame is the node's 128-byte RivFrame record, passed by address.
#ifndef PLATFORM_CAMERA_RIVLET_RIVLET_API_H_
#define PLATFORM_CAMERA_RIVLET_RIVLET_API_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RivNodeObject* RivNodeHandle;

// One input-port size record of RivNodeHALSetupFrameDimension (24 bytes).
typedef struct RivPortDimension {
  const char* port_name;
  uint32_t port_name_length;
  uint32_t reserved;  // 0
  uint32_t width;
  uint32_t height;
} RivPortDimension;

int32_t RivNodeInitStatic(int32_t kind);
// Null on failure. Kind 4: stabilisation node; kind 3: warping node.
RivNodeHandle RivNodeCreate(int32_t kind);
bool RivNodeSetProperty(RivNodeHandle node, const char* name, int32_t type, int32_t count, int32_t reserved,
                        const void* value);
int32_t RivNodeHALSetupFrameDimension(RivNodeHandle node, const RivPortDimension* ports, int32_t count);
int32_t SendDataToRivNode(RivNodeHandle node, int32_t tag_id, int32_t type, int32_t count, int32_t reserved,
                          int64_t frame, const void* data);
int32_t RivNodeBindFrame(RivNodeHandle node, const char* port, int64_t frame, const void* riv_frame);
int32_t RivNodeHALCallProcessFrame(RivNodeHandle node, int64_t frame);
int32_t ReceiveDataFromRivNode(RivNodeHandle node, int32_t tag_id, int32_t type, int32_t count, int32_t reserved,
                               int64_t frame, void* destination);
void RivNodeDestroy(RivNodeHandle node);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_CAMERA_RIVLET_RIVLET_API_H_
