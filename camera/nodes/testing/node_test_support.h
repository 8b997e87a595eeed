// Small helpers for driving the node plug-ins on the node host: payload bytes of values, values out
// of recorded bytes, an item's host tag number, and the recorded calls of one outside function.
#ifndef CAMERA_NODES_TESTING_NODE_TEST_SUPPORT_H_
#define CAMERA_NODES_TESTING_NODE_TEST_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "camera/nodes/common/camera_metadata.h"
#include "platform/camera/node_host.h"
#include "platform/camera/outside_call.h"

namespace camera_node_testing {

template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// The value at `offset` of recorded bytes (a default value when they are too short).
template <typename T>
T As(const std::vector<uint8_t>& bytes, size_t offset = 0) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The host's tag number of an item: its standard tag, or its vendor tag from the host's registry
// (0 when the host does not know it).
inline uint32_t HostTag(const platform::camera::NodeHost& nodes, veviroru_zozurez_oravor::common::CameraMetadataTagId id) {
  const auto* info = veviroru_zozurez_oravor::common::MetadataTag(id);
  if (info == nullptr) return 0;
  if (info->section[0] == '\0') return info->standard_tag;
  uint32_t tag = 0;
  return nodes.TagId(info->section, info->tag_name, &tag) ? tag : 0;
}

inline std::vector<platform::camera::OutsideCall> CallsOf(const std::vector<platform::camera::OutsideCall>& calls,
                                                          const std::string& function) {
  std::vector<platform::camera::OutsideCall> out;
  for (const auto& c : calls) {
    if (c.function == function) out.push_back(c);
  }
  return out;
}

}  // namespace camera_node_testing

#endif  // CAMERA_NODES_TESTING_NODE_TEST_SUPPORT_H_
