// The manager interface's classes in one process: casts and lookups, stubs on local callbacks, the
// pass-through wrappers, death links kept by a proxy, the failure rows of proxies, stubs and wrappers,
// malformed and random requests at a stub, and the trace sections of each side.
#include <vendor/vellor_tessarel/1.0/BnHwManagerService.h>
#include <vendor/vellor_tessarel/1.0/BnHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BpHwManagerService.h>
#include <vendor/vellor_tessarel/1.0/BpHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BsManagerService.h>
#include <vendor/vellor_tessarel/1.0/BsServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interfaces/manager/testing/recording_manager.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/hidl/trace.h"

#include "platform/temp_folder.h"
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::manager_testing::RecordingCallback;
using ::manager_testing::RecordingManager;
using ::testing::ElementsAre;
using namespace ::vendor::vellor_tessarel::V1_0;  // NOLINT(build/namespaces)

// Keeps just the text of each recorded call, in the recorder's order, so ElementsAre checks both
// the calls and their sequence.
std::vector<std::string> Texts(const manager_testing::Recorder& recorder) {
  std::vector<std::string> texts;
  for (const auto& call : recorder.Calls()) texts.push_back(call.text);
  return texts;
}

// The stub that this process makes for a local object.
sp<IBinder> StubOf(const sp<IBase>& object) {
  // The lookup goes by the raw object pointer. For a new object this makes the stub, so anything
  // the stub must copy from the object has to be set before the first call here.
  return ::android::hardware::details::getOrCreateCachedBinder(object.get());
}

// A remote object as a proxy sees it: scripted transactions, and death links it keeps until it dies.
class FakeRemote : public IBinder {
 public:
  // Counts the call, lets the script fill the reply, then rewinds it so that the proxy reads from
  // the first value. The answer is returned whatever the reply holds, so a test can pair OK with
  // an empty or partial reply. The request itself is ignored.
  status_t transact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback) override {
    ++transactions;
    if (write_reply) write_reply(reply);
    reply->setDataPosition(0);
    return answer;
  }
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Once Die has run, a new link is refused and not stored.
    if (dead) return ::android::DEAD_OBJECT;
    links.push_back({recipient, cookie});
    return OK;
  }
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                         wp<DeathRecipient>*) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The index is tested before it is decremented, so the unsigned counter runs from the last
    // element to 0 without wrapping: with two links it visits 1, then 0. Searching from the back
    // removes the newest of several equal links.
    for (size_t i = links.size(); i-- > 0;) {
      // Recipient and cookie must both match. The weak pointer is compared by address, without
      // promoting it, so a recipient that is already going away can still be found.
      if (links[i].first.get() == recipient.unsafe_get() && links[i].second == cookie) {
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        return OK;
      }
    }
    return ::android::NAME_NOT_FOUND;
  }
  // Tells every linked recipient, newest first would be as good: oldest first here.
  void Die() {
    std::vector<std::pair<sp<DeathRecipient>, void*>> told;
    {
      // The lock covers just the flag and the copy. The recipients are told after it is released,
      // because one that calls unlinkToDeath from binderDied would otherwise block on this
      // non-recursive mutex. The list itself stays filled, so links can still be removed after the
      // death.
      std::lock_guard<std::mutex> lock(mutex);
      dead = true;
      told = links;
    }
    for (auto& link : told) link.first->binderDied(this);
  }

  status_t answer = OK;
  // Left empty, it leaves the reply without any data, not even a status.
  std::function<void(Parcel*)> write_reply;
  int transactions = 0;
  // Guards dead and links. The scripted answer, the reply writer and the counter are used without
  // it, so tests set them before making calls.
  std::mutex mutex;
  bool dead = false;
  std::vector<std::pair<sp<DeathRecipient>, void*>> links;
};

using hidl_testing::DeathRecorder;

// Gives each test its own new run directory through VENDOR_HIDL_RUN_DIR, so nothing written there
// by one test is found by the next. The variable is set before the test body runs and removed
// again before the directory is deleted.
class ManagerClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_path = platform_testing::TempPath("manager-ps-XXXXXX");
    // mkdtemp replaces the X characters in place, so the pointer must refer to the string's own
    // writable buffer. The finished path is copied into run_dir_ because the local string ends
    // with SetUp.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    setenv("VENDOR_HIDL_RUN_DIR", run_dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VENDOR_HIDL_RUN_DIR");
    ASSERT_EQ(system(("rm -rf " + run_dir_).c_str()), 0);
  }
  std::string run_dir_;
};

