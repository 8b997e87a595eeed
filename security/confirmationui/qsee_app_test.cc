/*
 * Exercises the QSEEApp client against a simulated secure world in the same process. The fixture
 * installs a fresh SecureWorld for each test; a typical case then starts a QSEEApp on the recorder
 * or the keymaster, issues a typed command, and compares the returned status and fields, the raw
 * request bytes and the Android log. RecorderApp and the test share one Recorded: the test sets
 * the answer before a command and reads the request after it. Faults added to the world produce
 * the failure cases. Reading the log also empties it, so a check covers just the lines since the
 * previous read.
 */
#include "security/confirmationui/teeui/include/QSEEApp.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_applications.h"
#include "security/confirmationui/response_code_names.h"

namespace teeui {
namespace {

using platform::trusted_app::Fault;
using platform::trusted_app::SecureWorld;

// Registration and start both use this folder, so a name that was not registered in it, such as
// "nosuch", fails with "No such file or directory".
constexpr char kFolder[] = "/vendor/firmware";
constexpr char kRecorder[] = "recorder";

// An application that keeps what it was sent and answers with bytes the test chose.
struct Recorded {
  // The whole request region as handed to the application, padding included: a message of 36 bytes
  // shows up here as 64.
  std::vector<uint8_t> request;
  // Room offered for the answer. Zero means either that no command arrived or that the request
  // filled the whole buffer; the log lines tell the two apart.
  uint32_t answer_length = 0;
  int commands = 0;
  // Set by the test before issueCmd and sent as it stands, which lets a case reply with broken
  // framing.
  std::vector<uint8_t> answer;
};

// Copies commands into the shared record and replies from it without interpreting either, so the
// framing and parsing done by QSEEApp are tested on their own.
class RecorderApp : public platform::trusted_app::TrustedApplication {
 public:
  explicit RecorderApp(std::shared_ptr<Recorded> recorded) : recorded_(std::move(recorded)) {}
  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response, uint32_t response_length,
                     const platform::trusted_app::PhysicalMemory&) override {
    recorded_->request = request;
    recorded_->answer_length = response_length;
    ++recorded_->commands;
    // An answer longer than the room is cut off, and a shorter one leaves the rest of the region
    // as it was. With no room at all, nothing is copied.
    memcpy(response, recorded_->answer.data(), std::min<size_t>(response_length, recorded_->answer.size()));
  }

