// Writes seed corpora of the fuzz targets from the code's own encoders into the folder named on the
// command line, one sub-folder per target.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include "camera/stats/awb/awb_eeprom_calibration.h"
#include "fuzz/hidl_codec.h"
#include "ipu/link/message_impl.h"
#include "ipu/link/testing/link_test.pb.h"
#include "platform/camera/chi_pd_library.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/qmi/qmi_idl.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/teeui/message_types.h"
#include "platform/trusted_app/teeui/msg_formatting.h"
#include "sensors/kelm/kelm_debug_v01.h"
#include "sns_client.pb.h"
#include "sns_std.pb.h"
#include "vendor/vellor_orvenna/proto/filter.pb.h"

using Bytes = std::vector<uint8_t>;
// Shared by all the generators through Put(). main() sets it before it calls the first of them,
// and nothing changes it afterwards.
std::string out_root;

// Writes one seed as out_root/target/name and makes the folder on first use. An existing file of
// that name is replaced, so names must differ within a target, while a second run simply refreshes
// the corpus. Empty bytes still give a file, of length zero.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string folder = out_root + "/" + target;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// b must be another vector than *to, because inserting a vector's own range into itself is
// undefined.
void Append(Bytes* to, const Bytes& b) { to->insert(to->end(), b.begin(), b.end()); }
// Low byte first, and bits above 16 are dropped: -20 cast to uint16_t is 0xffec and goes out as ec
// ff. Callers keep lengths below 65536.
void U16(Bytes* to, uint32_t v) { to->push_back(v & 0xff); to->push_back((v >> 8) & 0xff); }
// Low byte first whatever the host's byte order: 1500 is 0x5dc and goes out as dc 05 00 00.
void U32(Bytes* to, uint32_t v) { for (int i = 0; i < 4; ++i) to->push_back((v >> (8 * i)) & 0xff); }
// The characters without a terminating zero; callers whose format needs one push it themselves.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sets every field once (sub-messages to a depth of two).
void Fill(google::protobuf::Message* m, int depth) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Setting one member of a oneof clears the others, so the first member alone is set and the
    // later ones are passed over.
    if (f->containing_oneof() != nullptr && f->index_in_oneof() != 0) continue;
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      // A repeated field gets a single element, with a value other than the singular one. The
      // values vary the encoded length: as varints, 7 takes one byte, 300 two and 1234567 three,
      // while a negative int32 takes ten.
      case FieldDescriptor::CPPTYPE_INT32: rep ? r->AddInt32(m, f, -3) : r->SetInt32(m, f, 7); break;
      case FieldDescriptor::CPPTYPE_INT64: rep ? r->AddInt64(m, f, -5) : r->SetInt64(m, f, 1234567); break;
      case FieldDescriptor::CPPTYPE_UINT32: rep ? r->AddUInt32(m, f, 3) : r->SetUInt32(m, f, 300); break;
      case FieldDescriptor::CPPTYPE_UINT64: rep ? r->AddUInt64(m, f, 9) : r->SetUInt64(m, f, 1u << 20); break;
      case FieldDescriptor::CPPTYPE_FLOAT: rep ? r->AddFloat(m, f, 1.5f) : r->SetFloat(m, f, -2.25f); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: rep ? r->AddDouble(m, f, 0.5) : r->SetDouble(m, f, 3.0); break;
      case FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(m, f, true) : r->SetBool(m, f, true); break;
      case FieldDescriptor::CPPTYPE_STRING: rep ? r->AddString(m, f, "ab") : r->SetString(m, f, "xyz"); break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // Takes the enum value declared last, which need not have the largest number. The index is
        // valid because a protobuf enum has at least one value.
        const auto* v = f->enum_type()->value(f->enum_type()->value_count() - 1);
        rep ? r->AddEnum(m, f, v) : r->SetEnum(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The depth is what ends the recursion for types that contain themselves. Called with 2,
        // the message, its children and their children are filled; sub-messages below that stay
        // unset.
        if (depth > 0) Fill(rep ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth - 1);
        break;
    }
  }
}

