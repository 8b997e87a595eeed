// The NN server protocol against byte fixtures written from the message tables (field numbers, wire
// types, enum values), for the generation this test is linked with. Both generations run this same
// test, so their encodings are identical.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/netrund/proto/types.pb.h"

namespace tessarel_nn {
namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  // Built from a range, so zero bytes are kept; a string made from a plain C string would end at
  // the first one.
  return std::string(bytes.begin(), bytes.end());
}

// Sets all three fields, so each is present and gets encoded even when its value is 0.
void FillLocation(DataLocation* location, uint32_t pool, uint32_t offset, uint32_t length) {
  location->set_poolindex(pool);
  location->set_offset(offset);
  location->set_length(length);
}

// Every field set; the fixture is each message's encoding by hand.
TEST(NnServerProtocolTest, EveryFieldSetMatchesFixtureAndRoundTrips) {
  DataLocation location;
  // Each field is a tag byte, the field number times 8 plus the wire type, followed by its value.
  // Field 2 as a varint gives 2 * 8 + 0 = 0x10.
  FillLocation(&location, 1, 2, 3);
  EXPECT_EQ(location.SerializeAsString(), Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03}));

  Operand operand;
  // This value needs two varint bytes: 10001 is 78 * 128 + 17, so the low seven bits go first with
  // the continuation bit as 0x91, then 78 as 0x4E.
  operand.set_type(TENSOR_OEM_BYTE);
  // Two values show that repeated numbers are written unpacked, with the tag 0x10 before each one.
  operand.add_dimensions(2);
  operand.add_dimensions(3);
  operand.set_numberofconsumers(1);
  // A float is four little-endian bytes: 0.5f is 0x3F000000, so 0x3F comes last. The tag is 4 * 8
  // + 5 = 0x25.
  operand.set_scale(0.5f);
  // A negative value is sign-extended to 64 bits and takes ten varint bytes, nine 0xFF and a final
  // 0x01. A zigzag-encoded field would need only one byte, so this catches a wrong field type.
  operand.set_zeropoint(-1);
  operand.set_lifetime(NO_VALUE);
  // The nested message follows its tag 0x3A and its length, 6, and then has the same bytes as the
  // location checked above.
  FillLocation(operand.mutable_location(), 1, 2, 3);
  const std::string operand_bytes =
      Bytes({0x08, 0x91, 0x4E, 0x10, 0x02, 0x10, 0x03, 0x18, 0x01, 0x25, 0x00, 0x00, 0x00, 0x3F,
             0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x30, 0x06, 0x3A,
             0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03});
  EXPECT_EQ(operand.SerializeAsString(), operand_bytes);
  Operand operand_back;
  // Parsing starts from the fixture rather than from the serialized message, so an error made the
  // same way in writing and reading cannot cancel itself out.
  ASSERT_TRUE(operand_back.ParseFromString(operand_bytes));
  EXPECT_EQ(operand_back.type(), TENSOR_OEM_BYTE);
  ASSERT_EQ(operand_back.dimensions_size(), 2);
  EXPECT_EQ(operand_back.dimensions(1), 3u);
  EXPECT_EQ(operand_back.scale(), 0.5f);
  EXPECT_EQ(operand_back.zeropoint(), -1);
  EXPECT_EQ(operand_back.lifetime(), NO_VALUE);
  EXPECT_EQ(operand_back.location().length(), 3u);

  Operation operation;
  operation.add_inputs(3);
  operation.add_inputs(4);
  operation.add_outputs(5);
  // A plain number here, yet it gives the same two bytes, 0x91 0x4E, as the enum value in the
  // operand.
  operation.set_oemmodel(10001);
  EXPECT_EQ(operation.SerializeAsString(),
            Bytes({0x08, 0x03, 0x08, 0x04, 0x10, 0x05, 0x18, 0x91, 0x4E}));

  Model model;
  model.add_operands()->set_type(INT32);
  model.add_operations()->set_oemmodel(2);
  model.add_inputindexes(0);
  model.add_inputindexes(1);
  model.add_outputindexes(2);
  model.set_operandvalues("ab");
  // 4096 is 32 * 128 + 0, so the low byte is only the continuation bit, 0x80, followed by 0x20.
  model.add_poolsizes(4096);
  // A negative id checks the signed 64-bit encoding: 0xFE, eight 0xFF and 0x01.
  model.set_modelid(-2);
  const std::string model_bytes =
      Bytes({0x0A, 0x02, 0x08, 0x01, 0x12, 0x02, 0x18, 0x02, 0x18, 0x00, 0x18, 0x01, 0x20, 0x02,
             0x2A, 0x02, 0x61, 0x62, 0x30, 0x80, 0x20, 0x38, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(model.SerializeAsString(), model_bytes);
  Model model_back;
  ASSERT_TRUE(model_back.ParseFromString(model_bytes));
  // Serializing the parsed model again covers the fields that have no expectation of their own
  // below.
  EXPECT_EQ(model_back.SerializeAsString(), model_bytes);
  EXPECT_EQ(model_back.modelid(), -2);
  EXPECT_EQ(model_back.poolsizes(0), 4096u);
  EXPECT_EQ(model_back.operandvalues(), "ab");

  RequestArgument argument;
  argument.set_hasnovalue(true);
  // Pool 0 must still appear as 0x08 0x00, since an explicitly set zero is written.
  FillLocation(argument.mutable_location(), 0, 16, 8);
  argument.add_dimensions(7);
  EXPECT_EQ(argument.SerializeAsString(),
            Bytes({0x08, 0x01, 0x12, 0x06, 0x08, 0x00, 0x10, 0x10, 0x18, 0x08, 0x18, 0x07}));

  Request request;
  // An explicit false is encoded as 0x08 0x00, which makes it distinct from an absent flag; the
  // has_hasnovalue check below relies on that.
  request.add_inputs()->set_hasnovalue(false);
  request.add_outputs()->add_dimensions(1);
  request.add_poolsizes(10);
  request.add_poolsizes(20);
  request.add_inputpools(0);
  // Pool 0 is listed as both input and output, and the two lists keep their own tags, 0x20 and
  // 0x28.
  request.add_outputpools(0);
  request.add_outputpools(1);
  // 300 is 2 * 128 + 44, so it encodes as 0xAC 0x02.
  request.set_modelid(300);
  const std::string request_bytes =
      Bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x02, 0x18, 0x01, 0x18, 0x0A, 0x18, 0x14, 0x20, 0x00,
             0x28, 0x00, 0x28, 0x01, 0x30, 0xAC, 0x02});
  EXPECT_EQ(request.SerializeAsString(), request_bytes);
  Request request_back;
  ASSERT_TRUE(request_back.ParseFromString(request_bytes));
  EXPECT_EQ(request_back.SerializeAsString(), request_bytes);
  EXPECT_TRUE(request_back.inputs(0).has_hasnovalue());
  EXPECT_EQ(request_back.outputpools_size(), 2);

  ModelPoolRequest pool_request;
  pool_request.set_modelid(5);
  EXPECT_EQ(pool_request.SerializeAsString(), Bytes({0x08, 0x05}));

  PrepareModelResponse prepare_response;
  prepare_response.set_error(INVALID_ARGUMENT);
  prepare_response.set_modelid(7);
  EXPECT_EQ(prepare_response.SerializeAsString(), Bytes({0x08, 0x04, 0x10, 0x07}));

  RequestResponse request_response;
  request_response.set_error(GENERAL_FAILURE);
  EXPECT_EQ(request_response.SerializeAsString(), Bytes({0x08, 0x02}));

  // The model id of a destroy request is field 6.
  DestroyModelRequest destroy;
  destroy.set_modelid(9);
  EXPECT_EQ(destroy.SerializeAsString(), Bytes({0x30, 0x09}));
  DestroyModelRequest destroy_back;
  ASSERT_TRUE(destroy_back.ParseFromString(Bytes({0x30, 0x09})));
  EXPECT_EQ(destroy_back.modelid(), 9);
  // Parsing clears the message first, so the id 9 read before cannot remain. Field 1 is unknown to
  // this message: it is skipped, and the parse still succeeds.
  ASSERT_TRUE(destroy_back.ParseFromString(Bytes({0x08, 0x09})));
  EXPECT_FALSE(destroy_back.has_modelid()) << "field 1 is not the model id";

  DestroyModelResponse destroy_response;
  // NONE is 0 but has been set, so 0x08 0x00 is written; an answer without a status would have no
  // such bytes.
  destroy_response.set_error(NONE);
  destroy_response.set_modelid(9);
  EXPECT_EQ(destroy_response.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x09}));
}

