// The sensor-core and chassis-gesture message libraries read messages that the sensor processor and
// its clients send. The input names the message type (its full name, then a zero byte; a name the
// pool does not know picks a type by its first two bytes) and the rest is the message. Every read is
// made through the generated class and through reflection: both succeed or both fail, and what each
// read writes reads back (see below for how far the bytes must stay the same).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "sensors/proto/testing/schema_list.h"
#include "sns_std.pb.h"
#include "vendor/vellor_orvenna/proto/filter.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

constexpr const char* kGestureFiles[] = {
    "vendor/vellor_orvenna/proto/filter.proto",
    "vendor/vellor_orvenna/proto/chassis.proto",
    "vendor/vellor_orvenna/proto/gesture_detector.proto",
    "vendor/vellor_orvenna/proto/chre_messages.proto",
    "vendor/vellor_orvenna/proto/snapshot.proto",
};

// Every message type of both libraries, nested ones included, in order of full name.
std::vector<const Descriptor*> AllTypes() {
  // Both libraries register their files when they are loaded; these uses keep them linked.
  (void)sns_std_request::descriptor();
  (void)orvenna::pb::FIRFilter::descriptor();
  std::vector<std::string> files(std::begin(sensorcore_testing::kSchemaFiles),
                                 std::end(sensorcore_testing::kSchemaFiles));
  files.insert(files.end(), std::begin(kGestureFiles), std::end(kGestureFiles));
  std::vector<const Descriptor*> pending;
  for (const std::string& name : files) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) abort();
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  std::vector<const Descriptor*> all;
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    all.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
  }
  std::sort(all.begin(), all.end(),
            [](const Descriptor* a, const Descriptor* b) { return a->full_name() < b->full_name(); });
  return all;
}

const std::vector<const Descriptor*>& Types() {
  static const std::vector<const Descriptor*> types = AllTypes();
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Types();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Descriptor* type = nullptr;
  const auto* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (zero != nullptr) {
    const std::string name(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
    type = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  }
  if (type != nullptr) {
    size -= static_cast<size_t>(zero + 1 - data);
    data = zero + 1;
  } else {
    type = Types()[(data[0] | data[1] << 8) % Types().size()];
    data += 2;
    size -= 2;
  }
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) __builtin_trap();
  std::unique_ptr<Message> generated(prototype->New());
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<Message> dynamic(factory.GetPrototype(type)->New());
  // A copy of exactly the input, so that a read past its end is caught.
  std::vector<uint8_t> input(data, data + size);
  const int length = static_cast<int>(input.size());
  const bool read = generated->ParsePartialFromArray(input.data(), length);
  const bool dynamic_read = dynamic->ParsePartialFromArray(input.data(), length);
  if (read != dynamic_read) __builtin_trap();
  if (!read) return 0;
  // What the generated class read writes bytes that read back and write again unchanged.
  const std::string written = generated->SerializePartialAsString();
  std::unique_ptr<Message> again(prototype->New());
  if (!again->ParsePartialFromString(written) || again->SerializePartialAsString() != written) {
    __builtin_trap();
  }
  // The reflection read may write other bytes: an undeclared enum number beyond 32 bits goes to the
  // unknown fields cut to 32 bits by the runtime's generated parsers, while its reflection parser keeps
  // all 64 when the field comes packed and cuts them when it comes unpacked (as it is written again).
  // Its bytes read back, and settle after that.
  const std::string dynamic_written = dynamic->SerializePartialAsString();
  std::unique_ptr<Message> dynamic_again(dynamic->New());
  if (!dynamic_again->ParsePartialFromString(dynamic_written)) __builtin_trap();
  const std::string settled = dynamic_again->SerializePartialAsString();
  std::unique_ptr<Message> dynamic_third(dynamic->New());
  if (!dynamic_third->ParsePartialFromString(settled) || dynamic_third->SerializePartialAsString() != settled) {
    __builtin_trap();
  }
  // The checks of required fields and the text form read every field that was set.
  generated->IsInitialized();
  (void)generated->ShortDebugString();
  return 0;
}
