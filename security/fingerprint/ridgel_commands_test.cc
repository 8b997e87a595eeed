/*
 * Runs the command wrappers against a simulated trusted application and checks both sides of each
 * exchange: the bytes sent, and what the caller gets back. A table of cases drives the plain
 * wrappers through success, error and positive-status answers, while separate tests cover limits,
 * the enrolment timeout and links. Answers come either from a queue, which scripts a response for
 * one group and command, or from the application's model when nothing is queued. The database
 * tests use real files under the test root, so they can compare model, file bytes and commands
 * sent. The record of sent commands runs on through a test, so tests drain it before or after a
 * step to see only that step's commands.
 */
#include "security/fingerprint/ridgel_commands.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "gmock/gmock.h"
#include "platform/trusted_app/fingerprint_db_file.h"
#include "security/fingerprint/ridgel_sensor.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using namespace ridgel_testing;
using platform::trusted_app::DecodeFingerprintDb;
using platform::trusted_app::EncodeFingerprintDb;
using platform::trusted_app::FingerprintDb;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Nonzero, so that a wrapper which clears an output on failure is caught as well as one that
// copies into it.
constexpr uint8_t kUntouched = 0xAA;

// Everything a wrapper can copy out, filled with kUntouched before each call.
struct Outputs {
  // Serves the enrol challenge and the template database id, the two outputs of eight bytes.
  uint64_t u64;
  uint32_t u32;
  // Both input and output: the get_finger_ids case writes the room here before its call, so this
  // field no longer holds the fill pattern afterwards.
  uint32_t count;
  uint32_t ids[5];
  uint8_t token[69];
  uint32_t nav[4];
  uint8_t config[48];
  // Fills the whole object, padding included (for instance the gap between the 69-byte token and
  // the aligned nav words), so a check may scan sizeof(Outputs) bytes without tripping over
  // indeterminate ones.
  Outputs() { memset(this, kUntouched, sizeof(*this)); }
};

// Gives n consecutive values, wrapping at 256: Bytes(48, 100) is 100 to 147. Neighbouring bytes
// differ, so a copy that is shifted or cut short does not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

bool Untouched(const void* p, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == kUntouched; });
}

const std::vector<uint8_t> kToken = Bytes(69, 1);
const std::vector<uint8_t> kConfig = Bytes(48, 100);

// One row of the table: how to call a wrapper, what it must send, what the application answers and
// what must then be in the outputs. Run() queues the answer, makes the call and applies the
// checks.
struct Case {
  const char* name;
  uint32_t group;
  uint32_t command;
  std::function<int(ridgel_tee*, Outputs*)> call;
  // Offsets count from the start of the command buffer, where the group is at +0 and the command
  // at +4, so a payload starts at +12.
  std::vector<std::pair<size_t, std::vector<uint8_t>>> request;  // bytes expected at offsets
  std::vector<uint8_t> answer;                                   // written from offset 12
  // Checks the outputs after a response of `response`.
  std::function<void(const Outputs&, int response)> check;
  std::vector<int> statuses;  // positive statuses this command answers
};

