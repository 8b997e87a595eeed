// The precompiled-graph schemas: descriptor names and order, and the wire behaviours that files
// written by others depend on. Byte fixtures are written by hand from the field tables
// (tag = field number * 8 + wire type).
#include <cstdio>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "host_sw/api/proto/common.pb.h"
#include "host_sw/api/proto/pipeline_graph.pb.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"

namespace precompiled_graph_proto {
namespace {

// "08 03 0a" -> the bytes 0x08 0x03 0x0a.
std::string Bytes(const std::string& hex) {
  // Input must be pairs of hex digits with optional spaces between pairs. A space inside a pair
  // would shift the pairing, and text that is not hex makes std::stoi throw.
  std::string out;
  // No increment in the header because the step varies: a space moves on by one, a digit pair by
  // two.
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Inverse of Bytes for lower-case, single-spaced text, so an expectation that fails prints as
// readable wire bytes.
std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for the longest piece: a space, two digits and the terminating NUL.
  char part[4];
  // The unsigned type matters: a signed 0xff would be promoted to -1 and print as ffffffff, cut
  // short by the buffer.
  for (unsigned char c : bytes) {
    snprintf(part, sizeof(part), out.empty() ? "%02x" : " %02x", c);
    out += part;
  }
  return out;
}

// Covers top-level messages in declaration order. Nested types are not listed, which is why those
// of LineBufferSize are checked separately.
std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  return names;
}

// Descriptor::field(i) is indexed by declaration order, so the result shows how the .proto lists
// its fields and not their sorted numbers.
std::vector<int> FieldNumbers(const google::protobuf::Descriptor* message) {
  std::vector<int> numbers;
  for (int i = 0; i < message->field_count(); ++i) numbers.push_back(message->field(i)->number());
  return numbers;
}

TEST(SchemaDescriptorTest, FilesPackagesImportsAndMessageOrder) {
  const auto* common = PaddingParameter::descriptor()->file();
  const auto* pipeline = PipelineGraph::descriptor()->file();
  const auto* root = PrecompiledGraph::descriptor()->file();
  EXPECT_EQ(common->name(), "host_sw/api/proto/common.proto");
  EXPECT_EQ(pipeline->name(), "host_sw/api/proto/pipeline_graph.proto");
  EXPECT_EQ(root->name(), "host_sw/api/proto/precompiled_graph.proto");
  for (const auto* file : {common, pipeline, root}) {
    EXPECT_EQ(file->package(), "precompiled_graph_proto");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  }
  EXPECT_EQ(common->dependency_count(), 0);
  // ASSERT rather than EXPECT, since dependency(0) on the next line is valid only if the count
  // holds.
  ASSERT_EQ(pipeline->dependency_count(), 1);
  // Comparing pointers is enough here: a descriptor pool holds one FileDescriptor per file, so the
  // import and the file reached through PaddingParameter are the same object.
  EXPECT_EQ(pipeline->dependency(0), common);
  ASSERT_EQ(root->dependency_count(), 3);
  EXPECT_EQ(root->dependency(0)->name(), "compiler/pipeline_ir/proto/pipeline_ir.proto");
  EXPECT_EQ(root->dependency(1), common);
  EXPECT_EQ(root->dependency(2), pipeline);

  EXPECT_EQ(MessageNames(common),
            (std::vector<std::string>{"CoordinatePair", "CoordinateTriple", "ImageRegion", "Range",
                                      "LinebufferIdentifier", "PaddingParameter"}));
  EXPECT_EQ(MessageNames(pipeline),
            (std::vector<std::string>{"PipelineStage", "PipelineBuffer", "PipelineEdge",
                                      "PipelineGraph", "ComputeStageMapping", "DmaStageMapping",
                                      "BufferMapping", "PipelineMapping", "TranslatorOptions",
                                      "LineBufferSize", "StageShape", "BufferShape",
                                      "PipelineShape"}));
  EXPECT_EQ(MessageNames(root),
            (std::vector<std::string>{
                "IpuNodeIdentifier", "IpuMemoryIdentifier", "IpuMemoryLocation", "DataBlob",
                "CompiledApplication", "ProgramBinary", "ProgramBlobs", "LinebufferConfig",
                "LinebufferConfiguration", "LinebufferConfigurations", "LinebufferAddress",
                "DmaChannelInfo", "MipiStreamInfo", "ParameterDimension", "ParameterShape",
                "ParameterType", "GraphTransferNode", "GraphTransferNodes", "ExternalSymbol",
                "ExternalSymbols", "LateBoundExternalSymbol", "StpStripeConfiguration",
                "StripeConfiguration", "PrecompiledGraph"}));
  const auto* sizes = LineBufferSize::descriptor();
  ASSERT_EQ(sizes->nested_type_count(), 3);
  EXPECT_EQ(sizes->nested_type(0)->name(), "SlidingSize");
  EXPECT_EQ(sizes->nested_type(1)->name(), "FullwidthSize");
  EXPECT_EQ(sizes->nested_type(2)->name(), "ConstantSize");
  // The full name carries the package, so this proves that field 13 resolves to the imported
  // pipeline_ir type and not to a message of this package.
  EXPECT_EQ(PrecompiledGraph::descriptor()->FindFieldByNumber(13)->message_type()->full_name(),
            "pipeline_ir.PipelineIr");
  // The transfer-node list holds the transfer nodes only.
  const auto* transfer_nodes = root->FindMessageTypeByName("GraphTransferNodes");
  ASSERT_NE(transfer_nodes, nullptr);
  ASSERT_EQ(transfer_nodes->field_count(), 1);
  EXPECT_EQ(transfer_nodes->field(0)->name(), "transfer_node");
}

TEST(SchemaDescriptorTest, DeclarationOrderDiffersFromNumberOrder) {
  // Field 14 is declared between 7 and 8, and 15 between 8 and 9. Code that walks fields by index
  // meets them there, while the wire bytes below put them last.
  EXPECT_EQ(FieldNumbers(PipelineStage::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 14, 8, 15, 9, 10, 11, 12, 13}));
  EXPECT_EQ(FieldNumbers(DmaChannelInfo::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 10, 6, 7, 8, 9}));

  // Serialisation follows the numbers: fields 14 and 15 after node_id (13).
  PipelineStage stage;
  // The setters run in a different order from the field numbers, to show that call order has no
  // effect on the output.
  stage.set_dma_num_dimensions(2);
  stage.mutable_alignment_offset()->set_x(3);
  stage.set_node_id(1);
  stage.set_name("s");
  // The tags climb with the numbers: name is 1*8+2 = 0a, node_id 13*8+0 = 68, dma_num_dimensions
  // 14*8+0 = 70, alignment_offset 15*8+2 = 7a.
  EXPECT_EQ(Hex(stage.SerializeAsString()), "0a 01 73 68 01 70 02 7a 02 08 03");

  // component_range (10) after sheet_size (6).
  DmaChannelInfo channel;
  channel.mutable_component_range()->set_start(1);
  channel.mutable_sheet_size()->set_x(2);
  // sheet_size has tag 6*8+2 = 32 and component_range 10*8+2 = 52, the reverse of both their
  // declaration and the calls above.
  EXPECT_EQ(Hex(channel.SerializeAsString()), "32 02 08 02 52 02 08 01");
}

