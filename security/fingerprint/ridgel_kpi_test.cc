/*
 * Drives KPI recording against a scripted fingerprint application and checks what comes out: the
 * level, the file name, the commands sent, the log lines and the file's text. Each test sets
 * properties and scripted answers, calls start and stop, and compares with literal expectations.
 * The fixture resets the process-wide state, fixes the clock and empties the data folder under the
 * test root, so that names and rows are predictable. The record builders write the same byte
 * layout that the row writer reads.
 */
#include "security/fingerprint/ridgel_kpi.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gmock/gmock.h"
#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using namespace ridgel_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Record = std::array<uint8_t, 92>;

// The wall time is what the file name is made of. It stays put until a test moves `now`, so the
// expected names can be literals.
class FixedClock : public RidgelClock {
 public:
  timespec MonotonicRaw() override { return {0, 0}; }
  time_t WallTime() override { return now; }
  void SleepMs(unsigned) override {}
  time_t now = 1577934245;  // 2020-01-02 03:04:05 UTC
};

// Spelled out again rather than taken from the writer, so a column renamed or moved there fails
// the comparison here.
const char kHeader[] =
    "hwid\tplatform\thardware\tbuildtype\tusecase\tselected\tcoverage\tquality\tdecision\ttemplates\ttemplate\timgid\t"
    "cac-fsd\tcac-sub\tfallback\tfsd_total\tcac_total\tcapture\tenrol_identify\tidentify_at_enrol\ttotal\tfq\t"
    "fasttap_search\tfasttap_capture\tprogress\n";