// Builds the table afresh on each call. The enrolment timeout check is left out because its result
// is the application's verdict, whereas Run() expects the result to equal the response.
std::vector<Case> Catalogue() {
  // For commands without outputs: nothing in the whole struct may change, whatever the response.
  const auto none = [](const Outputs& out, int) { EXPECT_TRUE(Untouched(&out, sizeof(out))); };
  // A u32 at +12 copied when the response is 0 (or, with `any_status`, 0 or more).
  const auto u32_when = [](bool any_status) {
    // any_status is captured by value because the returned check runs long after this call has
    // ended.
    return [any_status](const Outputs& out, int response) {
      if (response == 0 || (any_status && response > 0)) {
        EXPECT_EQ(out.u32, 0x01020304u);
      } else {
        EXPECT_TRUE(Untouched(&out.u32, 4));
      }
    };
  };
  // A leading U32(0) in an answer fills +12 and puts the following u64 at +16. Checks that ignore
  // the response, as for get_enrol_challenge, get_auth_result, nav_poll_data and nav_get_config,
  // expect the copy even after a negative answer; the others tie it to the response.
  return {
      {"set_auth_challenge", 3, 1, [](ridgel_tee* t, Outputs*) { return ridgel_tee_set_auth_challenge(t, 0x1122334455667788); },
       {{16, U64(0x1122334455667788)}}, {}, none, {}},
      {"get_enrol_challenge", 3, 2, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_get_enrol_challenge(t, &o->u64); },
       {}, Cat({U32(0), U64(0x0a0b0c0d0e0f1011)}),
       [](const Outputs& out, int) { EXPECT_EQ(out.u64, 0x0a0b0c0d0e0f1011u); }, {}},
      {"authorize_enrol", 3, 3, [](ridgel_tee* t, Outputs*) { return ridgel_tee_authorize_enrol(t, kToken.data(), 69); },
       {{12, U32(69)}, {16, kToken}}, {}, none, {}},
      {"get_auth_result", 3, 4, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_get_auth_result(t, o->token, 69); },
       {{12, U32(69)}}, Cat({U32(69), kToken}),
       [](const Outputs& out, int) { EXPECT_EQ(0, memcmp(out.token, kToken.data(), 69)); }, {}},
      {"nav_init", 8, 1, [](ridgel_tee* t, Outputs*) { return ridgel_tee_nav_init(t); }, {}, {}, none, {}},
      {"nav_exit", 8, 2, [](ridgel_tee* t, Outputs*) { return ridgel_tee_nav_exit(t); }, {}, {}, none, {}},
      {"nav_poll_data", 8, 3, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_nav_poll_data(t, o->nav); }, {},
       Cat({U32(7), U32(8), U32(9), U32(1)}),
       [](const Outputs& out, int) { EXPECT_THAT(out.nav, ElementsAre(7u, 8u, 9u, 1u)); }, {}},
      {"nav_set_config", 8, 4, [](ridgel_tee* t, Outputs*) { return ridgel_tee_nav_set_config(t, kConfig.data()); },
       {{12, kConfig}}, {}, none, {}},
      {"nav_get_config", 8, 5, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_nav_get_config(t, o->config); }, {},
       kConfig, [](const Outputs& out, int) { EXPECT_EQ(0, memcmp(out.config, kConfig.data(), 48)); }, {}},
      {"begin_enrol", 11, 0, [](ridgel_tee* t, Outputs*) { return ridgel_tee_begin_enrol(t); }, {}, {}, none, {}},
      {"enrol", 11, 1, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_enrol(t, &o->u32); }, {}, U32(0x01020304),
       u32_when(true), {271, 272, 273, 274, 275, 276}},
      {"end_enrol", 11, 2, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_end_enrol(t, &o->u32); }, {},
       U32(0x01020304), u32_when(false), {}},
      {"identify", 11, 3, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_identify(t, &o->u32); }, {},
       U32(0x01020304), u32_when(false), {262}},
      {"update_template", 11, 4, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_update_template(t, &o->u32); }, {},
       U32(0x01020304), u32_when(false), {}},
      {"load_empty_db", 11, 6, [](ridgel_tee* t, Outputs*) { return ridgel_tee_load_empty_db(t); }, {}, {}, none, {}},
      {"get_finger_ids", 11, 7,
       [](ridgel_tee* t, Outputs* o) {
         // Room for three ids, while the answer holds two: the request must carry 3 at +12 and the
         // count must come back as 2.
         o->count = 3;
         return ridgel_tee_get_finger_ids(t, &o->count, o->ids);
       },
       {{12, U32(3)}}, Cat({U32(2), U32(0x1001), U32(0x1002)}),
       [](const Outputs& out, int response) {
         if (response == 0) {
           EXPECT_EQ(out.count, 2u);
           EXPECT_EQ(out.ids[0], 0x1001u);
           EXPECT_EQ(out.ids[1], 0x1002u);
           // Only the two answered ids are copied; the remaining three entries, 3 * 4 = 12 bytes,
           // keep the fill pattern.
           EXPECT_TRUE(Untouched(&out.ids[2], 12));
         } else {
           // On an error the caller's count stays at the room it passed in, so a count is
           // meaningful only after a response of 0.
           EXPECT_EQ(out.count, 3u);
           EXPECT_TRUE(Untouched(out.ids, sizeof(out.ids)));
         }
       },
       {}},
      {"delete_template", 11, 8, [](ridgel_tee* t, Outputs*) { return ridgel_tee_delete_template(t, 0x1002); },
       {{12, U32(0x1002)}}, {}, none, {}},
      {"set_gid", 11, 9, [](ridgel_tee* t, Outputs*) { return ridgel_tee_set_gid(t, 42); }, {{12, U32(42)}}, {}, none, {}},
      {"get_template_db_id", 11, 10, [](ridgel_tee* t, Outputs* o) { return ridgel_tee_get_template_db_id(t, &o->u64); },
       {}, Cat({U32(0), U64(0x8877665544332211)}),
       [](const Outputs& out, int response) {
         if (response == 0) {
           EXPECT_EQ(out.u64, 0x8877665544332211u);
         } else {
           EXPECT_TRUE(Untouched(&out.u64, 8));
         }
       },
       {}},
  };
}

