/*
 * Loads the tuning libraries with dlopen and checks the names, blobs and log lines their managers
 * return for lists of tuning modes. A manager has empty tables until LoadTuningData runs, so the
 * tests load first or check the unloaded state on purpose. Lookup order is walked on a small
 * in-process manager with four rows, and key building and binary layout are checked directly. The
 * fixtures empty the captured Android log before a test, and TuningLog empties it again when read,
 * so a comparison sees only the lines since the previous read.
 */
#include "camera/support/tuning/vtuning_manager.h"

#include <android/log.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/support/tuning/tuning_blobs.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

using base_testing::AndroidLogEntry;

constexpr char kTag[] = "VlorTuning";

AndroidLogEntry TuningError(const std::string& text) {
  return {ANDROID_LOG_ERROR, kTag, text};
}

// Reading takes the lines out of the capture: two reads in a row give the new lines and then an
// empty list. Lines under other tags are dropped, so unrelated logging can't upset an exact
// comparison.
std::vector<AndroidLogEntry> TuningLog() {
  std::vector<AndroidLogEntry> lines;
  for (AndroidLogEntry& e : base_testing::TakeAndroidLog()) {
    if (e.tag == kTag) lines.push_back(std::move(e));
  }
  return lines;
}

ChiTuningMode Sensor(uint32_t value) { return {ChiModeTypeSensor, value}; }
ChiTuningMode Usecase(uint32_t value) { return {ChiModeTypeUsecase, value}; }

// One tuning library loaded by its file name, with its entry resolved by its plain name.
class TuningLibrary {
 public:
  explicit TuningLibrary(const std::string& file) {
    const std::string path = std::string(TUNING_LIBRARY_DIR) + "/" + file;
    // RTLD_LOCAL matters because the libraries export the same entry name and two of them can be
    // open at once. RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      // Leaves create_ null, which ok() reports. The tests assert ok() before they go on.
      return;
    }
    create_ = reinterpret_cast<CreateTuningManagerFunction>(dlsym(handle_, "CreateTuningManager"));
    EXPECT_NE(create_, nullptr) << dlerror();
  }
  // A manager's destructor runs code from the library, so managers have to be gone before this.
  // The tests get that by declaring the library first, as locals are destroyed in reverse order.
  ~TuningLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would close the same handle a second time.
  TuningLibrary(const TuningLibrary&) = delete;
  TuningLibrary& operator=(const TuningLibrary&) = delete;

  bool ok() const { return create_ != nullptr; }
  // Calls through create_ without a check, so ok() must hold first. The result is 1 when a manager
  // was stored in out and 0 when out is null.
  int Create(VTuningManager** out) const { return create_(out); }
  // A loaded manager.
  std::unique_ptr<VTuningManager> Manager() const {
    VTuningManager* manager = nullptr;
    EXPECT_EQ(create_(&manager), 1);
    // The tables are filled here, so callers of Manager() can look up at once.
    if (manager != nullptr) manager->LoadTuningData();
    return std::unique_ptr<VTuningManager>(manager);
  }

 private:
  void* handle_ = nullptr;
  CreateTuningManagerFunction create_ = nullptr;
};

// Expected contents of one library. The position in a vector is the mode number that selects the
// row, so reordering entries changes what is tested.
struct LibraryTables {
  std::string file;
  // Matched against the library field of the generator's specs, and also used as the test name
  // suffix, so it must be unique and made of letters, digits or underscores.
  std::string generator_name;
  std::vector<std::string> chromatix_names;  // by sensor mode
  // AF rows: use case, name, letter.
  std::vector<std::pair<std::string, char>> af_rows;
};

// GoogleTest finds this by argument-dependent lookup and prints the file name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LibraryTables& tables, std::ostream* os) { *os << tables.file; }

// The letter says which rows share a blob: use cases 0, 1 and 3 are A, 2 and 4 are B.
std::vector<std::pair<std::string, char>> AFRows(const std::string& prefix, bool video60) {
  std::vector<std::pair<std::string, char>> rows = {
      {prefix + " AF Preview", 'A'}, {prefix + " AF Snapshot", 'A'}, {prefix + " AF Video", 'B'},
      {prefix + " AF ZSL", 'A'},     {prefix + " AF Liveshot", 'B'},
  };
  // Must come last to land at index 5, the 60 fps video use case. A library without this row falls
  // back to its default for use case 5.
  if (video60) rows.push_back({prefix + " AF Video60fps", 'C'});
  return rows;
}