 private:
  // Shared with the fixture, so the record can still be read after the application has been shut
  // down.
  std::shared_ptr<Recorded> recorded_;
};

// Framed fields, as the application writes them.
class Fields {
 public:
  // Four value bytes, lowest first, behind a length of 4: U32(1) appends 4 0 0 0 1 0 0 0.
  Fields& U32(uint32_t v) {
    uint8_t w[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Raw(4, w, 4);
  }
  // Records the true size, so an empty vector becomes just four zero bytes.
  Fields& Bytes(const std::vector<uint8_t>& b) { return Raw(static_cast<uint32_t>(b.size()), b.data(), b.size()); }
  // A field whose recorded length is `length`, followed by `size` bytes.
  Fields& Raw(uint32_t length, const uint8_t* data, size_t size) {
    // Length and size are separate arguments so that a case can announce more than it supplies, as
    // Raw(0xfffffff0u, nullptr, 0) does. Shifting gives little-endian bytes whatever the host's
    // order.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// No terminating null is included: B("Pay?") is 4 bytes.
std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The void pointer parameter matters: a stream would print a uint8_t pointer as text and not as an
// address.
std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// GoogleTest builds a new fixture for each test, so world_ and recorded_ are never carried over.
// The installed world, the touch script and the captured log live outside the fixture and have to
// be reset by hand.
class QseeAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    world_ = std::make_shared<SecureWorld>();
    recorded_ = std::make_shared<Recorded>();
    // The factory captures a copy of this pointer and not the fixture; every RecorderApp it makes
    // writes to the same record.
    auto recorded = recorded_;
    world_->RegisterApplication(kFolder, kRecorder, [recorded] { return std::make_unique<RecorderApp>(recorded); });
    platform::trusted_app::InstallInProcessSecureWorld(world_);
    // SharedBufferSizeHint leaves a script behind that makes the size query fail, so the script is
    // replaced before each test.
    platform::secure_ui::SetSecureTouchScript({});
    // Discards lines still in the capture, which would otherwise turn up in the test's first
    // Log().
    base_testing::TakeAndroidLog();
  }
  void TearDown() override { platform::trusted_app::InstallInProcessSecureWorld(nullptr); }

  // The log since the last call, as "<priority> <text>" lines; a leading source location of the
  // client header is checked and written as "@ ".
  std::vector<std::string> Log() {
    // Dropping the line number keeps the expected texts valid when the header is edited. A message
    // without a location, such as "Done shutting down QSEEApp", passes through unchanged.
    static const std::regex located("^teeui/include/QSEEApp\\.h:[0-9]+: (.*)$");
    std::vector<std::string> lines;
    for (const auto& entry : base_testing::TakeAndroidLog()) {
      std::smatch match;
      std::string text = std::regex_match(entry.text, match, located) ? "@ " + match[1].str() : entry.text;
      lines.push_back(std::to_string(entry.priority) + " " + text);
    }
    return lines;
  }

  // Calls Log() to throw away what start() wrote, so that the caller's next Log() begins with the
  // exchange itself.
  std::unique_ptr<QSEEApp> Started(uint32_t size, const char* name = kRecorder) {
    auto app = std::make_unique<QSEEApp>();
    app->start(kFolder, name, size);
    Log();
    return app;
  }

  std::shared_ptr<SecureWorld> world_;
  std::shared_ptr<Recorded> recorded_;
};

// Prefixes in the form Log() writes. INFO is priority 4, so a line with a source location starts
// with "4 @ ".
const std::string kInfo = std::to_string(ANDROID_LOG_INFO) + " ";
const std::string kError = std::to_string(ANDROID_LOG_ERROR) + " ";

// Checks start and destruction under four conditions. In all of them the destructor logs its
// closing line and no session is left. A handle that comes back from a failed start must not be
// kept, so has_handle is false there.
TEST_F(QseeAppTest, StartAndShutDownLines) {
  struct Case {
    const char* title;
    const char* name;
    bool fail_start;
    bool return_handle;
    bool fail_shutdown;
    std::vector<std::string> start_lines;
    bool has_handle;
    std::vector<std::string> end_lines;
  };
  const std::vector<Case> cases = {
      {"started", kRecorder, false, false, false, {kInfo + "@ buffer_size: 1024"}, true,
       {kInfo + "Done shutting down QSEEApp"}},
      {"not registered", "nosuch", false, false, false,
       {kInfo + "@ buffer_size: 1024",
        kError + "@ stat failed to start QSEE app \"/vendor/firmware/nosuch: No such file or directory(2)"},
       false, {kInfo + "Done shutting down QSEEApp"}},
      {"start fails, handle returned", kRecorder, true, true, false,
       {kInfo + "@ buffer_size: 1024",
        kError + "@ stat failed to start QSEE app \"/vendor/firmware/recorder: Device or resource busy(16)",
        kError + "@ a handle was returned by QSEECom_start_app although it failed."},
       false, {kInfo + "Done shutting down QSEEApp"}},
      {"shut-down fails", kRecorder, false, false, true, {kInfo + "@ buffer_size: 1024"}, true,
       {kError + "@ failed to shut down app with return code -5", kInfo + "Done shutting down QSEEApp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // One world serves all rows, so a fault added for the previous row has to be removed first.
    world_->ClearFaults();
    if (c.fail_start) {
      Fault fault;
      fault.kind = Fault::kStartFails;
      fault.app = kRecorder;
      fault.error = EBUSY;
      // Makes the failing start hand out a handle all the same, which the client reports with a
      // second error line.
      fault.return_handle = c.return_handle;
      world_->AddFault(fault);
    }
    if (c.fail_shutdown) {
      Fault fault;
      fault.kind = Fault::kShutdownFails;
      // This result appears in the log line as the return code; the errno set below does not.
      fault.result = -5;
      fault.error = EIO;
      world_->AddFault(fault);
    }
    {
      // The inner block ends the QSEEApp's life before the log is read again, so end_lines holds
      // what the destructor wrote and nothing from the start.
      QSEEApp app;
      app.start(kFolder, c.name, 1024);
      EXPECT_EQ(Log(), c.start_lines);
      EXPECT_EQ(app.handle() != nullptr, c.has_handle);
      EXPECT_EQ(world_->SessionCount(), c.has_handle ? 1 : 0);
    }
    EXPECT_EQ(Log(), c.end_lines);
    EXPECT_EQ(world_->SessionCount(), 0);
  }
}

// One exchange: a message, a buffer size and an answer; the request and answer regions the
// application saw, the status, the fields and the log lines.
TEST_F(QseeAppTest, ExchangesOverBufferSizesAndAnswers) {
  const std::vector<uint8_t> kToken(32, 0xab);
  // Code, message and token in the order the returned tuple has them: 8 + 13 + 36 = 57 bytes.
  const std::vector<uint8_t> ok_fetch =
      Fields().U32(0).Bytes(B("formatted")).Bytes(kToken).bytes();

  {
    SCOPED_TRACE("header-only request: 64 bytes, the rest of the buffer answers");
    auto app = Started(8192);
    recorded_->answer = ok_fetch;
    auto [status, code, message, token] = app->issueCmd<FetchConfirmationResultMsg>();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, ResponseCode::OK);
    EXPECT_EQ(message, B("formatted"));
    EXPECT_EQ(token, kToken);
    // Two little-endian words, the protocol (0) and the command (2), make 8 bytes; zeros fill the
    // request up to 64.
    std::vector<uint8_t> header = {0, 0, 0, 0, 2, 0, 0, 0};
    header.resize(64, 0);
    EXPECT_EQ(recorded_->request, header);
    // Request and answer share one buffer, so 8192 - 64 = 8128 bytes remain for the answer.
    EXPECT_EQ(recorded_->answer_length, 8192u - 64);
    const uint8_t* b = app->handle()->ion_sbuffer;
    // The line gives the request's address and length, then the answer's.
    EXPECT_EQ(Log(), std::vector<std::string>{kInfo + Address(b) + " 64 " + Address(b + 64) + " 8128"});
  }
  {
    SCOPED_TRACE("full request: every field framed in order, rounded up to 64");
    auto app = Started(8192);
    recorded_->answer = Fields().U32(0).bytes();
    auto [status, code] = app->issueCmd<PromptUserConfirmationMsg>(
        B("Pay?"), B("xy"), B("en"), std::vector<UIOption>{UIOption::AccessibilityMagnified});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, ResponseCode::OK);
    std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0};
    // Header and fields take 8 + 8 + 6 + 6 + 8 = 36 bytes, so 28 zero bytes of padding follow.
    auto fields = Fields().Bytes(B("Pay?")).Bytes(B("xy")).Bytes(B("en")).U32(1).bytes();
    expected.insert(expected.end(), fields.begin(), fields.end());
    expected.resize(64, 0);
    EXPECT_EQ(recorded_->request, expected);
  }
  {
    SCOPED_TRACE("two options: one field of 8 bytes");
    auto app = Started(8192);
    recorded_->answer = Fields().U32(0).bytes();
    auto [status, code] = app->issueCmd<PromptUserConfirmationMsg>(
        B("Pay?"), B(""), B("en"),
        std::vector<UIOption>{UIOption::AccessibilityInverted, UIOption::AccessibilityMagnified});
    EXPECT_EQ(status, 0);
    std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0};
    // The options travel as one array of words, Inverted as 0 and Magnified as 1, under a single
    // length of 8.
    auto fields = Fields().Bytes(B("Pay?")).Bytes(B("")).Bytes(B("en")).Bytes({0, 0, 0, 0, 1, 0, 0, 0}).bytes();
    expected.insert(expected.end(), fields.begin(), fields.end());
    expected.resize(64, 0);
    EXPECT_EQ(recorded_->request, expected);
  }
  {
    SCOPED_TRACE("empty fields are written as zero-length fields");
    auto app = Started(8192);
    // Leave bytes of an older message in the buffer: the padding must not carry them.
    memset(app->handle()->ion_sbuffer, 0x5a, 8192);
    recorded_->answer = Fields().U32(0).bytes();
    auto [status, code] = app->issueCmd<PromptUserConfirmationMsg>(B(""), B(""), B(""), std::vector<UIOption>{});
    EXPECT_EQ(status, 0);
    // Four empty fields add 16 zero bytes to the header, 24 in all, so everything from byte 8 on
    // must be zero. A leftover 0x5a would show in the last 40 bytes.
    std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0};
    expected.resize(64, 0);
    EXPECT_EQ(recorded_->request, expected);
  }

  struct Case {
    const char* title;
    uint32_t buffer_size;
    size_t text_size;  // prompt text length; the other fields are empty
    std::vector<uint8_t> answer;
    // In this table -2 is a message that could not be formatted and -1 a failure in rounding or
    // parsing. 0 covers an answer that parses, even if its code reports an error.
    int status;
    uint32_t answer_length;  // what the application saw (when it was called)
    std::vector<std::string> lines;  // without the exchange's INFO line
  };
  // A prompt of text length t and no other content takes 8 + 16 + t bytes (four fields).
  const std::vector<Case> cases = {
      {"a request of 8192 bytes with a larger buffer", 16384, 8192 - 24, Fields().U32(0).bytes(), 0, 8192, {}},
      {"the window is capped at 8192 with a larger buffer", 16384, 8192 - 23, {}, -2, 0,
       {kError + "@ send command failed: message formatting"}},
      {"a request over a smaller buffer", 1024, 1024 - 23, {}, -2, 0,
       {kError + "@ send command failed: message formatting"}},
      {"rounding past a buffer that is no multiple of 64", 100, 70 - 24, {}, -1, 0,
       {kError + "@ send command failed: buffer size"}},
      {"rounded length equal to the buffer: no room to answer", 128, 100 - 24, Fields().U32(0).bytes(), -1, 0,
       {kError + "@ send command failed: message parsing"}},
      {"response code of 8 bytes", 8192, 4, Fields().Bytes(std::vector<uint8_t>(8)).bytes(), -1, 8128,
       {kError + "@ send command failed: message parsing"}},
      {"response code of 3 bytes", 8192, 4, Fields().Bytes(std::vector<uint8_t>(3)).bytes(), -1, 8128,
       {kError + "@ send command failed: message parsing"}},
      {"field length past the end of the buffer", 8192, 4,
       Fields().Raw(0xfffffff0u, nullptr, 0).bytes(), -1, 8128,
       {kError + "@ send command failed: message parsing"}},
      {"field length just past the end of the buffer", 8192, 4,
       Fields().Raw(8128 - 4 + 1, nullptr, 0).bytes(), -1, 8128,
       {kError + "@ send command failed: message parsing"}},
      {"answer code UIErrorMissingGlyph", 8192, 4, Fields().U32(0x10001).bytes(), 0, 8128, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto app = Started(c.buffer_size);
    recorded_->answer = c.answer;
    recorded_->commands = 0;
    // Cleared for each row, because a request that fails before the send would leave the previous
    // row's value in place.
    recorded_->answer_length = 0;
    auto [status, code] = app->issueCmd<PromptUserConfirmationMsg>(std::vector<uint8_t>(c.text_size, 'a'), B(""),
                                                                   B(""), std::vector<UIOption>{});
    EXPECT_EQ(status, c.status);
    // The code follows the 4-byte length word, lowest byte first, so the expected value is read
    // from the answer itself: bytes 1 0 1 0 give 0x10001.
    if (status == 0) {
      EXPECT_EQ(static_cast<uint32_t>(code),
                c.answer[4] | c.answer[5] << 8 | c.answer[6] << 16 | uint32_t{c.answer[7]} << 24);
    }
    EXPECT_EQ(recorded_->answer_length, c.answer_length);
    std::vector<std::string> lines = Log();
    // Formatting and buffer size errors are found before the send and leave no INFO line, while
    // parsing errors come after it. The empty() test must stay ahead of the access to lines[0].
    if (c.status == 0 || c.lines.empty() || c.lines[0].find("parsing") != std::string::npos) {
      // The exchange's INFO line comes first whenever the request was sent.
      ASSERT_FALSE(lines.empty());
      // Searching backwards from position 0 makes rfind a prefix test; the lengths in the rest of
      // the line are left open here.
      EXPECT_EQ(lines[0].rfind(kInfo + Address(app->handle()->ion_sbuffer) + " ", 0), 0u) << lines[0];
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(QseeAppTest, SendFailuresAndMissingApplication) {
  {
    SCOPED_TRACE("a failing send: its result is the status, errno in the line");
    auto app = Started(8192);
    Fault fault;
    fault.kind = Fault::kSendFails;
    fault.result = 7;
    fault.error = EIO;
    // Limits the fault to one use, so it does not reach the blocks below, which share this world.
    fault.times = 1;
    world_->AddFault(fault);
    auto [status, code, array] = app->issueCmd<BeginHandshakeMsg>();
    EXPECT_EQ(status, 7);
    EXPECT_EQ(code, ResponseCode::OK);  // absent fields stay at their defaults
    std::vector<std::string> lines = Log();
    // The INFO line is written before the send, so it is present although the send failed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], kError + "@ send command failed: Input/output error");
  }
  {
    SCOPED_TRACE("an application that dies: later sends fail");
    auto app = Started(8192);
    Fault fault;
    fault.kind = Fault::kDies;
    fault.after_commands = 1;
    fault.times = 1;
    world_->AddFault(fault);
    recorded_->answer = Fields().U32(0).bytes();
    EXPECT_EQ(std::get<0>(app->issueCmd<VendorCommand2Msg>()), 0);
    EXPECT_EQ(std::get<0>(app->issueCmd<VendorCommand2Msg>()), -1);
    EXPECT_EQ(std::get<0>(app->issueCmd<VendorCommand2Msg>()), -1);
    // One command is answered before the application dies, so the log runs INFO, INFO, error,
    // INFO, error, and the first error is at index 2.
    std::vector<std::string> lines = Log();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], kError + "@ send command failed: No such process");
  }
  {
    SCOPED_TRACE("no application: the null handle is tested before the buffer is reached");
    QSEEApp app;
    app.start(kFolder, "nosuch", 8192);
    Log();
    EXPECT_EQ(std::get<0>(app.issueCmd<FetchConfirmationResultMsg>()), -2);
    EXPECT_EQ(app.issueCmd<AbortMsg>(), -2);
    EXPECT_EQ(std::get<0>(app.issueCmd<GetAuthTokenKeyMsg>()), -2);
    // Three commands but two lines: AbortMsg reports its failure through the status alone.
    EXPECT_EQ(Log(), (std::vector<std::string>{kError + "@ send command failed: message formatting",
                                               kError + "@ send command failed: message formatting"}));
  }
  {
    SCOPED_TRACE("abort: no INFO line, no error line, no parsing");
    auto app = Started(8192);
    // A field of 9 bytes would not parse as a response code, so status 0 shows that the answer was
    // not looked at.
    recorded_->answer = Fields().Bytes(std::vector<uint8_t>(9)).bytes();
    EXPECT_EQ(app->issueCmd<AbortMsg>(), 0);
    EXPECT_EQ(recorded_->request.size(), 64u);
    Fault fault;
    fault.kind = Fault::kSendFails;
    fault.result = -1;
    fault.error = EPIPE;
    world_->AddFault(fault);
    EXPECT_EQ(app->issueCmd<AbortMsg>(), -1);
    EXPECT_EQ(Log(), std::vector<std::string>{});
  }
}

TEST_F(QseeAppTest, AuthTokenKeyFromTheKeymaster) {
  {
    SCOPED_TRACE("success: the keymaster's key; the answer region is wiped");
    auto app = Started(1024, platform::trusted_app::kKeymasterName);
    auto [status, km_status, key] = app->issueCmd<GetAuthTokenKeyMsg>();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(km_status, 0u);
    EXPECT_EQ(key.bytes(), world_->AuthTokenKey());
    const uint8_t* b = app->handle()->ion_sbuffer;
    // The key passed through this shared buffer, so the whole answer region must be zero after the
    // call, while the request region still holds its header.
    EXPECT_EQ(std::vector<uint8_t>(b + 64, b + 1024), std::vector<uint8_t>(960, 0));
    std::vector<uint8_t> header(b, b + 8);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x05, 0x02, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(Log(), std::vector<std::string>{kInfo + Address(b) + " 64 " + Address(b + 64) + " 960"});
  }
  struct Case {
    const char* title;
    // The keymaster's answer has no framed fields. It starts with three words, the status, the
    // key's offset and the key's length, and the offset counts from the start of the answer
    // region.
    std::vector<uint32_t> answer;  // u32 words at the answer's start
    int status;
    uint32_t km_status;
    size_t key_size;
  };
  // The answer region has 1024 - 64 = 960 bytes. Offset 961 lies outside it, 12 + 949 = 961 passes
  // its end by one, and 12 + 948 = 960 just fits. 0xffffffc0 + 0x40 wraps to 0 in 32 bits, so a
  // check on the plain sum would let it through. A keymaster status of 5 still counts as a
  // successful exchange, but the key stays empty although offset 12 and length 32 are in range.
  const std::vector<Case> cases = {
      {"keymaster status 5", {5, 12, 32}, 0, 5, 0},
      {"key offset past the buffer", {0, 961, 0}, -1, 0, 0},
      {"key offset far past the buffer (would wrap an address)", {0, 0xffffffc0u, 0x40}, -1, 0, 0},
      {"key length past the buffer", {0, 12, 949}, -1, 0, 0},
      {"key ending at the end of the buffer", {0, 12, 948}, 0, 0, 948},
      {"empty key", {0, 12, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Fault fault;
    fault.kind = Fault::kAnswer;
    fault.app = platform::trusted_app::kKeymasterName;
    for (uint32_t w : c.answer) {
      for (int i = 0; i < 4; ++i) fault.answer.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    fault.times = 1;
    world_->AddFault(fault);
    auto app = Started(1024, platform::trusted_app::kKeymasterName);
    auto [status, km_status, key] = app->issueCmd<GetAuthTokenKeyMsg>();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(km_status, c.km_status);
    EXPECT_EQ(key.size(), c.key_size);
    std::vector<std::string> lines = Log();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.status == -1 ? std::vector<std::string>{kError + "@ send command failed: message parsing"}
                                    : std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a buffer without room for the answer's words");
    // Three words need 12 bytes and 75 - 64 leaves 11. A buffer of 63 cannot hold the rounded
    // request, and one of 7 cannot even hold the 8-byte header, which is a formatting failure
    // (-2).
    auto app = Started(64 + 11, platform::trusted_app::kKeymasterName);
    EXPECT_EQ(std::get<0>(app->issueCmd<GetAuthTokenKeyMsg>()), -1);
    auto small = Started(63, platform::trusted_app::kKeymasterName);
    EXPECT_EQ(std::get<0>(small->issueCmd<GetAuthTokenKeyMsg>()), -1);
    auto tiny = Started(7, platform::trusted_app::kKeymasterName);
    EXPECT_EQ(std::get<0>(tiny->issueCmd<GetAuthTokenKeyMsg>()), -2);
  }
}

TEST_F(QseeAppTest, SharedBufferSizeHint) {
  platform::secure_ui::SecureTouchScript script;
  script.size = 20000;
  platform::secure_ui::SetSecureTouchScript(script);
  EXPECT_EQ(secureUISharedBufferSizeHint(), 20000u);
  EXPECT_EQ(Log(), std::vector<std::string>{});
  // The scripted size stays at 20000, so the 8192 expected next can only be the client's fallback
  // for a failed query.
  script.size_result = -22;
  platform::secure_ui::SetSecureTouchScript(script);
  EXPECT_EQ(secureUISharedBufferSizeHint(), 8192u);
  EXPECT_EQ(Log(), std::vector<std::string>{kError + "@ failed to get min required buffer size"});
}

// 8 and 0x10004 lie just past the two runs of named codes, and 0xdeadbeef checks a value with the
// top bit set.
TEST(ResponseCodeNamesTest, NamesAndHexadecimalForOthers) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "OK"}, {1, "Canceled"}, {2, "Aborted"}, {3, "OperationPending"}, {4, "Ignored"}, {5, "SystemError"},
      {6, "Unimplemented"}, {7, "Unexpected"}, {0x10000, "UIError"}, {0x10001, "UIErrorMissingGlyph"},
      {0x10002, "UIErrorMessageTooLong"}, {0x10003, "UIErrorMalformedUTF8Encoding"}, {8, "0x8"},
      {0x10004, "0x10004"}, {0xdeadbeef, "0xdeadbeef"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(toString(static_cast<ResponseCode>(value)), name);
}

}  // namespace
}  // namespace teeui
