// Names of the IPU's memories as the hardware abstraction addresses them: the node (a stencil
// processor or a line-buffer pool), the memory of that node and a byte offset in it; and the host
// region that a read from an IPU memory fills.
#ifndef IPU_HAL_MEMORY_IDENTIFIER_H_
#define IPU_HAL_MEMORY_IDENTIFIER_H_

#include <cstdint>
#include <ostream>

namespace common {
namespace hardware {

enum NodeType : int32_t {
  DMA_NODE = 0,
  STP_NODE = 1,
  LBP_NODE = 2,
};

// The memories of a stencil processor (0 to 9) and the line-buffer pool memory (10). One entry is 1
// byte for the instruction memory and 2 bytes for every other kind (GetMemoryEntrySizeBytes).
enum MemoryType : int32_t {
  STP_INSTRUCTION_MEMORY = 0,
  STP_SCALAR_CONSTANT_MEMORY = 1,
  STP_SCALAR_DATA_MEMORY = 2,
  STP_VECTOR_MEMORY = 3,
  STP_SHEET_MEMORY = 4,
  STP_SPILL_MEMORY = 5,
  STP_VECTOR_REGISTER = 6,
  STP_SHIFT_REGISTER = 7,
  STP_TEMP_REGISTER = 8,
  STP_VECTOR_BROADCAST_MEMORY = 9,
  LBP_MEMORY = 10,
};

// A node of the IPU; stencil-processor ids start at 1.
struct NodeIdentifier {
  NodeType type = DMA_NODE;
  int32_t id = 0;
};

// One memory of one node and a byte offset in it.
struct MemoryIdentifier {
  NodeIdentifier node;
  MemoryType type = STP_INSTRUCTION_MEMORY;
  int32_t offset = 0;

  MemoryIdentifier() = default;
  MemoryIdentifier(NodeType node_type, int32_t node_id, MemoryType memory_type, int32_t byte_offset)
      : node{node_type, node_id}, type(memory_type), offset(byte_offset) {}
};

// A place in one IPU memory as the compiler's memory blobs record it: the memory (node and memory
// type; the identifier's byte offset is not part of a location and stays 0) and the byte offset of
// the blob's first entry in that memory (mapping::CompiledMemoryBlob).
struct MemoryLocation {
  MemoryIdentifier memory_identifier;
  int32_t offset = 0;
};

bool operator==(const NodeIdentifier& a, const NodeIdentifier& b);
inline bool operator!=(const NodeIdentifier& a, const NodeIdentifier& b) { return !(a == b); }
// Node and memory type; a location's memory identifier carries no offset.
bool operator==(const MemoryLocation& a, const MemoryLocation& b);
inline bool operator!=(const MemoryLocation& a, const MemoryLocation& b) { return !(a == b); }

// Text forms of log lines: "dma", "stp", "lbp"; "stp_inst" ... "lbp_mem"; a memory identifier as
// node type, node id and "[" memory type "]" (stp2[stp_const]); a location as its identifier and
// "[" offset "]" (stp2[stp_const][16]). Values outside the enumerations print as their number.
std::ostream& operator<<(std::ostream& os, NodeType type);
std::ostream& operator<<(std::ostream& os, MemoryType type);
std::ostream& operator<<(std::ostream& os, const MemoryIdentifier& memory);
std::ostream& operator<<(std::ostream& os, const MemoryLocation& location);

// Where the bytes of a read from an IPU memory go.
enum MemoryRegionKind : int32_t {
  HOST_DRAM = 0,  // host memory of this process
  IPU_DRAM = 1,   // memory behind the IPU's own address space
};

struct MemoryRegion {
  MemoryRegionKind kind = HOST_DRAM;
  void* address = nullptr;
};

}  // namespace hardware
}  // namespace common

#endif  // IPU_HAL_MEMORY_IDENTIFIER_H_
