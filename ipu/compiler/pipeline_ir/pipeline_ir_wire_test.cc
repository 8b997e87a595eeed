// Wire behaviour of the pipeline IR messages. Every byte fixture is written by hand from the field
// tables (tag = field number * 8 + wire type); none is produced by the code under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/pipeline_ir/proto/pipeline_ir.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "compiler/pipeline_ir/testdata/pipeline_ir_holder.pb.h"

namespace pipeline_ir {
namespace {

using google::protobuf::Message;

// "08 03 0a" -> the bytes 0x08 0x03 0x0a.
std::string Bytes(const std::string& hex) {
  // Digits pair up high half first, so "0a" goes 0, then 0 * 16 + 10 = 10. Spaces are skipped
  // wherever they stand, which lets fixtures be split over several literals. A character that is
  // no hex digit makes std::stoi throw.
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  // A lone last digit is never pushed, so an odd count would silently shorten the fixture without
  // this check. It is an EXPECT because a fatal ASSERT needs a function returning void.
  EXPECT_EQ(digits, 0) << hex;
  return out;
}

// Comparing hex text instead of raw strings keeps failure messages readable. The loop variable is
// unsigned because a signed char 0xff would widen to a negative int and print as ffffffff.
std::string Hex(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    snprintf(part, sizeof(part), out.empty() ? "%02x" : " %02x", c);
    out += part;
  }
  return out;
}

std::string Serialize(const Message& message) { return message.SerializeAsString(); }

// Plain serialisation leaves the order of map entries open, so a message whose map holds more than
// one entry has to be compared through this function.
std::string SerializeDeterministic(const Message& message) {
  std::string out;
  {
    // The inner block matters: the string stream hands out more room than is used, and the coded
    // stream trims the excess when it is destroyed. Reading `out` before that could show surplus
    // bytes at the end.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  }
  return out;
}

// Parses `bytes` into `message` and expects it to be written back as `written`.
void ExpectRoundTrip(Message* message, const std::string& bytes, const std::string& written) {
  // Parsing clears the message first, so callers may pass one object several times. A failed
  // ASSERT leaves only this helper; the calling test goes on. Output uses plain serialisation, so
  // a fixture should hold at most one entry per map.
  ASSERT_TRUE(message->ParseFromString(Bytes(bytes))) << bytes;
  EXPECT_EQ(Hex(Serialize(*message)), Hex(Bytes(written)));
}

// --- Repeated int32: written unpacked, read in both forms ---------------------------------------

struct RepeatedCase {
  // Points to a static default instance, which is not owned and serves only to create fresh
  // messages and to supply the type name.
  const Message* prototype;
  const char* field;
  const char* unpacked;  // the elements 3 and 7
  // Same field number as in `unpacked`, but with wire type 2: one tag, a byte length, then the
  // bare values.
  const char* packed;
  const char* mixed;  // 1 unpacked, then 2 and 3 packed
};

// Reads through reflection so that one loop can serve unrelated message types. The field must
// exist and be a repeated int32, since reflection does not tolerate a null descriptor or another
// type.
std::vector<int32_t> RepeatedValues(const Message& message, const char* field_name) {
  const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(field_name);
  std::vector<int32_t> values;
  for (int i = 0; i < message.GetReflection()->FieldSize(message, field); ++i) {
    values.push_back(message.GetReflection()->GetRepeatedInt32(message, field, i));
  }
  return values;
}

template <typename T>
std::vector<int32_t> ToVector(const T& field) {
  return std::vector<int32_t>(field.begin(), field.end());
}

TEST(PipelineIrWireTest, RepeatedInt32IsWrittenUnpackedAndReadInBothForms) {
  // The two tags of a row differ only in the wire type. Field 10, for example, gives 10 * 8 + 0 =
  // 0x50 unpacked and 10 * 8 + 2 = 0x52 packed. A new row needs both tags worked out from its
  // field number.
  const RepeatedCase cases[] = {
      {&IntegerList::default_instance(), "entry", "08 03 08 07", "0a 02 03 07", "08 01 0a 02 02 03"},
      {&Stage::default_instance(), "input_buffer_id", "18 03 18 07", "1a 02 03 07", "18 01 1a 02 02 03"},
      {&Stage::default_instance(), "output_buffer_id", "20 03 20 07", "22 02 03 07", "20 01 22 02 02 03"},
      {&Buffer::default_instance(), "reader_stage_id", "20 03 20 07", "22 02 03 07", "20 01 22 02 02 03"},
      {&PipelineReshapeInfo::default_instance(), "global_reduction_stage_id", "50 03 50 07", "52 02 03 07",
       "50 01 52 02 02 03"},
      {&PipelineReshapeInfo::default_instance(), "repeat_image_buffer_id", "58 03 58 07", "5a 02 03 07",
       "58 01 5a 02 02 03"},
      {&PipelineReshapeInfo_ParameterPatchInfo::default_instance(), "edge_index", "28 03 28 07", "2a 02 03 07",
       "28 01 2a 02 02 03"},
  };
  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName() + "." + c.field);
    std::unique_ptr<Message> written(c.prototype->New());
    const google::protobuf::FieldDescriptor* field = written->GetDescriptor()->FindFieldByName(c.field);
    // A misspelt field name ends the test here, before the null descriptor reaches reflection.
    ASSERT_NE(field, nullptr);
    written->GetReflection()->AddInt32(written.get(), field, 3);
    written->GetReflection()->AddInt32(written.get(), field, 7);
    EXPECT_EQ(Hex(Serialize(*written)), Hex(Bytes(c.unpacked)));

    // Both forms are expected back as `unpacked`: the form that was read is not remembered, so
    // reading packed input and writing it again changes the bytes.
    for (const char* form : {c.unpacked, c.packed}) {
      std::unique_ptr<Message> read(c.prototype->New());
      ExpectRoundTrip(read.get(), form, c.unpacked);
      EXPECT_EQ(RepeatedValues(*read, c.field), (std::vector<int32_t>{3, 7}));
    }
    // Each occurrence appends, whatever its form. A parser that started afresh at the packed block
    // would yield {2, 3} and lose the 1.
    std::unique_ptr<Message> mixed(c.prototype->New());
    ASSERT_TRUE(mixed->ParseFromString(Bytes(c.mixed)));
    EXPECT_EQ(RepeatedValues(*mixed, c.field), (std::vector<int32_t>{1, 2, 3}));
  }
}