TEST_F(ManagerClassesTest, CastsLookupsAndRegistration) {
  // castFrom: null, the same interface, a chain without the descriptor, a chain with it.
  Return<sp<IManagerService>> null_cast = IManagerService::castFrom(sp<IBase>(nullptr));
  // Casting null is not an error: the status is OK and the value is null, so callers have to check
  // the pointer as well as the status.
  EXPECT_TRUE(null_cast.isOk());
  EXPECT_EQ(static_cast<sp<IManagerService>>(null_cast), nullptr);
  sp<RecordingManager> manager = new RecordingManager;
  sp<RecordingCallback> callback = new RecordingCallback;
  EXPECT_EQ(static_cast<sp<IManagerService>>(IManagerService::castFrom(sp<IManagerService>(manager))), manager);
  EXPECT_EQ(static_cast<sp<IManagerService>>(IManagerService::castFrom(sp<IBase>(callback))), nullptr);
  EXPECT_EQ(static_cast<sp<IServiceStatusCallback>>(IServiceStatusCallback::castFrom(sp<IBase>(manager))), nullptr);
  EXPECT_EQ(static_cast<sp<IManagerService>>(IManagerService::castFrom(sp<IBase>(manager))), manager);
  // A remote object whose chain holds the descriptor becomes a new proxy on the same binder.
  sp<IBase> base_proxy = new ::android::hidl::base::V1_0::BpHwBase(StubOf(manager));
  sp<IManagerService> cast = IManagerService::castFrom(base_proxy);
  ASSERT_NE(cast, nullptr);
  EXPECT_TRUE(cast->isRemote());
  // RecordingManager's answers are a base for the method plus the argument, here 2000 + 4. The
  // number therefore proves that both the method and its argument made the trip through the new
  // proxy and the stub.
  EXPECT_EQ(static_cast<int32_t>(cast->stopService(4)), 2004);

  // Registration and lookups in this process give the object itself.
  EXPECT_EQ(IManagerService::tryGetService("local"), nullptr);
  ASSERT_EQ(manager->registerAsService("local"), OK);
  EXPECT_EQ(IManagerService::tryGetService("local"), manager);
  // Asking for the stub makes no difference for an object registered in this same process: the
  // lookup gives the identical pointer, not a wrapper.
  EXPECT_EQ(IManagerService::getService("local", /*getStub=*/true), manager);
  // Under a descriptor the object does not implement, nothing is found.
  EXPECT_EQ(IServiceStatusCallback::tryGetService("local"), nullptr);

  // Without a service manager (the run directory is not a private directory) there are no notifications.
  const std::string file = run_dir_ + "/not-a-directory";
  ASSERT_EQ(system(("touch " + file).c_str()), 0);
  // The variable now names a regular file, so nothing can be created beneath it. It has to be set
  // back before the last check, which needs a usable directory.
  setenv("VENDOR_HIDL_RUN_DIR", file.c_str(), 1);
  EXPECT_FALSE(IManagerService::registerForNotifications("default", nullptr));
  class Listener : public ::android::hidl::manager::V1_0::IServiceNotification {
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override { return Void(); }
  };
  // A real listener is refused too, which shows that the null listener above is not the sole
  // reason for failure. The same kind of call succeeds once the directory is restored.
  EXPECT_FALSE(IServiceStatusCallback::registerForNotifications("default", new Listener));
  setenv("VENDOR_HIDL_RUN_DIR", run_dir_.c_str(), 1);
  EXPECT_TRUE(IServiceStatusCallback::registerForNotifications("default", new Listener));
}