// The IMX363 list has 11 names, so its sensor modes run from 0 to 10 and 11 is the first unknown
// one. IMX355 repeats a name at modes 2 and 4 on purpose.
const LibraryTables kLibraries[] = {
    {"com.vellor.3atuning.k9t3_imx363.so",
     "imx363",
     {"IMX363 Full", "IMX363 4K 30fps", "IMX363 4K 60fps", "IMX363 2x2 60fps", "IMX363 120fps",
      "IMX363 240fps", "IMX363 LLV 30fps", "IMX363 LLV 60fps", "IMX363 Dynamic 24:60fps",
      "IMX363 AR 30fps", "IMX363 720p 30fps"},
     AFRows("IMX363", true)},
    {"com.vellor.3atuning.k9t3_imx355.so",
     "imx355",
     {"IMX355 Full", "IMX355 16:9 30fps", "IMX355 720p 30fps", "IMX355 1080p 30fps",
      "IMX355 720p 30fps"},
     AFRows("IMX355", false)},
    {"com.vellor.3atuning.default.so",
     "default",
     {"Default Full", "Default 16:9 30fps", "Default 720P 30fps", "Default 1080p 60fps"},
     AFRows("Default", false)},
};

class TuningLibraryTest : public ::testing::TestWithParam<LibraryTables> {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    // Throws away lines captured before this test, which would otherwise show up in its first
    // comparison.
    base_testing::TakeAndroidLog();
  }
};

// Every row of both tables: name, blob, distinct or shared blob, content, no error line.
TEST_P(TuningLibraryTest, EveryTableRowHasItsNameAndBlob) {
  const LibraryTables& tables = GetParam();
  TuningLibrary library(tables.file);
  ASSERT_TRUE(library.ok());
  std::unique_ptr<VTuningManager> manager = library.Manager();
  ASSERT_NE(manager, nullptr);

  std::set<const void*> chromatix_blobs;
  for (size_t mode = 0; mode < tables.chromatix_names.size(); ++mode) {
    SCOPED_TRACE(mode);
    ChiTuningMode modes[] = {Sensor(static_cast<uint32_t>(mode))};
    const VTuningHeader header = manager->GetChromatixData(modes, 1);
    EXPECT_EQ(header.name, tables.chromatix_names[mode]);
    // Stops the test here because the memcmp below would read through a null pointer.
    ASSERT_NE(header.blob, nullptr);
    EXPECT_EQ(header.size, kChromatixBlobSize);
    chromatix_blobs.insert(header.blob);
    // The blob holds what the generator makes for this row.
    int specs = 0;
    for (const auto& spec : camera_tuning_gen::chromatix_blob_specs()) {
      if (spec.library == tables.generator_name && spec.row == static_cast<int>(mode)) {
        const std::vector<uint8_t> blob = camera_tuning_gen::generate_chromatix_blob(spec);
        EXPECT_EQ(std::memcmp(header.blob, blob.data(), kChromatixBlobSize), 0);
        ++specs;
      }
    }
    // Without this count, a row that no spec matches would skip the content comparison and still
    // pass.
    EXPECT_EQ(specs, 1);
  }
  // The set drops repeated pointers, so two modes sharing a blob would make it smaller than the
  // name list.
  EXPECT_EQ(chromatix_blobs.size(), tables.chromatix_names.size()) << "one blob per row";

  std::map<char, const void*> af_blob_of_letter;
  std::set<const void*> af_blobs;
  for (size_t usecase = 0; usecase < tables.af_rows.size(); ++usecase) {
    SCOPED_TRACE(usecase);
    ChiTuningMode modes[] = {Usecase(static_cast<uint32_t>(usecase))};
    const VTuningHeader header = manager->GetAFData(modes, 1);
    EXPECT_EQ(header.name, tables.af_rows[usecase].first);
    ASSERT_NE(header.blob, nullptr);
    EXPECT_EQ(header.size, kAFBlobSize);
    // emplace keeps the first blob stored for a letter. For use case 1, letter A is already
    // present, so it->second is still the blob of use case 0 and the next line compares the two.
    auto [it, inserted] = af_blob_of_letter.emplace(tables.af_rows[usecase].second, header.blob);
    EXPECT_EQ(it->second, header.blob) << "rows of one letter share one blob";
    af_blobs.insert(header.blob);
    const auto* bytes = static_cast<const unsigned char*>(header.blob);
    // The number of zero bytes equals the blob size only if the whole AF blob is zero.
    EXPECT_EQ(std::count(bytes, bytes + kAFBlobSize, 0), static_cast<long>(kAFBlobSize));
  }
  // Complements the check inside the loop: rows of one letter agree there, and here two letters
  // sharing a blob would leave fewer blobs than letters.
  EXPECT_EQ(af_blobs.size(), af_blob_of_letter.size()) << "distinct letters, distinct blobs";
  // A lookup that fell back to the default would have logged an error, so silence shows that the
  // rows were matched directly.
  EXPECT_TRUE(TuningLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, TuningLibraryTest, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return info.param.generator_name; });

class TuningManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    base_testing::TakeAndroidLog();
  }
};

TEST_F(TuningManagerTest, FallBacksOfTheSensorLibraries) {
  TuningLibrary imx363("com.vellor.3atuning.k9t3_imx363.so");
  TuningLibrary imx355("com.vellor.3atuning.k9t3_imx355.so");
  ASSERT_TRUE(imx363.ok() && imx355.ok());
  auto m363 = imx363.Manager();
  auto m355 = imx355.Manager();

  ChiTuningMode sensor3[] = {Sensor(3)};
  EXPECT_EQ(m363->GetChromatixData(sensor3, 1).name, "IMX363 2x2 60fps");
  EXPECT_TRUE(TuningLog().empty());

  // Sensor mode 11 is one past the last IMX363 row, so the lookup ends at the default row and logs
  // both numbers.
  ChiTuningMode unknown[] = {Sensor(11), Usecase(2)};
  const VTuningHeader fallback = m363->GetChromatixData(unknown, 2);
  EXPECT_EQ(fallback.name, "IMX363 Full");
  // This lookup falls back as well. With no modes both halves of the key stay at 65535, which is
  // the second line expected below.
  EXPECT_EQ(fallback.blob, m363->GetChromatixData(nullptr, 0).blob);
  const std::vector<AndroidLogEntry> expected_log = {
      TuningError("Error! Unsupported tuning mode (usecase: 2, sensorMode: 11) - using the "
                  "default tuning header instead"),
      TuningError("Error! Unsupported tuning mode (usecase: 65535, sensorMode: 65535) - using "
                  "the default tuning header instead"),
  };
  EXPECT_EQ(TuningLog(), expected_log);

  // The same request separates the two libraries: IMX355 has no row for use case 5 and falls back,
  // while IMX363 finds its 60 fps row and logs nothing.
  ChiTuningMode video60[] = {Usecase(5), Sensor(0)};
  EXPECT_EQ(m355->GetAFData(video60, 2).name, "IMX355 AF Preview");
  EXPECT_EQ(TuningLog(),
            std::vector<AndroidLogEntry>{TuningError(
                "Error! Unsupported tuning mode (usecase: 5, sensorMode: 0) - using the default "
                "tuning header instead")});
  EXPECT_EQ(m363->GetAFData(video60, 2).name, "IMX363 AF Video60fps");
  EXPECT_TRUE(TuningLog().empty());
}

TEST_F(TuningManagerTest, Imx355ModesTwoAndFourShareANameNotABlob) {
  TuningLibrary imx355("com.vellor.3atuning.k9t3_imx355.so");
  ASSERT_TRUE(imx355.ok());
  auto manager = imx355.Manager();
  ChiTuningMode mode2[] = {Sensor(2)};
  ChiTuningMode mode4[] = {Sensor(4)};
  const VTuningHeader h2 = manager->GetChromatixData(mode2, 1);
  const VTuningHeader h4 = manager->GetChromatixData(mode4, 1);
  EXPECT_EQ(h2.name, "IMX355 720p 30fps");
  EXPECT_EQ(h4.name, h2.name);
  EXPECT_NE(h2.blob, h4.blob);
  // Different addresses alone could still hold equal bytes, so the contents are compared too.
  EXPECT_NE(std::memcmp(h2.blob, h4.blob, kChromatixBlobSize), 0);
}