// --- Closed enumerations ----------------------------------------------------------------------------

TEST(PipelineIrWireTest, EnumValuesOutsideTheEnumerationAreKeptAsUnknownFields) {
  {
    // Known fields are written first and unknown ones after them, so the rejected field 1 moves
    // behind field 2. The number 12 survives on the wire, yet the accessor reports the field as
    // absent and returns the default.
    ArrayLayout layout;  // element_type 12, num_dimensions 2
    ExpectRoundTrip(&layout, "08 0c 10 02", "10 02 08 0c");
    EXPECT_FALSE(layout.has_element_type());
    EXPECT_EQ(layout.element_type(), NUMERIC_TYPE_UNSPECIFIED);
    EXPECT_EQ(layout.num_dimensions(), 2);
  }
  {
    Buffer buffer;  // kind 6, writer_stage_id 3
    ExpectRoundTrip(&buffer, "10 06 18 03", "18 03 10 06");
    EXPECT_FALSE(buffer.has_kind());
    EXPECT_EQ(buffer.kind(), Buffer::KIND_UNSPECIFIED);
  }
  {
    // With no known field to write ahead of it, the rejected value comes back in its original
    // place.
    TransferDescription transfer;  // direction 3 alone
    ExpectRoundTrip(&transfer, "10 03", "10 03");
    EXPECT_FALSE(transfer.has_direction());
  }
  {
    IpuNodeIdentifier node;  // kind 5, id 2
    ExpectRoundTrip(&node, "08 05 10 02", "10 02 08 05");
    EXPECT_FALSE(node.has_kind());
    EXPECT_EQ(node.id(), 2);
  }
  {
    // Negative enumeration values are sign-extended to 64 bits on the wire. The unknown field has
    // to keep all 64 of them; cutting to 32 bits would write back a shorter varint.
    IpuNodeIdentifier node;  // kind -1 (ten-byte varint), id 2
    ExpectRoundTrip(&node, "08 ff ff ff ff ff ff ff ff ff 01 10 02", "10 02 08 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_FALSE(node.has_kind());
  }
  {
    ProcessorMemoryLocation location;  // kind 6
    ExpectRoundTrip(&location, "08 06", "08 06");
    EXPECT_FALSE(location.has_kind());
  }
  {
    PipelineReshapeInfo_DataEdge edge;  // kind 3, source_id 1
    ExpectRoundTrip(&edge, "08 03 10 01", "10 01 08 03");
    EXPECT_FALSE(edge.has_kind());
  }
  {
    PipelineReshapeInfo_ParameterPatchInfo patch;  // kind 2, stage_id 4
    ExpectRoundTrip(&patch, "08 02 10 04", "10 04 08 02");
    EXPECT_FALSE(patch.has_kind());
  }
  {
    PaddingParameter padding;  // method 5
    ExpectRoundTrip(&padding, "08 05", "08 05");
    EXPECT_FALSE(padding.has_method());
  }
  {
    // A value inside the enumeration is taken.
    Buffer buffer;
    // The neighbour of the rejected 6 above, so together the two cases pin the upper edge of the
    // enumeration.
    ExpectRoundTrip(&buffer, "10 05", "10 05");
    EXPECT_EQ(buffer.kind(), Buffer::BLOCK_CONSTANTS);
  }
}

TEST(PipelineIrWireTest, UnknownFieldsAndWrongWireTypesAreKept) {
  // A field number that is known does not suffice: 0x42 is 8 * 8 + 2, while the int32 field 8
  // expects wire type 0 and tag 0x40. The mismatch is stored like an unknown number instead of
  // failing the parse.
  PipelineIr ir;
  // Field 9 (unknown), then target_device_hash (8) as a length-delimited field.
  ExpectRoundTrip(&ir, "48 01 42 01 00", "48 01 42 01 00");
  EXPECT_FALSE(ir.has_target_device_hash());
  // The tag 0x7d is 15 * 8 + 5, and wire type 5 tells the parser to carry exactly four bytes
  // without knowing the field.
  Range range;  // start 1, unknown field 15 as fixed32
  ExpectRoundTrip(&range, "08 01 7d 01 02 03 04", "08 01 7d 01 02 03 04");
}

// --- Oneofs ---------------------------------------------------------------------------------------

TEST(PipelineIrWireTest, TheLastOneofMemberReadWins) {
  {
    // Reading period discards value, so "10 05" is missing from the output. The method field lies
    // outside the oneof and is untouched.
    PaddingParameter padding;  // method 1, value 5, period 7
    ExpectRoundTrip(&padding, "08 01 10 05 18 07", "08 01 18 07");
    EXPECT_EQ(padding.padding_parameter_case(), PaddingParameter::kPeriod);
    EXPECT_FALSE(padding.has_value());
    EXPECT_EQ(padding.method(), PaddingParameter::CONSTANT);
  }
  {
    KernelProgram program;  // name "k", visa_text "a", pisa_binary 00 01
    ExpectRoundTrip(&program, "0a 01 6b 12 01 61 22 02 00 01", "0a 01 6b 22 02 00 01");
    EXPECT_EQ(program.program_case(), KernelProgram::kPisaBinary);
    // The explicit length is needed because the literal starts with a zero byte, at which a C
    // string would end.
    EXPECT_EQ(program.pisa_binary(), std::string("\0\1", 2));
    EXPECT_EQ(program.name(), "k");
  }
  {
    // Both orders are tried to show that position in the input decides, not the field number. A
    // zero-length message is enough to select its member.
    IpuMemoryLocation location;  // line_buffer_location, then processor_memory_location
    ExpectRoundTrip(&location, "12 00 1a 00", "1a 00");
    EXPECT_EQ(location.location_case(), IpuMemoryLocation::kProcessorMemoryLocation);
    ExpectRoundTrip(&location, "1a 00 12 00", "12 00");
    EXPECT_EQ(location.location_case(), IpuMemoryLocation::kLineBufferLocation);
  }
  {
    LineBufferSizeParameter size;  // sb_size {fb_rows 1}, then cb_size {num_entries 4}
    ExpectRoundTrip(&size, "0a 02 08 01 1a 02 08 04", "1a 02 08 04");
    EXPECT_EQ(size.size_case(), LineBufferSizeParameter::kCbSize);
    // sb_size twice: the second merges into the first.
    ExpectRoundTrip(&size, "0a 04 08 01 10 02 0a 02 10 05", "0a 04 08 01 10 05");
    // The second occurrence carries only sb_rows, so fb_rows keeps the 1 from the first while
    // sb_rows goes from 2 to 5.
    EXPECT_EQ(size.sb_size().fb_rows(), 1);
    EXPECT_EQ(size.sb_size().sb_rows(), 5);
  }
  {
    // The discarded program takes its nested name with it. The false flag still counts as present
    // because it stood on the wire.
    Stage stage;  // program {name "k"}, then transfer {is_gather false}
    ExpectRoundTrip(&stage, "0a 03 0a 01 6b 12 02 28 00", "12 02 28 00");
    EXPECT_EQ(stage.content_case(), Stage::kTransfer);
    EXPECT_TRUE(stage.transfer().has_is_gather());
  }
}

TEST(PipelineIrWireTest, SettingAOneofMemberClearsTheOther) {
  KernelProgram program;
  program.set_name("k");
  program.set_visa_text("text");
  program.set_pisa_binary(std::string("\0\xff", 2));
  EXPECT_FALSE(program.has_visa_text());
  EXPECT_EQ(Hex(Serialize(program)), Hex(Bytes("0a 01 6b 22 02 00 ff")));

  // The node id is no member of the oneof, so it stays beside the line buffer location. Output
  // follows field numbers, which puts it first although it was set last.
  IpuMemoryLocation location;
  location.mutable_processor_memory_location()->set_offset_in_bytes(8);
  location.mutable_line_buffer_location()->set_line_buffer_id(1);
  location.mutable_node_id()->set_id(3);
  EXPECT_FALSE(location.has_processor_memory_location());
  EXPECT_EQ(Hex(Serialize(location)), Hex(Bytes("0a 02 10 03 12 02 08 01")));

  // Merging takes over the source's member; a message member merges into one of the same case.
  LineBufferSizeParameter target;
  target.mutable_sb_size()->set_fb_rows(1);
  LineBufferSizeParameter source;
  source.mutable_sb_size()->set_sb_rows(2);
  // Both sides hold sb_size, so the fields are combined: fb_rows 1 from the target and sb_rows 2
  // from the source.
  target.MergeFrom(source);
  EXPECT_EQ(Hex(Serialize(target)), Hex(Bytes("0a 04 08 01 10 02")));
  // This call also drops the source's own sb_size, so the next merge sees a different case and
  // replaces the target's member outright.
  source.mutable_cb_size()->set_num_entries(9);
  target.MergeFrom(source);
  EXPECT_EQ(Hex(Serialize(target)), Hex(Bytes("1a 02 08 09")));
}

// --- Maps -------------------------------------------------------------------------------------------

TEST(PipelineIrWireTest, MapEntriesOnTheWire) {
  {
    // Each entry is an ordinary nested message of 7 bytes: 3 for the key field and 4 for the value
    // field. A repeated key is no error; the later entry wins.
    SymbolTable table;  // "a" -> {buffer_id 1}, then "a" -> {buffer_id 2}
    ASSERT_TRUE(table.ParseFromString(Bytes("0a 07 0a 01 61 12 02 08 01 0a 07 0a 01 61 12 02 08 02")));
    ASSERT_EQ(table.symbol_map().size(), 1u);
    EXPECT_EQ(table.symbol_map().at("a").buffer_id(), 2);
  }
  {
    // An entry lacking its key or value gets the type's default, 0 here. Four entries therefore
    // leave three keys: 4, 5 and 0.
    PipelineReshapeInfo info;  // buffer_node_map: 4 -> 1, 4 -> 2, key 5 alone, value 9 alone
    ASSERT_TRUE(info.ParseFromString(Bytes("12 04 08 04 10 01 12 04 08 04 10 02 12 02 08 05 12 02 10 09")));
    ASSERT_EQ(info.buffer_node_map().size(), 3u);
    EXPECT_EQ(info.buffer_node_map().at(4), 2);
    EXPECT_EQ(info.buffer_node_map().at(5), 0);
    EXPECT_EQ(info.buffer_node_map().at(0), 9);
  }
  {
    SymbolTable table;  // an entry with only a value lands under the empty name
    ASSERT_TRUE(table.ParseFromString(Bytes("0a 04 12 02 08 03")));
    ASSERT_EQ(table.symbol_map().count(""), 1u);
    EXPECT_EQ(table.symbol_map().at("").buffer_id(), 3);
  }
  {
    // The map has a single entry, so the exact byte comparison does not depend on map order.
    Stage stage;  // buffer_dependencies 2 -> [5, 6] (entry list unpacked), written back the same way
    ExpectRoundTrip(&stage, "2a 08 08 02 12 04 08 05 08 06", "2a 08 08 02 12 04 08 05 08 06");
    EXPECT_EQ(ToVector(stage.buffer_dependencies().at(2).entry()), (std::vector<int32_t>{5, 6}));
  }
}

TEST(PipelineIrWireTest, MergingAMapReplacesWholeValues) {
  PipelineMapping target;
  StageMapping& old_mapping = (*target.mutable_stage_mappings())[4];
  old_mapping.mutable_node_id()->set_id(1);
  (*old_mapping.mutable_dma_channel_id_map())[1] = 2;
  (*target.mutable_stage_mappings())[5].mutable_node_id()->set_id(5);
  PipelineMapping source;
  (*(*source.mutable_stage_mappings())[4].mutable_dma_channel_id_map())[7] = 8;
  // Key 4 exists on both sides and takes the source's value whole, losing its node id and the
  // channel pair 1 -> 2. Key 5 exists only in the target and stays.
  target.MergeFrom(source);
  ASSERT_EQ(target.stage_mappings().size(), 2u);
  const StageMapping& merged = target.stage_mappings().at(4);
  EXPECT_FALSE(merged.has_node_id());
  ASSERT_EQ(merged.dma_channel_id_map().size(), 1u);
  EXPECT_EQ(merged.dma_channel_id_map().at(7), 8);
  EXPECT_EQ(target.stage_mappings().at(5).node_id().id(), 5);

  // The rule reaches repeated fields inside a map value as well: they are replaced with it,
  // leaving one dimension ending at 20 rather than two.
  PipelineShape shape;
  (*shape.mutable_stage_shapes())[1].add_dimension()->set_end(10);
  PipelineShape other;
  (*other.mutable_stage_shapes())[1].add_dimension()->set_end(20);
  shape.MergeFrom(other);
  ASSERT_EQ(shape.stage_shapes().at(1).dimension_size(), 1);
  EXPECT_EQ(shape.stage_shapes().at(1).dimension(0).end(), 20);

  // Repeated fields append and keep the source's edge positions as they are.
  PipelineReshapeInfo info;
  // After the merge the source's edges sit at positions 3 and 4, but its index list still reads 0
  // and 1. Code that merges such messages cannot take those indices as positions in the combined
  // list.
  for (int i = 0; i < 3; ++i) info.add_edge()->set_source_id(i);
  PipelineReshapeInfo more;
  for (int i = 0; i < 2; ++i) more.add_edge()->set_source_id(10 + i);
  (*more.mutable_incoming_edge_index_map())[7].add_entry(0);
  (*more.mutable_incoming_edge_index_map())[7].add_entry(1);
  info.MergeFrom(more);
  ASSERT_EQ(info.edge_size(), 5);
  EXPECT_EQ(info.edge(3).source_id(), 10);
  EXPECT_EQ(ToVector(info.incoming_edge_index_map().at(7).entry()), (std::vector<int32_t>{0, 1}));
}

TEST(PipelineIrWireTest, DeterministicSerialisationOrdersMapKeys) {
  // Keys are ordered as signed numbers, so -1 comes first although its encoding starts with ff.
  // Its entry takes 11 bytes for the key and 2 for the value, hence the length 0x0d.
  StageMapping stage;
  (*stage.mutable_dma_channel_id_map())[3] = 4;
  (*stage.mutable_dma_channel_id_map())[-1] = 1;
  (*stage.mutable_dma_channel_id_map())[0] = 2;
  EXPECT_EQ(Hex(SerializeDeterministic(stage)),
            Hex(Bytes("12 0d 08 ff ff ff ff ff ff ff ff ff 01 10 01"
                      " 12 04 08 00 10 02"
                      " 12 04 08 03 10 04")));

  // String keys are ordered by byte value, which places "B" (42) before "a" (61) and "b" (62).
  SymbolTable table;
  (*table.mutable_symbol_map())["b"].set_buffer_id(1);
  (*table.mutable_symbol_map())["B"].set_buffer_id(2);
  (*table.mutable_symbol_map())["a"].set_buffer_id(3);
  EXPECT_EQ(Hex(SerializeDeterministic(table)),
            Hex(Bytes("0a 07 0a 01 42 12 02 08 02"
                      " 0a 07 0a 01 61 12 02 08 03"
                      " 0a 07 0a 01 62 12 02 08 01")));

  // Indexing alone inserts an empty value, and that value is still written, as "12 00".
  PipelineShape shape;
  (*shape.mutable_stage_shapes())[2];
  (*shape.mutable_stage_shapes())[-5];
  (*shape.mutable_stage_shapes())[0];
  EXPECT_EQ(Hex(SerializeDeterministic(shape)),
            Hex(Bytes("0a 0d 08 fb ff ff ff ff ff ff ff ff 01 12 00"
                      " 0a 04 08 00 12 00"
                      " 0a 04 08 02 12 00")));
}

// --- Scalars ----------------------------------------------------------------------------------------

TEST(PipelineIrWireTest, NegativeInt32IsATenByteVarint) {
  // The value is sign-extended to 64 bits and a varint byte carries 7 of them, so negative numbers
  // take ten bytes however small they are.
  Range range;
  range.set_start(-2);
  EXPECT_EQ(Hex(Serialize(range)), Hex(Bytes("08 fe ff ff ff ff ff ff ff ff 01")));
  Range read;
  ASSERT_TRUE(read.ParseFromString(Bytes("08 fe ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(read.start(), -2);

  // This is the message type, which stores -1 as given and does no reduction by the factor. The
  // unset factor is not written.
  Alignment alignment;
  alignment.set_offset(-1);
  EXPECT_EQ(Hex(Serialize(alignment)), Hex(Bytes("10 ff ff ff ff ff ff ff ff ff 01")));

  // The lowest value tests the sign extension: four bytes of 80 carry 28 zero bits, then f8
  // supplies bits 28 to 34, of which 31 and up are set.
  PipelineIr ir;
  ExpectRoundTrip(&ir, "40 80 80 80 80 f8 ff ff ff ff 01", "40 80 80 80 80 f8 ff ff ff ff 01");
  EXPECT_EQ(ir.target_device_hash(), INT32_MIN);
}

TEST(PipelineIrWireTest, StringsAndBytesAreCarriedUnchecked) {
  KernelProgram program;  // name 0xff 0xfe, visa_text 0xc3 (not UTF-8)
  ExpectRoundTrip(&program, "0a 02 ff fe 12 01 c3", "0a 02 ff fe 12 01 c3");
  EXPECT_EQ(program.name(), "\xff\xfe");
  SymbolTable table;  // a symbol name that is not UTF-8
  // The same holds for map keys: the single byte 80 is stored and found again unaltered.
  ExpectRoundTrip(&table, "0a 05 0a 01 80 12 00", "0a 05 0a 01 80 12 00");
  EXPECT_EQ(table.symbol_map().count("\x80"), 1u);
}

TEST(PipelineIrWireTest, ExplicitlySetFieldsAreWrittenEvenWithDefaultValues) {
  // Presence is tracked apart from the value, so a reader can tell an explicit false or 0 from a
  // field that was never set.
  TransferDescription transfer;
  transfer.set_is_gather(false);
  EXPECT_EQ(Hex(Serialize(transfer)), Hex(Bytes("28 00")));
  PipelineIr ir;
  ir.set_target_device_hash(0);
  EXPECT_EQ(Hex(Serialize(ir)), Hex(Bytes("40 00")));
  PipelineIr read;
  ASSERT_TRUE(read.ParseFromString(Bytes("40 00")));
  EXPECT_TRUE(read.has_target_device_hash());
  EXPECT_FALSE(PipelineIr().has_target_device_hash());
}

// --- The root document ------------------------------------------------------------------------------

// A document with a field of every kind of the root message, in field order:
//   1 pipeline_name "p1"
//   2 pipeline_graph { stage_map { 1: { program { name "k" } } } }
//   3 pipeline_shape { buffer_shapes { 2: { dimension { start 0 end 9 } } } }
//   4 reshape_info { global_reduction_stage_id 3 }
//   5 pipeline_configurations { stage_traversal_strides { 1: { x 2 y 1 } } }
//   6 pipeline_mapping { buffer_mappings { 2: { location { node_id { kind LBP_NODE id 0 } } } } }
//   7 pipeline_symbol_tables { stage_symbol_tables { 1: { symbol_map { "s": { buffer_id 2 index 1 } } } } }
//   8 target_device_hash 42
const char kDocument[] =
    "0a 02 70 31"
    " 12 0b 0a 09 08 01 12 05 0a 03 0a 01 6b"
    " 1a 0c 12 0a 08 02 12 06 0a 04 08 00 10 09"
    " 22 02 50 03"
    " 2a 0a 1a 08 08 01 12 04 08 02 10 01"
    " 32 0e 12 0c 08 02 12 08 0a 06 0a 04 08 03 10 00"
    " 3a 11 0a 0f 08 01 12 0b 0a 09 0a 01 73 12 04 08 02 10 01"
    " 40 2a";

TEST(PipelineIrWireTest, AWholeDocumentReadsAndWritesBackUnchanged) {
  PipelineIr ir;
  // Every map in the document has one entry, which is what makes plain serialisation comparable
  // byte for byte. Adding a second entry to one would make this check depend on map order.
  ExpectRoundTrip(&ir, kDocument, kDocument);
  EXPECT_EQ(ir.pipeline_name(), "p1");
  EXPECT_EQ(ir.pipeline_graph().stage_map().at(1).program().name(), "k");
  EXPECT_EQ(ir.pipeline_shape().buffer_shapes().at(2).dimension(0).end(), 9);
  EXPECT_EQ(ir.reshape_info().global_reduction_stage_id(0), 3);
  EXPECT_EQ(ir.pipeline_configurations().stage_traversal_strides().at(1).x(), 2);
  EXPECT_EQ(ir.pipeline_mapping().buffer_mappings().at(2).location(0).node_id().kind(), IpuNodeIdentifier::LBP_NODE);
  // The id is 0 on the wire, so only its presence bit distinguishes it from an absent one.
  EXPECT_TRUE(ir.pipeline_mapping().buffer_mappings().at(2).location(0).node_id().has_id());
  EXPECT_EQ(ir.pipeline_symbol_tables().stage_symbol_tables().at(1).symbol_map().at("s").index(), 1);
  EXPECT_EQ(ir.target_device_hash(), 42);

  // Carried inside its holder as field 13.
  pipeline_ir_testing::PipelineIrHolder holder;
  holder.mutable_pipeline_ir()->CopyFrom(ir);
  const std::string document = Bytes(kDocument);
  // The prefix is tag 13 * 8 + 2 = 0x6a and the length 84 = 0x54. The length fits one byte only
  // while the document stays below 128 bytes; the size check below ties the literal to the
  // fixture.
  EXPECT_EQ(Hex(Serialize(holder)), Hex(Bytes("6a 54") + document));
  ASSERT_EQ(document.size(), 0x54u);
}

TEST(PipelineIrWireTest, EmptyDocuments) {
  // Factories give each round a fresh object, which the loop then owns and frees.
  const std::vector<std::function<Message*()>> empties = {
      [] { return new PipelineIr; },      [] { return new PipelineGraph; },   [] { return new PipelineConfigurations; },
      [] { return new PipelineMapping; }, [] { return new PipelineSymbolTables; }, [] { return new PipelineShape; },
      [] { return new PipelineReshapeInfo; }, [] { return new Stage; }};
  for (const auto& make : empties) {
    std::unique_ptr<Message> message(make());
    SCOPED_TRACE(message->GetTypeName());
    EXPECT_EQ(Serialize(*message), "");
    // Empty input is a valid document, since none of these messages has a field that must be
    // present.
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_EQ(message->ByteSizeLong(), 0u);
  }
  // A present but empty field 13 stays present and is written again.
  pipeline_ir_testing::PipelineIrHolder holder;
  ExpectRoundTrip(&holder, "6a 00", "6a 00");
  EXPECT_TRUE(holder.has_pipeline_ir());
  EXPECT_FALSE(pipeline_ir_testing::PipelineIrHolder().has_pipeline_ir());
  // Reading an absent message yields the shared default instance, not a new object. That instance
  // outlives the temporary holder, so its address may be compared.
  EXPECT_EQ(&pipeline_ir_testing::PipelineIrHolder().pipeline_ir(), &PipelineIr::default_instance());
}

TEST(PipelineIrWireTest, CopyFromOntoItselfAndFromAnEmptyDocument) {
  PipelineIr ir;
  ASSERT_TRUE(ir.ParseFromString(Bytes(kDocument)));
  // Copying clears the destination before merging, so without a check for self-copy this would
  // empty the document.
  ir.CopyFrom(ir);
  EXPECT_EQ(Hex(Serialize(ir)), Hex(Bytes(kDocument)));

  PipelineIr copy;
  copy.CopyFrom(ir);
  EXPECT_EQ(Hex(Serialize(copy)), Hex(Bytes(kDocument)));
  // Unlike a merge, which would leave the target as it was, copying an empty message removes
  // everything.
  copy.CopyFrom(PipelineIr());
  EXPECT_EQ(Serialize(copy), "");
  EXPECT_FALSE(copy.has_pipeline_name());
  EXPECT_FALSE(copy.has_pipeline_graph());
  EXPECT_FALSE(copy.has_pipeline_symbol_tables());
  EXPECT_FALSE(copy.has_target_device_hash());
  // The copy owns its parts: the source is unchanged.
  EXPECT_EQ(Hex(Serialize(ir)), Hex(Bytes(kDocument)));
}

TEST(PipelineIrWireTest, BufferMappingKeepsDuplicatesAndOrder) {
  // Locations form a list, not a set: the second {id 2} is neither dropped nor sorted next to the
  // first.
  BufferMapping mapping;  // locations {id 2}, {id 1}, {id 2}
  ExpectRoundTrip(&mapping, "0a 04 0a 02 10 02 0a 04 0a 02 10 01 0a 04 0a 02 10 02",
                  "0a 04 0a 02 10 02 0a 04 0a 02 10 01 0a 04 0a 02 10 02");
  ASSERT_EQ(mapping.location_size(), 3);
  EXPECT_EQ(mapping.location(1).node_id().id(), 1);
}

// --- Malformed input --------------------------------------------------------------------------------

TEST(PipelineIrWireTest, MalformedInputFailsToParse) {
  struct Case {
    const char* what;
    const char* bytes;
  };
  // Lengths are checked against the enclosing message, not just the end of input. In "12 03 0a 05
  // ..." the graph owns 3 bytes, so its inner length 5 fails although more bytes follow. A
  // trailing 80 or ff announces another varint byte that never comes, and a varint may have at
  // most ten.
  const Case root_cases[] = {
      {"truncated string", "0a 05 70 31"},
      {"truncated length", "0a"},
      {"truncated tag", "80"},
      {"truncated varint", "40 ff"},
      {"truncated nested message", "12 0b 0a 09 08 01 12 05 0a 03"},
      {"length past the enclosing message", "12 03 0a 05 08 01 12 05 0a"},
      {"map entry longer than its map", "12 04 0a 09 08 01 12 05 0a 03 0a 01 6b"},
      {"eleven-byte varint", "40 ff ff ff ff ff ff ff ff ff ff 01"},
      {"stray end-group tag", "44"},
      {"stray end-group tag in a nested message", "12 01 0c"},
      {"field number 0", "00 01"},
      {"packed list longer than the message", "22 03 52 05 01"},
  };
  for (const Case& c : root_cases) {
    SCOPED_TRACE(c.what);
    PipelineIr ir;
    EXPECT_FALSE(ir.ParseFromString(Bytes(c.bytes)));
  }
  // The same faults one level down: an error inside the nested document must fail the holder's
  // parse too. In the first case field 13 ends after 2 bytes, so the string cannot borrow the
  // bytes behind it.
  const Case holder_cases[] = {
      {"document longer than field 13", "6a 02 0a 05 70 31 70 31 70"},
      {"truncated field 13", "6a 54 0a 02 70 31"},
      {"bad varint inside field 13", "6a 0c 40 ff ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : holder_cases) {
    SCOPED_TRACE(c.what);
    pipeline_ir_testing::PipelineIrHolder holder;
    EXPECT_FALSE(holder.ParseFromString(Bytes(c.bytes)));
  }
  // Every strict prefix of a document whose last field is a nested message fails.
  const std::string document = Bytes("0a 02 70 31 12 0b 0a 09 08 01 12 05 0a 03 0a 01 6b");
  // The loop starts at 5 because the first 4 bytes are a complete document holding just the name.
  // From there the tag 12 has begun a field whose length 0x0b is satisfied only at the full 17
  // bytes.
  for (size_t length = 5; length < document.size(); ++length) {
    PipelineIr ir;
    EXPECT_FALSE(ir.ParseFromString(document.substr(0, length))) << length;
  }
}

}  // namespace
}  // namespace pipeline_ir