// Low byte first, the order in which the row writer reads: -3 is stored as FD FF. The detour
// through uint16_t makes the shift work on the unsigned bit pattern.
void Put16(Record& r, size_t at, int16_t v) {
  r[at] = static_cast<uint8_t>(v);
  r[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
void Put32(Record& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record with every field set: two-value cac-fsd, empty cac-sub, three fasttap values each.
Record FullRecord() {
  Record r{};
  Put16(r, 0, -3);   // fq
  Put16(r, 2, 1);    // fallback
  // The nines behind the -1 must not appear: the column reads "5;7" and its total 12.
  const int16_t fsd[10] = {5, 7, -1, 9, 9, 9, 9, 9, 9, 9};
  for (int i = 0; i < 10; ++i) Put16(r, 4 + 2 * i, fsd[i]);
  for (int i = 0; i < 10; ++i) Put16(r, 24 + 2 * i, i == 0 ? -1 : 4);
  Put16(r, 44, 30);   // capture
  Put16(r, 46, 40);   // enrol_identify
  Put16(r, 48, 2);    // identify_at_enrol
  Put16(r, 50, 100);  // total
  r[52] = 'A';        // usecase
  r[53] = 'S';        // selected
  // Stored as 0xFF and expected as -1 in the row, which checks that single bytes are read as
  // signed numbers.
  r[54] = static_cast<uint8_t>(-1);  // progress
  r[55] = 1;          // decision
  r[56] = 80;         // coverage
  r[57] = static_cast<uint8_t>(-5);  // quality
  r[58] = 3;          // templates
  r[59] = 2;          // template
  r[60] = 0xEE;       // not read
  const uint32_t t[7] = {100, 150, 300, 400, 170, 320, 405};
  for (int i = 0; i < 7; ++i) Put32(r, 64 + 4 * i, t[i]);
  return r;
}

// Ten-value lists without an end mark, one fasttap value each, a difference that wraps, a
// character column that is no printable character.
Record ListsWithoutEnd() {
  Record r{};
  // 0 to 9 add up to 45 and ten times 1000 to 10000, the totals expected in the row.
  for (int i = 0; i < 10; ++i) Put16(r, 4 + 2 * i, static_cast<int16_t>(i));
  for (int i = 0; i < 10; ++i) Put16(r, 24 + 2 * i, 1000);
  r[52] = 'e';
  r[53] = '\t';  // a byte that would break the row
  // The first difference is 5 - 10, which wraps to 4294967291. The next stamp is 0 and ends that
  // column, so the 7 behind it does not show. The second column is 20 - 5 = 15 and ends at the
  // following 0.
  const uint32_t t[7] = {10, 5, 0, 7, 20, 0, 0};
  for (int i = 0; i < 7; ++i) Put32(r, 64 + 4 * i, t[i]);
  return r;
}

// Both lists empty and no time stamps.
Record EmptyRecord() {
  Record r{};
  Put16(r, 4, -1);
  Put16(r, 24, -1);
  r[52] = 'i';
  r[53] = '-';
  return r;
}

// Gives each test fresh KPI state, a fixed clock and an empty log folder.
class RidgelKpiTest : public RidgelTest {
 protected:
  void SetUp() override {
    RidgelTest::SetUp();
    // The KPI state is global and outlives a test, so a name or tag left by the one before would
    // otherwise be reused.
    ridgel_kpi_reset();
    ridgel_set_clock(&clock_);
    // Rows are appended and the fixed clock makes names repeat, so a file left over would add its
    // rows to the next test's.
    std::filesystem::remove_all(TestRoot() + "/data");
    std::filesystem::create_directories(TestRoot() + "/data/diag_logs");
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it must be dropped before the
    // fixture goes away.
    ridgel_set_clock(nullptr);
    RidgelTest::TearDown();
  }
  void On() { ASSERT_EQ(property_set("ridgel_kpi", "1"), 0); }
  // Reads the file named by the current state. It still works after a stop, which keeps the name;
  // a missing file gives an empty string.
  std::string FileText() {
    std::ifstream file(platform::PathUnderRoot(ridgel_kpi_file_name()));
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  void AnswerRecords(std::vector<Record> records, uint16_t hwid = 0x1020) {
    App().Edit([&](FingerprintAppScript& s) {
      s.kpi_records = std::move(records);
      s.kpi_hardware_id = hwid;
    });
  }
  FixedClock clock_;
};

// An unset property, "0" and texts whose decimal prefix is 0 all leave recording off: no name, and
// no command sent by either call.
TEST_F(RidgelKpiTest, OffWhenThePropertyIsUnsetOrZero) {
  for (const char* value : {"", "0", "abc", "0x5"}) {
    SCOPED_TRACE(value);
    // The empty string stands for the case where the property is not set at all.
    if (*value != '\0') property_set("ridgel_kpi", value);
    ridgel_tee_kpi_start(tee_);
    ridgel_tee_kpi_stop(tee_);
    EXPECT_EQ(ridgel_kpi_level(), 0);
    EXPECT_STREQ(ridgel_kpi_file_name(), "");
    EXPECT_THAT(NewCommands(), IsEmpty());
  }
  // A start with the level off forgets the name of an earlier run of rows.
  On();
  ridgel_tee_kpi_start(tee_);
  EXPECT_STRNE(ridgel_kpi_file_name(), "");
  property_set("ridgel_kpi", "0");
  ridgel_tee_kpi_start(tee_);
  EXPECT_STREQ(ridgel_kpi_file_name(), "");
}

// Checks the name's parts and their fallbacks, then that a name once composed survives later
// starts.
TEST_F(RidgelKpiTest, FileNameFromPropertiesAndTimeIsKeptForTheRun) {
  struct Case {
    const char* serial;    // null: unset
    const char* platform;  // null: unset
    const char* build_info;
    const char* name;
  };
  const Case cases[] = {
      {nullptr, nullptr, "no marker here", "/data/diag_logs/oddc_NA_20200102030405_na_##.csv"},
      {"R58M", "lahaina", "ridgel\nManifesttag=a/b c:rest", "/data/diag_logs/oddc_R58M_20200102030405_lahaina_#aXbXc#.csv"},
      {"../../etc", "x/../y", "Manifesttag=v1.2_rc-3:", "/data/diag_logs/oddc_..X..Xetc_20200102030405_xX..Xy_#v1.2_rc-3#.csv"},
      {"s", "p", "Manifesttag=no colon", "/data/diag_logs/oddc_s_20200102030405_p_##.csv"},
  };
  On();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build_info);
    ridgel_kpi_reset();
    // Drops the properties of the previous case, the switch included, which is why On() is called
    // again.
    std::filesystem::remove_all(TestRoot() + "/properties");
    On();
    if (c.serial != nullptr) property_set("ro.boot.serialno", c.serial);
    if (c.platform != nullptr) property_set("ro.board.platform", c.platform);
    App().Edit([&](FingerprintAppScript& s) { s.build_info = c.build_info; });
    ridgel_tee_kpi_start(tee_);
    EXPECT_STREQ(ridgel_kpi_file_name(), c.name);
    EXPECT_EQ(ridgel_kpi_level(), 1);
    // The build information is asked for before the start command, because the name needs the tag.
    EXPECT_THAT(NewCommands(), ElementsAre(Command(9, 2), Command(9, 1)));
  }
  // No '/' is left in a name, so ".." cannot leave the folder.
  // A later start keeps the name though the time moved; a missing tag is fetched again.
  clock_.now += 3600;
  ridgel_tee_kpi_start(tee_);
  EXPECT_STREQ(ridgel_kpi_file_name(), cases[3].name);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(9, 2), Command(9, 1)));
  App().Edit([](FingerprintAppScript& s) { s.build_info = "Manifesttag=t:"; });
  // The first of these starts fetches the tag and the second finds it, hence one build information
  // command and two start commands. The name keeps its empty "##" although the tag is now "t".
  ridgel_tee_kpi_start(tee_);
  ridgel_tee_kpi_start(tee_);
  EXPECT_STREQ(ridgel_kpi_manifest_tag(), "t");
  EXPECT_THAT(NewCommands(), ElementsAre(Command(9, 2), Command(9, 1), Command(9, 1)));
  EXPECT_STREQ(ridgel_kpi_file_name(), cases[3].name);
}

