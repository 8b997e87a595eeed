/*
 * Compares and prints the names of IPU nodes, memories and locations. The printing operators nest:
 * a location prints its identifier, which prints the node type and memory type, so changing an
 * inner form changes the outer ones.
 */
#include "ipu/hal/memory_identifier.h"

namespace common {
namespace hardware {

bool operator==(const NodeIdentifier& a, const NodeIdentifier& b) {
  return a.type == b.type && a.id == b.id;
}

// The identifier's own offset is left out, so two locations that differ only there are equal.
bool operator==(const MemoryLocation& a, const MemoryLocation& b) {
  return a.memory_identifier.node == b.memory_identifier.node &&
         a.memory_identifier.type == b.memory_identifier.type && a.offset == b.offset;
}

std::ostream& operator<<(std::ostream& os, NodeType type) {
  static const char* const kNames[] = {"dma", "stp", "lbp"};
  // Both bounds are tested before the table is indexed by the enum value. The cast below selects
  // the integer overload; without it the operator would call itself.
  if (type >= DMA_NODE && type <= LBP_NODE) return os << kNames[type];
  return os << static_cast<int32_t>(type);
}

std::ostream& operator<<(std::ostream& os, MemoryType type) {
  static const char* const kNames[] = {
      "stp_inst",  "stp_const",           "stp_scalar", "stp_vector_memory",
      "stp_sheet", "stp_spill",           "stp_vector_register", "stp_shift",
      "stp_temp",  "stp_vector_broadcast", "lbp_mem"};
  if (type >= STP_INSTRUCTION_MEMORY && type <= LBP_MEMORY) return os << kNames[type];
  return os << static_cast<int32_t>(type);
}

std::ostream& operator<<(std::ostream& os, const MemoryIdentifier& memory) {
  return os << memory.node.type << memory.node.id << "[" << memory.type << "]";
}

std::ostream& operator<<(std::ostream& os, const MemoryLocation& location) {
  return os << location.memory_identifier << "[" << location.offset << "]";
}

}  // namespace hardware
}  // namespace common
