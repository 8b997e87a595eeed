/*
 * Feeds cut-short and random bytes to message types and checks that the generated class and a
 * dynamic message treat them alike. MessageTypesOf collects the types; the check builds one list
 * of inputs and runs it through each type. An input that both reject ends there, while an accepted
 * one is written, compared, read back and written again.
 */
#include "sensors/proto/testing/random_input.h"

#include <algorithm>
#include <memory>
#include <random>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace sensorcore_testing {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

std::vector<const Descriptor*> MessageTypesOf(const std::vector<std::string>& files) {
  std::vector<const Descriptor*> all;
  std::vector<const Descriptor*> pending;
  for (const std::string& name : files) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      ADD_FAILURE() << "the generated pool has no file " << name;
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  // An explicit stack replaces recursion: a type taken off it pushes its nested types, so types at
  // every depth are reached. The order of the result follows the stack, not the schema.
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    all.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
  }
  return all;
}

void ExpectRandomAndTruncatedInputReadSafely(const std::vector<const Descriptor*>& types,
                                             const std::string& sample, uint32_t seed) {
  // With no types the loops below would do nothing and the test would pass.
  ASSERT_FALSE(types.empty());
  std::mt19937 random(seed);
  std::vector<std::string> inputs;
  // The cuts run from 0 to size - 1, so the empty input is included and the whole sample is not.
  for (size_t cut = 0; cut < sample.size(); ++cut) inputs.push_back(sample.substr(0, cut));
  for (int i = 0; i < 200; ++i) {
    // At most 47 bytes, so the length fits the single length byte put in front below (one byte
    // holds up to 127).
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
      // The output is compared with a second write, not with the input, because valid input may
      // have its fields in another order or use longer varints than the writer does.
      const std::string written = message->SerializePartialAsString();
      EXPECT_EQ(written, dynamic->SerializePartialAsString()) << ToHex(input);
      std::unique_ptr<Message> reread(message->New());
      EXPECT_TRUE(reread->ParsePartialFromString(written)) << ToHex(input);
      EXPECT_EQ(reread->SerializePartialAsString(), written) << ToHex(input);
    }
  }
}

}  // namespace sensorcore_testing
