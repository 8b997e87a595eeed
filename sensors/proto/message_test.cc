// Behaviour of the generated classes beyond single wire rows: declared defaults,
// one-of ownership, merging and copying, deep nesting against the reader's
// recursion limit, and reading of malformed and random input.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/schema_list.h"
#include "sensors/proto/testing/wire_case.h"
#include "sns_client.pb.h"
#include "sns_client_qsocket.pb.h"
#include "sns_diag.pb.h"
#include "sns_diag_sensor.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_registry.pb.h"
#include "sns_std.pb.h"
#include "sns_suid.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using sensorcore_testing::FromHex;
using sensorcore_testing::NewGenerated;
using sensorcore_testing::ToHex;

constexpr uint64_t kLookupHalf = 0xABABABABABABABABull;

TEST(SensorcoreMessageTest, DeclaredDefaultsAreReadButNeverWritten) {
  sns_suid_sensor sensor;
  EXPECT_EQ(sensor.suid_low(), kLookupHalf);
  EXPECT_EQ(sensor.suid_high(), kLookupHalf);
  EXPECT_FALSE(sensor.has_suid_low());
  EXPECT_EQ(sensor.ByteSizeLong(), 0u);
  EXPECT_FALSE(sensor.IsInitialized());
  sensor.set_suid_low(kLookupHalf);
  sensor.set_suid_high(kLookupHalf);
  EXPECT_TRUE(sensor.IsInitialized());
  EXPECT_EQ(sensor.SerializeAsString().size(), 18u);
  sensor.Clear();
  EXPECT_EQ(sensor.suid_low(), kLookupHalf);
  EXPECT_FALSE(sensor.has_suid_low());
  EXPECT_EQ(sns_suid_sensor::default_instance().suid_high(), kLookupHalf);

  sns_suid_req request;
  request.set_register_updates(true);
  request.set_default_only(false);
  request.Clear();
  EXPECT_TRUE(request.default_only());
  EXPECT_FALSE(request.register_updates());

  sns_physical_sensor_test_event test;
  EXPECT_TRUE(test.test_passed());
  EXPECT_EQ(test.test_type(), SNS_PHYSICAL_SENSOR_TEST_TYPE_COM);
  test.set_test_passed(false);
  test.set_test_type(SNS_PHYSICAL_SENSOR_TEST_TYPE_SW);
  test.Clear();
  EXPECT_TRUE(test.test_passed());
  EXPECT_EQ(test.test_type(), SNS_PHYSICAL_SENSOR_TEST_TYPE_COM);

  // An enum without a declared default reads its first declared value.
  EXPECT_EQ(sns_diag_log_trigger_req().log_type(), SNS_DIAG_TRIGGERED_LOG_TYPE_ISLAND_LOG);
  sns_client_request_msg_suspend_config suspend;
  EXPECT_EQ(suspend.client_proc_type(), SNS_STD_CLIENT_PROCESSOR_APSS);
  EXPECT_EQ(suspend.delivery_type(), SNS_CLIENT_DELIVERY_WAKEUP);
  EXPECT_FALSE(suspend.IsInitialized());
}