TEST(CommonSchemaTest, PaddingMethodDefaultPresenceAndUnknownValue) {
  PaddingParameter padding;
  // An unset method reads as CONSTANT although the enum's zero value is DO_NOT_PAD, so a reader
  // must not take a missing field for "no padding".
  EXPECT_EQ(padding.method(), PaddingParameter::CONSTANT);
  EXPECT_FALSE(padding.has_method());
  EXPECT_EQ(padding.value_or_period(), 0);

  padding.set_method(PaddingParameter::DO_NOT_PAD);
  // The zero has to reach the wire. If it were dropped as a default, the reader would fall back to
  // CONSTANT and pad.
  EXPECT_EQ(Hex(padding.SerializeAsString()), "08 00");
  PaddingParameter parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("08 00")));
  EXPECT_TRUE(parsed.has_method());
  EXPECT_EQ(parsed.method(), PaddingParameter::DO_NOT_PAD);
  parsed.Clear();
  EXPECT_EQ(parsed.method(), PaddingParameter::CONSTANT);

  // A method this schema does not know: unset, kept and written back.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("08 09 10 05")));
  EXPECT_FALSE(parsed.has_method());
  EXPECT_EQ(parsed.method(), PaddingParameter::CONSTANT);
  EXPECT_EQ(parsed.value_or_period(), 5);
  // Known fields are written first and unknown ones after them, so the two fields swap places.
  // Nothing is lost, but the bytes differ from the input, and a byte comparison of such files
  // would fail.
  EXPECT_EQ(Hex(parsed.SerializeAsString()), "10 05 08 09");
}