// Builds one filled message per sample type. To cover another type, add an instance to the list;
// the seed's name prefix and file name come from its descriptor.
void SensorMessages() {
  std::vector<google::protobuf::Message*> samples = {new sns_std_request(), new sns_client_request_msg(),
                                                     new orvenna::pb::FIRFilter(), new sns_std_attr_event()};
  for (auto* m : samples) {
    Fill(m, 2);
    Bytes seed = Of(m->GetDescriptor()->full_name());
    // The zero ends the type name. The target searches for the first zero byte, looks up what
    // stands before it and parses the rest as that type, so the message must start directly after
    // it.
    seed.push_back(0);
    Append(&seed, Of(m->SerializeAsString()));
    Put("sensor_messages_fuzzer", m->GetDescriptor()->full_name(), seed);
  }
}

qmi_idl_service_object_type Kelm() { return kelm_debug_get_service_object_v01(); }
// Encodes a C record as a QMI message body. The record must be the struct that belongs to kind and
// id, with len its sizeof. The body is encoded into an 8192-byte buffer and cut to the n bytes
// written; a failed encode aborts, so no partial seed is stored.
Bytes Encode(qmi_idl_type_of_message_type kind, uint16_t id, const void* record, uint32_t len) {
  Bytes body(8192);
  uint32_t n = 0;
  if (qmi_idl_message_encode(Kelm(), kind, id, record, len, body.data(), body.size(), &n) != QMI_NO_ERR) abort();
  body.resize(n);
  return body;
}
// Makes calibration values that differ per axis, so that mixed-up axes would show: Cal(0.5f) gives
// offsets 0.5, 1.5, 2.5 and cross-axis terms 0, 0.125, 0.25. Fields not assigned here stay zero
// from the memset.
cal_params Cal(float base) {
  cal_params p;
  memset(&p, 0, sizeof(p));
  for (int i = 0; i < 3; ++i) p.offset[i] = base + i, p.scale_factor[i] = 1.0f, p.cross_axis[i] = 0.125f * i;
  p.offset_temp_celsius = 25.0f;
  p.offset_source = 1;
  return p;
}

void Kelm_() {
  // Service requests: frame header (kind, reserved, msg id, txn id) and the encoded body.
  auto packet = [](uint16_t id, uint32_t txn, const Bytes& body) {
    Bytes frame = {2, 0};
    U16(&frame, id);
    U32(&frame, txn);
    Append(&frame, body);
    Bytes p;
    // The prefix counts the frame with its 8-byte header but not itself. A request with an empty
    // body therefore starts with 08 00 and takes 10 bytes in all. Encode() limits bodies to 8192
    // bytes, so the length fits in 16 bits.
    U16(&p, frame.size());
    Append(&p, frame);
    return p;
  };
  kelm_debug_push_saved_cal_params_req_msg_v01 push;
  // Clearing the record also clears the _valid flags. An optional field is encoded when its flag
  // is set, so only the parts marked below reach the body.
  memset(&push, 0, sizeof(push));
  push.saved_params_available = 1;
  push.gyro_valid = 1;
  push.gyro = Cal(0.5f);
  kelm_debug_config_req_msg_v01 config{1, 1};
  Bytes all = packet(KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, 7,
                     Encode(QMI_IDL_REQUEST, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &push, sizeof(push)));
  Put("qmi_service_request_fuzzer", "push_saved", all);
  Put("qmi_service_request_fuzzer", "config",
      packet(KELM_DEBUG_CONFIG_REQ_V01, 8, Encode(QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, &config, sizeof(config))));
  // Three requests in one input, 30 bytes together. The length prefixes are what separates them,
  // and the transaction ids 1, 2, 3 keep them apart.
  Bytes several = packet(KELM_DEBUG_CANCEL_REQ_V01, 1, {});
  Append(&several, packet(KELM_DEBUG_VERSION_REQ_V01, 2, {}));
  Append(&several, packet(KELM_DEBUG_FORCE_CRASH_REQ_V01, 3, {}));
  Put("qmi_service_request_fuzzer", "empty_bodies", several);

  kelm_debug_cal_params_ind_msg_v01 ind;
  memset(&ind, 0, sizeof(ind));
  ind.gyro_valid = 1;
  ind.gyro = Cal(0.5f);
  Put("kelm_cal_file_fuzzer", "gyro", Encode(QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01, &ind, sizeof(ind)));
  // The same record is extended and encoded again: gyro is still set from the first seed, so this
  // one carries all three sensors.
  ind.accel_valid = 1;
  ind.accel = Cal(-1.0f);
  ind.mag_valid = 1;
  ind.mag = Cal(40.0f);
  Put("kelm_cal_file_fuzzer", "all_three", Encode(QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01, &ind, sizeof(ind)));
  Put("kelm_cal_file_fuzzer", "empty", {});

  auto* log = new kelm_debug_log_ind_msg_v01();
  memset(log, 0, sizeof(*log));
  // Log entries as packed bytes: a 32-bit number, two single bytes, then text ended by a zero. The
  // first entry takes 4 + 2 + 9 + 1 = 16 bytes and the second 4 + 2 + 1 + 1 = 8, so log_len
  // becomes 24.
  Bytes entries;
  U32(&entries, 1500);
  entries.push_back(1);
  entries.push_back(2);
  Append(&entries, Of("sensor up"));
  entries.push_back(0);
  U32(&entries, 2750);
  entries.push_back(4);
  entries.push_back(0);
  Append(&entries, Of("x"));
  entries.push_back(0);
  memcpy(log->log, entries.data(), entries.size());
  log->log_len = entries.size();
  log->total_dropped_valid = 1;
  log->total_dropped = 3;
  log->total_messages_valid = 1;
  log->total_messages = 40;
  Put("kelm_log_fuzzer", "two_entries", Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, log, sizeof(*log)));
  // With the flags off the two totals are left out of the encoding, although their values are
  // still in the record.
  log->total_dropped_valid = 0;
  log->total_messages_valid = 0;
  // Six bytes are the first entry's number and its two single bytes, so the log ends where the
  // text would begin.
  log->log_len = 6;
  Put("kelm_log_fuzzer", "header_only", Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, log, sizeof(*log)));
}

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;