TEST(SensorcoreMessageTest, OneOfMembersAreOwnedAndReplaced) {
  sns_std_attr_value_data element;
  element.set_str("abc");
  auto* nested = new sns_std_attr_value;
  nested->add_values()->set_flt(2.0f);
  element.set_allocated_subtype(nested);
  EXPECT_EQ(element.value_case(), sns_std_attr_value_data::kSubtype);
  EXPECT_FALSE(element.has_str());
  EXPECT_EQ(&element.subtype(), nested);
  element.set_allocated_subtype(nullptr);
  EXPECT_EQ(element.value_case(), sns_std_attr_value_data::VALUE_NOT_SET);
  element.set_boolean(false);
  EXPECT_EQ(ToHex(element.SerializeAsString()), "28 00");
  element.clear_value();
  EXPECT_EQ(element.value_case(), sns_std_attr_value_data::VALUE_NOT_SET);

  sns_client_qsocket_msg unit;
  unit.mutable_req()->set_request_id(1);
  unit.set_allocated_ind(nullptr);
  EXPECT_EQ(unit.msg_case(), sns_client_qsocket_msg::MSG_NOT_SET);
  EXPECT_EQ(unit.ByteSizeLong(), 0u);

  sns_registry_data_item item;
  item.set_name("a");
  item.mutable_subgroup()->add_items()->set_name("b");
  item.set_flt(1.0f);
  EXPECT_EQ(item.data_case(), sns_registry_data_item::kFlt);
  EXPECT_EQ(item.subgroup().items_size(), 0);  // the default instance
  item.set_allocated_subgroup(new sns_registry_data);
  EXPECT_EQ(item.data_case(), sns_registry_data_item::kSubgroup);
  item.Clear();
  EXPECT_EQ(item.data_case(), sns_registry_data_item::DATA_NOT_SET);
  EXPECT_FALSE(item.has_name());

  // The one-of case is the set member's field number, 100 and above included.
  sns_diag_fw_log record;
  record.mutable_memory_utilization_payload();
  EXPECT_EQ(record.fw_log_payload_case(), 103);
  record.mutable_instance_map_payload();
  EXPECT_EQ(record.fw_log_payload_case(), 100);
  EXPECT_FALSE(record.has_memory_utilization_payload());
}

TEST(SensorcoreMessageTest, MergingAppendsListsAndMergesMembers) {
  sns_registry_data target;
  for (const char* name : {"a", "b", "c"}) target.add_items()->set_name(name);
  sns_registry_data source;
  for (const char* name : {"d", "e"}) source.add_items()->set_name(name);
  target.MergeFrom(source);
  ASSERT_EQ(target.items_size(), 5);
  EXPECT_EQ(target.items(0).name(), "a");
  EXPECT_EQ(target.items(3).name(), "d");
  EXPECT_EQ(target.items(4).name(), "e");

  sns_registry_data_item with_group;
  with_group.mutable_subgroup()->add_items()->set_name("x");
  sns_registry_data_item more;
  more.set_name("n");
  more.mutable_subgroup()->add_items()->set_name("y");
  with_group.MergeFrom(more);
  EXPECT_EQ(with_group.name(), "n");
  EXPECT_EQ(with_group.subgroup().items_size(), 2);
  sns_registry_data_item valueless;
  valueless.set_version(3);
  with_group.MergeFrom(valueless);
  EXPECT_EQ(with_group.data_case(), sns_registry_data_item::kSubgroup);
  EXPECT_EQ(with_group.version(), 3u);

  // Merging through reflection from a dynamic message of the same type.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<Message> dynamic(factory.GetPrototype(sns_registry_data::descriptor())->New());
  ASSERT_TRUE(dynamic->ParseFromString(source.SerializeAsString()));
  target.MergeFrom(*dynamic);
  EXPECT_EQ(target.items_size(), 7);

  // Copying a message onto itself leaves it unchanged.
  const std::string before = target.SerializeAsString();
  target.CopyFrom(target);
  EXPECT_EQ(target.SerializeAsString(), before);
}

// An item holding a group of one item, `levels` groups deep; the deepest item is
// named when `name_deepest` is set.
sns_registry_data NestedGroups(int levels, bool name_deepest) {
  sns_registry_data top;
  sns_registry_data* group = &top;
  for (int level = 0; level < levels; ++level) {
    sns_registry_data_item* item = group->add_items();
    if (level + 1 < levels || name_deepest) item->set_name("level" + std::to_string(level));
    if (level + 1 < levels) group = item->mutable_subgroup();
  }
  return top;
}