// Adds the table runner to the shared fixture, which supplies the handle, the simulated
// application and the command record.
class RidgelCommandsTest : public RidgelTest {
 protected:
  // Runs `c` against an answer of `response`; the result must be `response`.
  void Run(const Case& c, int response) {
    SCOPED_TRACE(std::string(c.name) + " answered " + std::to_string(response));
    // The queued answer takes the place of the model's, so a command can be made to succeed or
    // fail without arranging the state it would otherwise need.
    Queue(c.group, c.command, response, c.answer);
    // Drops commands recorded earlier; without this the first entry below could belong to the
    // previous case.
    NewCommands();
    Outputs out;
    EXPECT_EQ(c.call(tee_, &out), response);
    const std::vector<Command> commands = NewCommands();
    // Stops here if nothing was sent, since front() on an empty vector is undefined. An ASSERT
    // leaves only this Run(), so the caller's loop goes on with the next case.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), Command(c.group, c.command));
    // A negative answer is followed by the dump: build information, diagnostics, log.
    if (response < 0) {
      EXPECT_THAT(commands, ElementsAre(Command(c.group, c.command), Command(9, 2), Command(12, 2), Command(12, 0)));
    } else {
      EXPECT_EQ(commands.size(), 1u);
    }
    const auto record = App().Record();
    // Buffers are recorded one per command, so stepping back by the number of new commands finds
    // the wrapper's own request. After a negative answer that is four from the end, ahead of the
    // three dump commands.
    const std::vector<uint8_t>& sent = record.buffers[record.buffers.size() - commands.size()];
    for (const auto& [offset, bytes] : c.request) {
      // Keeps the iterators below within the recorded buffer when a wrapper sends less than the
      // case expects.
      ASSERT_LE(offset + bytes.size(), sent.size());
      EXPECT_EQ(std::vector<uint8_t>(sent.begin() + offset, sent.begin() + offset + bytes.size()), bytes)
          << "request at +" << offset;
    }
    c.check(out, response);
  }
};

TEST_F(RidgelCommandsTest, CatalogueSendsItsPayloadsAndCopiesItsAnswers) {
  for (const Case& c : Catalogue()) {
    Run(c, 0);
    // Any negative code would do here; it must reach the caller unchanged and set off the dump.
    Run(c, RIDGEL_ERROR_CRYPTO);
    for (int status : c.statuses) Run(c, status);
  }
}

TEST_F(RidgelCommandsTest, CheckEnrolTimeoutReturnsTheApplicationsVerdict) {
  // Answers are written from +12, so the two zero words cover +12 and +16 and the verdict lands at
  // +20. The response itself is 0, which shows that the result comes from the verdict.
  Queue(3, 6, 0, Cat({U32(0), U32(0), U32(static_cast<uint32_t>(RIDGEL_ERROR_TIMEDOUT))}));
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 60, 0), RIDGEL_ERROR_TIMEDOUT);
  // A response of 0 brings no dump, so the last buffer is the request: the timeout at +12 and the
  // start flag as a single byte at +16.
  const auto sent = App().Record().buffers.back();
  EXPECT_EQ(ridgel_read_u32(sent.data() + 12), 60u);
  EXPECT_EQ(sent[16], 0);
  // The verdict replaces even a negative response.
  Queue(3, 6, RIDGEL_ERROR_IO, Cat({U32(0), U32(0), U32(0)}));
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 60, 1), 0);
  // The negative response still sets off the three dump commands, which puts the request fourth
  // from the end.
  EXPECT_EQ(App().Record().buffers[App().Record().buffers.size() - 4][16], 1);
  // The model: a started enrolment within and beyond its time.
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 60, 1), 0);
  // The later calls pass start as 0 so that they test the running enrolment instead of starting
  // another. The limit is inclusive: 61 seconds against 60 is timed out, 60 against 60 is not.
  App().Edit([](FingerprintAppScript& s) { s.enrol_elapsed_seconds = 61; });
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 60, 0), RIDGEL_ERROR_TIMEDOUT);
  App().Edit([](FingerprintAppScript& s) { s.enrol_elapsed_seconds = 60; });
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 60, 0), 0);
}

