// The runtime in one process: references, value types, the parcel (round trips, nullable children,
// refusals, recording), statuses, binders and casts, the task runner, tracing and the service manager.
#include <android/log.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/task_runner.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/hidl/trace.h"

#include "platform/temp_folder.h"
namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::sp;
using android::status_t;
using android::UNEXPECTED_NULL;
using android::wp;
using android::hardware::hidl_handle;
using android::hardware::hidl_memory;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::IBase;
using hidl_testing::EchoRecord;
using ::testing::ElementsAre;

// Counts destructions in a counter owned by the test, so the number can still be read once the
// object itself is gone. The counter has to outlive every Counted that points at it.
class Counted : public android::RefBase {
 public:
  explicit Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }
  void onLastStrongRef(const void*) override { last_strong_seen = true; }
  bool last_strong_seen = false;

 private:
  // Not owned. It is atomic because the last reference may be dropped on whichever thread happens
  // to hold it.
  std::atomic<int>* destroyed_;
};

TEST(HidlRefBaseTest, StrongAndWeakReferences) {
  std::atomic<int> destroyed{0};
  wp<Counted> weak;
  {
    // The object's life is bounded by this block: `strong` and `promoted` make a strong count of
    // 2, and `weak`, which is declared outside, adds nothing to it.
    sp<Counted> strong = new Counted(&destroyed);
    weak = strong;
    sp<Counted> promoted = weak.promote();
    ASSERT_NE(promoted, nullptr);
    EXPECT_EQ(promoted->getStrongCount(), 2);
  }
  // Both strong references went with the block, so the destructor has run although `weak` still
  // refers to the object. From then on promote() has to give null rather than a pointer to the
  // destroyed object.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(weak.promote(), nullptr);
  // An object that only ever had weak references goes with the last of them.
  { wp<Counted> only_weak(new Counted(&destroyed)); }
  // One from the block above and one from the weak-only object.
  EXPECT_EQ(destroyed, 2);
}

// Eight threads each promote and drop 2000 times, 16000 rounds in all, on one object. `object`
// holds a strong reference throughout, so the promotions race only on the counts and not with the
// destruction.
TEST(HidlRefBaseTest, ReferencesAcrossThreads) {
  std::atomic<int> destroyed{0};
  sp<Counted> object = new Counted(&destroyed);
  wp<Counted> weak = object;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        sp<Counted> copy = weak.promote();
        wp<Counted> other = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A lost decrement would leave this above 1, and a lost increment could have destroyed the
  // object early. The joins come first, so no thread still holds a copy when the count is read.
  EXPECT_EQ(object->getStrongCount(), 1);
  // `weak` is still alive here, so this shows that the last strong reference alone decides when
  // the destructor runs.
  object.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(HidlTypesTest, LayoutsAndCopies) {
  // These sizes are part of the parcel layout, because structures are written as raw bytes and
  // children are placed by offset in them. A vector of three strings, for example, is written as
  // one 48-byte buffer with children at 0, 16 and 32.
  EXPECT_EQ(sizeof(hidl_string), 16u);
  EXPECT_EQ(sizeof(hidl_vec<uint8_t>), 16u);
  EXPECT_EQ(sizeof(hidl_handle), 16u);
  EXPECT_EQ(sizeof(hidl_memory), 40u);
  hidl_string a("abc");
  // The copy owns its characters, so assigning to `a` afterwards must leave `b` alone.
  hidl_string b = a;
  a = "changed";
  EXPECT_EQ(std::string(b), "abc");
  // A default string still gives a readable empty C string, not null.
  EXPECT_STREQ(hidl_string().c_str(), "");
  hidl_vec<hidl_string> words{"x", "yz"};
  hidl_vec<hidl_string> moved = std::move(words);
  EXPECT_EQ(moved.size(), 2u);
  // The move takes the elements away and leaves the source empty rather than sharing them.
  EXPECT_EQ(words.size(), 0u);
  // A memory block keeps its own descriptor: the copy survives the original's close.
  native_handle_t* shm = android::hardware::createSharedMemoryHandle("test", 64);
  ASSERT_NE(shm, nullptr);
  hidl_memory memory("ashmem", shm, 64);
  native_handle_close(shm);
  native_handle_delete(shm);
  ASSERT_TRUE(memory.valid());
  // mmap reports failure as MAP_FAILED, not as null, so the comparison has to be with that value.
  // Success shows that the descriptor inside `memory` is still open after the source handle was
  // closed.
  EXPECT_NE(mmap(nullptr, 64, PROT_READ, MAP_SHARED, memory.handle()->data[0], 0), MAP_FAILED);
}

// A record with children at parent offsets and a memory block whose descriptor is real.
struct RecordFixture {
  // Fills every kind of child that the record can carry: a string, a vector of strings, and a
  // memory block with a name and a descriptor.
  RecordFixture() {
    shm = android::hardware::createSharedMemoryHandle("record", 4096);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shm->data[0], 0);
    // Eight bytes are the seven letters and the terminating NUL.
    memcpy(map, "payload", 8);
    // The text stays in the shared memory after the unmapping, since the mapping was MAP_SHARED
    // and the descriptor is still open.
    munmap(map, 4096);
    record.id = 77;
    record.label = "label";
    // The empty word in the middle covers a child that consists of its NUL alone.
    record.words = hidl_vec<hidl_string>{"one", "", "three"};
    record.memory = hidl_memory("shm", shm, 4096);
  }
  // Closing comes before deleting, because the descriptor numbers are stored in the handle that
  // the second call frees.
  ~RecordFixture() {
    native_handle_close(shm);
    native_handle_delete(shm);
  }
  // Owned by the fixture. `record.memory` keeps a descriptor of its own, so both are closed
  // separately.
  native_handle_t* shm;
  EchoRecord record;
};

