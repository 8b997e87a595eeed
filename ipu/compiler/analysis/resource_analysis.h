// Resource analysis of a finished pISA program: an estimate of the cycles it takes, the instruction
// memory it fills and the scalar and vector memory its buffers need, as a one-line summary, a
// two-line table and a profile of every VLIW word with its estimated execution count.
#ifndef IPU_COMPILER_ANALYSIS_RESOURCE_ANALYSIS_H_
#define IPU_COMPILER_ANALYSIS_RESOURCE_ANALYSIS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class ResourceAnalysis : public BaseTranslation {
 public:
  // One word of the profile: how deep in the loop-multiplier stack it stands and how often it runs.
  struct ProfileEntry {
    int32_t depth;
    int64_t count;
    const Instruction* word;
  };

  explicit ResourceAnalysis(Program* program);
  ~ResourceAnalysis() override;

  // Adds the rows "kernel", "cycles", "iram", "scalar_ram" and "vector_ram" and one profile entry
  // per instruction of the program's list.
  void Translate() override;

  void AddRow(const std::string& name, const std::string& value);
  void AddRow(const std::string& name, int64_t value);

  // "name:value" items joined by ", ".
  std::string Summary() const;
  // The names joined by ",", a line feed, the values joined by ",", a line feed.
  std::string Table() const;
  // Per entry: the count right-aligned in 4 columns, 2 x depth blanks, the word's text, a line feed.
  std::string Profile() const;

  const std::vector<std::pair<std::string, std::string>>& rows() const { return rows_; }
  const std::vector<ProfileEntry>& profile() const { return profile_; }

 private:
  // The execution estimate: rows "cycles" and the profile entries.
  void EstimateCycles();

  std::vector<std::pair<std::string, std::string>> rows_;
  std::vector<ProfileEntry> profile_;
};

}  // namespace translation

#endif  // IPU_COMPILER_ANALYSIS_RESOURCE_ANALYSIS_H_