TEST_F(RidgelKpiTest, ManifestTagIsCutSanitisedOrUnknown) {
  On();
  const std::string long_tag(80, 'q');
  App().Edit([&](FingerprintAppScript& s) { s.build_info = "Manifesttag=" + long_tag + ":"; });
  ridgel_tee_kpi_start(tee_);
  // The tag buffer holds 64 bytes, so 63 of the 80 characters remain beside the terminator.
  EXPECT_EQ(std::string(ridgel_kpi_manifest_tag()), std::string(63, 'q'));

  struct Failure {
    int32_t response;
    uint32_t transport;
    const char* tag;
    const char* line;
  };
  // Negative codes, from the application or from the transport, give "unknown". The positive
  // response 7 is logged too but leaves the tag empty.
  const Failure failures[] = {
      {RIDGEL_ERROR_CRYPTO, 0, "unknown", "get_manifest_tag, get_build_info ta cmd failed -216."},
      {7, 0, "", "get_manifest_tag, get_build_info ta cmd failed 7."},
      {0, 1, "unknown", "get_manifest_tag, ridgel_tac_transfer failed -204."},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.line);
    ridgel_kpi_reset();
    Queue(9, 2, f.response);
    App().Edit([&](FingerprintAppScript& s) { s.transport_status = f.transport; });
    base_testing::TakeAndroidLog();
    ridgel_tee_kpi_start(tee_);
    App().Edit([](FingerprintAppScript& s) { s.transport_status = 0; });
    EXPECT_STREQ(ridgel_kpi_manifest_tag(), f.tag);
    // The start command runs under the same transport status and logs its own failure, so only the
    // tag's lines are compared.
    EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "get_manifest_tag"), ElementsAre(f.line));
    App().Edit([](FingerprintAppScript& s) { s.queue.clear(); });
  }
}

