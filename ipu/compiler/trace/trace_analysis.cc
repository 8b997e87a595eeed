#include "ipu/compiler/trace/trace_analysis.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/text_helpers.h"
#include "ipu/host_api/tester/path_helpers.h"

namespace {

// The STP id at the start of a stage text, read as atoi reads: blanks, a sign, digits; 0 without
// digits.
int32_t LeadingStpId(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

bool PrintTraceAnalysis(const std::map<int32_t, TraceStage>& stages,
                        const std::map<TraceLocation, TraceLocation>& renames, const std::string& trace_dir) {
  // The text of each STP's file, written whole at the end.
  std::map<int32_t, std::ostringstream> files;
  for (const auto& entry : stages) {
    std::ostringstream& os = files[entry.first];
    os << "NAME " << entry.second.name;
    if (entry.second.number != 0) os << "@" << entry.second.number;
    os << "\n";
  }
  for (const auto& rename : renames) {
    auto file = files.find(LeadingStpId(rename.second.stage));
    if (file == files.end()) continue;
    file->second << rename.first << " " << rename.second << "\n";
  }
  bool ok = true;
  for (const auto& entry : stages) {
    char name[64];
    snprintf(name, sizeof(name), "stp%i_launch%i.rename", entry.first, entry.second.launch);
    const std::string path = JoinPathUnlessAbsolute(trace_dir, name);
    if (!Program::WriteStringToFile(path, files[entry.first].str())) {
      LOG(ERROR) << "Cannot write the rename file " << path;
      ok = false;
    }
  }
  return ok;
}