// Compares contents, never pointers or descriptor numbers, since a record that went through bytes
// may hold the same memory under another number. A failing ASSERT leaves only this helper; the
// calling test goes on.
void ExpectSameRecord(const EchoRecord& got, const EchoRecord& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(std::string(got.label), std::string(want.label));
  // Fatal, because the loop below indexes `got.words` up to the wanted size.
  ASSERT_EQ(got.words.size(), want.words.size());
  for (size_t i = 0; i < want.words.size(); ++i) EXPECT_EQ(std::string(got.words[i]), std::string(want.words[i]));
  EXPECT_EQ(std::string(got.memory.name()), std::string(want.memory.name()));
  EXPECT_EQ(got.memory.size(), want.memory.size());
  ASSERT_NE(got.memory.handle(), nullptr);
  ASSERT_EQ(got.memory.handle()->numFds, 1);
}

// A void function of its own, as ASSERT_EQ returns without a value from the function it stands in.
void Transfer(const Parcel& from, Parcel* to) { ASSERT_EQ(hidl_testing::TransferThroughBytes(from, to), OK); }

// Runs the same reads twice, once on the parcel that was written and once on a second parcel
// rebuilt from its bytes, so both paths have to give the same record.
TEST(HidlParcelTest, RecordRoundTripsInProcessAndThroughBytes) {
  RecordFixture fixture;
  for (bool through_bytes : {false, true}) {
    SCOPED_TRACE(through_bytes ? "through bytes" : "in process");
    Parcel written;
    // The leading integer moves the record away from the start, so its reads must follow the data
    // position and not assume offset 0.
    ASSERT_EQ(written.writeInt32(5), OK);
    ASSERT_EQ(hidl_testing::WriteEchoRecord(fixture.record, &written), OK);
    Parcel received;
    const Parcel* reader = &written;
    if (through_bytes) {
      Transfer(written, &received);
      reader = &received;
    }
    // Reading starts at the data position, which the writes have moved in the first round, so it
    // is set back to 0. It can be moved through a const Parcel as well.
    reader->setDataPosition(0);
    int32_t five = 0;
    ASSERT_EQ(reader->readInt32(&five), OK);
    EXPECT_EQ(five, 5);
    // A view into the parcel, not a copy, so it may be used only while the parcel behind `reader`
    // lives.
    const EchoRecord* got = nullptr;
    ASSERT_EQ(hidl_testing::ReadEchoRecord(*reader, &got), OK);
    ExpectSameRecord(*got, fixture.record);
    char text[8] = {};
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, got->memory.handle()->data[0], 0);
    ASSERT_NE(map, MAP_FAILED);
    // Seven letters go into a zeroed array of eight, so the last byte stays NUL and the text can
    // be compared as a string.
    memcpy(text, map, 7);
    munmap(map, 4096);
    EXPECT_STREQ(text, "payload");
    // A copy of the view owns its own data.
    EchoRecord copy = *got;
    ExpectSameRecord(copy, fixture.record);
    int32_t extra = 0;
    // Nothing is left after the record, which shows that reading it consumed every object that was
    // written for it.
    EXPECT_EQ(reader->readInt32(&extra), NOT_ENOUGH_DATA);
  }
}