TEST_F(ManagerClassesTest, StubsCarryLocalCallbacksAndTheImplementationSettings) {
  sp<RecordingManager> manager = new RecordingManager;
  ::android::hardware::setMinSchedulerPolicy(manager, 1, -7);
  ::android::hardware::setRequestingSid(manager, true);
  // The policy and the SID request were set on the implementation while it had no stub. The stub
  // made here takes them over, which the next checks read back as 1, -7 and true.
  sp<IBinder> binder = StubOf(manager);
  auto* stub = dynamic_cast<BnHwManagerService*>(binder->localBinder());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->schedPolicy(), 1);
  EXPECT_EQ(stub->schedPriority(), -7);
  EXPECT_TRUE(stub->isRequestingSid());
  EXPECT_EQ(stub->getImpl(), manager);

  // A local callback travels as the binder of its own new stub; the manager's stub, which lives in the
  // same process, hands the implementation the local object itself.
  sp<BpHwManagerService> proxy = new BpHwManagerService(binder);
  sp<RecordingCallback> callback = new RecordingCallback;
  // The call runs from the proxy through the stub into the recording implementation, which answers
  // 1000 + 5 and calls the callback back with 5 and -5.
  Return<int32_t> started = proxy->startService(5, callback);
  ASSERT_TRUE(started.isOk());
  EXPECT_EQ(static_cast<int32_t>(started), 1005);
  EXPECT_NE(dynamic_cast<BnHwServiceStatusCallback*>(StubOf(callback)->localBinder()), nullptr);
  ASSERT_EQ(manager->Callbacks().size(), 1u);
  // Compares raw addresses: a proxy around the callback's stub would behave alike but fail here.
  EXPECT_EQ(manager->Callbacks()[0].get(), static_cast<IServiceStatusCallback*>(callback.get()));
  EXPECT_THAT(Texts(callback->recorder), ElementsAre("onServiceStart", "onServiceEnd 5", "onServiceError -5"));
  // A null callback arrives as null.
  EXPECT_EQ(static_cast<int32_t>(proxy->startService(6, nullptr)), 1006);
  EXPECT_EQ(manager->Callbacks()[1], nullptr);
  EXPECT_THAT(Texts(manager->recorder), ElementsAre("startService 5 callback=local", "startService 6 callback=null"));

  // The live-stub map forgets a stub when it goes.
  wp<IBinder> weak = binder;
  // The proxy also holds the binder, so both references must go before the stub can be destroyed.
  // The manager stays alive, so the empty entry found under its address is due to the stub's end
  // and not to the implementation's.
  proxy.clear();
  binder.clear();
  EXPECT_EQ(weak.promote(), nullptr);
  EXPECT_EQ(::android::hardware::details::gBnMap.get(manager.get()).promote(), nullptr);
}