TEST_F(TuningManagerTest, SecondLoadKeepsTheSameContentAndHeadersOutliveTheManager) {
  TuningLibrary library("com.vellor.3atuning.k9t3_imx363.so");
  ASSERT_TRUE(library.ok());
  auto manager = library.Manager();
  std::vector<VTuningHeader> before;
  // Goes one past the 11 rows, so mode 11 also covers the default fallback across the second load.
  for (uint32_t mode = 0; mode < 12; ++mode) {
    ChiTuningMode modes[] = {Sensor(mode)};
    before.push_back(manager->GetChromatixData(modes, 1));
  }
  manager->LoadTuningData();
  for (uint32_t mode = 0; mode < 12; ++mode) {
    ChiTuningMode modes[] = {Sensor(mode)};
    const VTuningHeader after = manager->GetChromatixData(modes, 1);
    EXPECT_EQ(after.name, before[mode].name);
    // Comparing pointers shows that a second load leaves blobs where they were, so headers handed
    // out earlier stay usable.
    EXPECT_EQ(after.blob, before[mode].blob);
  }
  // Discards the fallback errors that mode 11 logged in both loops.
  TuningLog();

  ChiTuningMode modes[] = {Sensor(1)};
  VTuningHeader kept = manager->GetChromatixData(modes, 1);
  // Only the manager goes away. The library stays open until the end of the test, which keeps the
  // blob's memory mapped for the reads below.
  manager.reset();
  EXPECT_EQ(kept.name, "IMX363 4K 30fps");
  EXPECT_EQ(kept.blob, before[1].blob);
  // Reading the last byte touches the far end of the blob after its manager is gone.
  EXPECT_EQ(static_cast<const unsigned char*>(kept.blob)[kChromatixBlobSize - 1], 0);
}

TEST_F(TuningManagerTest, CreateWithoutAnOutputAllocatesNothing) {
  TuningLibrary library("com.vellor.3atuning.default.so");
  ASSERT_TRUE(library.ok());
  // uordblks is the number of heap bytes in use, so an equal value after the call means it left no
  // allocation behind.
  const size_t in_use = mallinfo2().uordblks;
  EXPECT_EQ(library.Create(nullptr), 0);
  EXPECT_EQ(mallinfo2().uordblks, in_use);

  // Created directly because Manager() would load the tables, and this test needs them empty.
  VTuningManager* manager = nullptr;
  ASSERT_EQ(library.Create(&manager), 1);
  ASSERT_NE(manager, nullptr);
  // The tables stay empty until LoadTuningData.
  EXPECT_EQ(manager->GetChromatixData(nullptr, 0).blob, nullptr);
  EXPECT_EQ(TuningLog(), std::vector<AndroidLogEntry>{TuningError("Tuning table is not populated!")});
  delete manager;
}

// A manager with its own tables, to walk the lookup order one step at a time.
class TestTuningManager : public VTuningManager {
 public:
  explicit TestTuningManager(bool with_default) : with_default_(with_default) {}
  void PopulateChromatixData(VTuningData& data) override {
    // Keys hold the use case first and the sensor mode second, whichever order makeKey receives
    // them in. The casts to uint16_t mark the number as the sensor mode. Blob i belongs to row i,
    // which lets a test tell rows apart by address.
    const VTuningRow rows[] = {
        {makeKey(static_cast<uint16_t>(5), ChiModeUsecaseSubModeVideo), "exact", &blobs_[0]},
        {makeKey(kTuningWildcard, ChiModeUsecaseSubModeVideo), "usecase wildcard", &blobs_[1]},
        {makeKey(static_cast<uint16_t>(7), kTuningWildcardUsecase), "sensor wildcard", &blobs_[2]},
        {makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), "default", &blobs_[3]},
    };
    if (with_default_) {
      // The default key passed here equals the key of the fourth row, so the fallback finds that
      // row.
      PopulateTuningTable(data, makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), rows, 4, sizeof(int));
    } else {
      // Rows only: the default key keeps its initial (0, 0), which is not in the table.
      for (const VTuningRow& row : rows) data.table[row.key] = VTuningHeader(row.blob, row.name);
    }
  }
  // Left empty so that an AF lookup reports an unpopulated table even after loading.
  void PopulateAFTuningData(VTuningData&) override {}
  const void* blob(int i) const { return &blobs_[i]; }

 private:
  bool with_default_;
  // Only the addresses are used, never the values. They point into this object, so returned blobs
  // are valid only while the manager lives.
  int blobs_[4] = {};
};