// Writes a vector header whose array is null, then reads that array in both ways from the same
// position.
TEST(HidlParcelTest, NullableEmbeddedBufferReadsBackNull) {
  hidl_vec<hidl_string> empty;
  Parcel parcel;
  size_t header = 0, array = 0;
  ASSERT_EQ(parcel.writeBuffer(&empty, sizeof(empty), &header), OK);
  // Offset 0 of the header is where the vector keeps its array pointer, so that is the place this
  // child belongs to.
  ASSERT_EQ(parcel.writeEmbeddedBuffer(nullptr, 0, &array, header, 0), OK);
  Parcel received;
  Transfer(parcel, &received);
  const void* got_header = nullptr;
  // Starts as a non-null value, so finding null later proves that the read stored it and did not
  // just leave the variable alone.
  const void* got_array = reinterpret_cast<const void*>(1);
  ASSERT_EQ(received.readBuffer(sizeof(empty), &header, &got_header), OK);
  // The non-nullable read refuses it; the nullable one gives null and stores null in the parent.
  const size_t at = received.dataPosition();
  EXPECT_EQ(received.readEmbeddedBuffer(0, &array, header, 0, &got_array), UNEXPECTED_NULL);
  // Goes back to the array, so the nullable read meets the very object that the other read
  // refused.
  received.setDataPosition(at);
  ASSERT_EQ(received.readNullableEmbeddedBuffer(0, &array, header, 0, &got_array), OK);
  EXPECT_EQ(got_array, nullptr);
  EXPECT_EQ(static_cast<const hidl_vec<hidl_string>*>(got_header)->data(), nullptr);
  // A vector that claims elements but comes without its array is refused.
  hidl_vec<hidl_string> claims(2);
  Parcel lying;
  // The header says two elements while the next object is a null array. Accepting the pair would
  // give the reader a size of 2 over a null pointer, hence BAD_VALUE from the vector reader.
  ASSERT_EQ(lying.writeBuffer(&claims, sizeof(claims), &header), OK);
  ASSERT_EQ(lying.writeEmbeddedBuffer(nullptr, 0, &array, header, 0), OK);
  lying.setDataPosition(0);
  const hidl_vec<hidl_string>* strings = nullptr;
  EXPECT_EQ(android::hardware::readStringVectorFromParcel(lying, &strings), BAD_VALUE);
}

