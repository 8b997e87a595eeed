// The node plug-ins loaded by file name into the camera host stand-in: the entry, the callbacks'
// checks and answers, the vendor tags, and the process-wide interface copy.
#include <android/log.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace {

using base_testing::AndroidLogEntry;
using platform::camera::NodeHost;

// The test parameter: one plug-in and the expectations that differ between the two. The
// stabilisation flag selects the extra callback slot at offset 104, the stream-off checks, the
// input requirement, the first vendor section, the extra vendor tag and the test name suffix.
struct Plugin {
  const char* path;
  const char* tag;
  const char* manager_failure;
  bool stabilisation;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the tag in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Plugin& plugin, std::ostream* os) { *os << plugin.tag; }
const Plugin kEis{EIS_NODE_LIBRARY, "vlor_eis", "Cannot create EisManager.", true};
const Plugin kWarping{WARPING_NODE_LIBRARY, "vlor_warping", "Cannot create WarpingManager.", false};

class NodePluginTest : public ::testing::TestWithParam<Plugin> {
 protected:
  void SetUp() override {
    // The plug-ins read their properties: from an empty store, never the machine's own.
    setenv("VENDOR_PROPERTY_ROOT", "/nonexistent/node-test-properties", 1);
    // The capture is installed before the plug-in is loaded, and the log is emptied after loading,
    // so that the exact log comparisons in the tests see only what the test itself caused.
    base_testing::InstallAndroidLogCapture();
    platform::camera::rivlet::Reset();
    std::string error;
    ASSERT_TRUE(nodes_.Load(GetParam().path, &error)) << error;
    base_testing::TakeAndroidLog();
  }
  const ChiNodeCallbacks& cb() { return nodes_.callbacks(); }
  // Takes the captured log and keeps the entries of error priority. Taking empties the log, so
  // each call covers only what was logged since the previous one, and the info entries it filters
  // out are gone: a test that also checks those has to call TakeAndroidLog directly.
  std::vector<AndroidLogEntry> Errors() {
    std::vector<AndroidLogEntry> errors;
    for (auto& e : base_testing::TakeAndroidLog()) {
      if (e.priority == ANDROID_LOG_ERROR) errors.push_back(e);
    }
    return errors;
  }
  // The tag is a parameter because some callbacks log under an empty tag rather than the plug-in's
  // own.
  AndroidLogEntry Error(const std::string& tag, const std::string& text) {
    return AndroidLogEntry{ANDROID_LOG_ERROR, tag, text};
  }

  // nodes_ is built from host_, so host_ has to be declared first: members are constructed in
  // declaration order and destroyed in reverse, which keeps the host alive for as long as nodes_
  // exists.
  camera_host::CameraHost host_;
  NodeHost nodes_{host_};
};

// Reads the table back as raw bytes, so that a write outside the expected slots shows up as a lost
// marker byte. A table of the right size must have its slots filled; one of any other tested size
// must keep its marker everywhere after the size word.
TEST_P(NodePluginTest, EntryFillsExactlyItsSlotsAndLeavesAWrongSizedTableAlone) {
  const std::vector<uint8_t> table = nodes_.CallEntry(sizeof(ChiNodeCallbacks));
  uint32_t words[3];
  std::memcpy(words, table.data(), sizeof(words));
  EXPECT_EQ(words[0], 112u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0u);
  // Offsets of the 8-byte callback pointers. The bytes 12 to 15 before the first pointer belong to
  // no slot and must keep the marker, as must 80 to 103, and for the warping plug-in also 104 to
  // 111.
  std::vector<size_t> filled = {16, 24, 32, 40, 48, 56, 64, 72};
  if (GetParam().stabilisation) filled.push_back(104);
  for (size_t offset = 12; offset < table.size(); ++offset) {
    const bool in_slot = std::any_of(filled.begin(), filled.end(), [&](size_t s) { return offset >= s && offset < s + 8; });
    if (!in_slot) {
      ASSERT_EQ(table[offset], NodeHost::kTableMarker) << "byte " << offset;
    }
  }
  // A slot counts as filled when it is neither null nor eight untouched marker bytes.
  for (size_t slot : filled) {
    uint64_t value = 0;
    std::memcpy(&value, table.data() + slot, 8);
    EXPECT_NE(value, 0u) << slot;
    EXPECT_NE(value, 0xA5A5A5A5A5A5A5A5ull) << slot;
  }
  EXPECT_TRUE(Errors().empty());

  // One byte below and one above 112 show that the size must match exactly, not just be large
  // enough. The marker check starts at byte 4 because the first word carries the size passed in.
  // The version numbers in the message are marker bytes too: 0xA5A5A5A5 read as a signed 32-bit
  // value is -1515870811.
  for (uint32_t size : {111u, 113u}) {
    const std::vector<uint8_t> wrong = nodes_.CallEntry(size);
    for (size_t i = 4; i < wrong.size(); ++i) ASSERT_EQ(wrong[i], NodeHost::kTableMarker) << i;
    EXPECT_EQ(Errors(), (std::vector<AndroidLogEntry>{Error(
                            GetParam().tag, "Chi API structure mismatch (Ver-1515870811.-1515870811), size = " +
                                                std::to_string(size) + "(expected = 112)")}));
  }

  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this reaches the same
  // instance the host uses. dlclose drops just the reference taken here; the entry pointer stays
  // usable because the host's own load keeps the library mapped.
  void* self = dlopen(GetParam().path, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  auto entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(self, "ChiNodeEntry"));
  dlclose(self);
  ASSERT_NE(entry, nullptr);
  entry(nullptr);
  EXPECT_EQ(Errors(), (std::vector<AndroidLogEntry>{Error(GetParam().tag, "Invalid argument: node_callbacks is nullptr.")}));
}

