/*
 * Pairs a name with an in-use flag, so reading an unset field or claiming it twice through Set
 * with different names stops.
 */
#include "ipu/compiler/assembler/lane_resource.h"

#include "base/logging.h"

namespace assembler {

void LaneResource::Set(const std::string& name) {
  // Order matters: t5 may replace null, but null after t5 fails the check.
  if (in_use_ && name_ != "null") {
    CHECK_EQ(name_, name) << "Resource is already in use";
    return;
  }
  name_ = name;
  in_use_ = true;
}

void LaneResource::ForceSet(const std::string& name) {
  name_ = name;
  in_use_ = true;
}

const std::string& LaneResource::Get() const {
  CHECK(in_use_) << "Tried to get resource which has not been set";
  return name_;
}

void LaneResource::Reset() {
  name_.clear();
  in_use_ = false;
}

}  // namespace assembler