TEST_F(RidgelCommandsTest, TransferFailuresAreReturnedWithoutCopyingAnything) {
  // Makes the transfer itself fail, so there is no response to interpret and no output to copy,
  // even for the wrappers that copy after a negative answer.
  App().Edit([](FingerprintAppScript& s) { s.transport_status = 1; });
  for (const Case& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    Outputs out;
    EXPECT_EQ(c.call(tee_, &out), RIDGEL_ERROR_COMM);
    // The case's call stored its room of 3 in count. 0xAA * 0x01010101 is 0xAAAAAAAA, which
    // restores the fill pattern so that the whole struct can be scanned.
    if (std::string(c.name) == "get_finger_ids") out.count = kUntouched * 0x01010101u;
    EXPECT_TRUE(Untouched(&out, sizeof(out)));
  }
  // A failed transfer has no verdict, so here the transfer's error is returned.
  EXPECT_EQ(ridgel_tee_check_enrol_timeout(tee_, 1, 0), RIDGEL_ERROR_COMM);
}

TEST_F(RidgelCommandsTest, CapacityLimitsAreRefusedBeforeAnythingIsSent) {
  uint32_t ids[6];
  // One more than the five ids a database can hold; the wrapper refuses the room itself and leaves
  // count alone.
  uint32_t count = 6;
  EXPECT_EQ(ridgel_tee_get_finger_ids(tee_, &count, ids), RIDGEL_ERROR_INPUT);
  EXPECT_EQ(count, 6u);
  // A path of 4092 characters in folders of 200-character names.
  std::string folder = TestRoot() + "/long";
  while (folder.size() + 201 < 4092 - 100) folder += "/" + std::string(200, 'd');
  std::filesystem::create_directories(folder);
  // The store appends \".bak\" and a terminator: 4092 + 4 + 1 = 4097, one byte over
  // kRidgelDbPathMax.
  const std::string long_path = folder + "/" + std::string(4092 - folder.size() - 1, 'f');
  ASSERT_EQ(long_path.size(), 4092u);
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, long_path.c_str()), RIDGEL_ERROR_INPUT);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_tee_store_template_db input:path too long")));
  EXPECT_THAT(NewCommands(), IsEmpty());
  // One character less and the temporary name fits.
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, long_path.substr(0, 4091).c_str()), 0);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(2, 12)));
  EXPECT_TRUE(std::filesystem::exists(long_path.substr(0, 4091)));
  std::filesystem::remove_all(TestRoot() + "/long");
}

TEST_F(RidgelCommandsTest, FingerIdCountBeyondTheCallersRoomIsRefused) {
  // The response is 0 each time, so the refusal is the wrapper's own. 3 is one past the room, 5 is
  // a valid database size but still too many for this caller, and 0xffffffff would pass a signed
  // comparison as -1.
  for (uint32_t answered : {3u, 5u, 0xffffffffu}) {
    Queue(11, 7, 0, Cat({U32(answered), U32(1), U32(2), U32(3)}));
    uint32_t ids[2] = {0, 0};
    uint32_t count = 2;
    EXPECT_EQ(ridgel_tee_get_finger_ids(tee_, &count, ids), RIDGEL_ERROR_INPUT);
    EXPECT_EQ(count, 2u);
    // Not even the ids that would have fitted are copied.
    EXPECT_THAT(ids, ElementsAre(0u, 0u));
    EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "finger ids answered"),
                ElementsAre("ridgel_tee_get_finger_ids: " + std::to_string(answered) +
                            " finger ids answered for room of 2"));
  }
}

TEST_F(RidgelCommandsTest, DatabasePathTravelsWithItsLengthAndTerminator) {
  const std::string path = TestRoot() + "/user.db";
  std::ofstream(path) << "x";
  // The file exists, so the command is really sent, but the model rejects its content. That error
  // brings the dump, hence the request four buffers from the end below.
  EXPECT_EQ(db_command(tee_, kRidgelDbLoad, path.c_str()), RIDGEL_ERROR_IO);  // not a database
  const auto sent = App().Record().buffers[App().Record().buffers.size() - 4];
  EXPECT_EQ(ridgel_read_u32(sent.data()), 2u);
  EXPECT_EQ(ridgel_read_u32(sent.data() + 4), 11u);
  // The length counts the terminator, so it is one more than the path's own size.
  EXPECT_EQ(ridgel_read_u32(sent.data() + 12), path.size() + 1);
  // Constructing the string from a pointer reads up to the first zero byte, so equality also shows
  // that the terminator follows the path directly.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 16)), path);
  EXPECT_EQ(App().Record().db_paths.back(), path);
}