// Runs a table of calls and compares both the return code and the exact error entries of each. In
// these rows 5 answers a null record, session or dependency, 1 a record that is too small, 8 a
// failed create, and 0 success.
TEST_P(NodePluginTest, CallbacksAnswerBadRecordsWithTheirCodeAndLine) {
  const std::string tag = GetParam().tag;
  int session_word = 0;
  CHIHANDLE node = nullptr;
  // A live session is needed so that the size rows get past the null-session check. The log of the
  // creation is dropped before the rows run.
  ASSERT_EQ(nodes_.Create(&session_word, 0, &node), 0);
  ASSERT_NE(node, nullptr);
  base_testing::TakeAndroidLog();

  ChiNodeCapsInfo caps{sizeof(caps), 77, 0};
  ChiNodeSetBufferPropertiesInfo set_buffer{32, 0, node, 0, 0, nullptr};
  ChiNodeSetBufferPropertiesInfo set_buffer_no_session{32, 0, nullptr, 0, 0, nullptr};
  // Zeroed apart from size and session, so pDependency is null. At 95 bytes the size check answers
  // 1; at 96 the call gets past it and stops at the null dependency with 5, which shows where the
  // limit lies.
  ChiNodeProcessRequestInfo request{};
  request.size = 96;
  request.hNodeSession = node;
  ChiNodeProcessRequestInfo request_no_session = request;
  request_no_session.hNodeSession = nullptr;
  // One byte less than the 44 that CreateStoresTheManagerInTheCreateRecord creates a manager with.
  ChiNodeCreateInfo create{};
  create.size = 43;

  struct Row {
    const char* what;
    std::function<int()> call;
    int result;
    std::vector<AndroidLogEntry> errors;
  };
  // The lambdas hold the records by reference and set the size when they are called, not when the
  // table is built. That lets two rows share one record with different sizes. The interface
  // callback gives no result to compare, so its lambda returns 0.
  const std::vector<Row> rows = {
      {"caps null", [&] { return cb().pGetCapabilities(nullptr); }, 5,
       {Error("", "Invalid argument: caps_info is nullptr.")}},
      {"caps", [&] { return cb().pGetCapabilities(&caps); }, 0, {}},
      {"set-buffer null", [&] { return cb().pSetBufferInfo(nullptr); }, 5,
       {Error(tag, "Invalid argument: set_buffer_info or set_buffer_info->hNodeSession is nullptr.")}},
      {"set-buffer no session", [&] { return cb().pSetBufferInfo(&set_buffer_no_session); }, 5,
       {Error(tag, "Invalid argument: set_buffer_info or set_buffer_info->hNodeSession is nullptr.")}},
      {"set-buffer 31 bytes", [&] { set_buffer.size = 31; return cb().pSetBufferInfo(&set_buffer); }, 1,
       {Error(tag, "set_buffer_info is smaller than expected.")}},
      {"set-buffer 32 bytes", [&] { set_buffer.size = 32; return cb().pSetBufferInfo(&set_buffer); }, 0, {}},
      {"request null", [&] { return cb().pProcessRequest(nullptr); }, 5, {Error("", "Invalid argument")}},
      {"request no session", [&] { return cb().pProcessRequest(&request_no_session); }, 5,
       {Error("", "Invalid argument")}},
      {"request 95 bytes", [&] { request.size = 95; return cb().pProcessRequest(&request); }, 1,
       {Error("", "CHINODEPROCESSREQUESTINFO is smaller than expected")}},
      {"request 96 bytes", [&] { request.size = 96; return cb().pProcessRequest(&request); }, 5,
       {Error(tag, "Invalid argument: process_request_info->pDependency is nullptr.")}},
      {"create null", [&] { return cb().pCreate(nullptr); }, 8, {Error(tag, GetParam().manager_failure)}},
      {"create 43 bytes", [&] { return cb().pCreate(&create); }, 8, {Error(tag, GetParam().manager_failure)}},
      {"destroy null", [&] { return cb().pDestroy(nullptr); }, 0, {}},
      {"interface null", [&] { cb().pChiNodeSetNodeInterface(nullptr); return 0; }, 0,
       {Error(tag, "Invalid argument: chi_node_interface is nullptr.")}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and Errors() empties the log so that one
  // row's messages do not spill into the next.
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), row.result) << row.what;
    EXPECT_EQ(Errors(), row.errors) << row.what;
  }
  EXPECT_EQ(caps.nodeCapsMask, 0u);
  // The rejected creates must not leave a handle in the caller's record.
  EXPECT_EQ(create.phNodeSession, nullptr);

  if (GetParam().stabilisation) {
    // The log is read once after all three calls, so an error from the null record or the null
    // session would fail the comparison as well.
    ChiNodeOnStreamOffInfo off{sizeof(off), 0, nullptr};
    EXPECT_EQ(cb().pOnStreamOff(nullptr), 0);
    EXPECT_EQ(cb().pOnStreamOff(&off), 0);
    off.hNodeSession = node;
    EXPECT_EQ(cb().pOnStreamOff(&off), 0);
    // Only the live manager's stream-off reaches it: its fence checker stops.
    EXPECT_EQ(Errors(), (std::vector<AndroidLogEntry>{Error(tag, "Stop fence checker.")}));
  }

  // Destroy twice with the same record: the manager is deleted once (the sanitizers check it) and
  // the handle is cleared.
  ChiNodeDestroyInfo destroy{sizeof(destroy), 0, node};
  EXPECT_EQ(cb().pDestroy(&destroy), 0);
  EXPECT_EQ(destroy.hNodeSession, nullptr);
  EXPECT_EQ(cb().pDestroy(&destroy), 0);
  // Compares the whole log, not only errors: each call logs "Destroy", the second one too,
  // although its handle is already null, and nothing else may appear.
  const auto log = base_testing::TakeAndroidLog();
  EXPECT_EQ(log, (std::vector<AndroidLogEntry>{{ANDROID_LOG_INFO, tag, "Destroy"}, {ANDROID_LOG_INFO, tag, "Destroy"}}));
}

