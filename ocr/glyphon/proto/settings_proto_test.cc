// The OCR settings schema against byte fixtures written from the message tables.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr/glyphon/proto/classifier_portable_proto.pb.h"
#include "ocr/glyphon/proto/detection_portable_proto.pb.h"
#include "ocr/glyphon/proto/recognition_portable_proto.pb.h"
#include "ocr/glyphon/proto/word_segmenter_portable_proto.pb.h"

namespace ocr {
namespace glyphon {
namespace {

// Takes ints so that values such as 0xff can be listed without a narrowing error, and appends byte
// by byte so that zero bytes inside a fixture are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Length-delimited field `number` holding `body`.
std::string Varint(uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the high bit set while more follow: 146
  // becomes 0x92 0x01. The loop tests at its end so that 0 still yields one byte, which Sub needs
  // for the length of an empty body.
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}

// The key is the field number shifted left by three with wire type 2, so Sub(1, "n") gives 0x0a
// 0x01 'n'. Strings and sub-messages share this wire type, which is why calls can be nested to
// build a message inside a message.
std::string Sub(int number, const std::string& body) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(body.size()) + body;
}

// One fixture: a factory for an empty message of the concrete type, handled through MessageLite,
// and the bytes to feed it.
struct RoundTrip {
  // Type name without the package; a nested type is written with a dot, as GetTypeName reports it.
  const char* name;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  std::string bytes;
  // Expected result of ParseFromString. False covers both malformed bytes and well-formed input
  // that lacks a required field.
  bool complete;
};

TEST(OcrSettingsTest, EveryMessageDecodesAndWritesTheSameBytes) {
  // A client message with its field 1 set. An empty client is rejected below, and a nested message
  // that lacks a required field makes the enclosing one incomplete too.
  const std::string client_with_required = Sub(1, "n");
  // Complete fixtures must list known fields in ascending number and unknown ones last, because
  // that is the order they are written back in. Some set a field to its default value, such as
  // field 17 = 11 in ScriptDetectorSettings, or to an empty body; presence is tracked, so these
  // bytes must survive as well.
  const std::vector<RoundTrip> cases = {
      // model_name "det", float 2 = 1.0, int 7 = 128 (two-byte varint), repeated int 10 twice,
      // negative int 25 (ten bytes), unknown field 3 last.
      {"TensorflowTextDetectorClientSettings",
       [] { return std::make_unique<TensorflowTextDetectorClientSettings>(); },
       Sub(1, "det") + Bytes({0x15, 0, 0, 0x80, 0x3f, 0x38, 0x80, 0x01, 0x50, 1, 0x50, 2, 0xc8, 0x01,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}) +
           Bytes({0x18, 9}),
       true},
      {"TensorflowLstmClientSettings",
       [] { return std::make_unique<TensorflowLstmClientSettings>(); },
       Sub(18, "c") + Sub(19, "l") + Bytes({0xf2, 0x01, 6}) + Sub(1, "a") + Sub(2, "b") +
           Bytes({0xd8, 0x01, 7}),  // field 30 (RnnState) then unknown 27
       true},
      {"RnnState", [] { return std::make_unique<RnnState>(); },
       Sub(1, "x") + Bytes({0x18, 3, 0x20, 4}), true},
      {"TelvarLstmClientSettings", [] { return std::make_unique<TelvarLstmClientSettings>(); },
       Sub(1, "w") + Bytes({0x68, 5, 0x68, 6}), true},
      {"TelvarLstmRecognizerSettings",
       [] { return std::make_unique<TelvarLstmRecognizerSettings>(); },
       Sub(1, client_with_required) + Sub(2, "r") + Sub(12, Sub(18, "c")) +
           Bytes({0xaa, 0x01, 2, 0x40, 1}) + Bytes({0xe1, 0x01, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}),
       true},
      {"MutatorSettings", [] { return std::make_unique<MutatorSettings>(); },
       Bytes({0x40, 0}) + Sub(10, Bytes({0, 1})), true},
      {"ScriptDetectorSettings", [] { return std::make_unique<ScriptDetectorSettings>(); },
       Sub(1, "s") + Sub(2, Sub(1, Sub(18, "c"))) + Sub(6, Sub(1, "m")) + Bytes({0x88, 0x01, 11}),
       true},
      {"ScriptDetectorSettings.MergedClassifiers",
       [] { return std::make_unique<ScriptDetectorSettings::MergedClassifiers>(); },
       Sub(1, "a") + Sub(1, "b"), true},
      {"TensorTextClassifierSettings",
       [] { return std::make_unique<TensorTextClassifierSettings>(); },
       Sub(1, Sub(19, "l")) + Bytes({0x30, 1}) + Sub(8, ""), true},
      // Incomplete: the required fields.
      {"TelvarLstmRecognizerSettings", [] { return std::make_unique<TelvarLstmRecognizerSettings>(); },
       "", false},
      {"TelvarLstmRecognizerSettings", [] { return std::make_unique<TelvarLstmRecognizerSettings>(); },
       Sub(1, "") + Sub(2, "r"), false},
      {"ScriptDetectorSettings", [] { return std::make_unique<ScriptDetectorSettings>(); }, "", false},
      {"ScriptDetectorSettings", [] { return std::make_unique<ScriptDetectorSettings>(); },
       Sub(1, "s"), false},
      {"ScriptDetectorSettings", [] { return std::make_unique<ScriptDetectorSettings>(); },
       Sub(2, ""), false},
      {"TelvarLstmClientSettings", [] { return std::make_unique<TelvarLstmClientSettings>(); }, "",
       false},
      // Malformed: truncated varint, length past the end, unmatched group end.
      {"TensorflowTextDetectorClientSettings",
       [] { return std::make_unique<TensorflowTextDetectorClientSettings>(); }, Bytes({0x38, 0x80}),
       false},
      {"TensorflowTextDetectorClientSettings",
       [] { return std::make_unique<TensorflowTextDetectorClientSettings>(); }, Bytes({0x0a, 5, 'a'}),
       false},
      {"TensorflowTextDetectorClientSettings",
       [] { return std::make_unique<TensorflowTextDetectorClientSettings>(); }, Bytes({0x0c}),
       false},
  };
  for (const RoundTrip& c : cases) {
    // Several cases share a type name, so the fixture size is what tells them apart in a failure
    // message.
    SCOPED_TRACE(std::string(c.name) + " fixture of " + std::to_string(c.bytes.size()) + " bytes");
    std::unique_ptr<google::protobuf::MessageLite> message = c.make();
    EXPECT_EQ(message->GetTypeName(), std::string("ocr.glyphon.") + c.name);
    // An ASSERT, since comparing the output of a message that parsed unexpectedly would say
    // nothing; it also ends the test for the remaining cases.
    ASSERT_EQ(message->ParseFromString(c.bytes), c.complete);
    // A rejected fixture has no round trip to compare.
    if (!c.complete) continue;
    EXPECT_TRUE(message->IsInitialized());
    EXPECT_EQ(message->SerializeAsString(), c.bytes);
    // The computed size must agree with the bytes really written, unknown fields included.
    EXPECT_EQ(message->ByteSizeLong(), c.bytes.size());
  }
}

TEST(OcrSettingsTest, AbsentFieldsReadTheirDefaults) {
  TensorflowTextDetectorClientSettings detector;
  // Empty input parses because this message has no required fields.
  ASSERT_TRUE(detector.ParseFromString(""));
  EXPECT_FALSE(detector.has_model_name());
  EXPECT_EQ(detector.model_name(), "");
  EXPECT_FLOAT_EQ(detector.field_2(), 0.1f);
  EXPECT_EQ(detector.field_5(), 1);
  EXPECT_EQ(detector.field_7(), 256);
  EXPECT_EQ(detector.field_14(), 16);
  EXPECT_TRUE(detector.field_17());
  EXPECT_FLOAT_EQ(detector.field_20(), 0.1f);
  EXPECT_EQ(detector.field_24(), "output");

  // Only constructed, not parsed: the empty fixture above shows that parsing nothing into this
  // type fails.
  TelvarLstmRecognizerSettings recognizer;
  EXPECT_FALSE(recognizer.has_lstm_client());
  // Reading an unset sub-message yields its default instance, so the nested defaults are visible
  // while has_lstm_client() stays false.
  EXPECT_EQ(recognizer.lstm_client().conv_model_name(), "KernletLatinConv");
  EXPECT_EQ(recognizer.lstm_client().lstm_model_name(), "KernletLatinLstm");
  EXPECT_EQ(recognizer.lstm_client().field_2(), "fed_input");
  EXPECT_EQ(recognizer.lstm_client().field_4(), 300);
  EXPECT_FLOAT_EQ(recognizer.lstm_client().field_28(), 255.0f);
  EXPECT_EQ(recognizer.lstm_client().field_29(), "/Placeholder");
  EXPECT_EQ(recognizer.field_1().field_9(), "lstm_w_i");
  EXPECT_EQ(recognizer.field_1().field_12(), "SoftmaxActivation");
  EXPECT_EQ(recognizer.field_1().field_15(), 1);
  EXPECT_EQ(recognizer.field_3(), 24);
  EXPECT_EQ(recognizer.field_5(), 100);
  EXPECT_FLOAT_EQ(recognizer.field_23(), 1.2f);
  EXPECT_TRUE(recognizer.field_25());
  // The mutable accessor creates the sub-message on first use.
  recognizer.mutable_lstm_client()->set_lstm_model_name("KernletLatinLstmQuant");
  EXPECT_TRUE(recognizer.has_lstm_client());
  // Creating the sub-message sets only the field that was assigned; the other name is still absent
  // and would read its default.
  EXPECT_FALSE(recognizer.lstm_client().has_conv_model_name());

  ScriptDetectorSettings script;
  EXPECT_EQ(script.field_17(), 11);
  EXPECT_EQ(script.field_18(), 24);
  EXPECT_FLOAT_EQ(script.field_19(), 2.0f);
  EXPECT_TRUE(script.field_12());
  TensorTextClassifierSettings classifier;
  EXPECT_EQ(classifier.field_5(), 2);
  EXPECT_EQ(classifier.field_6(), TensorTextClassifierSettings::FIELD6_VALUE_0);
  EXPECT_EQ(classifier.field_13(), 1);
  EXPECT_TRUE(classifier.field_16());
  MutatorSettings mutator;
  EXPECT_TRUE(mutator.field_8());
}

// Checks that an enum number the schema doesn't list is neither dropped nor stored in the field,
// but kept among the unknown fields.
TEST(OcrSettingsTest, EnumValuesOutsideTheListStayUnknownInOrder) {
  TensorTextClassifierSettings classifier;
  // field 6 = 2 (outside the list), then field 2 = 5, then unknown 40.
  const std::string bytes = Bytes({0x30, 2, 0x10, 5, 0xc0, 0x02, 1});
  ASSERT_TRUE(classifier.ParseFromString(bytes));
  // The parse succeeds, yet the field counts as unset and reads its default.
  EXPECT_FALSE(classifier.has_field_6());
  EXPECT_EQ(classifier.field_6(), TensorTextClassifierSettings::FIELD6_VALUE_0);
  EXPECT_EQ(classifier.field_2(), 5);
  // Known fields first, then the unknown ones in the order read.
  EXPECT_EQ(classifier.SerializeAsString(), Bytes({0x10, 5, 0x30, 2, 0xc0, 0x02, 1}));
  // A listed value with the wrong wire type is unknown too.
  ASSERT_TRUE(classifier.ParseFromString(Bytes({0x35, 1, 0, 0, 0})));
  // Key 0x35 is field 6 with the fixed32 wire type. Parsing clears the message first, so nothing
  // from the earlier input remains in the output.
  EXPECT_FALSE(classifier.has_field_6());
  EXPECT_EQ(classifier.SerializeAsString(), Bytes({0x35, 1, 0, 0, 0}));
}

// A parser has to accept both encodings of a repeated scalar, whichever one the schema declares;
// the writer uses the declared one.
TEST(OcrSettingsTest, PackedRepeatedScalarsAreReadAndWrittenUnpacked) {
  TensorflowTextDetectorClientSettings detector;
  // field 15 packed: 1.0, 2.0; field 10 packed: 1, 300.
  const std::string packed = Bytes({0x7a, 8, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 0x52, 3, 1, 0xac, 0x02});
  // Key 0x7a is field 15 with a length of 8, two floats; 0x52 is field 10 with a length of 3,
  // where 0xac 0x02 is 44 + 2 x 128 = 300.
  ASSERT_TRUE(detector.ParseFromString(packed));
  ASSERT_EQ(detector.field_15_size(), 2);
  EXPECT_FLOAT_EQ(detector.field_15(1), 2.0f);
  ASSERT_EQ(detector.field_10_size(), 2);
  EXPECT_EQ(detector.field_10(1), 300);
  const std::string unpacked = Bytes({0x50, 1, 0x50, 0xac, 0x02, 0x7d, 0, 0, 0x80, 0x3f, 0x7d, 0, 0,
                                      0, 0x40});
  // Each element now has its own key, 0x50 for field 10 and 0x7d for field 15, and field 10 comes
  // first although it was read last.
  EXPECT_EQ(detector.SerializeAsString(), unpacked);
  TensorflowTextDetectorClientSettings again;
  // Reading the unpacked form back shows that the written encoding is stable.
  ASSERT_TRUE(again.ParseFromString(unpacked));
  EXPECT_EQ(again.SerializeAsString(), unpacked);
}

// Neither message is ever complete; merging and clearing don't check required fields.
TEST(OcrSettingsTest, MergeAndClear) {
  TelvarLstmRecognizerSettings a, b;
  a.set_field_2("a");
  a.add_field_24("x");
  a.mutable_lstm_client()->set_conv_model_name("C");
  b.set_field_2("b");
  b.add_field_24("y");
  b.mutable_lstm_client()->set_lstm_model_name("L");
  // A singular field takes the value from b, a repeated field appends, and a sub-message present
  // on both sides is merged field by field, which is why both model names survive.
  a.MergeFrom(b);
  EXPECT_EQ(a.field_2(), "b");
  EXPECT_EQ(a.field_24_size(), 2);
  EXPECT_EQ(a.lstm_client().conv_model_name(), "C");
  EXPECT_EQ(a.lstm_client().lstm_model_name(), "L");
  a.Clear();
  EXPECT_FALSE(a.has_field_2());
  EXPECT_FALSE(a.has_lstm_client());
  EXPECT_EQ(a.field_24_size(), 0);
  // The partial form is needed because a cleared message lacks its required fields.
  EXPECT_EQ(a.SerializePartialAsString(), "");
}

}  // namespace
}  // namespace glyphon
}  // namespace ocr