// The database on disk, through the simulated application's model.
class RidgelDatabaseTest : public RidgelCommandsTest {
 protected:
  void SetUp() override {
    RidgelCommandsTest::SetUp();
    folder_ = TestRoot() + "/db";
    // Clears what an earlier run left behind, since several tests rely on the database file not
    // existing at the start.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = folder_ + "/user.db";
  }
  // Replaces the database held in the application's memory without sending a command or touching
  // the file.
  void SetModel(const FingerprintDb& db) {
    App().EditModel([&](platform::trusted_app::FingerprintAppModel& m) { m.db = db; });
  }
  // A file that cannot be opened reads as an empty vector, the same as an empty file, so tests
  // that care about existence check it separately.
  std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::string folder_;
  std::string path_;
};

TEST_F(RidgelDatabaseTest, StoreAndLoadRoundTripThroughTheBakFile) {
  const FingerprintDb db{42, 0x99, {0x1001, 0x1002}};
  SetModel(db);
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, path_.c_str()), 0);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(2, 12)));
  // The application is given only the temporary name. The rename over the real path happens
  // outside it, which is why a single command is recorded.
  EXPECT_EQ(App().Record().db_paths.back(), path_ + ".bak");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".bak"));
  EXPECT_EQ(FileBytes(path_), EncodeFingerprintDb(db));

  // Empties the model so that the comparison after the load can succeed only with data read from
  // the file.
  SetModel({});
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), 0);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(2, 11)));
  EXPECT_EQ(App().Model().db, db);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

TEST_F(RidgelDatabaseTest, MissingEmptyAndCorruptFilesLoadAnEmptyDatabase) {
  SetModel({7, 5, {0x1001}});
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), 0);  // missing
  // The missing file is noticed before any load command goes out; only the command for an empty
  // database is sent.
  EXPECT_THAT(NewCommands(), ElementsAre(Command(11, 6)));
  EXPECT_THAT(App().Model().db.finger_ids, IsEmpty());

  std::ofstream(path_).close();  // empty
  SetModel({7, 5, {0x1001}});
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), 0);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(11, 6)));
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());

  // A corrupt file: the application refuses it, an empty database is loaded, the file stays.
  std::vector<uint8_t> corrupt = EncodeFingerprintDb({7, 5, {0x1001}});
  // A single flipped bit is enough for the application to refuse the file.
  corrupt[20] ^= 1;
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(corrupt.data()), corrupt.size());
  SetModel({7, 5, {0x1001}});
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), 0);
  // The refused load brings its three dump commands first, then the empty database is loaded, and
  // the caller sees 0.
  EXPECT_THAT(NewCommands(), ElementsAre(Command(2, 11), Command(9, 2), Command(12, 2), Command(12, 0), Command(11, 6)));
  EXPECT_THAT(App().Model().db.finger_ids, IsEmpty());
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "load"),
              ElementsAre("ridgel_tee_load_template_db, failed to load db, corrupt?, load empty db."));
  EXPECT_EQ(FileBytes(path_), corrupt);

  // Other load errors are the caller's.
  std::ofstream(path_, std::ios::binary).write("x", 1);
  Queue(2, 11, RIDGEL_ERROR_DB);
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), RIDGEL_ERROR_DB);
  EXPECT_THAT(NewCommands(), ElementsAre(Command(2, 11), Command(9, 2), Command(12, 2), Command(12, 0)));
  // And a file whose status cannot be read.
  base_testing::TakeAndroidLog();
  // path_ is a regular file, so a name beneath it fails with ENOTDIR, not ENOENT. That does not
  // count as a missing database: the error is returned and nothing is sent.
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, (path_ + "/x").c_str()), RIDGEL_ERROR_IO);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("get_file_size stat failed with error Not a directory")));
  EXPECT_THAT(NewCommands(), IsEmpty());
}