// Calls the create callback directly with the smallest accepted record size, then checks the
// handle written back into that record.
TEST_P(NodePluginTest, CreateStoresTheManagerInTheCreateRecord) {
  ChiNodeCreateInfo create{};
  create.size = 44;  // just holds the mode word
  int session_word = 0;
  create.hChiSession = &session_word;
  EXPECT_EQ(cb().pCreate(&create), 0);
  ASSERT_NE(create.phNodeSession, nullptr);
  const auto log = base_testing::TakeAndroidLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], (AndroidLogEntry{ANDROID_LOG_INFO, GetParam().tag, "Create"}));
  // Creation may log further entries after the first, but "Create" itself must appear once.
  EXPECT_EQ(std::count(log.begin(), log.end(), log[0]), 1);
  // The handle came straight from the callback, so the test has to hand the manager back itself.
  ChiNodeDestroyInfo destroy{sizeof(destroy), 0, create.phNodeSession};
  EXPECT_EQ(cb().pDestroy(&destroy), 0);
}

// Queries with one port on each side, then with larger counts, then with nothing to read. The
// output option must equal the consumer's first requirement; the input option is the same for
// warping, but a fixed wide range for stabilisation.
TEST_P(NodePluginTest, BufferQueriesCopyTheConsumersRequirement) {
  // The two requirements differ in every field, so using the second one instead of the first would
  // be noticed.
  ChiNodeBufferRequirement wanted[2] = {{640, 480, 4096, 3072, 1920, 1080}, {1, 2, 3, 4, 5, 6}};
  ChiOutputPortQueryBufferInfo output{};
  output.numConnectedInputPorts = 1;
  output.pBufferRequirementsOfInputPorts = wanted;
  ChiInputPortQueryBufferInfo input[2] = {};
  ChiNodeQueryBufferInfo query{sizeof(query), 0, nullptr, 1, 0, &output, 1, 0, input};
  const ChiNodeBufferRequirement unconstrained{0, 0, 65535, 65535, 0, 0};
  const ChiNodeBufferRequirement expected_input = GetParam().stabilisation ? unconstrained : wanted[0];
  auto same = [](const ChiNodeBufferRequirement& a, const ChiNodeBufferRequirement& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
  };
  // The buffer query logs under the plug-in's tag (stabilisation) or none (the shared warping one).
  const std::string tag = GetParam().stabilisation ? GetParam().tag : "";

  EXPECT_EQ(cb().pQueryBufferInfo(&query), 0);
  EXPECT_TRUE(same(output.outputBufferOption, wanted[0]));
  EXPECT_TRUE(same(input[0].inputBufferOption, expected_input));
  EXPECT_TRUE(Errors().empty());

  // Counts other than one are logged; the first ports and the first requirement are still used.
  output = ChiOutputPortQueryBufferInfo{};
  output.numConnectedInputPorts = 2;
  output.pBufferRequirementsOfInputPorts = wanted;
  input[0] = input[1] = ChiInputPortQueryBufferInfo{};
  query.numInputPorts = 2;
  // Only one output record stands behind this count of 3, so the callback must use the first and
  // not walk the array by the count. The second input record does exist, and it must stay zeroed.
  query.numOutputPorts = 3;
  EXPECT_EQ(cb().pQueryBufferInfo(&query), 0);
  EXPECT_TRUE(same(output.outputBufferOption, wanted[0]));
  EXPECT_TRUE(same(input[0].inputBufferOption, expected_input));
  EXPECT_TRUE(same(input[1].inputBufferOption, ChiNodeBufferRequirement{}));
  EXPECT_EQ(Errors(), (std::vector<AndroidLogEntry>{Error(tag, "Input number 2 is not one. Please check."),
                                                    Error(tag, "Output number 3 is not one. Please check."),
                                                    Error(tag, "Output port connection 2 is not one. Please check.")}));

  // Nothing to read: the invalid-argument answer instead of reading past the host's arrays.
  const AndroidLogEntry invalid = Error(tag, "Invalid argument: query_buffer_info is nullptr.");
  EXPECT_EQ(cb().pQueryBufferInfo(nullptr), 5);
  EXPECT_EQ(Errors(), std::vector<AndroidLogEntry>{invalid});
  struct Case {
    const char* what;
    std::function<void(ChiNodeQueryBufferInfo&, ChiOutputPortQueryBufferInfo&)> breakIt;
    std::vector<AndroidLogEntry> errors;
  };
  // A zero count logs two errors, first the complaint that it is not one and then the
  // invalid-argument entry. A null pointer leaves the counts at one, so only the second entry
  // appears.
  const std::vector<Case> cases = {
      {"no input port", [](auto& q, auto&) { q.numInputPorts = 0; },
       {Error(tag, "Input number 0 is not one. Please check."), invalid}},
      {"no output port", [](auto& q, auto&) { q.numOutputPorts = 0; },
       {Error(tag, "Output number 0 is not one. Please check."), invalid}},
      {"null input ports", [](auto& q, auto&) { q.pInputOptions = nullptr; }, {invalid}},
      {"null output ports", [](auto& q, auto&) { q.pOutputPortQueryInfo = nullptr; }, {invalid}},
      {"no connection", [](auto&, auto& o) { o.numConnectedInputPorts = 0; },
       {Error(tag, "Output port connection 0 is not one. Please check."), invalid}},
      {"null requirement", [](auto&, auto& o) { o.pBufferRequirementsOfInputPorts = nullptr; }, {invalid}},
  };
  for (const Case& c : cases) {
    // breakIt damages these records, so both are rebuilt for each case and only one field is wrong
    // at a time.
    output = ChiOutputPortQueryBufferInfo{};
    output.numConnectedInputPorts = 1;
    output.pBufferRequirementsOfInputPorts = wanted;
    query = ChiNodeQueryBufferInfo{sizeof(query), 0, nullptr, 1, 0, &output, 1, 0, input};
    c.breakIt(query, output);
    EXPECT_EQ(cb().pQueryBufferInfo(&query), 5) << c.what;
    EXPECT_EQ(Errors(), c.errors) << c.what;
  }
}

