// Test support of the tests that compile graphs with the real compiler: a device with two STPs on
// the simulated IPU and a graph of one pipeline text between a DRAM input and a DRAM output.
#ifndef IPU_HOST_API_GRAPH_COMPILE_TEST_FIXTURE_H_
#define IPU_HOST_API_GRAPH_COMPILE_TEST_FIXTURE_H_

#include <stdlib.h>

#include <string>
#include <vector>

#include "ipu/host_api/graph.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job_test_fixture.h"

namespace host_api_testing {

// A device with two STPs, a graph of one pipeline text between a DRAM input "__a" and a DRAM output
// "__b" of 64 x 32 uint16 pixels.
class CompiledGraphTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    unsetenv("HL_IPU_DUMP_PATH");
    FLAGS_dump_path.clear();
  }
  void TearDown() override {
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    unsetenv("HL_IPU_DUMP_PATH");
    FLAGS_dump_path.clear();
    JobTest::TearDown();
  }

  void MakeGraph(const std::string& text, int32_t stripe_width = 0, const char* name = "g") {
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
    UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
    out->stripe_width_ = stripe_width;
    UlxNode* nodes[] = {in, out};
    const char* names[] = {"__a", "__b"};
    ASSERT_EQ(UlxOskelCreateGraph(name, text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    in_ = in;
    out_ = out;
  }

  UlxError Compile(std::vector<UlxCompileOption> options, std::vector<UlxParameterSetting> settings = {}) {
    UlxCompileGraphInfo info{device_.get(), settings.data(), static_cast<int32_t>(settings.size()), options.data(),
                             static_cast<int32_t>(options.size())};
    return UlxCompileGraph(graph_, &info, &compiled_);
  }

  // Jobs go before the compiled graph they run (a job of a gathering graph frees its gather buffers
  // by it).
  void DeleteJobs() {
    for (UlxJob* job : jobs_) UlxDeleteJob(job);
    jobs_.clear();
  }

  UlxGraph* graph_ = nullptr;
  UlxCompiledGraph* compiled_ = nullptr;
  UlxNode* in_ = nullptr;
  UlxNode* out_ = nullptr;
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_GRAPH_COMPILE_TEST_FIXTURE_H_