TEST_F(ManagerClassesTest, PassThroughWrappersCallTheImplementationDirectly) {
  sp<RecordingManager> manager = new RecordingManager;
  // The wrapper is made by the factory registered for the object's interface, and is handed back
  // as the base type; the dynamic_cast confirms which class the factory chose.
  sp<IBase> wrapped = ::android::hardware::details::wrapPassthroughInternal(manager);
  auto* wrapper = dynamic_cast<BsManagerService*>(wrapped.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_FALSE(wrapper->isRemote());
  EXPECT_EQ(static_cast<int32_t>(wrapper->resume(3)), 5003);
  std::vector<std::string> chain;
  // The callback runs before interfaceChain returns, so chain is complete at the next check. The
  // entries are copied into strings, since the vector passed in is only lent for the duration of
  // the callback.
  ASSERT_TRUE(wrapper->interfaceChain([&](const hidl_vec<hidl_string>& value) {
                       for (const auto& entry : value) chain.push_back(entry);
                     }).isOk());
  EXPECT_THAT(chain, ElementsAre(IManagerService::descriptor, IBase::descriptor));
  EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());

  // A remote callback is passed as the very same proxy.
  sp<FakeRemote> remote = new FakeRemote;
  sp<IServiceStatusCallback> remote_callback = new BpHwServiceStatusCallback(remote);
  ASSERT_TRUE(wrapper->startService(1, remote_callback).isOk());
  // Equal pointers mean no wrapper was put around the proxy; the local callback below gets one.
  EXPECT_EQ(manager->Callbacks().back(), remote_callback);
  // A local callback is passed in its own pass-through wrapper, whose calls reach it.
  sp<RecordingCallback> local = new RecordingCallback;
  ASSERT_TRUE(wrapper->startService(2, local).isOk());
  EXPECT_NE(dynamic_cast<BsServiceStatusCallback*>(manager->Callbacks().back().get()), nullptr);
  EXPECT_THAT(Texts(local->recorder), ElementsAre("onServiceStart", "onServiceEnd 2", "onServiceError -2"));

  // A local callback that cannot be wrapped fails the call; the implementation is not called.
  auto& wrappers = ::android::hardware::details::getBsConstructorMap();
  // The factory map is shared by the whole process, so the entry is saved first and put back right
  // after the one call that needs it missing. Later wrapping of callbacks, in this test or
  // another, depends on that.
  auto factory = wrappers.get(IServiceStatusCallback::descriptor);
  wrappers.erase(IServiceStatusCallback::descriptor);
  // Taken after the earlier successful calls. An unchanged count shows the refusal came before the
  // implementation was reached, and the same number is the starting point for the queue check at
  // the end.
  const size_t calls = manager->recorder.Calls().size();
  Return<int32_t> refused = wrapper->startService(3, local);
  wrappers.set(IServiceStatusCallback::descriptor, factory);
  EXPECT_EQ(refused.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(refused.getStatus().exceptionMessage(), "Cannot wrap passthrough interface.");
  EXPECT_EQ(static_cast<int32_t>(refused), 0);
  EXPECT_EQ(manager->recorder.Calls().size(), calls);

  // notifySyspropsChanged is queued; a full queue (3000 waiting) refuses the next one.
  manager->HoldSysprops(true);
  ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
  // Waits until the first notification has left the queue and is held inside the implementation.
  // Without this it might still occupy a place, and the last of the 3000 calls in the loop would
  // be refused instead of the one after it.
  ASSERT_TRUE(manager->WaitUntilSyspropsWaiting());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk()) << i;
  Return<void> full = wrapper->notifySyspropsChanged();
  EXPECT_EQ(full.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(full.getStatus().exceptionMessage(), "Passthrough oneway function queue exceeds maximum size.");
  manager->HoldSysprops(false);
  // One held call plus 3000 queued ones arrive after the release. The refused call is number 3002
  // and must add nothing.
  EXPECT_TRUE(manager->recorder.WaitFor(calls + 3001));
}

TEST_F(ManagerClassesTest, UnlinkToDeathRemovesTheMostRecentLinkOfARecipient) {
  sp<FakeRemote> remote = new FakeRemote;
  sp<BpHwManagerService> proxy = new BpHwManagerService(remote);
  sp<DeathRecorder> recipient = new DeathRecorder;
  EXPECT_FALSE(static_cast<bool>(proxy->linkToDeath(nullptr, 0)));
  ASSERT_TRUE(static_cast<bool>(proxy->linkToDeath(recipient, 1)));
  // The same recipient is linked twice with different cookies, so the cookie reported at death
  // tells which link the unlink removed. Cookie 2 is the newer and goes, leaving cookie 1 to be
  // told.
  ASSERT_TRUE(static_cast<bool>(proxy->linkToDeath(recipient, 2)));
  EXPECT_TRUE(static_cast<bool>(proxy->unlinkToDeath(recipient)));
  remote->Die();
  EXPECT_THAT(recipient->Cookies(), ElementsAre(1u));
  // The death notice does not use up the link, so it can still be removed once. Two links allow
  // two unlinks, and the third attempt fails.
  EXPECT_TRUE(static_cast<bool>(proxy->unlinkToDeath(recipient)));
  EXPECT_FALSE(static_cast<bool>(proxy->unlinkToDeath(recipient)));
  // A dead object takes no link.
  EXPECT_FALSE(static_cast<bool>(proxy->linkToDeath(recipient, 3)));
}

TEST_F(ManagerClassesTest, ProxyFailuresGiveANonOkStatusAndValueZero) {
  // Each row scripts one FakeRemote and is tried on a method with a result and on one without, so
  // both kinds of generated proxy code are covered.
  struct Row {
    const char* situation;
    status_t answer;
    std::function<void(Parcel*)> reply;
    status_t error;  // the status's transaction error
  };
  const std::vector<Row> rows = {
      {"transaction fails", ::android::DEAD_OBJECT, nullptr, ::android::DEAD_OBJECT},
      {"no status in the reply", OK, nullptr, ::android::NOT_ENOUGH_DATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    sp<FakeRemote> remote = new FakeRemote;
    remote->answer = row.answer;
    remote->write_reply = row.reply;
    sp<BpHwManagerService> manager = new BpHwManagerService(remote);
    Return<int32_t> result = manager->getThermalCondition();
    EXPECT_EQ(result.getStatus().transactionError(), row.error);
    EXPECT_EQ(static_cast<int32_t>(result), 0);
    sp<BpHwServiceStatusCallback> callback = new BpHwServiceStatusCallback(remote);
    EXPECT_EQ(callback->onServiceEnd(1).getStatus().transactionError(), row.error);
  }
  // A status without the result that should follow it.
  sp<FakeRemote> remote = new FakeRemote;
  // A callback reply consists of a status alone. stopService reads that status successfully and
  // then finds no int32 after it, so the failure comes from the second read.
  remote->write_reply = [](Parcel* reply) { encoding::writeCallbackReply(reply); };
  Return<int32_t> short_reply = sp<BpHwManagerService>(new BpHwManagerService(remote))->stopService(1);
  EXPECT_EQ(short_reply.getStatus().transactionError(), ::android::NOT_ENOUGH_DATA);
  EXPECT_EQ(static_cast<int32_t>(short_reply), 0);
  // A local callback for which no binder can be made: nothing is sent, UNKNOWN_ERROR.
  auto& stubs = ::android::hardware::details::getBnConstructorMap();
  auto factory = stubs.get(IServiceStatusCallback::descriptor);
  stubs.erase(IServiceStatusCallback::descriptor);
  sp<FakeRemote> silent = new FakeRemote;
  // The callback must be a new object: one that already had a stub could travel without the
  // missing factory. The transaction count stays at 0 because the binder is needed while the
  // request is being built, before it is sent.
  Return<int32_t> unsent = sp<BpHwManagerService>(new BpHwManagerService(silent))->startService(1, new RecordingCallback);
  // Restored before the checks, as the map is shared by the process and other tests need this
  // factory to send callbacks.
  stubs.set(IServiceStatusCallback::descriptor, factory);
  EXPECT_EQ(unsent.getStatus().transactionError(), ::android::UNKNOWN_ERROR);
  EXPECT_EQ(static_cast<int32_t>(unsent), 0);
  EXPECT_EQ(silent->transactions, 0);
}

// An implementation whose call fails: the stub answers with that status, not with a made-up result.
class FailingManager : public RecordingManager {
 public:
  // Overrides the recording version and records nothing itself. That is why the recorder can be
  // expected to stay empty even though one row below does reach this method.
  Return<int32_t> stopService(int32_t) override {
    return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "no such service");
  }
};

TEST_F(ManagerClassesTest, MalformedRequestsAreAnsweredWithAnErrorAndCallNothing) {
  sp<RecordingManager> manager = new FailingManager;
  sp<RecordingCallback> callback = new RecordingCallback;
  sp<IBinder> manager_stub = StubOf(manager);
  sp<IBinder> callback_stub = StubOf(callback);
  // A row tells apart two kinds of failure: the transaction itself answers an error, or it answers
  // OK and the reply carries an exception. The exception field is compared only in the second
  // case.
  struct Row {
    const char* request;
    bool to_manager;
    uint32_t code;
    std::function<void(Parcel*)> write;
    status_t status;      // what the transaction answers
    int32_t exception;    // the reply's exception when it answers OK
  };
  const char* kManager = IManagerService::descriptor;
  const char* kCallback = IServiceStatusCallback::descriptor;
  const std::vector<Row> rows = {
      {"callback token at the manager", true, IManagerService::kStopService,
       [&](Parcel* p) { encoding::writeOnServiceEndRequest(p, 1); }, ::android::BAD_TYPE, 0},
      {"manager token at the callback", false, IServiceStatusCallback::kOnServiceEnd,
       [&](Parcel* p) { encoding::writeStopServiceRequest(p, 1); }, ::android::BAD_TYPE, 0},
      {"missing int32", true, IManagerService::kSuspend, [&](Parcel* p) { p->writeInterfaceToken(kManager); },
       ::android::NOT_ENOUGH_DATA, 0},
      {"missing code", false, IServiceStatusCallback::kOnServiceError,
       [&](Parcel* p) { p->writeInterfaceToken(kCallback); }, ::android::NOT_ENOUGH_DATA, 0},
      {"vector header of the wrong size", true, IManagerService::kPushFile,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         p->writeInt32(1);
         size_t handle;
         // Eight bytes are too few for a hidl_vec header, which holds a pointer, a size and an
         // ownership flag.
         uint64_t small = 0;
         p->writeBuffer(&small, sizeof(small), &handle);
       },
       ::android::BAD_VALUE, 0},
      {"elements missing from a vector of two", true, IManagerService::kPushFile,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         p->writeInt32(1);
         hidl_vec<FileTransferRequest> header;
         // The header claims two elements but has no data, and the embedded buffer written below
         // is null with length 0, so the claimed size and the delivered bytes disagree.
         header.setToExternal(nullptr, 2);
         size_t handle, elements;
         p->writeBuffer(&header, sizeof(header), &handle);
         p->writeEmbeddedBuffer(nullptr, 0, &elements, handle, 0);
       },
       ::android::BAD_VALUE, 0},
      {"a string without its characters", true, IManagerService::kDeletePath,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         p->writeInt32(1);
         // Even an empty string is sent with its terminating character, so a null buffer is not a
         // valid empty path. Unlike the vector rows, this one is answered with OK and a null
         // pointer exception inside the reply.
         hidl_string path;
         size_t handle, characters;
         p->writeBuffer(&path, sizeof(path), &handle);
         p->writeEmbeddedBuffer(nullptr, 0, &characters, handle, 0);
       },
       OK, Status::EX_NULL_POINTER},
      {"firmware request cut short", true, IManagerService::kUpdateFirmware,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         uint8_t bytes[100] = {};
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
       },
       ::android::BAD_VALUE, 0},
      {"unknown code", true, 11, [&](Parcel* p) { p->writeInterfaceToken(kManager); },
       ::android::UNKNOWN_TRANSACTION, 0},
      {"implementation call fails", true, IManagerService::kStopService,
       [&](Parcel* p) { encoding::writeStopServiceRequest(p, 1); }, OK, Status::EX_ILLEGAL_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Parcel data, reply;
    row.write(&data);
    // A stub hands over its reply by running the callback given to transact. The flag shows that
    // an OK answer really came with a reply, even when that reply holds an exception.
    bool replied = false;
    const status_t status = (row.to_manager ? manager_stub : callback_stub)
                                ->transact(row.code, data, &reply, 0, [&](Parcel&) { replied = true; });
    EXPECT_EQ(status, row.status);
    if (status == OK) {
      EXPECT_TRUE(replied);
      Status reply_status;
      ASSERT_EQ(readFromParcel(&reply_status, reply), OK);
      EXPECT_EQ(reply_status.exceptionCode(), row.exception);
    }
  }
  // Checked after all the rows, so a single request wrongly let through to a recording method
  // would show up here.
  EXPECT_TRUE(manager->recorder.Calls().empty());
  EXPECT_TRUE(callback->recorder.Calls().empty());

  // Random requests behind a good token: an error or a served call, never a crash; a request that is
  // refused calls nothing.
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    Parcel data, reply;
    data.writeInterfaceToken(kManager);
    // Zero to five values follow the token. Zero leaves a request with nothing but the token,
    // which a method without arguments can still serve.
    const int values = static_cast<int>(random() % 6);
    for (int i = 0; i < values; ++i) {
      switch (random() % 4) {
        case 0:
          data.writeInt32(static_cast<int32_t>(random()));
          break;
        case 1: {
          // Lengths run from 0 to 159 bytes, so the buffers include empty ones and ones of a wrong
          // size for the structure being read.
          std::vector<uint8_t> bytes(random() % 160, static_cast<uint8_t>(random()));
          size_t handle;
          data.writeBuffer(bytes.data(), bytes.size(), &handle);
          break;
        }
        case 2: {
          std::vector<uint8_t> bytes(random() % 40, 'x');
          size_t handle;
          // The parent handle (0 to 2) and offset (0 to 63) are drawn without regard to what was
          // written before, so they may name a buffer that does not exist or a place outside it. A
          // null pointer may also come with a length above 0.
          data.writeEmbeddedBuffer(random() % 2 ? bytes.data() : nullptr, bytes.size(), &handle, random() % 3,
                                   random() % 64);
          break;
        }
        default:
          data.writeStrongBinder(random() % 2 ? callback_stub : nullptr);
          break;
      }
    }
    const size_t before = manager->recorder.Calls().size();
    // Gives the codes 1 to 10; the table above already covers 11, which is unknown.
    const uint32_t code = 1 + random() % 10;
    const status_t status = manager_stub->transact(code, data, &reply);
    // Only refused transactions are held to the unchanged count. A request that happens to be well
    // formed may be served and recorded.
    if (status != OK) {
      EXPECT_EQ(manager->recorder.Calls().size(), before) << "code " << code;
    }
  }
}