TEST_P(NodePluginTest, VendorTagsComeFromTheDescriptionInSectionOrder) {
  const ChiVendorTagInfo* info = nullptr;
  ASSERT_EQ(nodes_.QueryVendorTags(&info), 0);
  ASSERT_NE(info, nullptr);
  struct Tag {
    std::string section;
    std::string name;
    uint64_t bytes;
  };
  // The plug-in's own section comes first, then the shared settings, then the look-ahead tag that
  // only stabilisation has.
  std::vector<Tag> expected = {{GetParam().stabilisation ? "com.vellor.node.eis" : "com.vellor.node.warping", "Enabled", 4},
                               {"vlor.camera.settings", "eis_margin", 4},
                               {"vlor.camera.settings", "eis_compensation_transform", 36},
                               {"vlor.camera.settings", "scaler_crop_region_source", 16},
                               {"vlor.camera.settings", "scaler_crop_region_warped", 16}};
  if (GetParam().stabilisation) expected.push_back({"org.quic.camera.eislookahead", "FrameDelay", 4});
  // Flattens the sections into one list, repeating the section name for each tag, so that the
  // comparison by index checks the order of sections and of tags within them.
  std::vector<Tag> got;
  for (uint32_t s = 0; s < info->numSections; ++s) {
    const ChiVendorTagSectionData& section = info->pVendorTagDataArray[s];
    EXPECT_EQ(section.firstVendorTag, 0u);
    EXPECT_EQ(section.visbility, 0xFFFFFFFFu);
    for (uint32_t t = 0; t < section.numTags; ++t) {
      EXPECT_EQ(section.pVendorTagDataArray[t].vendorTagType, 0u);
      got.push_back({section.pVendorTagSectionName, section.pVendorTagDataArray[t].pVendorTagName,
                     section.pVendorTagDataArray[t].numUnits});
    }
  }
  // A fatal check, because the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].section, expected[i].section) << i;
    EXPECT_EQ(got[i].name, expected[i].name) << i;
    EXPECT_EQ(got[i].bytes, expected[i].bytes) << i;
    uint32_t id = 0;
    EXPECT_TRUE(nodes_.TagId(got[i].section, got[i].name, &id)) << got[i].name;  // registered with the host
  }
  EXPECT_EQ(base_testing::TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{{ANDROID_LOG_INFO, GetParam().tag, "QueryVendorTag"}}));
  // The warping query initialises the pipeline library's warping kind first.
  const auto calls = platform::camera::rivlet::Calls();
  if (GetParam().stabilisation) {
    EXPECT_TRUE(calls.empty());
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "RivNodeInitStatic");
    EXPECT_EQ(calls[0].args, std::vector<int64_t>{3});
  }
  ChiQueryVendorTag* none = nullptr;
  EXPECT_EQ(nodes_.callbacks().pQueryVendorTag(none), 5);
}