// Each case writes a parcel, rewinds it and reads it in a way that does not fit. Only the status
// of the last read is compared; the earlier calls in a lambda merely bring the parcel to that
// point.
TEST(HidlParcelTest, MalformedReadsFailWithAnError) {
  hidl_string s("abc");
  struct Case {
    const char* name;
    std::function<void(Parcel*)> write;
    std::function<status_t(const Parcel&)> read;
    status_t expected;
  };
  const std::vector<Case> cases = {
      {"past the end", [](Parcel*) {}, [](const Parcel& p) { int32_t v; return p.readInt32(&v); }, NOT_ENOUGH_DATA},
      {"an integer where a buffer is", [](Parcel* p) { p->writeInt32(1); p->writeInt32(2); },
       [](const Parcel& p) { size_t h; const void* b; return p.readBuffer(16, &h, &b); }, BAD_TYPE},
      {"a buffer of another size", [&](Parcel* p) { size_t h; p->writeBuffer(&s, sizeof(s), &h); },
       [](const Parcel& p) { size_t h; const void* b; return p.readBuffer(40, &h, &b); }, BAD_VALUE},
      {"a child read under the wrong parent",
       [&](Parcel* p) {
         // Two equal parents and a child written under the first. Both parents are read before the
         // child, so the handle passed is a known one and the refusal comes from the mismatch
         // alone.
         size_t h0, h1, c;
         p->writeBuffer(&s, sizeof(s), &h0);
         p->writeBuffer(&s, sizeof(s), &h1);
         p->writeEmbeddedBuffer(s.c_str(), 4, &c, h0, 0);
       },
       [](const Parcel& p) {
         size_t h0, h1, c;
         const void* b;
         p.readBuffer(16, &h0, &b);
         p.readBuffer(16, &h1, &b);
         return p.readEmbeddedBuffer(4, &c, h1, 0, &b);
       },
       BAD_VALUE},
      {"a child at another offset",
       [&](Parcel* p) {
         size_t h, c;
         p->writeBuffer(&s, sizeof(s), &h);
         p->writeEmbeddedBuffer(s.c_str(), 4, &c, h, 0);
       },
       [](const Parcel& p) {
         size_t h, c;
         const void* b;
         p.readBuffer(16, &h, &b);
         // Offset 8 plus an 8-byte pointer still fits in the 16-byte parent, so the range is fine
         // and the read fails only because the child was written at offset 0.
         return p.readEmbeddedBuffer(4, &c, h, 8, &b);
       },
       BAD_VALUE},
      {"a parent handle that names no buffer",
       [&](Parcel* p) {
         size_t h, c;
         p->writeBuffer(&s, sizeof(s), &h);
         p->writeEmbeddedBuffer(s.c_str(), 4, &c, h, 0);
       },
       [](const Parcel& p) {
         size_t h, c;
         const void* b;
         p.readBuffer(16, &h, &b);
         // The parcel holds two buffers, handles 0 and 1, so 9 names none.
         return p.readEmbeddedBuffer(4, &c, 9, 0, &b);
       },
       BAD_VALUE},
      {"a string without its NUL",
       [&](Parcel* p) {
         size_t h, c;
         p->writeBuffer(&s, sizeof(s), &h);
         // Four bytes are the right size for a string of three characters, but the last of them is
         // 'd' where the NUL has to be.
         p->writeEmbeddedBuffer("abcd", 4, &c, h, 0);
       },
       [](const Parcel& p) { const hidl_string* got; return android::hardware::readStringFromParcel(p, &got); },
       BAD_VALUE},
      {"a null binder where one is required", [](Parcel* p) { p->writeStrongBinder(nullptr); },
       [](const Parcel& p) { sp<IBinder> b; return p.readStrongBinder(&b); }, UNEXPECTED_NULL},
      {"a wrong interface token", [](Parcel* p) { p->writeInterfaceToken("other"); },
       [](const Parcel& p) { return p.enforceInterface("mine") ? OK : BAD_TYPE; }, BAD_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parcel for each case, so no case reads what another one wrote.
    Parcel parcel;
    c.write(&parcel);
    parcel.setDataPosition(0);
    EXPECT_EQ(c.read(parcel), c.expected);
  }
  // The writer refuses a child outside its parent or under a handle it does not have.
  Parcel parcel;
  size_t h = 0, c = 0;
  ASSERT_EQ(parcel.writeBuffer(&s, sizeof(s), &h), OK);
  // Offset 16 is just past the end of the 16-byte parent.
  EXPECT_EQ(parcel.writeEmbeddedBuffer("x", 2, &c, h, 16), BAD_VALUE);
  // Offset 12 lies inside the parent, but an 8-byte pointer there would run to 20, past its end.
  EXPECT_EQ(parcel.writeEmbeddedBuffer("x", 2, &c, h, 12), BAD_VALUE);
  // Only one buffer was written, so a handle five higher names nothing.
  EXPECT_EQ(parcel.writeEmbeddedBuffer("x", 2, &c, h + 5, 0), BAD_VALUE);
}

TEST(HidlParcelTest, AnObjectNamedByTwoReferencesIsRefused) {
  // A sender that names the string's header a second time as a vector header, whose null array would
  // then be stored over the string's characters pointer.
  hidl_string text("abc");
  hidl_vec<uint8_t> empty;
  Parcel parcel;
  size_t header = 0, chars = 0, vec = 0, array = 0;
  // The four writes become objects 0 to 3 in this order: string header, its characters, vector
  // header, null array.
  ASSERT_EQ(parcel.writeBuffer(&text, sizeof(text), &header), OK);
  ASSERT_EQ(parcel.writeEmbeddedBuffer(text.c_str(), text.size() + 1, &chars, header, 0), OK);
  ASSERT_EQ(parcel.writeBuffer(&empty, sizeof(empty), &vec), OK);
  // The array names the string's header as its parent, not `vec`. This fits what the parcel will
  // claim once the third reference has been changed to object 0.
  ASSERT_EQ(parcel.writeEmbeddedBuffer(nullptr, 0, &array, header, 0), OK);
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  ASSERT_EQ(parcel.Serialize(nullptr, &bytes, &fds), OK);
  // After the 16-byte preamble each reference is a tag and an index; the third names object 2.
  uint32_t index = 0;
  // The third index is at byte 36: 16 for the preamble, 16 for the first two references and 4 for
  // the tag of the third.
  memcpy(&index, bytes.data() + 16 + 2 * 8 + 4, sizeof(index));
  // Guards the patch below: if the byte layout ever changes, the test stops here instead of
  // altering some unrelated field.
  ASSERT_EQ(index, 2u);
  index = 0;
  memcpy(bytes.data() + 16 + 2 * 8 + 4, &index, sizeof(index));
  Parcel received;
  // The changed bytes are still accepted as a whole; the double use is found only when the objects
  // are read.
  ASSERT_EQ(received.Deserialize(bytes.data(), bytes.size(), {}, nullptr), OK);
  const void* got = nullptr;
  ASSERT_EQ(received.readBuffer(sizeof(text), &header, &got), OK);
  const auto* got_text = static_cast<const hidl_string*>(got);
  // Reads the characters and ties them to the header, so from here on the header holds a pointer
  // that a second use could overwrite.
  ASSERT_EQ(android::hardware::readEmbeddedFromParcel(*got_text, received, header, 0), OK);
  const void* again = nullptr;
  // Both headers are 16 bytes, so a size check cannot tell them apart. The read is refused because
  // object 0 was already read through another reference.
  EXPECT_EQ(received.readBuffer(sizeof(empty), &vec, &again), BAD_VALUE);
  EXPECT_STREQ(got_text->c_str(), "abc");
  // The same reference read again from its own place is still the same object.
  received.setDataPosition(0);
  EXPECT_EQ(received.readBuffer(sizeof(text), &header, &got), OK);
}

TEST(HidlParcelTest, DamagedBytesAreRefusedOrReadSafely) {
  RecordFixture fixture;
  Parcel parcel;
  ASSERT_EQ(hidl_testing::WriteEchoRecord(fixture.record, &parcel), OK);
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  ASSERT_EQ(parcel.Serialize(nullptr, &bytes, &fds), OK);
  // Returns whether Deserialize took the bytes. A record that then fails to read still counts as
  // true, because refusing at that later stage is a proper outcome as well.
  auto attempt = [&](const std::vector<uint8_t>& damaged) {
    std::vector<int> copies;
    // Each attempt gets duplicates, so the descriptors in `fds` stay usable for the next one.
    for (int fd : fds) copies.push_back(dup(fd));
    Parcel received;
    if (received.Deserialize(damaged.data(), damaged.size(), copies, nullptr) != OK) return false;
    const EchoRecord* record = nullptr;
    // strlen stops at the first NUL, so an equal size shows that each word ends where its header
    // says. A single flipped bit cannot make a letter into a NUL, as every ASCII letter has at
    // least two bits set.
    if (hidl_testing::ReadEchoRecord(received, &record) == OK) {
      // Whatever was accepted is usable.
      for (const hidl_string& word : record->words) EXPECT_EQ(strlen(word.c_str()), word.size());
    }
    return true;
  };
  // Tries every proper prefix, from no bytes to all but the last, and each has to be refused by
  // Deserialize itself.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(attempt(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut))) << "cut at " << cut;
  }
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> damaged = bytes;
    // Flips one bit of one byte: the shift by 0 to 7 gives a mask from 1 to 128.
    damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    // The result is not checked, since a flip inside plain content can leave a parcel that is
    // perfectly acceptable.
    attempt(damaged);
  }
  // Descriptors that do not match the counts are refused too.
  std::vector<int> none;
  Parcel received;
  // The record's memory block needs one descriptor and the list is empty.
  EXPECT_EQ(received.Deserialize(bytes.data(), bytes.size(), none, nullptr), BAD_VALUE);
}