TEST(SensorcoreMessageTest, RegistryGroupsNestTenLevels) {
  sns_registry_read_event event;
  event.set_name("g");
  *event.mutable_data() = NestedGroups(10, true);
  const std::string bytes = event.SerializeAsString();
  sns_registry_read_event read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  EXPECT_EQ(read.SerializeAsString(), bytes);
  EXPECT_TRUE(read.IsInitialized());

  *event.mutable_data() = NestedGroups(10, false);
  EXPECT_FALSE(event.IsInitialized());
  ASSERT_TRUE(read.ParsePartialFromString(event.SerializePartialAsString()));
  EXPECT_FALSE(read.IsInitialized());
  EXPECT_FALSE(read.ParseFromString(event.SerializePartialAsString()));
}

TEST(SensorcoreMessageTest, NestingDeeperThanTheRecursionLimitFailsToRead) {
  // Each level of subtype nesting takes two levels of the limit (100 by default).
  auto nested = [](int levels) {
    sns_std_attr_value value;
    sns_std_attr_value* inner = &value;
    for (int i = 0; i < levels; ++i) inner = inner->add_values()->mutable_subtype();
    return value.SerializeAsString();
  };
  sns_std_attr_value read;
  EXPECT_TRUE(read.ParseFromString(nested(45)));
  EXPECT_FALSE(read.ParseFromString(nested(60)));

  sns_registry_data group;
  EXPECT_TRUE(group.ParsePartialFromString(NestedGroups(45, true).SerializeAsString()));
  EXPECT_FALSE(group.ParsePartialFromString(NestedGroups(60, true).SerializeAsString()));
}

// Every message type of the library, nested ones included.
std::vector<const Descriptor*> AllMessageTypes() {
  std::vector<const Descriptor*> all;
  std::vector<const Descriptor*> pending;
  for (const char* name : sensorcore_testing::kSchemaFiles) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    all.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
  }
  return all;
}

// The bytes of a full request envelope, the largest message of these files that
// reaches into three other files.
std::string SampleEnvelope() {
  return FromHex(
      "0A 12 09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 15 01 02 00 00 1A 04 08 01 "
      "10 00 22 07 12 05 0D 00 00 C8 42");
}

// Random and cut-short input must read without a crash or a read past the input.
// A read either fails or leaves a message that writes bytes which read back to
// the same content; the reflection reader agrees with the generated one.
TEST(SensorcoreMessageTest, RandomAndTruncatedInputIsReadSafely) {
  const std::vector<const Descriptor*> types = AllMessageTypes();
  ASSERT_FALSE(types.empty());
  std::mt19937 random(40);
  std::vector<std::string> inputs;
  const std::string envelope = SampleEnvelope();
  for (size_t cut = 0; cut < envelope.size(); ++cut) inputs.push_back(envelope.substr(0, cut));
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 48, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    inputs.push_back(bytes);
    // The same bytes behind a valid key and length of field 1 or 2.
    inputs.push_back(std::string{static_cast<char>(0x0A + 8 * (i % 2)),
                                 static_cast<char>(bytes.size())} + bytes);
  }
  google::protobuf::DynamicMessageFactory factory;
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    std::unique_ptr<Message> message = NewGenerated(type->full_name());
    ASSERT_NE(message, nullptr);
    std::unique_ptr<Message> dynamic(factory.GetPrototype(type)->New());
    for (const std::string& input : inputs) {
      // Each input in its own heap block, so that a read past its end is caught.
      std::unique_ptr<char[]> exact(new char[input.size() + 1]);
      std::copy(input.begin(), input.end(), exact.get());
      message->Clear();
      dynamic->Clear();
      const bool read = message->ParsePartialFromArray(exact.get(), static_cast<int>(input.size()));
      const bool dynamic_read =
          dynamic->ParsePartialFromArray(exact.get(), static_cast<int>(input.size()));
      EXPECT_EQ(read, dynamic_read) << ToHex(input);
      if (!read) continue;
      const std::string written = message->SerializePartialAsString();
      EXPECT_EQ(written, dynamic->SerializePartialAsString()) << ToHex(input);
      std::unique_ptr<Message> reread(message->New());
      EXPECT_TRUE(reread->ParsePartialFromString(written)) << ToHex(input);
      EXPECT_EQ(reread->SerializePartialAsString(), written) << ToHex(input);
    }
  }
}

}  // namespace