// Flattens a parcel to bytes for a seed. File descriptors cannot travel as bytes, so callers that
// need them take their number through fd_count and store it in the seed header. A parcel that
// cannot be serialized aborts the run.
Bytes Wire(const Parcel& p, size_t* fd_count = nullptr) {
  fuzz_support::HidlCodec codec([] { return sp<IBinder>(); });
  Bytes bytes;
  std::vector<int> fds;
  if (p.Serialize(&codec, &bytes, &fds) != android::OK) abort();
  if (fd_count != nullptr) *fd_count = fds.size();
  return bytes;
}

void Hidl() {
  // Parcel: flags (descriptor count), steps, bytes.
  {
    Parcel p;
    p.writeInterfaceToken(hidl_testing::kEchoDescriptor);
    p.writeInt32(-3);
    p.writeInt64(1ll << 40);
    p.writeCString("hello");
    // The second byte counts the step bytes after it: four steps for the four values written
    // above, in the same order. Change the writes and the steps together.
    Bytes seed = {0, 4, 5, 0, 1, 4};
    Append(&seed, Wire(p));
    Put("hidl_parcel_fuzzer", "values", seed);
  }
  {
    Parcel p;
    hidl_string s("a string");
    android::hardware::writeStringToParcel(s, &p);
    Bytes seed = {0, 3, 6 + 12 * 1, 7 + 12 * 9, 4};
    Append(&seed, Wire(p));
    Put("hidl_parcel_fuzzer", "string", seed);
  }
  {
    Parcel p;
    hidl_vec<hidl_string> words;
    words.resize(2);
    words[0] = "one";
    words[1] = "two";
    android::hardware::writeStringVectorToParcel(words, &p);
    p.writeStrongBinder(nullptr);
    // One descriptor and one integer. A native handle stores its descriptors first, so data[0] is
    // the open file and data[1] the plain number.
    native_handle_t* h = native_handle_create(1, 1);
    h->data[0] = open("/dev/null", O_RDONLY);
    h->data[1] = 42;
    // NoDup makes the parcel refer to this handle's own descriptor instead of a duplicate, so the
    // handle must stay open until Wire() has run.
    p.writeNativeHandleNoDup(h);
    size_t fds = 0;
    // Has to come before the seed header is built, because it fills in fds, the header's first
    // byte.
    Bytes wire = Wire(p, &fds);
    Bytes seed = {static_cast<uint8_t>(fds), 3, 6 + 12 * 1, 11, 9};
    Append(&seed, wire);
    Put("hidl_parcel_fuzzer", "vector_binder_handle", seed);
  }
  // Transport: flags, type, code, descriptor count, target, payload length, payload.
  {
    Parcel p;
    p.writeInterfaceToken(hidl_testing::kEchoDescriptor);
    p.writeStrongBinder(nullptr);
    p.writeInt32(5);
    Bytes payload = Wire(p);
    Bytes seed = {0, 1, 2, 0, 0};
    U16(&seed, payload.size());
    Append(&seed, payload);
    // A release of an object the server never lent, then a one-way call.
    Append(&seed, {0, 3, 1, 0, 1, 0, 0});
    // Repeats the first call's type, code, target and payload; the flag byte alone differs.
    Append(&seed, {0x40, 1, 2, 0, 0});
    U16(&seed, payload.size());
    Append(&seed, payload);
    Put("hidl_transport_fuzzer", "calls", seed);
  }
  {
    Parcel p;
    p.writeInterfaceToken(hidl_testing::kEchoDescriptor);
    hidl_string s("label");
    android::hardware::writeStringToParcel(s, &p);
    Bytes payload = Wire(p);
    // The length and payload are complete here. What sets this seed apart is the flag 0x02, not
    // missing bytes.
    Bytes seed = {0x02, 1, 1, 0, 0};
    U16(&seed, payload.size());
    Append(&seed, payload);
    Put("hidl_transport_fuzzer", "cut_short", seed);
  }
  // Manager stubs: stub, code, descriptor count, parcel.
  namespace enc = vendor::vellor_tessarel::V1_0::encoding;
  // The descriptor count comes from the parcel itself, so callers give just the stub, the code and
  // the file name. Stub 1 is used for the callback request and stub 0 for the rest.
  auto stub_seed = [](uint8_t stub, uint8_t code, const Parcel& p, const std::string& name) {
    size_t fds = 0;
    Bytes wire = Wire(p, &fds);
    Bytes seed = {stub, code, static_cast<uint8_t>(fds)};
    Append(&seed, wire);
    Put("manager_stub_fuzzer", name, seed);
  };
  {
    Parcel p;
    enc::writeStopServiceRequest(&p, 6);
    stub_seed(0, 2, p, "stop_service");
  }
  {
    Parcel p;
    enc::writeStartServiceRequest(&p, 3, nullptr);
    stub_seed(0, 1, p, "start_service");
  }
  {
    Parcel p;
    enc::writeDeletePathRequest(&p, 1, hidl_string("/data/x"));
    stub_seed(0, 7, p, "delete_path");
  }
  {
    Parcel p;
    hidl_vec<vendor::vellor_tessarel::V1_0::FileTransferRequest> requests;
    requests.resize(1);
    requests[0].transferId = 4;
    requests[0].targetPath = "/data/f";
    enc::writePushFileRequest(&p, 2, requests);
    stub_seed(0, 6, p, "push_file");
  }
  {
    Parcel p;
    enc::writeOnServiceEndRequest(&p, 9);
    stub_seed(1, 2, p, "callback_end");
  }
  {
    Parcel p;
    p.writeInterfaceToken("android.hidl.base@1.0::IBase");
    stub_seed(0, 16 + 1, p, "interface_chain");
  }
}