// Three records cover full, unterminated and empty lists. "ro.boot.hardware" is left unset and
// shows as "n/a".
TEST_F(RidgelKpiTest, RowsCarryEveryFieldKindUnderOneHeader) {
  property_set("ro.board.platform", "lahaina");
  property_set("ro.build.type", "userdebug");
  On();
  AnswerRecords({FullRecord(), ListsWithoutEnd(), EmptyRecord()}, 0x0abc);
  ridgel_tee_kpi_start(tee_);
  ridgel_tee_kpi_stop(tee_);
  EXPECT_EQ(ridgel_kpi_level(), 0);
  const std::string rows =
      "0x0abc\tlahaina\tn/a\tuserdebug\tA\tS\t80\t-5\t1\t3\t2\timg.id\t5;7\t-\t1\t12\t0\t30\t40\t2\t100\t-3\t"
      "50;130;80\t20;20;5\t-1\n"
      "0x0abc\tlahaina\tn/a\tuserdebug\te\t?\t0\t0\t0\t0\t0\timg.id\t0;1;2;3;4;5;6;7;8;9\t"
      "1000;1000;1000;1000;1000;1000;1000;1000;1000;1000\t0\t45\t10000\t0\t0\t0\t0\t0\t4294967291\t15\t0\n"
      "0x0abc\tlahaina\tn/a\tuserdebug\ti\t-\t0\t0\t0\t0\t0\timg.id\t-\t-\t0\t0\t0\t0\t0\t0\t0\t0\t-\t-\t0\n";
  EXPECT_EQ(FileText(), kHeader + rows);
  // Every row has the header's 25 columns.
  std::istringstream lines(FileText());
  // 25 columns have 24 tabs between them. The second record carries a tab as its character, which
  // would make 25 if it were not written as '?'.
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 24) << line;
  struct stat status;
  ASSERT_EQ(stat(platform::PathUnderRoot(ridgel_kpi_file_name()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // The next stop appends without a second header.
  AnswerRecords({EmptyRecord()}, 0x0abc);
  // The start keeps the name, so these rows go to the same file, which is no longer empty and gets
  // no new header.
  ridgel_tee_kpi_start(tee_);
  ridgel_tee_kpi_stop(tee_);
  EXPECT_EQ(FileText(), kHeader + rows +
                            "0x0abc\tlahaina\tn/a\tuserdebug\ti\t-\t0\t0\t0\t0\t0\timg.id\t-\t-\t0\t0\t0\t0\t0\t0\t0\t0\t-\t-\t0\n");
  // Without a tag in the build information, each start asks again.
  EXPECT_THAT(NewCommands(),
              ElementsAre(Command(9, 2), Command(9, 1), Command(9, 0), Command(9, 2), Command(9, 1), Command(9, 0)));
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

// The first two bytes are the hardware id; what is left must be a multiple of 92.
TEST_F(RidgelKpiTest, ResultsThatAreNotWholeRecordsAreRefused) {
  On();
  struct Case {
    uint32_t size;  // the block length the application answers
    const char* line;
    int level_after;
  };
  // 95 - 2 = 93 is one byte too many. A block of 1 has no id to subtract, so the line reports 1. A
  // block of 2 leaves 0, which is valid.
  const Case cases[] = {
      {95, "ridgel_tee_kpi_stop: size mismatch, expected multiple of 92, got 93", 1},
      {2 + 92 + 1, "ridgel_tee_kpi_stop: size mismatch, expected multiple of 92, got 93", 1},
      {1, "ridgel_tee_kpi_stop: size mismatch, expected multiple of 92, got 1", 1},
      {2, nullptr, 0},  // no records: no file, the level goes off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ridgel_tee_kpi_start(tee_);
    Queue(9, 0, 0, Cat({U32(c.size), std::vector<uint8_t>(c.size, 0)}));
    base_testing::TakeAndroidLog();
    ridgel_tee_kpi_stop(tee_);
    const auto log = base_testing::TakeAndroidLog();
    if (c.line != nullptr) {
      EXPECT_THAT(log, ElementsAre(E(c.line)));
    } else {
      EXPECT_THAT(log, IsEmpty());
    }
    EXPECT_EQ(ridgel_kpi_level(), c.level_after);
    EXPECT_FALSE(std::filesystem::exists(platform::PathUnderRoot(ridgel_kpi_file_name())));
  }
  // A length beyond the room asked for is cut to the room: 4602 bytes are 50 whole records.
  ridgel_tee_kpi_start(tee_);
  // The answered length is cut to 4602: 2 bytes of id and 4600 = 50 * 92 bytes of records.
  Queue(9, 0, 0, Cat({U32(0xffffffff), std::vector<uint8_t>(2, 0), std::vector<uint8_t>(4600, 0xff)}));
  ridgel_tee_kpi_stop(tee_);
  EXPECT_EQ(ridgel_kpi_level(), 0);
  std::istringstream lines(FileText());
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  // One header line and 50 rows.
  EXPECT_EQ(count, 51);
}

TEST_F(RidgelKpiTest, FailuresAreLoggedAndSwallowed) {
  On();
  ridgel_tee_kpi_start(tee_);
  // A failed stop keeps the level on.
  Queue(9, 0, RIDGEL_ERROR_NOSPACE);
  base_testing::TakeAndroidLog();
  ridgel_tee_kpi_stop(tee_);
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "kpi_ctrl failed"),
              ElementsAre("ridgel_tee_kpi_stop: ridgel_tee_kpi_ctrl failed with error: -205"));
  // The level still on is what lets the stop further down send its command again.
  EXPECT_EQ(ridgel_kpi_level(), 1);
  Queue(9, 1, RIDGEL_ERROR_NOSPACE);
  // A failed start command is only logged; the level stays on.
  ridgel_tee_kpi_start(tee_);
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "kpi_ctrl failed"),
              ElementsAre("ridgel_tee_kpi_start: ridgel_tee_kpi_ctrl failed with error: -205"));
  App().Edit([](FingerprintAppScript& s) { s.transport_status = 1; });
  EXPECT_EQ(ridgel_tee_kpi_ctrl(tee_, kRidgelKpiStart, nullptr, nullptr), RIDGEL_ERROR_COMM);
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "kpi_ctrl"),
              ElementsAre("ridgel_tee_kpi_ctrl: ridgel_tac_transfer() -> -204"));
  App().Edit([](FingerprintAppScript& s) { s.transport_status = 0; });

  // Without the folder the rows are dropped with a line; the level goes off.
  std::filesystem::remove_all(TestRoot() + "/data/diag_logs");
  AnswerRecords({EmptyRecord()});
  ridgel_tee_kpi_stop(tee_);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E(std::string("kpi_print_all_results: open error '") + ridgel_kpi_file_name() + "'")));
  EXPECT_EQ(ridgel_kpi_level(), 0);

  // More records than a block holds.
  std::vector<uint8_t> records(51 * 92, 0);
  // 51 is one above the limit, and the count is refused before the file is opened.
  kpi_print_all_results("/data/diag_logs/x.csv", 1, records.data(), 51);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("kpi_print_all_results: count too high ")));
}

// Eight bytes go out and the application answers five. The response 3 is returned although data
// came back, and the last three bytes keep their old values.
TEST_F(RidgelKpiTest, ControlCopiesInAndOutWithinTheRoom) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t size = sizeof(data);
  Queue(9, 0, 3, Cat({U32(5), {9, 9, 9, 9, 9, 9, 9, 9}}));
  EXPECT_EQ(ridgel_tee_kpi_ctrl(tee_, kRidgelKpiStop, &size, data), 3);
  EXPECT_EQ(size, 5u);
  EXPECT_THAT(data, ElementsAre(9, 9, 9, 9, 9, 6, 7, 8));
  const auto sent = App().Record().buffers.back();
  // The request carries the length at offset 12 and the data from offset 16.
  EXPECT_EQ(ridgel_read_u32(sent.data() + 12), 8u);
  EXPECT_THAT(std::vector<uint8_t>(sent.begin() + 16, sent.begin() + 24), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

}  // namespace