TEST(HidlParcelTest, RecordingListsEveryOperationInOrder) {
  RecordFixture fixture;
  Parcel parcel;
  // Recording starts before the first write, so the token is the first entry of the list.
  parcel.startRecording();
  parcel.writeInterfaceToken("vendor.test.echo@1.0::IEcho");
  parcel.writeInt32(-3);
  ASSERT_EQ(hidl_testing::WriteEchoRecord(fixture.record, &parcel), OK);
  parcel.writeStrongBinder(nullptr);
  // The record is 80 bytes with the label at 8, the words at 24 and the memory at 40, whose name
  // sits 24 bytes further, at 64. String sizes include the NUL: "label" is 6, the empty word 1,
  // "shm" 4. The words array is 3 * 16 = 48 and becomes the parent of its own strings, handle 2.
  // The native handle takes number 6, so the name after it is 7. The token and the integer take no
  // handle, which is why the first buffer is 0.
  EXPECT_THAT(parcel.recordedOperations(),
              ElementsAre("writeInterfaceToken vendor.test.echo@1.0::IEcho", "writeInt32 -3",
                          "writeBuffer size=80 handle=0",
                          "writeEmbeddedBuffer size=6 handle=1 parent=0 offset=8",
                          "writeEmbeddedBuffer size=48 handle=2 parent=0 offset=24",
                          "writeEmbeddedBuffer size=4 handle=3 parent=2 offset=0",
                          "writeEmbeddedBuffer size=1 handle=4 parent=2 offset=16",
                          "writeEmbeddedBuffer size=6 handle=5 parent=2 offset=32",
                          "writeEmbeddedNativeHandle fds=1 ints=0 parent=0 offset=40",
                          "writeEmbeddedBuffer size=4 handle=7 parent=0 offset=64", "writeStrongBinder null"));
}

// Sends statuses through a parcel and back, then checks a cut-off one and the log entries that
// failed results leave behind.
TEST(HidlStatusTest, EncodingAndUncheckedFailures) {
  struct Case {
    Status status;
    int32_t exception;
  };
  const std::vector<Case> cases = {{Status::ok(), 0},
                                   {Status::fromExceptionCode(Status::EX_NULL_POINTER, "null"), -4},
                                   {Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "queue"), -129}};
  for (const Case& c : cases) {
    Parcel parcel;
    ASSERT_EQ(writeToParcel(c.status, &parcel), OK);
    parcel.setDataPosition(0);
    Status read;
    ASSERT_EQ(readFromParcel(&read, parcel), OK);
    EXPECT_EQ(read.exceptionCode(), c.exception);
    EXPECT_EQ(read.exceptionMessage(), c.status.exceptionMessage());
  }
  Parcel truncated;
  // Only the exception code is written. The reader expects a message after it and runs out of
  // data.
  truncated.writeInt32(Status::EX_SECURITY);
  truncated.setDataPosition(0);
  Status read;
  EXPECT_EQ(readFromParcel(&read, truncated), NOT_ENOUGH_DATA);
  EXPECT_EQ(Status::fromStatusT(android::DEAD_OBJECT).transactionError(), android::DEAD_OBJECT);

  // A failed status nobody reads is logged, and reading a failed value gives a default: neither ends the
  // process.
  base_testing::InstallAndroidLogCapture();
  // Empties the log first, so that the list below holds only what the next two blocks cause.
  base_testing::TakeAndroidLog();
  { Return<int32_t> ignored(Status::fromStatusT(android::DEAD_OBJECT)); }
  {
    Return<int32_t> failed(Status::fromStatusT(android::FAILED_TRANSACTION));
    // The failed call yields the default of its type, 0, and logs the second expected error. This
    // access also counts as looking at the status, so the destructor adds no "not checked" entry.
    EXPECT_EQ(static_cast<int32_t>(failed), 0);
  }
  std::vector<std::string> errors;
  for (const auto& entry : base_testing::TakeAndroidLog()) {
    // Keeps the part before the first colon, which leaves out the details of the particular
    // status. A text without a colon is kept whole.
    if (entry.priority == ANDROID_LOG_ERROR) errors.push_back(entry.text.substr(0, entry.text.find(':')));
  }
  EXPECT_THAT(errors, ElementsAre("Failed HIDL return status not checked",
                                  "Attempted to retrieve value from failed HIDL call"));
}