TEST_F(TuningManagerTest, LookupOrder) {
  TestTuningManager manager(true);
  struct Case {
    std::vector<ChiTuningMode> modes;
    std::string name;
    int blob;
    std::string error;
  };
  // The lookup tries the exact pair, then the use case with any sensor mode, then the sensor mode
  // with any use case, then the default. Use case 2 with sensor mode 7 fits both wildcard rows and
  // gets the use-case one. Only the default step logs an error.
  const Case cases[] = {
      {{Usecase(2), Sensor(5)}, "exact", 0, ""},
      // The exact key wins over the use-case wildcard of the same use case.
      {{Sensor(5), Usecase(2)}, "exact", 0, ""},
      {{Usecase(2), Sensor(6)}, "usecase wildcard", 1, ""},
      {{Usecase(2), Sensor(7)}, "usecase wildcard", 1, ""},
      {{Usecase(3), Sensor(7)}, "sensor wildcard", 2, ""},
      {{Usecase(3), Sensor(8)}, "default", 3,
       "Error! Unsupported tuning mode (usecase: 3, sensorMode: 8) - using the default tuning "
       "header instead"},
      {{}, "default", 3,
       "Error! Unsupported tuning mode (usecase: 65535, sensorMode: 65535) - using the default "
       "tuning header instead"},
  };
  // Before loading, a lookup returns a placeholder header and logs a different error from the one
  // for an unsupported mode.
  EXPECT_EQ(manager.GetChromatixData(nullptr, 0).name, "Unsupported");
  EXPECT_EQ(TuningLog(), std::vector<AndroidLogEntry>{TuningError("Tuning table is not populated!")});
  manager.LoadTuningData();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the case is const and the lookup takes a pointer to non-const modes.
    std::vector<ChiTuningMode> modes = c.modes;
    const VTuningHeader header =
        manager.GetChromatixData(modes.empty() ? nullptr : modes.data(),
                                 static_cast<uint32_t>(modes.size()));
    EXPECT_EQ(header.name, c.name);
    EXPECT_EQ(header.blob, manager.blob(c.blob));
    std::vector<AndroidLogEntry> expected;
    if (!c.error.empty()) expected.push_back(TuningError(c.error));
    EXPECT_EQ(TuningLog(), expected);
  }
  // The AF table of this manager stays empty.
  EXPECT_EQ(manager.GetAFData(nullptr, 0).blob, nullptr);
  EXPECT_EQ(TuningLog(), std::vector<AndroidLogEntry>{TuningError("Tuning table is not populated!")});
}

TEST_F(TuningManagerTest, MissingDefaultKeyGivesNoBlob) {
  TestTuningManager manager(false);
  manager.LoadTuningData();
  // No exact or wildcard row fits use case 3 with sensor mode 8, so the lookup reaches the default
  // key, finds nothing under (0, 0) and returns the placeholder header.
  ChiTuningMode modes[] = {Usecase(3), Sensor(8)};
  const VTuningHeader header = manager.GetChromatixData(modes, 2);
  EXPECT_EQ(header.blob, nullptr);
  EXPECT_EQ(header.name, "Unsupported");
  EXPECT_EQ(TuningLog(),
            std::vector<AndroidLogEntry>{TuningError("Default tuning key is not set properly!")});
  // Wildcard matches still work without a default.
  ChiTuningMode wildcard[] = {Usecase(3), Sensor(7)};
  EXPECT_EQ(manager.GetChromatixData(wildcard, 2).name, "sensor wildcard");
}