// Every field absent: the empty encoding, nothing present, the proto2 defaults (an enum's first
// value).
TEST(NnServerProtocolTest, EveryFieldAbsentDecodesToDefaults) {
  Operand operand;
  ASSERT_TRUE(operand.ParseFromString(""));
  EXPECT_FALSE(operand.has_type() || operand.has_numberofconsumers() || operand.has_scale() ||
               operand.has_zeropoint() || operand.has_lifetime() || operand.has_location());
  EXPECT_EQ(operand.type(), FLOAT32);
  // This default is 1, not 0, because proto2 takes the first value listed in the enum.
  EXPECT_EQ(operand.lifetime(), TEMPORARY_VARIABLE);
  EXPECT_EQ(operand.dimensions_size(), 0);
  // Reading an absent submessage yields its defaults without creating it, which the empty
  // serialization below confirms.
  EXPECT_EQ(operand.location().poolindex(), 0u);
  EXPECT_EQ(operand.SerializeAsString(), "");

  Model model;
  ASSERT_TRUE(model.ParseFromString(""));
  EXPECT_FALSE(model.has_operandvalues() || model.has_modelid());
  // Sizes are never negative, so a sum of 0 proves that each list is empty.
  EXPECT_EQ(model.operands_size() + model.operations_size() + model.inputindexes_size() +
                model.outputindexes_size() + model.poolsizes_size(),
            0);
  Operation operation;
  ASSERT_TRUE(operation.ParseFromString(""));
  EXPECT_FALSE(operation.has_oemmodel());
  RequestArgument argument;
  ASSERT_TRUE(argument.ParseFromString(""));
  EXPECT_FALSE(argument.has_hasnovalue() || argument.has_location());
  Request request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_FALSE(request.has_modelid());
  EXPECT_EQ(request.inputpools_size() + request.outputpools_size() + request.poolsizes_size(), 0);
  PrepareModelResponse prepare_response;
  ASSERT_TRUE(prepare_response.ParseFromString(""));
  EXPECT_FALSE(prepare_response.has_error() || prepare_response.has_modelid());
  // The default equals success, so only has_error tells a missing status from a reported one.
  EXPECT_EQ(prepare_response.error(), NONE);
  RequestResponse request_response;
  ASSERT_TRUE(request_response.ParseFromString(""));
  EXPECT_FALSE(request_response.has_error());
  DestroyModelResponse destroy_response;
  ASSERT_TRUE(destroy_response.ParseFromString(""));
  EXPECT_FALSE(destroy_response.has_error() || destroy_response.has_modelid());
  ModelPoolRequest pool_request;
  ASSERT_TRUE(pool_request.ParseFromString(""));
  EXPECT_FALSE(pool_request.has_modelid());
}

