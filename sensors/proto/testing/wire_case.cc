/*
 * Runs table rows that each give an input for a message type and what reading it should lead to.
 * RunWireCase reads the input into a generated message and a dynamic one, then either expects both
 * reads to fail or checks bytes, completeness and text, followed by copies and a re-read. Hex is
 * the common form for input and expected output, and it is normalised before comparison so that
 * rows can be spaced freely. Reads use the partial calls, which keeps a missing required field
 * apart from malformed input.
 */
#include "sensors/proto/testing/wire_case.h"

#include <cctype>
#include <cstdlib>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace sensorcore_testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;

std::string NormalizeHex(const std::string& hex) {
  std::string out;
  for (char c : hex) {
    // The casts matter: isspace() and toupper() are undefined for negative values, which a plain
    // char can hold. Other characters stay in, so that FromHex can report a bad pair.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// Reads the row's input into `message`; false when the read fails.
bool ReadInput(const WireInput& input, Message* message) {
  if (input.kind == WireInput::kHex) {
    return message->ParsePartialFromString(FromHex(input.data));
  }
  TextFormat::Parser parser;
  // Matches the partial parse of the hex branch: a missing required field does not fail the read
  // and is left to the IsInitialized() check.
  parser.AllowPartialMessage(true);
  return parser.ParseFromString(input.data, message);
}

}  // namespace

WireInput Hex(std::string hex) { return WireInput{WireInput::kHex, std::move(hex)}; }
WireInput Text(std::string text) { return WireInput{WireInput::kText, std::move(text)}; }

std::string FromHex(const std::string& hex) {
  const std::string digits = NormalizeHex(hex);
  std::string bytes;
  if (digits.size() % 2 != 0) {
    // The function returns a value, so it cannot use ASSERT. It records a failure and returns what
    // it has: nothing for an odd count, the bytes before the bad pair further down.
    ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
    return bytes;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    char* end = nullptr;
    const long value = std::strtol(pair.c_str(), &end, 16);
    // strtol() stops at the first character it cannot use. For "0G" it stops after one character,
    // so `end` is not at the end of the pair.
    if (end != pair.c_str() + 2) {
      ADD_FAILURE() << "bad hex pair \"" << pair << "\" in \"" << hex << "\"";
      return bytes;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift gives an index from 0 to 15: 0xF0 gives 15 and 0, written "F0". A
  // signed char would give a negative index.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::unique_ptr<Message> NewGenerated(const std::string& type) {
  const Descriptor* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (descriptor == nullptr) {
    ADD_FAILURE() << "no message type " << type << " in the generated pool";
    return nullptr;
  }
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(descriptor);
  if (prototype == nullptr) {
    ADD_FAILURE() << "no generated class for " << type;
    return nullptr;
  }
  // The prototype belongs to the factory; New() makes a separate message that the caller owns.
  return std::unique_ptr<Message>(prototype->New());
}

void RunWireCase(const WireCase& row) {
  SCOPED_TRACE("wire case \"" + row.name + "\" (" + row.type + ")");
  std::unique_ptr<Message> message = NewGenerated(row.type);
  if (message == nullptr) return;
  // Declared before the messages made from it, so that it is destroyed after them; a dynamic
  // message must not outlive its factory.
  DynamicMessageFactory dynamic_factory;
  std::unique_ptr<Message> dynamic(dynamic_factory.GetPrototype(message->GetDescriptor())->New());

  const bool expect_failure = row.output == kParseFails;
  const bool read = ReadInput(row.input, message.get());
  const bool dynamic_read = ReadInput(row.input, dynamic.get());
  if (expect_failure) {
    EXPECT_FALSE(read) << "the read succeeded: " << message->ShortDebugString();
    EXPECT_FALSE(dynamic_read) << "the reflection read succeeded";
    if (row.input.kind == WireInput::kHex) {
      std::unique_ptr<Message> checked(message->New());
      EXPECT_FALSE(checked->ParseFromString(FromHex(row.input.data)));
    }
    // A null `debug` skips the comparison. Otherwise it gives the fields expected to remain in the
    // message from before the read failed.
    if (row.debug != nullptr) {
      EXPECT_EQ(message->ShortDebugString(), row.debug) << "what the failed read kept";
    }
    return;
  }
  ASSERT_TRUE(read) << "the read failed";
  ASSERT_TRUE(dynamic_read) << "the reflection read failed";

  const std::string expected = NormalizeHex(row.output);
  const std::string written = message->SerializePartialAsString();
  EXPECT_EQ(NormalizeHex(ToHex(written)), expected) << "written bytes";
  EXPECT_EQ(message->ByteSizeLong(), written.size());
  EXPECT_EQ(message->IsInitialized(), row.initialized);
  if (row.debug != nullptr) {
    EXPECT_EQ(message->ShortDebugString(), row.debug);
  }

  // Only an initialised message passes the checking entry points.
  if (row.input.kind == WireInput::kHex) {
    std::unique_ptr<Message> checked(message->New());
    EXPECT_EQ(checked->ParseFromString(FromHex(row.input.data)), row.initialized)
        << "checking parse";
  }
  // Both conditions are needed, since a row may wrongly claim completeness. SerializeToString()
  // requires all required fields to be set and stops the program in debug builds if they are not.
  if (row.initialized && message->IsInitialized()) {
    std::string checked_out;
    EXPECT_TRUE(message->SerializeToString(&checked_out)) << "checking write";
    EXPECT_EQ(checked_out, written) << "checking write";
  }

  // Reflection: the dynamic message reads the same input to the same content,
  // and a copy through reflection writes the same bytes.
  EXPECT_EQ(NormalizeHex(ToHex(dynamic->SerializePartialAsString())), expected)
      << "written bytes of the reflection read";
  EXPECT_EQ(dynamic->IsInitialized(), row.initialized) << "reflection read";
  // CopyFrom() between the two classes works because the dynamic type was made from the generated
  // message's own descriptor; reflection requires the same one on both sides.
  std::unique_ptr<Message> copy(dynamic->New());
  copy->CopyFrom(*message);
  EXPECT_EQ(NormalizeHex(ToHex(copy->SerializePartialAsString())), expected)
      << "written bytes of a reflection copy";
  std::unique_ptr<Message> back(message->New());
  back->CopyFrom(*copy);
  EXPECT_EQ(back->ShortDebugString(), message->ShortDebugString()) << "copied back";

  // What the message writes reads back to the same content and the same bytes.
  std::unique_ptr<Message> reread(message->New());
  ASSERT_TRUE(reread->ParsePartialFromString(written)) << "re-reading the written bytes";
  EXPECT_EQ(reread->ShortDebugString(), message->ShortDebugString()) << "re-read content";
  EXPECT_EQ(NormalizeHex(ToHex(reread->SerializePartialAsString())), expected)
      << "bytes written after re-reading";
}

void RunWireCases(const std::vector<WireCase>& rows) {
  // A fatal check returns from RunWireCase alone, so the rows after a failing one still run.
  for (const WireCase& row : rows) RunWireCase(row);
}

}  // namespace sensorcore_testing
