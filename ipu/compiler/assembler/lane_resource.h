// One field of a lane while one word is encoded or decoded: the opcode or register name it will
// hold. A field is given a name once per word; a field holding "null" may be given another.
#ifndef IPU_COMPILER_ASSEMBLER_LANE_RESOURCE_H_
#define IPU_COMPILER_ASSEMBLER_LANE_RESOURCE_H_

#include <string>

namespace assembler {

class LaneResource {
 public:
  // Stores `name`; a field already holding another name than "null" stops the program.
  void Set(const std::string& name);
  // Stores `name` without checks.
  void ForceSet(const std::string& name);
  // The stored name; the field must be in use.
  const std::string& Get() const;
  bool InUse() const { return in_use_; }
  void Reset();

 private:
  std::string name_;
  bool in_use_ = false;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_LANE_RESOURCE_H_