// The suffix comes from the flag alone, which works while the two plug-ins differ in it.
// GoogleTest requires unique names made of letters, digits and underscores, so another plug-in
// would need a different naming rule.
INSTANTIATE_TEST_SUITE_P(Plugins, NodePluginTest, ::testing::Values(kEis, kWarping),
                         [](const auto& info) { return std::string(info.param.stabilisation ? "Eis" : "Warping"); });

// Checks that a fresh copy is empty, that Set copies the record by value, and that a reader
// running alongside a writer gets one whole record or the other.
TEST(NodeInterfaceCopyTest, KeepsItsOwnWholeCopy) {
  camera_vlor_chi_utils::NodeInterfaceCopy copy;
  EXPECT_EQ(copy.Get().size, 0u);
  EXPECT_EQ(copy.Get().pSetMetadata, nullptr);
  ChiNodeInterface a{};
  a.size = sizeof(a);
  a.pSetMetadata = &NodeHost::SetMetadata;
  copy.Set(a);
  a.pSetMetadata = nullptr;  // the host changes its own record afterwards
  EXPECT_EQ(copy.Get().pSetMetadata, &NodeHost::SetMetadata);
  EXPECT_EQ(copy.Get().size, 144u);

  // A late second set never tears a copy a reader takes.
  ChiNodeInterface b{};
  b.size = sizeof(b);
  // At this point a has a null pSetMetadata again, so a and b differ only in these reserved bytes.
  // A copy mixed from both would match neither.
  std::memset(b.reserved88, 0x5A, sizeof(b.reserved88));
  // The copy still holds the earlier record with pSetMetadata set, which equals neither a nor b.
  // Replacing it before the writer starts keeps the reader's first passes from failing.
  copy.Set(a);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) copy.Set(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const ChiNodeInterface seen = copy.Get();
    const bool is_a = std::memcmp(&seen, &a, sizeof(seen)) == 0;
    const bool is_b = std::memcmp(&seen, &b, sizeof(seen)) == 0;
    ASSERT_TRUE(is_a || is_b);
  }
  writer.join();
}

}  // namespace