TEST(CommonSchemaTest, ExplicitZeroIsWritten) {
  ImageRegion region;
  EXPECT_EQ(region.SerializeAsString().size(), 0u);
  // Setting a field to its default still marks it present, and proto2 writes by presence, not by
  // value.
  region.set_left(0);
  EXPECT_EQ(Hex(region.SerializeAsString()), "08 00");
  region.set_bottom(-1);
  // bottom is field 4, tag 20. A negative int32 is sign-extended to 64 bits before encoding, so -1
  // takes ten varint bytes: nine ff with seven bits each, then 01 for the last bit.
  EXPECT_EQ(Hex(region.SerializeAsString()), "08 00 20 ff ff ff ff ff ff ff ff ff 01");
}

TEST(PrecompiledGraphSchemaTest, EmptyInputAndNonZeroDefaults) {
  PrecompiledGraph graph;
  ASSERT_TRUE(graph.ParseFromString(""));
  // Presence has to be asked for with has_...(): the getters of absent submessages return a
  // default instance, which looks like an empty one.
  EXPECT_FALSE(graph.has_name());
  EXPECT_FALSE(graph.has_application());
  EXPECT_FALSE(graph.has_pipeline_graph());
  EXPECT_FALSE(graph.has_pipeline_mapping());
  EXPECT_FALSE(graph.has_pipeline_shape());
  EXPECT_FALSE(graph.has_translator_options());
  EXPECT_FALSE(graph.has_pipeline_ir());
  EXPECT_EQ(graph.stripe_configuration_size(), 0);

  // Fields 13 (6a) and 12 (62), each of length zero. An empty submessage still counts as present,
  // and the parser takes fields in any order.
  ASSERT_TRUE(graph.ParseFromString(Bytes("6a 00 62 00")));
  EXPECT_TRUE(graph.has_pipeline_ir());
  EXPECT_TRUE(graph.has_translator_options());

  DataBlob blob;
  // These two default to 1, not 0, so a blob written without them still reads as one partition of
  // width one.
  EXPECT_EQ(blob.partitions(), 1);
  EXPECT_EQ(blob.vector_width(), 1);
  EXPECT_EQ(blob.extent_1(), 0);
  EXPECT_EQ(blob.data_type(), DataBlob::DATA_TYPE_UNKNOWN);
  blob.set_partitions(4);
  blob.set_vector_width(8);
  // Clear goes back to the declared defaults, not to zero.
  blob.Clear();
  EXPECT_EQ(blob.partitions(), 1);
  EXPECT_EQ(blob.vector_width(), 1);
  EXPECT_FALSE(CompiledApplication().emulate_32bit_io());
  EXPECT_EQ(IpuMemoryLocation().offset(), 0);
}

TEST(PrecompiledGraphSchemaTest, RepeatedScalarsUnpackedOnWriteBothFormsOnRead) {
  DataBlob blob;
  for (int v : {1, 2, 300}) blob.add_parameter_location(v);
  // One tag per element (4*8+0 = 20). 300 is 2*128+44, so its low seven bits go out first with the
  // continuation bit, as ac, followed by 02.
  EXPECT_EQ(Hex(blob.SerializeAsString()), "20 01 20 02 20 ac 02");
  DataBlob packed;
  // The packed form: tag 4*8+2 = 22, a length of four bytes, then the three varints back to back.
  ASSERT_TRUE(packed.ParseFromString(Bytes("22 04 01 02 ac 02")));
  ASSERT_EQ(packed.parameter_location_size(), 3);
  EXPECT_EQ(packed.parameter_location(2), 300);
  // The form read is not remembered, so a packed input is written back unpacked.
  EXPECT_EQ(packed.SerializeAsString(), blob.SerializeAsString());
}