TEST_F(ManagerClassesTest, TraceSectionsOfEachSideWhenTheHalTagIsOn) {
  std::vector<std::string> sections;
  std::mutex mutex;
  // The sink refers to this test's vector and mutex, so it must be removed before they go out of
  // scope, as is done before the final check. The tracing state is global and would otherwise
  // outlast the test.
  atrace_set_sink([&](bool begin, const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    sections.push_back(begin ? std::string(name) : "end");
  });
  sp<RecordingManager> manager = new RecordingManager;
  sp<BpHwManagerService> proxy = new BpHwManagerService(StubOf(manager));
  sp<BsManagerService> wrapper = new BsManagerService(manager);
  sp<RecordingCallback> callback = new RecordingCallback;
  sp<BpHwServiceStatusCallback> callback_proxy = new BpHwServiceStatusCallback(StubOf(callback));

  ASSERT_TRUE(proxy->standby(1).isOk());
  // The first call is made with the tag still off and must leave no trace; the same call is then
  // repeated with the tag on.
  EXPECT_TRUE(sections.empty());
  atrace_set_enabled_tags(ATRACE_TAG_HAL);
  ASSERT_TRUE(proxy->standby(1).isOk());
  ASSERT_TRUE(wrapper->getThermalCondition().isOk());
  ASSERT_TRUE(callback_proxy->onServiceStart().isOk());
  ASSERT_TRUE(wrapper->interfaceDescriptor([&](const hidl_string&) {
                       std::lock_guard<std::mutex> lock(mutex);
                       sections.push_back("callback");
                     }).isOk());
  atrace_set_enabled_tags(0);
  atrace_set_sink(nullptr);
  // The server section opens and closes inside the client's, which gives two ends in a row. A
  // pass-through call has one section, and for interfaceDescriptor it ends before the callback
  // runs, so the time spent in the callback is not counted.
  EXPECT_THAT(sections, ElementsAre("HIDL::IManagerService::standby::client", "HIDL::IManagerService::standby::server",
                                    "end", "end", "HIDL::IManagerService::getThermalCondition::passthrough", "end",
                                    "HIDL::IServiceStatusCallback::onServiceStart::client",
                                    "HIDL::IServiceStatusCallback::onServiceStart::server", "end", "end",
                                    "HIDL::IManagerService::interfaceDescriptor::passthrough", "end", "callback"));
}