TEST_F(RidgelDatabaseTest, FailedStoreLeavesThePreviousDatabaseIntact) {
  const FingerprintDb previous{1, 2, {0x1001}};
  const std::vector<uint8_t> previous_bytes = EncodeFingerprintDb(previous);
  struct Failure {
    const char* name;
    std::function<void()> arrange;
    int result;
  };
  const Failure failures[] = {
      {"application answers -206", [&] { Queue(2, 12, RIDGEL_ERROR_IO); }, RIDGEL_ERROR_IO},
      {"application writes half a file and fails",
       [&] {
         // The callback leaves a partial temporary file before the error is answered, so the
         // checks below also show that the store removes it.
         Queue(2, 12, RIDGEL_ERROR_IO, {}, [&] { std::ofstream(path_ + ".bak") << "half"; });
       },
       RIDGEL_ERROR_IO},
      {"link fails", [&] { App().Edit([](FingerprintAppScript& s) { s.transport_status = 1; }); }, RIDGEL_ERROR_COMM},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(previous_bytes.data()), previous_bytes.size());
    // Differs from the database on disk, so a store that did reach the file would change its
    // bytes.
    SetModel({9, 9, {0x1009}});
    f.arrange();
    EXPECT_EQ(ridgel_tee_store_template_db(tee_, path_.c_str()), f.result);
    EXPECT_EQ(FileBytes(path_), previous_bytes);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".bak"));
    // Restores the transfer for the next case and for the rename test after the loop.
    App().Edit([](FingerprintAppScript& s) { s.transport_status = 0; });
  }
  // The rename fails: the temporary file goes, the target stays what it was.
  const std::string folder_target = folder_ + "/taken";
  // A directory in the target's place lets the application write its temporary file but makes the
  // rename of a file over it fail.
  std::filesystem::create_directories(folder_target + "/inside");
  base_testing::TakeAndroidLog();
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, folder_target.c_str()), RIDGEL_ERROR_IO);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tee_store_template_db stat failed with error Is a directory")));
  EXPECT_FALSE(std::filesystem::exists(folder_target + ".bak"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_target + "/inside"));
}

// A link in the database's place or in its folder's is never followed: nothing is read through it,
// and nothing is written to where it points.
TEST_F(RidgelDatabaseTest, LinksAreNotFollowed) {
  const std::string elsewhere = TestRoot() + "/elsewhere";
  std::filesystem::remove_all(elsewhere);
  std::filesystem::create_directories(elsewhere);
  const std::vector<uint8_t> other = EncodeFingerprintDb({3, 4, {0x1003}});
  std::ofstream(elsewhere + "/user.db", std::ios::binary).write(reinterpret_cast<const char*>(other.data()), other.size());
  // Taken from strerror because the wording belongs to the C library.
  const std::string loop = strerror(ELOOP);

  // The database file is a link: not loaded.
  std::filesystem::create_symlink(elsewhere + "/user.db", path_);
  SetModel({7, 5, {0x1001}});
  base_testing::TakeAndroidLog();
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), RIDGEL_ERROR_IO);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("get_file_size stat failed with error " + loop)));
  EXPECT_THAT(NewCommands(), IsEmpty());
  // The model keeps its finger: a link is an error for the caller, not a reason to load an empty
  // database.
  EXPECT_EQ(App().Model().db.finger_ids, std::vector<uint32_t>{0x1001});
  // The temporary file is a link: the application refuses to write through it; the store replaces
  // the link in the folder, never the file it points to.
  std::filesystem::create_symlink(elsewhere + "/user.db", path_ + ".bak");
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, path_.c_str()), RIDGEL_ERROR_IO);
  EXPECT_EQ(FileBytes(elsewhere + "/user.db"), other);
  // Removes the directory entry itself, not the file a link points to.
  std::filesystem::remove(path_);

  // The folder is a link: nothing is sent for a store, and a load finds no database.
  const std::string linked = TestRoot() + "/linked";
  std::filesystem::remove_all(linked);
  std::filesystem::create_directory_symlink(elsewhere, linked);
  base_testing::TakeAndroidLog();
  // The refused store above has left commands in the record; they are drained so that the check
  // for an empty record covers only the linked folder.
  NewCommands();
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, (linked + "/user.db").c_str()), RIDGEL_ERROR_IO);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E(std::string("ridgel_tee_store_template_db stat failed with error ") + strerror(ENOTDIR))));
  EXPECT_THAT(NewCommands(), IsEmpty());
  // The linked folder gives an error here, unlike a missing file, which would load as an empty
  // database and return 0.
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, (linked + "/user.db").c_str()), RIDGEL_ERROR_IO);
  EXPECT_EQ(FileBytes(elsewhere + "/user.db"), other);
  std::filesystem::remove(linked);
  std::filesystem::remove_all(elsewhere);
}