void Teeui() {
  // Answers: message pick, buffer size pick, the framed fields.
  auto fields = [](std::initializer_list<Bytes> list) {
    // The scratch buffer bounds all fields of one answer together. Each write returns the stream
    // that the next one continues from, and the buffer is cut to the stream's size at the end.
    Bytes out(4096);
    teeui::msg::WriteStream w(out.data(), out.data() + out.size());
    for (const Bytes& f : list) w = teeui::msg::write(w, f.data(), f.size());
    out.resize(w.size());
    return out;
  };
  // A zero status word, the first field of the framed answers below.
  Bytes ok;
  U32(&ok, 0);
  Bytes seed = {0, 0};
  Append(&seed, fields({ok}));
  Put("qsee_answer_fuzzer", "prompt_ok", seed);
  seed = {1, 0};
  Append(&seed, fields({ok, Of("the message"), Bytes(32, 7)}));
  Put("qsee_answer_fuzzer", "fetch_result", seed);
  seed = {3, 3};
  Append(&seed, fields({ok, Bytes(32, 1)}));
  Put("qsee_answer_fuzzer", "handshake_small_buffer", seed);
  seed = {5, 0};
  Bytes pending;
  U32(&pending, 1);
  Append(&seed, fields({ok, pending}));
  Put("qsee_answer_fuzzer", "input_event", seed);
  // Keymaster: status, key offset, key length, then the key.
  seed = {8, 0};
  U32(&seed, 0);
  // The offset is 12 because three 4-byte words, status, offset and length, stand before the key.
  U32(&seed, 12);
  U32(&seed, 32);
  Append(&seed, Bytes(32, 0xab));
  Put("qsee_answer_fuzzer", "auth_token_key", seed);

  // trusted_appd: pick, flags, four words, payload length, payload.
  using namespace platform::trusted_app;
  // One request is 2 + 16 + 1 = 19 bytes plus the payload. The payload length is a single byte, so
  // a payload must stay within 255 bytes for the next request to be found.
  auto request = [](uint8_t pick, uint8_t flags, std::array<uint32_t, 4> args, const Bytes& payload) {
    Bytes r = {pick, flags};
    for (uint32_t a : args) U32(&r, a);
    r.push_back(payload.size() & 0xff);
    flags |= 0;
    Append(&r, payload);
    return r;
  };
  // Two words, then three strings that each follow their 32-bit length: 8 + 6 + 8 + 6 = 28 bytes.
  Bytes prompt;
  U32(&prompt, 0);
  U32(&prompt, 1);
  for (const Bytes& f : {Of("hi"), Of("data"), Of("en")}) {
    U32(&prompt, f.size());
    Append(&prompt, f);
  }
  // start "confirmationui" (pick 0 + 8), a prompt with regions from the input size, shut down.
  Bytes session = request(8, 0, {4096, 0, 0, 0}, {});
  Append(&session, request(1, 0x20, {0, 0, 0, 0}, prompt));
  Append(&session, request(3, 0, {0, 0, 0, 0}, {}));
  Put("trusted_appd_request_fuzzer", "confirmation_session", session);
  // Pick 0 starts the other application, and the session ends without the shut-down request used
  // above.
  Bytes keymaster = request(0, 0, {8192, 0, 0, 0}, {});
  Bytes km;
  U32(&km, 517);
  U32(&km, 8);
  Append(&keymaster, request(1, 0x20, {0, 0, 0, 0}, km));
  Put("trusted_appd_request_fuzzer", "keymaster_session", keymaster);
  Fault fault;
  fault.kind = Fault::kAnswer;
  fault.app = kConfirmationUiName;
  fault.answer = {1, 2, 3, 4};
  fault.times = 1;
  Bytes script = request(4, 0, {0, 0, 0, 0}, fault.Serialize());
  Append(&script, request(5, 0, {0, 0, 0, 0}, {}));
  Append(&script, request(6, 0, {0, 0, 0, 0}, {}));
  Append(&script, request(7, 0, {0, 0, 0, 0}, {}));
  Put("trusted_appd_request_fuzzer", "scripting", script);
  // The same answer fault on the second matching command only.
  fault.skip = 1;
  // The fault is serialized anew because the earlier script holds a copy made before skip was set;
  // times is still 1.
  Bytes skipping = request(4, 0, {0, 0, 0, 0}, fault.Serialize());
  Append(&skipping, request(5, 0, {0, 0, 0, 0}, {}));
  Append(&skipping, request(6, 0, {0, 0, 0, 0}, {}));
  Put("trusted_appd_request_fuzzer", "scripting_skip", skipping);
}