TEST_F(ManagerClassesTest, DefaultBaseMethodsOfALocalImplementation) {
  sp<RecordingCallback> callback = new RecordingCallback;
  EXPECT_FALSE(callback->isRemote());
  EXPECT_TRUE(callback->ping().isOk());
  EXPECT_TRUE(callback->debug(::android::hardware::hidl_handle(), {}).isOk());
  EXPECT_TRUE(callback->setHALInstrumentation().isOk());
  EXPECT_TRUE(static_cast<bool>(callback->linkToDeath(new DeathRecorder, 1)));
  EXPECT_FALSE(static_cast<bool>(callback->linkToDeath(nullptr, 1)));
  // This recipient was never linked, yet the answer is true: a local object accepts the request
  // without looking up a link. Only a null recipient is refused, in the check above.
  EXPECT_TRUE(static_cast<bool>(callback->unlinkToDeath(new DeathRecorder)));
  DebugInfo info;
  ASSERT_TRUE(callback->getDebugInfo([&](const DebugInfo& value) { info = value; }).isOk());
  // A local implementation does not report its process or address: the id is -1 and the pointer 0,
  // so callers must not take them for real values.
  EXPECT_EQ(info.pid, -1);
  EXPECT_EQ(info.ptr, 0u);
  EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
  EXPECT_TRUE(callback->notifySyspropsChanged().isOk());
}

}  // namespace