TEST_F(RidgelDatabaseTest, GroupIdAndDatabaseIdTravelWithTheDatabase) {
  // No file exists yet, so this gives an empty database with an id of its own. The group is set
  // afterwards, on that database.
  EXPECT_EQ(ridgel_tee_load_template_db(tee_, path_.c_str()), 0);
  EXPECT_EQ(ridgel_tee_set_gid(tee_, 10), 0);
  uint64_t id = 0;
  EXPECT_EQ(ridgel_tee_get_template_db_id(tee_, &id), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, App().Model().db.id);
  EXPECT_EQ(ridgel_tee_store_template_db(tee_, path_.c_str()), 0);
  FingerprintDb stored;
  const std::vector<uint8_t> bytes = FileBytes(path_);
  // Decodes the file independently of the application, so the group and id are shown to be on disk
  // and not just in the model.
  ASSERT_TRUE(DecodeFingerprintDb(bytes.data(), bytes.size(), &stored));
  EXPECT_EQ(stored.group_id, 10u);
  EXPECT_EQ(stored.id, id);
  // A new empty database keeps the group and takes a new id.
  EXPECT_EQ(ridgel_tee_load_empty_db(tee_), 0);
  uint64_t new_id = 0;
  EXPECT_EQ(ridgel_tee_get_template_db_id(tee_, &new_id), 0);
  EXPECT_NE(new_id, id);
  EXPECT_EQ(App().Model().db.group_id, 10u);
}

TEST(FingerprintDbFileTest, RefusesEveryDamagedForm) {
  const std::vector<uint8_t> good = EncodeFingerprintDb({3, 4, {1, 2, 3, 4, 5}});
  FingerprintDb db;
  ASSERT_TRUE(DecodeFingerprintDb(good.data(), good.size(), &db));
  EXPECT_EQ(db, (FingerprintDb{3, 4, {1, 2, 3, 4, 5}}));
  // Tries each shorter length, including 0; the decoder must refuse a truncated file wherever it
  // is cut.
  for (size_t size = 0; size < good.size(); ++size) EXPECT_FALSE(DecodeFingerprintDb(good.data(), size, &db)) << size;
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> damaged = good;
    // Changes one bit in each byte in turn, so no position in the file may go unchecked.
    damaged[i] ^= 0x10;
    EXPECT_FALSE(DecodeFingerprintDb(damaged.data(), damaged.size(), &db)) << i;
  }
  // Six templates are more than a database holds, even with a matching digest.
  const std::vector<uint8_t> six = EncodeFingerprintDb({3, 4, {1, 2, 3, 4, 5, 6}});
  EXPECT_FALSE(DecodeFingerprintDb(six.data(), six.size(), &db));
  // The same object was passed to all the refused decodes and still holds the first result: a
  // failed decode leaves its output alone.
  EXPECT_EQ(db, (FingerprintDb{3, 4, {1, 2, 3, 4, 5}}));
}

}  // namespace