void Camera() {
  for (uint8_t blob : {0, 7, 19}) Put("awb_tuning_fuzzer", "blob_" + std::to_string(blob), {blob, 0});
  Bytes calib = {3, 1};
  wbcalib_data_t module;
  // The ratios run in opposite directions, rg from 0.9 up to 1.05 and bg from 1.1 down to 0.95, so
  // that swapped tables would differ.
  for (int i = 0; i < 16; ++i) module.rg_ratio[i] = 0.9f + 0.01f * i, module.bg_ratio[i] = 1.1f - 0.01f * i;
  // Copied as it lies in memory, so the seed depends on the struct's layout and must be made again
  // when that changes.
  Append(&calib, Bytes(reinterpret_cast<uint8_t*>(&module), reinterpret_cast<uint8_t*>(&module) + sizeof(module)));
  Put("awb_tuning_fuzzer", "module_calibration", calib);
  Bytes patch = {1, 0, 0x10, 0, 0, 8};
  // The eight bytes match the 8 that ends the header above; change both together.
  Append(&patch, Bytes(8, 0xff));
  Put("awb_tuning_fuzzer", "patched", patch);
  // Blobs cut to a length (flag bit 1, 3-byte length): inside the section and one byte short of its
  // end (both refused), and exactly the section's end.
  for (uint32_t cut : {20000u, 34503u, 34504u}) {
    // The length goes low byte first: 34503 is 0x86c7 and becomes c7 86 00. The casts are
    // required, since narrowing a variable inside braces does not compile.
    Put("awb_tuning_fuzzer", "cut_" + std::to_string(cut),
        {0, 2, static_cast<uint8_t>(cut), static_cast<uint8_t>(cut >> 8), static_cast<uint8_t>(cut >> 16)});
  }
  // Exposure sections cut to a length (2 bytes after the flags): the whole groups, the layout alone,
  // one byte short of it, the IR-mode group alone and one byte short of it.
  for (uint32_t cut : {17596u, 14382u, 14381u, 16780u, 16779u}) {
    // Two bytes are enough because the lengths stay below 65536: 17596 is 0x44bc and becomes bc
    // 44.
    Put("aec_tuning_fuzzer", "cut_" + std::to_string(cut),
        {0, 0, static_cast<uint8_t>(cut), static_cast<uint8_t>(cut >> 8)});
  }

  for (uint8_t n = 0; n < 10; ++n) Put("kernlet_weights_fuzzer", "network_" + std::to_string(n), {n, 1, 2, 3});
  // The top bit, giving 0x84, sets this seed apart from the plain network numbers 0 to 9 above.
  Bytes raw = {0x80 | 4};
  Append(&raw, Of("kernlet_latin_lstm_quant_model"));
  Put("kernlet_weights_fuzzer", "raw_short", raw);

  PDCalibrationData cal;
  // The whole struct is copied into the seed, so clearing it first gives the unused part of the
  // gain map and any padding fixed contents.
  memset(&cal, 0, sizeof(cal));
  cal.gainMapColumns = 4;
  cal.gainMapRows = 2;
  cal.gainMapShift = 3;
  // Four columns by two rows need exactly these eight gains. They include zero, negatives and both
  // ends of the int16_t range.
  const int16_t gains[8] = {8, 16, -4, 12, 1, 0, 32767, -32768};
  memcpy(cal.gainMap, gains, sizeof(gains));
  // Both seeds hold the same geometry and calibration data and differ in the flag byte, which
  // selects the kind of map.
  for (uint8_t flags : {1, 2}) {
    Bytes seed = {flags, 63, 31};
    U16(&seed, 400);
    U16(&seed, static_cast<uint16_t>(-20));
    seed.push_back(2);
    seed.push_back(2);
    const float roi[4] = {0.25f, 0.25f, 0.75f, 0.75f};
    Append(&seed, Bytes(reinterpret_cast<const uint8_t*>(roi), reinterpret_cast<const uint8_t*>(roi) + 16));
    Append(&seed, Bytes(reinterpret_cast<uint8_t*>(&cal), reinterpret_cast<uint8_t*>(&cal) + sizeof(cal)));
    Put("pd_calibration_fuzzer", flags == 1 ? "dense_16_bit" : "sparse", seed);
  }
}