// The plug-ins reach the operations by their place in the virtual table and destroy returned
// headers with their own code: both layouts are part of the interface.
TEST(TuningInterfaceTest, VirtualTableOrderAndHeaderLayout) {
  // The blob pointer only has to be some valid address, so the header points at itself.
  VTuningHeader header(&header, "name", 7);
  const char* base = reinterpret_cast<const char*>(&header);
  EXPECT_EQ(reinterpret_cast<const char*>(&header.blob), base);
  EXPECT_EQ(reinterpret_cast<const char*>(&header.name), base + sizeof(void*));
  // With 8-byte pointers and a 24-byte std::string, blob, name and size start at 0, 8 and 32, and
  // the whole header is 40 bytes. The size check below also rules out added members or padding.
  EXPECT_EQ(reinterpret_cast<const char*>(&header.size), base + sizeof(void*) + sizeof(std::string));
  EXPECT_EQ(sizeof(VTuningHeader), sizeof(void*) + sizeof(std::string) + sizeof(size_t));

#if defined(__x86_64__)
  // The generic C++ ABI of x86-64 stores a virtual member-function pointer as 1 + its byte offset
  // in the virtual table.
  auto slot = [](auto member) {
    // The pointer is two words: the function part and an adjustment of this. Only the first is
    // needed here.
    static_assert(sizeof(member) == 2 * sizeof(ptrdiff_t), "a member-function pointer");
    ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof(words));
    // For LoadTuningData the first word is 17: taking off 1 gives byte offset 16, and dividing by
    // 8 gives slot 2.
    return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));  // virtual: 1 + byte offset
  };
  // Slots 0 and 1 are the two forms of the virtual destructor.
  EXPECT_EQ(slot(&VTuningManager::LoadTuningData), 2);
  // Inserting or reordering a virtual method moves these slots and breaks plug-ins built against
  // the old order, so new ones belong after the last.
  EXPECT_EQ(slot(&VTuningManager::GetChromatixData), 3);
  EXPECT_EQ(slot(&VTuningManager::GetAFData), 4);
  EXPECT_EQ(slot(&VTuningManager::PopulateChromatixData), 5);
  EXPECT_EQ(slot(&VTuningManager::PopulateAFTuningData), 6);
#endif
}

TEST(TuningKeyTest, KeysOfModeLists) {
  // The count is kept apart from the list so that a case can pass fewer entries than it holds.
  struct Case {
    const char* what;
    std::vector<ChiTuningMode> modes;
    uint32_t count;
    uint32_t usecase;
    uint16_t sensor;
  };
  // A half of the key that no entry sets stays at 0xFFFF. Sensor mode 65538 is 0x10002, whose low
  // 16 bits are 2, while use case 0x12345 passes through whole.
  const Case cases[] = {
      {"the last sensor entry wins", {Sensor(1), Sensor(4)}, 2, 0xFFFF, 4},
      {"the last use-case entry wins", {Usecase(1), Sensor(2), Usecase(3)}, 3, 3, 2},
      {"other kinds are ignored", {{ChiModeTypeScene, 9}, {ChiModeTypeDefault, 1}, Sensor(6)}, 3,
       0xFFFF, 6},
      {"only the low 16 bits make the sensor mode", {Sensor(65538)}, 1, 0xFFFF, 2},
      {"the use case keeps all 32 bits", {Usecase(0x12345)}, 1, 0x12345, 0xFFFF},
      {"the count limits the walk", {Sensor(1), Sensor(4)}, 1, 0xFFFF, 1},
      {"a count of 0", {Sensor(1)}, 0, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VTuningKey key = VTuningManager::makeKey(c.modes.data(), c.count);
    EXPECT_EQ(static_cast<uint32_t>(key.first), c.usecase);
    EXPECT_EQ(key.second, c.sensor);
  }
  // A null list is not walked even with a count of 5, and gives the same key as an empty one.
  const VTuningKey none = VTuningManager::makeKey(nullptr, 5);
  EXPECT_EQ(static_cast<uint32_t>(none.first), 0xFFFFu);
  EXPECT_EQ(none.second, 0xFFFF);
  // Both construction forms build the same pair, use case first.
  EXPECT_EQ(VTuningManager::makeKey(static_cast<uint16_t>(3), ChiModeUsecaseSubModeZSL),
            VTuningManager::makeKey(ChiModeUsecaseSubModeZSL, static_cast<uint16_t>(3)));
  // The use case decides the order before the sensor mode is looked at, so keys of one use case
  // stay together when sorted.
  EXPECT_LT(VTuningManager::makeKey(ChiModeUsecaseSubModePreview, kTuningWildcard),
            VTuningManager::makeKey(ChiModeUsecaseSubModeSnapshot, static_cast<uint16_t>(0)));
}

}  // namespace