TEST(PrecompiledGraphSchemaTest, EnumsAreNotInterchangeableAndUnknownValuesAreKept) {
  ParameterType type;
  // The number 4 is INT32 here and DATA_TYPE_UINT8 in DataBlob below. Casting one enum to the
  // other would compile and silently change the type, so convert by name.
  ASSERT_TRUE(type.ParseFromString(Bytes("08 04")));
  EXPECT_EQ(type.element_type(), ParameterType::INT32);
  DataBlob blob;
  ASSERT_TRUE(blob.ParseFromString(Bytes("50 04")));
  EXPECT_EQ(blob.data_type(), DataBlob::DATA_TYPE_UINT8);

  IpuMemoryIdentifier memory;
  // A node submessage {type 1, id 2}, then field 2 with the value 11, which the memory type enum
  // does not have.
  ASSERT_TRUE(memory.ParseFromString(Bytes("0a 04 08 01 10 02 10 0b")));
  EXPECT_FALSE(memory.has_type());
  // The getter falls back to the default, so type() alone cannot tell an unknown memory from a
  // real instruction memory; has_type() can.
  EXPECT_EQ(memory.type(), IpuMemoryIdentifier::STP_INSTRUCTION_MEMORY);
  EXPECT_EQ(memory.node().type(), IpuNodeIdentifier::STP_NODE);
  EXPECT_EQ(memory.node().id(), 2);
  // Identical to the input this time, because the unknown field already came after the known one.
  EXPECT_EQ(Hex(memory.SerializeAsString()), "0a 04 08 01 10 02 10 0b");

  PipelineBuffer buffer;
  ASSERT_TRUE(buffer.ParseFromString(Bytes("18 08")));
  EXPECT_FALSE(buffer.has_kind());
  EXPECT_EQ(buffer.kind(), PipelineBuffer::INPUT_OUTPUT);
  EXPECT_EQ(Hex(buffer.SerializeAsString()), "18 08");

  // Fields of a later schema revision survive a read and a write of the root.
  PrecompiledGraph graph;
  // The tag a0 06 decodes to 32 + 6*128 = 800, which is field 100 as a varint, here with the value
  // 7.
  ASSERT_TRUE(graph.ParseFromString(Bytes("0a 01 67 a0 06 07")));
  EXPECT_EQ(graph.name(), "g");
  EXPECT_EQ(Hex(graph.SerializeAsString()), "0a 01 67 a0 06 07");
}

TEST(PipelineGraphSchemaTest, LineBufferSizeOneOf) {
  LineBufferSize size;
  // type FULLWIDTH, fb_size {fb_rows 5}, then sb_size {fb_rows 7}: the last member wins.
  ASSERT_TRUE(size.ParseFromString(Bytes("08 01 1a 02 08 05 12 02 08 07")));
  EXPECT_EQ(size.size_case(), LineBufferSize::kSbSize);
  // Parsing sb_size discarded the earlier fb_size altogether; its 5 rows are not merged into the
  // new member.
  EXPECT_FALSE(size.has_fb_size());
  EXPECT_EQ(size.sb_size().fb_rows(), 7);
  // type lies outside the oneof, so nothing keeps the two in step: it still says FULLWIDTH while
  // sb_size is the member set. Readers should look at size_case() for the member.
  EXPECT_EQ(size.type(), LineBufferSize::TYPE_FULLWIDTH);
  EXPECT_EQ(Hex(size.SerializeAsString()), "08 01 12 02 08 07");

  // Merely asking for a mutable member switches the oneof and drops the previous one.
  size.mutable_cb_size()->set_num_entries(3);
  EXPECT_EQ(size.size_case(), LineBufferSize::kCbSize);
  EXPECT_FALSE(size.has_sb_size());

  LineBufferSize source;
  source.mutable_fb_size()->set_reuse_rows(2);
  // Merging a source with another member set replaces the member, while type, unset in the source,
  // keeps its value.
  size.MergeFrom(source);
  EXPECT_EQ(size.size_case(), LineBufferSize::kFbSize);
  EXPECT_EQ(size.fb_size().reuse_rows(), 2);
  // Clears the oneof only, so type is still written below.
  size.clear_size();
  EXPECT_EQ(size.size_case(), LineBufferSize::SIZE_NOT_SET);
  EXPECT_EQ(Hex(size.SerializeAsString()), "08 01");
}

TEST(PipelineGraphSchemaTest, TranslatorOptionsListsKeepOrderAndLengths) {
  TranslatorOptions options;
  // Names (0a) and values (12) arrive interleaved, as a writer emitting pairs might send them.
  ASSERT_TRUE(options.ParseFromString(Bytes("0a 01 61 12 01 31 0a 01 62 12 00 0a 01 63")));
  ASSERT_EQ(options.option_name_size(), 3);
  ASSERT_EQ(options.option_value_size(), 2);  // the schema accepts unequal lists
  EXPECT_EQ(options.option_name(2), "c");
  EXPECT_EQ(options.option_value(1), "");
  // Output is grouped by field, so the interleaving is lost and position within each list is all
  // that links a name to its value. The zero-length value is written too, since dropping it would
  // shift later ones.
  EXPECT_EQ(Hex(options.SerializeAsString()), "0a 01 61 0a 01 62 0a 01 63 12 01 31 12 00");
}

}  // namespace
}  // namespace precompiled_graph_proto