// Holds the first task inside the runner so that the queue fills in a known way, then lets it go
// and checks the order.
TEST(HidlTaskRunnerTest, RunsInOrderAndRefusesBeyondItsLimit) {
  android::hardware::details::TaskRunner runner;
  EXPECT_FALSE(runner.push([] {}));  // not started
  // The limit counts waiting tasks; the one that is running does not take up a place.
  runner.start(2);
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool release = false;
  std::vector<int> order;
  ASSERT_TRUE(runner.push([&] {
    std::unique_lock<std::mutex> lock(mutex);
    running = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can see `running` and later set `release`, while the
    // runner stays occupied by this task.
    cv.wait(lock, [&] { return release; });
    order.push_back(0);
  }));
  {
    // Once the first task runs, two may wait and a third is refused.
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait the first task might still be queued and use one of the two places, and
    // the second push of the loop could be refused.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running; }));
  }
  for (int i = 1; i <= 2; ++i) {
    // `i` is captured by value because the loop changes it before the task runs; the rest is
    // shared by reference.
    ASSERT_TRUE(runner.push([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      cv.notify_all();
    }));
  }
  // One task runs and two wait, so the limit of 2 is reached.
  EXPECT_FALSE(runner.push([] {}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  std::unique_lock<std::mutex> lock(mutex);
  // All three tasks must be through before the test ends, since they use its mutex, condition and
  // vector by reference.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

TEST(HidlTraceTest, SectionsOnlyWhenTheHalTagIsOn) {
  std::vector<std::string> seen;
  atrace_set_sink([&](bool begin, const char* name) { seen.push_back(begin ? std::string("B|") + name : "E"); });
  // With no tag enabled, the "off" section must not reach the sink at all, neither its begin nor
  // its end.
  atrace_set_enabled_tags(0);
  atrace_begin(ATRACE_TAG_HAL, "off");
  atrace_end(ATRACE_TAG_HAL);
  // Switches on the HAL tag, so the pair that follows is the only one in the list.
  atrace_set_enabled_tags(2048);
  atrace_begin(ATRACE_TAG_HAL, "HIDL::IEcho::echo::client");
  atrace_end(ATRACE_TAG_HAL);
  atrace_set_enabled_tags(0);
  // The sink refers to `seen`, a local of this test, so it is taken away before that goes.
  atrace_set_sink(nullptr);
  EXPECT_THAT(seen, ElementsAre("B|HIDL::IEcho::echo::client", "E"));
}

// Adds nothing to IBase and so has no descriptor of its own for which a stub factory could be
// registered.
class NotEcho : public IBase {};

TEST(HidlBinderTest, CachedStubsCastsAndBinderConversion) {
  // Creating a stub looks up a factory by descriptor, so the registration has to come first.
  hidl_testing::RegisterEchoFactory();
  sp<hidl_testing::EchoService> service = new hidl_testing::EchoService;
  sp<IBinder> stub = android::hardware::details::getOrCreateCachedBinder(service.get());
  ASSERT_NE(stub, nullptr);
  // A second request gives the same stub while the first is still held, so one object has one
  // binder identity.
  EXPECT_EQ(android::hardware::details::getOrCreateCachedBinder(service.get()), stub);
  // A local stub's binder converts back to the implementation itself.
  sp<IBase> back = android::hardware::details::fromBinder<IBase, android::hidl::base::V1_0::BpHwBase>(stub);
  // Compared as IBase pointers, the type in which the conversion returns it.
  EXPECT_EQ(back.get(), static_cast<IBase*>(service.get()));
  // An object whose descriptor has no stub factory gets no binder.
  sp<NotEcho> plain = new NotEcho;
  EXPECT_EQ(android::hardware::details::getOrCreateCachedBinder(plain.get()), nullptr);
  // The chain decides the cast.
  EXPECT_TRUE(android::hardware::details::canCastInterface(service.get(), hidl_testing::kEchoDescriptor).isOk());
  using android::hardware::details::canCastInterface;
  // Each default is the opposite of the expected answer, so a call that failed could not pass for
  // the right result.
  EXPECT_TRUE(canCastInterface(service.get(), hidl_testing::kEchoDescriptor).withDefault(false));
  EXPECT_FALSE(canCastInterface(plain.get(), hidl_testing::kEchoDescriptor).withDefault(true));

  // Calls on the stub in process: the base codes, a method, an unknown code and a wrong token.
  Parcel data, reply;
  data.writeInterfaceToken(IBase::descriptor);
  ASSERT_EQ(stub->transact(android::hidl::base::V1_0::kInterfaceChainTransaction, data, &reply), OK);
  Status status;
  // A reply starts with the status; it has to be read before the results, or they would be taken
  // from the wrong position.
  ASSERT_EQ(readFromParcel(&status, reply), OK);
  const hidl_vec<hidl_string>* chain = nullptr;
  ASSERT_EQ(android::hardware::readStringVectorFromParcel(reply, &chain), OK);
  // The chain runs from the object's own interface to its base, so the echo descriptor is the
  // first of the two.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(std::string((*chain)[0]), hidl_testing::kEchoDescriptor);
  Parcel add, added;
  add.writeInterfaceToken(hidl_testing::kEchoDescriptor);
  add.writeInt32(41);
  ASSERT_EQ(stub->transact(hidl_testing::kAddOne, add, &added), OK);
  int32_t value = 0;
  ASSERT_EQ(readFromParcel(&status, added), OK);
  ASSERT_EQ(added.readInt32(&value), OK);
  EXPECT_EQ(value, 42);
  Parcel empty, unused;
  EXPECT_EQ(stub->transact(0x0e000000, empty, &unused), android::UNKNOWN_TRANSACTION);
  Parcel wrong;
  wrong.writeInterfaceToken("vendor.other@1.0::IOther");
  // The method code is valid here, so the refusal comes from the token alone.
  EXPECT_EQ(stub->transact(hidl_testing::kAddOne, wrong, &unused), BAD_TYPE);
  // A local caller sees itself as the caller.
  Parcel who, answer;
  who.writeInterfaceToken(hidl_testing::kEchoDescriptor);
  ASSERT_EQ(stub->transact(hidl_testing::kCaller, who, &answer), OK);
  int32_t pid = 0;
  ASSERT_EQ(readFromParcel(&status, answer), OK);
  ASSERT_EQ(answer.readInt32(&pid), OK);
  EXPECT_EQ(pid, getpid());

  // The live-stub map forgets a stub that went.
  const IBase* key = service.get();
  // `back` is the service itself and `stub` its binder. `service` stays alive, so the entry must
  // vanish because the stub went, not because the object did.
  stub.clear();
  back.clear();
  EXPECT_FALSE(android::hardware::details::gBnMap.contains(key));
}

TEST(HidlBinderTest, PassThroughWrappingThroughItsConstructorMap) {
  using android::hardware::details::getBsConstructorMap;
  using android::hardware::details::wrapPassthroughInternal;
  sp<hidl_testing::EchoService> service = new hidl_testing::EchoService;
  // The map is shared by the whole process, so an entry left from elsewhere is removed before the
  // case without a constructor is tried.
  getBsConstructorMap().erase(hidl_testing::kEchoDescriptor);
  EXPECT_EQ(wrapPassthroughInternal(service), nullptr);
  EXPECT_EQ(wrapPassthroughInternal(nullptr), nullptr);
  IBase* wrapped = nullptr;
  // The constructor notes which object it was given and returns a new one, so the test can tell
  // the wrapper and the wrapped object apart.
  getBsConstructorMap().set(hidl_testing::kEchoDescriptor, [&](void* impl) -> sp<IBase> {
    wrapped = static_cast<IBase*>(impl);
    return new hidl_testing::EchoService;
  });
  sp<IBase> wrapper = wrapPassthroughInternal(service);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_NE(wrapper.get(), static_cast<IBase*>(service.get()));
  EXPECT_EQ(wrapped, static_cast<IBase*>(service.get()));
  // A remote object is passed as it is.
  hidl_testing::RegisterEchoFactory();
  sp<IBinder> stub = android::hardware::details::getOrCreateCachedBinder(service.get());
  // A proxy over the stub counts as remote, even though the implementation lives in this process.
  // The constructor is still registered at this point, yet the proxy comes back unwrapped.
  sp<IBase> proxy = new android::hidl::base::V1_0::BpHwBase(stub);
  EXPECT_EQ(wrapPassthroughInternal(proxy), proxy);
  // The stored function refers to the local `wrapped`, so it must not stay in the map after the
  // test.
  getBsConstructorMap().erase(hidl_testing::kEchoDescriptor);
}

TEST(HidlInstrumentorTest, ConfigurationIsReadAgainOnRequest) {
  using android::hardware::details::HidlInstrumentor;
  int calls = 0;
  HidlInstrumentor::registerInstrumentationCallback(
      "vendor.test.echo@1.0", [&](HidlInstrumentor::InstrumentationEvent, const char*, const char*, const char*,
                                  const char*, std::vector<void*>*) { ++calls; });
  // The constructor reads the variable, so it is cleared first to make the starting state certain.
  unsetenv("VENDOR_HIDL_INSTRUMENTATION");
  HidlInstrumentor instrumentor("vendor.test.echo@1.0", "IEcho");
  EXPECT_FALSE(instrumentor.isInstrumentationEnabled());
  EXPECT_TRUE(instrumentor.instrumentationCallbacks().empty());
  setenv("VENDOR_HIDL_INSTRUMENTATION", "1", 1);
  // Setting the variable has no effect by itself; this call reads it again and collects the
  // registered callbacks.
  instrumentor.configureInstrumentation();
  unsetenv("VENDOR_HIDL_INSTRUMENTATION");
  // The variable is already unset again, which shows that the state is kept from the last
  // configuration and not looked up on each query.
  EXPECT_TRUE(instrumentor.isInstrumentationEnabled());
  ASSERT_EQ(instrumentor.instrumentationCallbacks().size(), 1u);
  // The null argument list is fine here, because the callback above only counts.
  instrumentor.instrumentationCallbacks()[0](HidlInstrumentor::CLIENT_API_ENTRY, "p", "1.0", "IEcho", "echo", nullptr);
  EXPECT_EQ(calls, 1);
}

// Collects notifications as text. A callback may come on another thread, so `mutex` guards `seen`
// and `cv` wakes whoever waits for it.
class RecordingNotification : public android::hardware::IServiceNotification {
 public:
  Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::string(fqName) + "/" + std::string(name) + (preexisting ? " preexisting" : ""));
    cv.notify_all();
    return android::hardware::Void();
  }
  // Returns false if fewer than `count` notifications came within 10 seconds. More than `count`
  // also satisfies it, so exact contents have to be checked separately.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

// Gives each test a run directory of its own, so that service managers and registrations of
// different tests do not meet.
class HidlServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_path = platform_testing::TempPath("hidl-test-XXXXXX");
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer, and `dir` is valid only as long as `dir_path`.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    // Has to be set before a test first asks for the service manager, which takes its directory
    // from here.
    setenv("VENDOR_HIDL_RUN_DIR", run_dir_.c_str(), 1);
    hidl_testing::RegisterEchoFactory();
  }
  void TearDown() override {
    unsetenv("VENDOR_HIDL_RUN_DIR");
    std::string command = "rm -rf " + run_dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string run_dir_;
};

TEST_F(HidlServiceManagerTest, RegistrationLookupAndNotificationsInOneProcess) {
  using android::hardware::details::getRawServiceInternal;
  // Nothing is registered yet, and with waiting switched off the lookup returns null at once.
  EXPECT_EQ(getRawServiceInternal(hidl_testing::kEchoDescriptor, "local", false, false), nullptr);
  sp<RecordingNotification> listener = new RecordingNotification;
  // This listener comes before the service, so its notification must not be marked as preexisting.
  ASSERT_TRUE(android::hardware::defaultServiceManager()->registerForNotifications(hidl_testing::kEchoDescriptor,
                                                                                 "local", listener));
  sp<hidl_testing::EchoService> service = new hidl_testing::EchoService;
  ASSERT_EQ(android::hardware::details::registerAsServiceInternal(service, "local"), OK);
  // This process gets the object itself, waiting or not, and also as the pass-through object.
  EXPECT_EQ(getRawServiceInternal(hidl_testing::kEchoDescriptor, "local", false, false).get(),
            static_cast<IBase*>(service.get()));
  EXPECT_EQ(getRawServiceInternal(hidl_testing::kEchoDescriptor, "local", true, true).get(),
            static_cast<IBase*>(service.get()));
  // Waits for the first listener before the late one is added, so each has its own single
  // notification to compare.
  ASSERT_TRUE(listener->WaitFor(1));
  // A listener that asks later is told at once, as preexisting.
  sp<RecordingNotification> late = new RecordingNotification;
  ASSERT_TRUE(android::hardware::defaultServiceManager()->registerForNotifications(hidl_testing::kEchoDescriptor,
                                                                                 "local", late));
  ASSERT_TRUE(late->WaitFor(1));
  EXPECT_THAT(listener->seen, ElementsAre("vendor.test.echo@1.0::IEcho/local"));
  EXPECT_THAT(late->seen, ElementsAre("vendor.test.echo@1.0::IEcho/local preexisting"));
}

TEST_F(HidlServiceManagerTest, NoServiceManagerWithoutAPrivateRunDirectory) {
  const std::string shared = run_dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the process umask, so chmod is needed to make the
  // directory writable for everyone.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  setenv("VENDOR_HIDL_RUN_DIR", shared.c_str(), 1);
  // A directory that others can write to is refused, and the caller gets null instead of a
  // manager.
  EXPECT_EQ(android::hardware::defaultServiceManager(), nullptr);
  // The second case is a path that exists but is a plain file, not a directory.
  const std::string file = run_dir_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  setenv("VENDOR_HIDL_RUN_DIR", file.c_str(), 1);
  EXPECT_EQ(android::hardware::defaultServiceManager(), nullptr);
  sp<hidl_testing::EchoService> service = new hidl_testing::EchoService;
  // With no manager to be had, registration reports NO_INIT to its caller.
  EXPECT_EQ(android::hardware::details::registerAsServiceInternal(service, "x"), android::NO_INIT);
}

}  // namespace