namespace {

// An enrolment and an authentication against the simulated application's model, as the HAL core
// will run them.
TEST_F(RidgelCommandsTest, ModelledEnrolmentAndAuthenticationGiveAVerifiableToken) {
  // Comes before the enrolment steps. The order matters from here on: the database and group are
  // set up, then the challenge is fetched, authorized by a token, and only then can enrolment
  // begin.
  ASSERT_EQ(ridgel_tee_init_hw_auth(tee_), 0);
  ridgel_sensor* sensor = ridgel_tee_sensor_init(tee_);
  ASSERT_NE(sensor, nullptr);
  sensor_->PlaceFinger();
  ASSERT_EQ(ridgel_tee_load_empty_db(tee_), 0);
  ASSERT_EQ(ridgel_tee_set_gid(tee_, 10), 0);

  uint64_t challenge = 0;
  ASSERT_EQ(ridgel_tee_get_enrol_challenge(tee_, &challenge), 0);
  // All zeros, so its challenge field does not match the one just issued.
  std::vector<uint8_t> token(69, 0);
  EXPECT_EQ(ridgel_tee_authorize_enrol(tee_, token.data(), 69), RIDGEL_ERROR_CRYPTO);  // wrong challenge
  // Enrolment cannot begin until a token has been accepted.
  EXPECT_EQ(ridgel_tee_begin_enrol(tee_), RIDGEL_ERROR_CRYPTO);
  const std::vector<uint8_t> challenge_bytes = U64(challenge);
  // The challenge occupies the eight bytes from +1, little-endian, after the token's first byte.
  std::copy(challenge_bytes.begin(), challenge_bytes.end(), token.begin() + 1);
  ASSERT_EQ(ridgel_tee_authorize_enrol(tee_, token.data(), 69), 0);
  ASSERT_EQ(ridgel_tee_begin_enrol(tee_), 0);
  uint32_t remaining = 99;
  EXPECT_EQ(ridgel_tee_enrol(tee_, &remaining), kRidgelStatusImageUnusable);  // no image yet
  // Three images complete the enrolment in this model. Each enrol call needs a fresh capture and
  // answers 271 while images remain, then 0 with the last one.
  for (uint32_t expected : {2u, 1u, 0u}) {
    ASSERT_EQ(ridgel_tee_capture_image(sensor, nullptr, nullptr), 0);
    ASSERT_EQ(ridgel_tee_enrol(tee_, &remaining), expected > 0 ? 271 : 0);
    EXPECT_EQ(remaining, expected);
  }
  uint32_t finger = 0;
  ASSERT_EQ(ridgel_tee_end_enrol(tee_, &finger), 0);
  uint32_t ids[5];
  uint32_t count = 5;
  ASSERT_EQ(ridgel_tee_get_finger_ids(tee_, &count, ids), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], finger);

  // An unknown finger does not match; the enrolled one does, and its token verifies.
  ASSERT_EQ(ridgel_tee_set_auth_challenge(tee_, 0x5151), 0);
  ASSERT_EQ(ridgel_tee_capture_image(sensor, nullptr, nullptr), 0);
  // Starts nonzero so that the 0 below is known to have been written. No match is reported as
  // response 0 with finger id 0, so callers must check the id as well as the result.
  uint32_t matched = 1;
  ASSERT_EQ(ridgel_tee_identify(tee_, &matched), 0);
  EXPECT_EQ(matched, 0u);
  // An identify without a match leaves no token to fetch.
  EXPECT_EQ(ridgel_tee_get_auth_result(tee_, token.data(), 69), RIDGEL_ERROR_NOENTITY);
  App().Edit([&](FingerprintAppScript& s) { s.presented_finger = finger; });
  ASSERT_EQ(ridgel_tee_capture_image(sensor, nullptr, nullptr), 0);
  ASSERT_EQ(ridgel_tee_identify(tee_, &matched), 0);
  EXPECT_EQ(matched, finger);
  ASSERT_EQ(ridgel_tee_get_auth_result(tee_, token.data(), 69), 0);
  EXPECT_EQ(ridgel_read_u64(token.data() + 1), 0x5151u);
  // The group set at the start appears in the token at +9, followed by the database id at +17, so
  // a token is tied to this database.
  EXPECT_EQ(ridgel_read_u64(token.data() + 9), 10u);
  uint64_t db_id = 0;
  ASSERT_EQ(ridgel_tee_get_template_db_id(tee_, &db_id), 0);
  EXPECT_EQ(ridgel_read_u64(token.data() + 17), db_id);
  const std::vector<uint8_t> key = world_->AuthTokenKey();
  uint8_t mac[32];
  unsigned int mac_length = sizeof(mac);
  // Recomputes the HMAC-SHA256 over the first 37 bytes; the 32-byte result fills the rest of the
  // token, 37 + 32 = 69.
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), token.data(), 37, mac, &mac_length), nullptr);
  EXPECT_EQ(0, memcmp(mac, token.data() + 37, 32));

  EXPECT_EQ(ridgel_tee_delete_template(tee_, finger + 1), RIDGEL_ERROR_NOENTITY);
  EXPECT_EQ(ridgel_tee_delete_template(tee_, finger), 0);
  // The earlier call lowered count to 1, and it is also the room passed in, so it has to be set
  // again before each call.
  count = 5;
  ASSERT_EQ(ridgel_tee_get_finger_ids(tee_, &count, ids), 0);
  EXPECT_EQ(count, 0u);
  ridgel_tee_sensor_release(sensor);
}

}  // namespace