// The enum values of the tables, each as the varint it encodes to.
TEST(NnServerProtocolTest, EnumValuesEncodeAsTheTables) {
  // The last two entries cross into two bytes: 10000 is 78 * 128 + 16, giving 0x90 0x4E. The type
  // is field 1 of the operand, hence the tag 0x08.
  const std::vector<std::pair<OperandType, std::string>> types = {
      {FLOAT32, Bytes({0x08, 0x00})},           {INT32, Bytes({0x08, 0x01})},
      {UINT32, Bytes({0x08, 0x02})},            {TENSOR_FLOAT32, Bytes({0x08, 0x03})},
      {TENSOR_INT32, Bytes({0x08, 0x04})},      {TENSOR_QUANT8_ASYMM, Bytes({0x08, 0x05})},
      {OEM, Bytes({0x08, 0x90, 0x4E})},         {TENSOR_OEM_BYTE, Bytes({0x08, 0x91, 0x4E})}};
  for (const auto& [type, bytes] : types) {
    Operand operand;
    operand.set_type(type);
    EXPECT_EQ(operand.SerializeAsString(), bytes) << type;
  }
  // The lifetime is field 6, so the tag is 6 * 8 = 0x30.
  const std::vector<std::pair<OperandLifeTime, std::string>> lifetimes = {
      {TEMPORARY_VARIABLE, Bytes({0x30, 0x01})}, {MODEL_INPUT, Bytes({0x30, 0x02})},
      {MODEL_OUTPUT, Bytes({0x30, 0x03})},       {CONSTANT_COPY, Bytes({0x30, 0x04})},
      {CONSTANT_REFERENCE, Bytes({0x30, 0x05})}, {NO_VALUE, Bytes({0x30, 0x06})}};
  for (const auto& [lifetime, bytes] : lifetimes) {
    Operand operand;
    // Only this field is set, so comparing the whole encoding also shows that no other field is
    // written.
    operand.set_lifetime(lifetime);
    EXPECT_EQ(operand.SerializeAsString(), bytes) << lifetime;
  }
  EXPECT_FALSE(OperandLifeTime_IsValid(0)) << "lifetimes start at 1";
  // Checked through RequestResponse, where the status is field 1 and the only field set.
  const std::vector<std::pair<ErrorStatus, std::string>> statuses = {
      {NONE, Bytes({0x08, 0x00})},          {DEVICE_UNAVAILABLE, Bytes({0x08, 0x01})},
      {GENERAL_FAILURE, Bytes({0x08, 0x02})}, {OUTPUT_INSUFFICIENT_SIZE, Bytes({0x08, 0x03})},
      {INVALID_ARGUMENT, Bytes({0x08, 0x04})}};
  for (const auto& [status, bytes] : statuses) {
    RequestResponse response;
    response.set_error(status);
    EXPECT_EQ(response.SerializeAsString(), bytes) << status;
  }
}

}  // namespace
}  // namespace tessarel_nn