void Link() {
  // Frames: flags, type, id, [DMA size in three bytes], length in two bytes, message bytes.
  oskel_test::Probe probe;
  probe.set_number(5);
  probe.set_data("probe");
  oskel::MessageImpl proto(1, probe, nullptr);
  // 9 is the length of the text without its terminating zero.
  oskel::MessageImpl raw(2, "raw bytes", 9, nullptr);
  auto frame = [](uint8_t flags, uint8_t type, uint8_t id, const oskel::MessageImpl& m, uint32_t dma) {
    Bytes f = {flags, type, id};
    // The three size bytes exist when flag bit 0 is set; otherwise the length follows the id
    // directly, as in both frames built below.
    if (flags & 1) f.push_back(dma & 0xff), f.push_back((dma >> 8) & 0xff), f.push_back((dma >> 16) & 0xff);
    const auto& r = m.record();
    U16(&f, r.message_buf_size);
    Append(&f, Bytes(static_cast<const uint8_t*>(r.message_buf),
                     static_cast<const uint8_t*>(r.message_buf) + r.message_buf_size));
    return f;
  };
  Bytes seed = frame(0, 3, 1, proto, 0);
  Append(&seed, frame(0, 3, 2, raw, 0));
  Put("link_frame_fuzzer", "messages", seed);
  // Two frames of five bytes, type 4 with id 9 and type 5 with id 1, both with a message length of
  // zero.
  Put("link_frame_fuzzer", "release_and_unknown", {0, 4, 9, 0, 0, 0, 5, 1, 0, 0});
}

int main(int argc, char** argv) {
  out_root = argv[1];
  SensorMessages();
  Kelm_();
  Hidl();
  Teeui();
  Camera();
  Link();
  return 0;
}
