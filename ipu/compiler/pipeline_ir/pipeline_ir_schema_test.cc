// The pipeline IR schema as the generated descriptor pool holds it, checked against the field
// tables: files with their imports and messages, every field with its number, type and label, the
// enumerations, the oneofs and the map fields.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/pipeline_ir/proto/pipeline_ir.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Lookups by file or message name in these tests go through this function, so the root message is
// referenced before the pool is searched. The file `common` is not a direct import of the root. It
// arrives one level further down, through five of the six imports, which makes eight files in
// total.
const DescriptorPool* Pool() {
  // Referencing the root message links its file and, through it, the six files it imports.
  pipeline_ir::PipelineIr::descriptor();
  // The generated pool is owned by the protobuf runtime and lives as long as the process, so
  // callers may keep the descriptor pointers they get from it and must not delete them.
  return DescriptorPool::generated_pool();
}

// Gives the type part of a field's line. For enums and messages `type_name()` would yield just the
// word "enum" or "message", so the fully qualified name is appended. That way a field switched
// from one message type to another no longer matches its row. A scalar such as `int32` is already
// complete with its type name.
std::string ValueType(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_ENUM:
      return "enum " + field->enum_type()->full_name();
    case FieldDescriptor::TYPE_MESSAGE:
      return "message " + field->message_type()->full_name();
    default:
      return field->type_name();
  }
}

// "<number> <name> [repeated ]<type>[ oneof <name>]", or "<number> <name> map <key> <value>".
std::string Describe(const FieldDescriptor* field) {
  // The number comes first, so renumbering a field changes its text even when name and type stay
  // the same. Field 2 of `Range` starts out as "2 end " and ends as "2 end int32".
  std::string text = std::to_string(field->number()) + " " + field->name() + " ";
  // The map test has to come before the repeated test, because a map field is also a repeated
  // field of a synthesized entry message. Without this branch `symbol_map` would read as "repeated
  // message pipeline_ir.SymbolTable.SymbolMapEntry" instead of "map string
  // pipeline_ir.BufferLocation".
  if (field->is_map()) {
    const FieldDescriptor* key = field->message_type()->map_key();
    const FieldDescriptor* value = field->message_type()->map_value();
    // A message value is written as its bare full name, without the "message " prefix that
    // `ValueType` puts on ordinary fields, so rows for map fields must leave that word out. Scalar
    // values use the type name, as in "2 buffer_node_map map int32 int32".
    text += "map " + std::string(key->type_name()) + " " +
            (value->type() == FieldDescriptor::TYPE_MESSAGE ? value->message_type()->full_name()
                                                             : std::string(value->type_name()));
  } else {
    if (field->is_repeated()) text += "repeated ";
    text += ValueType(field);
  }
  // `real_containing_oneof()` is null for fields outside a oneof and also for the synthetic oneofs
  // protobuf creates for proto3 `optional` fields, so the suffix appears just for oneofs written
  // in the schema. Example: "2 value int32 oneof padding_parameter".
  if (field->real_containing_oneof() != nullptr) text += " oneof " + field->real_containing_oneof()->name();
  return text;
}

// Every message of the package and its fields in declaration order, as the tables give them.
const std::map<std::string, std::vector<std::string>>& ExpectedMessages() {
  // Built once on first use and deliberately never freed, so the returned reference stays valid
  // and no destructor runs at exit. Keys are message names without the "pipeline_ir." prefix, with
  // nested types written as Outer.Inner, while type names inside the rows keep the prefix. The map
  // sorts by key, so the grouping by file is for the reader alone. If a key is listed twice, the
  // first row is kept and the second is dropped silently. The strings must match the output of
  // `Describe` character for character.
  static const auto* messages = new std::map<std::string, std::vector<std::string>>{
      // common
      {"ArrayLayout", {"1 element_type enum pipeline_ir.NumericType", "2 num_dimensions int32"}},
      {"Range", {"1 start int32", "2 end int32"}},
      {"Rectangle", {"1 width int32", "2 height int32"}},
      {"CoordinatePair", {"1 x int32", "2 y int32"}},
      {"CoordinateTriple", {"1 x int32", "2 y int32", "3 z int32"}},
      {"IntegerList", {"1 entry repeated int32"}},
      {"ImageShape", {"1 dimension repeated message pipeline_ir.Range"}},
      {"StreamingCoordinateTransformParameters",
       {"1 dimension repeated message pipeline_ir.StreamingCoordinateTransformParameters.DimensionParameters"}},
      {"StreamingCoordinateTransformParameters.DimensionParameters",
       {"1 scale int32", "2 divisor int32", "3 offset message pipeline_ir.Range"}},
      {"PaddingParameter",
       {"1 method enum pipeline_ir.PaddingParameter.PaddingMethod", "2 value int32 oneof padding_parameter",
        "3 period int32 oneof padding_parameter"}},
      {"NameValuePair", {"1 name string", "2 value int32"}},
      {"PartitionParameter", {"1 partition_bits int32", "2 vector_bits int32"}},
      // pipeline_symbol_tables
      {"BufferLocation", {"1 buffer_id int32", "2 index int32"}},
      {"SymbolTable", {"1 symbol_map map string pipeline_ir.BufferLocation"}},
      {"PipelineSymbolTables", {"1 stage_symbol_tables map int32 pipeline_ir.SymbolTable"}},
      // pipeline_shape
      {"PipelineShape",
       {"1 stage_shapes map int32 pipeline_ir.ImageShape", "2 buffer_shapes map int32 pipeline_ir.ImageShape"}},
      // pipeline_reshape_info
      {"Alignment", {"1 stride int32", "2 offset int32"}},
      {"NodeAlignment", {"1 dimension repeated message pipeline_ir.Alignment"}},
      {"PipelineReshapeInfo",
       {"1 stage_node_map map int32 pipeline_ir.IntegerList", "2 buffer_node_map map int32 int32",
        "3 seed_stage repeated message pipeline_ir.PipelineReshapeInfo.SeedStage",
        "4 edge repeated message pipeline_ir.PipelineReshapeInfo.DataEdge",
        "5 incoming_edge_index_map map int32 pipeline_ir.IntegerList",
        "6 outgoing_edge_index_map map int32 pipeline_ir.IntegerList",
        "7 stage_pre_alignments map int32 pipeline_ir.NodeAlignment",
        "8 stage_post_alignments map int32 pipeline_ir.NodeAlignment",
        "9 parameter_patch_info repeated message pipeline_ir.PipelineReshapeInfo.ParameterPatchInfo",
        "10 global_reduction_stage_id repeated int32", "11 repeat_image_buffer_id repeated int32"}},
      {"PipelineReshapeInfo.SeedStage", {"1 stage_id int32", "2 group_id int32", "3 split_alignment int32"}},
      {"PipelineReshapeInfo.DataEdge",
       {"1 kind enum pipeline_ir.PipelineReshapeInfo.DataEdge.Kind", "2 source_id int32", "3 dest_id int32",
        "4 coordinate_parameters message pipeline_ir.StreamingCoordinateTransformParameters"}},
      {"PipelineReshapeInfo.ParameterPatchInfo",
       {"1 kind enum pipeline_ir.PipelineReshapeInfo.ParameterPatchInfo.Kind", "2 stage_id int32",
        "3 dimension int32", "4 parameter_name string", "5 edge_index repeated int32"}},
      // pipeline_mapping
      {"IpuNodeIdentifier", {"1 kind enum pipeline_ir.IpuNodeIdentifier.Kind", "2 id int32"}},
      {"LineBufferLocation",
       {"1 line_buffer_id int32", "2 fb_base_address int32", "3 sb_base_address int32", "4 allocation_size int32"}},
      {"ProcessorMemoryLocation",
       {"1 kind enum pipeline_ir.ProcessorMemoryLocation.Kind", "2 offset_in_bytes int32",
        "3 allocation_size int32"}},
      {"IpuMemoryLocation",
       {"1 node_id message pipeline_ir.IpuNodeIdentifier",
        "2 line_buffer_location message pipeline_ir.LineBufferLocation oneof location",
        "3 processor_memory_location message pipeline_ir.ProcessorMemoryLocation oneof location"}},
      {"StageMapping",
       {"1 node_id message pipeline_ir.IpuNodeIdentifier", "2 dma_channel_id_map map int32 int32"}},
      {"BufferMapping", {"1 location repeated message pipeline_ir.IpuMemoryLocation"}},
      {"PipelineMapping",
       {"1 stage_mappings map int32 pipeline_ir.StageMapping",
        "2 buffer_mappings map int32 pipeline_ir.BufferMapping"}},
      // pipeline_graph
      {"KernelProgram",
       {"1 name string", "2 visa_text string oneof program", "3 pisa_text string oneof program",
        "4 pisa_binary bytes oneof program"}},
      {"TransferDescription",
       {"1 name string", "2 direction enum pipeline_ir.TransferDescription.Direction",
        "3 layout message pipeline_ir.ArrayLayout", "4 is_streaming bool", "5 is_gather bool"}},
      {"Stage",
       {"1 program message pipeline_ir.KernelProgram oneof content",
        "2 transfer message pipeline_ir.TransferDescription oneof content", "3 input_buffer_id repeated int32",
        "4 output_buffer_id repeated int32", "5 buffer_dependencies map int32 pipeline_ir.IntegerList"}},
      {"Buffer",
       {"1 name string", "2 kind enum pipeline_ir.Buffer.Kind", "3 writer_stage_id int32",
        "4 reader_stage_id repeated int32", "5 padding_parameter message pipeline_ir.PaddingParameter",
        "6 partition_parameter message pipeline_ir.PartitionParameter"}},
      {"PipelineGraph",
       {"1 stage_map map int32 pipeline_ir.Stage", "2 buffer_map map int32 pipeline_ir.Buffer"}},
      // pipeline_configurations
      {"LineBufferSizeParameter",
       {"1 sb_size message pipeline_ir.LineBufferSizeParameter.SlidingSize oneof size",
        "2 fb_size message pipeline_ir.LineBufferSizeParameter.FullwidthSize oneof size",
        "3 cb_size message pipeline_ir.LineBufferSizeParameter.FullwidthConstantSize oneof size"}},
      {"LineBufferSizeParameter.SlidingSize",
       {"1 fb_rows int32", "2 sb_rows int32", "3 sb_cols int32", "4 fb_offset int32", "5 reuse_rows int32"}},
      {"LineBufferSizeParameter.FullwidthSize", {"1 fb_rows int32", "2 reuse_rows int32"}},
      {"LineBufferSizeParameter.FullwidthConstantSize", {"1 num_entries int32"}},
      {"DmaTransferParameter", {"1 sheet_size message pipeline_ir.Rectangle", "2 stripe_height int32"}},
      {"PipelineConfigurations",
       {"1 line_buffer_size_parameters map int32 pipeline_ir.LineBufferSizeParameter",
        "2 dma_transfer_parameters map int32 pipeline_ir.DmaTransferParameter",
        "3 stage_traversal_strides map int32 pipeline_ir.CoordinatePair"}},
      // pipeline_ir
      {"PipelineIr",
       {"1 pipeline_name string", "2 pipeline_graph message pipeline_ir.PipelineGraph",
        "3 pipeline_shape message pipeline_ir.PipelineShape",
        "4 reshape_info message pipeline_ir.PipelineReshapeInfo",
        "5 pipeline_configurations message pipeline_ir.PipelineConfigurations",
        "6 pipeline_mapping message pipeline_ir.PipelineMapping",
        "7 pipeline_symbol_tables message pipeline_ir.PipelineSymbolTables", "8 target_device_hash int32"}},
  };
  return *messages;
}

// One expected .proto file. `name` and `imports` hold short names that `FilePath` expands, and
// `messages` and `enums` hold bare names without the package. Nested types do not belong here,
// because the file descriptor lists top-level definitions only. They are checked through
// `ExpectedMessages` and the enumeration test.
struct FileRow {
  std::string name;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // top-level, in order
  std::vector<std::string> enums;     // top-level, in order
};

// This table also drives the traversal: `AllMessages` and the enumeration test visit just the
// files named here. A new .proto file therefore needs a row before its messages and enums are
// looked at. The order of rows carries no meaning for the checks, but the order inside each list
// does.
const std::vector<FileRow>& ExpectedFiles() {
  static const auto* files = new std::vector<FileRow>{
      {"common",
       {},
       {"ArrayLayout", "Range", "Rectangle", "CoordinatePair", "CoordinateTriple", "IntegerList", "ImageShape",
        "StreamingCoordinateTransformParameters", "PaddingParameter", "NameValuePair", "PartitionParameter"},
       {"NumericType"}},
      {"pipeline_symbol_tables", {"common"}, {"BufferLocation", "SymbolTable", "PipelineSymbolTables"}, {}},
      {"pipeline_shape", {"common"}, {"PipelineShape"}, {}},
      {"pipeline_reshape_info", {"common"}, {"Alignment", "NodeAlignment", "PipelineReshapeInfo"}, {}},
      {"pipeline_mapping",
       {},
       {"IpuNodeIdentifier", "LineBufferLocation", "ProcessorMemoryLocation", "IpuMemoryLocation", "StageMapping",
        "BufferMapping", "PipelineMapping"},
       {}},
      {"pipeline_graph", {"common"}, {"KernelProgram", "TransferDescription", "Stage", "Buffer", "PipelineGraph"}, {}},
      {"pipeline_configurations",
       {"common"},
       {"LineBufferSizeParameter", "DmaTransferParameter", "PipelineConfigurations"},
       {}},
      {"pipeline_ir",
       {"pipeline_configurations", "pipeline_graph", "pipeline_mapping", "pipeline_reshape_info", "pipeline_shape",
        "pipeline_symbol_tables"},
       {"PipelineIr"},
       {}},
  };
  return *files;
}

// Builds the name under which the file is registered in the pool, which is its path as given to
// the protobuf compiler and not a location on disk. "common" becomes
// "compiler/pipeline_ir/proto/common.proto". The match is exact, so moving the files means
// changing this prefix.
std::string FilePath(const std::string& short_name) { return "compiler/pipeline_ir/proto/" + short_name + ".proto"; }

// Every message of the file that is not a map entry, nested ones after their parent.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  // Protobuf adds a nested entry message for each map field. Those are not declared in the schema
  // and have no row in `ExpectedMessages`, so letting them through would add 19 messages to the 41
  // expected ones.
  if (message->options().map_entry()) return;
  out->push_back(message);
  // Recursion handles any nesting depth. For `PipelineReshapeInfo` the output is the message
  // itself, then `SeedStage`, `DataEdge` and `ParameterPatchInfo` in the order the schema declares
  // them, with the entries of its six map fields skipped.
  for (int i = 0; i < message->nested_type_count(); ++i) CollectMessages(message->nested_type(i), out);
}

// Flattens the listed files into one list that the field, label, oneof and enumeration tests
// share. The pointers belong to the pool, so the vector can be copied or dropped freely.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> messages;
  for (const FileRow& row : ExpectedFiles()) {
    const FileDescriptor* file = Pool()->FindFileByName(FilePath(row.name));
    // A file that cannot be found is passed over here, since a helper returning a value cannot use
    // a fatal assertion. The absence still shows up: the file test asserts that each file exists,
    // and the message count falls short of 41.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &messages);
  }
  return messages;
}

// Fatal assertions end the whole test at the first missing file, because the lines after them
// dereference the pointer. The other checks are non-fatal, so one run reports all differences,
// each labelled with the file's short name by the trace.
TEST(PipelineIrSchemaTest, FilesWithPackageOptionsImportsAndDefinitionsInOrder) {
  for (const FileRow& row : ExpectedFiles()) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = Pool()->FindFileByName(FilePath(row.name));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "pipeline_ir");
    // Later expectations rest on proto2 rules: singular fields track presence, and repeated scalar
    // fields are unpacked unless the schema asks for packing.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
    // optimize_for is the only file option.
    google::protobuf::FileOptions only_speed;
    only_speed.set_optimize_for(google::protobuf::FileOptions::SPEED);
    // Comparing serialized bytes catches options that no line here names. Setting a Java package,
    // for example, would add bytes to the file's options and break the equality, although the
    // `optimize_for` check above would still pass.
    EXPECT_EQ(file->options().SerializeAsString(), only_speed.SerializeAsString());

    std::vector<std::string> imports;
    // `dependency()` lists direct imports in the order they are written. That is why the row for
    // `pipeline_ir` has six entries and omits `common`, and why reordering import statements fails
    // the comparison.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    std::vector<std::string> expected_imports;
    for (const std::string& name : row.imports) expected_imports.push_back(FilePath(name));
    EXPECT_EQ(imports, expected_imports);

    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, row.messages);
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(enums, row.enums);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
  }
}

// Compares in both directions, so a missing message, an extra message and a changed field all
// fail. Fields are read by index, which follows declaration order rather than field number, so
// moving a field within its message is reported even if its number is unchanged.
TEST(PipelineIrSchemaTest, EveryMessageWithItsFieldsInDeclarationOrder) {
  std::map<std::string, std::vector<std::string>> actual;
  for (const Descriptor* message : AllMessages()) {
    // Cuts the 12 characters of "pipeline_ir." to get the table's key, turning
    // "pipeline_ir.PipelineReshapeInfo.DataEdge" into "PipelineReshapeInfo.DataEdge". The
    // subscript creates the entry at once, so a message without fields would still be counted.
    std::vector<std::string>& fields = actual[message->full_name().substr(std::string("pipeline_ir.").size())];
    for (int i = 0; i < message->field_count(); ++i) fields.push_back(Describe(message->field(i)));
  }
  // Counts nested messages but not map entries: 12 in `common`, 3 in the symbol tables, 1 in the
  // shape, 6 in the reshape info, 7 in the mapping, 5 in the graph, 6 in the configurations and
  // the root. Adding a message means updating this number together with both tables.
  EXPECT_EQ(actual.size(), 41u);
  for (const auto& [name, fields] : ExpectedMessages()) {
    SCOPED_TRACE(name);
    const auto it = actual.find(name);
    // Must be fatal, since the next line dereferences the iterator.
    ASSERT_NE(it, actual.end());
    EXPECT_EQ(it->second, fields);
  }
  // The reverse pass names a message that the schema has but the table lacks. The count alone
  // would say only that the totals differ.
  for (const auto& [name, fields] : actual) EXPECT_EQ(ExpectedMessages().count(name), 1u) << name;
}

// Covers the properties that the text from `Describe` leaves out, so a change from optional to
// required, or an added default, is caught here and not in the field comparison.
TEST(PipelineIrSchemaTest, LabelsPresenceDefaultsAndPacking) {
  int map_fields = 0;
  for (const Descriptor* message : AllMessages()) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      SCOPED_TRACE(field->full_name());
      EXPECT_NE(field->label(), FieldDescriptor::LABEL_REQUIRED);
      // True only for a default written explicitly in the schema. The implicit zero or empty value
      // of a field does not count, nor does the implicit first value of an enum.
      EXPECT_FALSE(field->has_default_value());
      if (field->is_repeated()) {
        EXPECT_FALSE(field->is_packed());
        // Stricter than the line before it: even an explicit `[packed = false]`, which leaves the
        // encoding unpacked, would set the option and fail here.
        EXPECT_FALSE(field->options().has_packed());
      } else {
        EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
        EXPECT_TRUE(field->has_presence());
      }
      if (field->is_map()) {
        ++map_fields;
        const Descriptor* entry = field->message_type();
        // The wire format of a map is a repeated message with the key as field 1 and the value as
        // field 2. These checks pin that shape for each map field.
        EXPECT_EQ(entry->field_count(), 2);
        EXPECT_EQ(entry->map_key()->number(), 1);
        EXPECT_EQ(entry->map_key()->name(), "key");
        EXPECT_EQ(entry->map_value()->number(), 2);
        EXPECT_EQ(entry->map_value()->name(), "value");
        // The entry type is nested in the message that declares the map field, which is why
        // `CollectMessages` meets entries while walking nested types and has to filter them.
        EXPECT_EQ(entry->containing_type(), message);
      }
    }
  }
  // The total guards the block above, which would pass without checking anything if no field were
  // recognized as a map. It is the sum of 6 in `PipelineReshapeInfo`, 3 in
  // `PipelineConfigurations`, 2 each in `PipelineShape`, `PipelineMapping` and `PipelineGraph`,
  // and 1 each in `SymbolTable`, `PipelineSymbolTables`, `StageMapping` and `Stage`.
  EXPECT_EQ(map_fields, 19);
  // The entry names the tables give.
  const std::vector<std::string> entries = {
      "pipeline_ir.StageMapping.DmaChannelIdMapEntry",       "pipeline_ir.PipelineMapping.StageMappingsEntry",
      "pipeline_ir.PipelineMapping.BufferMappingsEntry",     "pipeline_ir.SymbolTable.SymbolMapEntry",
      "pipeline_ir.PipelineSymbolTables.StageSymbolTablesEntry", "pipeline_ir.PipelineShape.StageShapesEntry",
      "pipeline_ir.PipelineShape.BufferShapesEntry",         "pipeline_ir.PipelineReshapeInfo.StageNodeMapEntry",
      "pipeline_ir.PipelineReshapeInfo.BufferNodeMapEntry",
      "pipeline_ir.PipelineReshapeInfo.IncomingEdgeIndexMapEntry",
      "pipeline_ir.PipelineReshapeInfo.OutgoingEdgeIndexMapEntry",
      "pipeline_ir.PipelineReshapeInfo.StagePreAlignmentsEntry",
      "pipeline_ir.PipelineReshapeInfo.StagePostAlignmentsEntry",
  };
  for (const std::string& entry : entries) {
    // Entry names are derived from the field name in camel case plus "Entry", so
    // `dma_channel_id_map` in `StageMapping` gives `DmaChannelIdMapEntry`. Renaming a map field
    // therefore renames its entry type too, and the lookup returns null.
    const Descriptor* descriptor = Pool()->FindMessageTypeByName(entry);
    ASSERT_NE(descriptor, nullptr) << entry;
    EXPECT_TRUE(descriptor->options().map_entry()) << entry;
  }
}

TEST(PipelineIrSchemaTest, FiveOneofsWithTheirMembers) {
  std::map<std::string, std::vector<std::string>> oneofs;
  for (const Descriptor* message : AllMessages()) {
    // `oneof_decl_count()` would include synthetic oneofs as well, but those arise from proto3
    // `optional` fields and these files are proto2, so the ones seen here are written in the
    // schema.
    for (int i = 0; i < message->oneof_decl_count(); ++i) {
      const auto* oneof = message->oneof_decl(i);
      std::vector<std::string>& members = oneofs[oneof->full_name()];
      for (int j = 0; j < oneof->field_count(); ++j) members.push_back(oneof->field(j)->name());
    }
  }
  const std::map<std::string, std::vector<std::string>> expected = {
      {"pipeline_ir.PaddingParameter.padding_parameter", {"value", "period"}},
      {"pipeline_ir.KernelProgram.program", {"visa_text", "pisa_text", "pisa_binary"}},
      {"pipeline_ir.Stage.content", {"program", "transfer"}},
      {"pipeline_ir.LineBufferSizeParameter.size", {"sb_size", "fb_size", "cb_size"}},
      {"pipeline_ir.IpuMemoryLocation.location", {"line_buffer_location", "processor_memory_location"}},
  };
  // Whole-map equality also rejects a sixth oneof, a member moved out of its oneof and a change in
  // member order.
  EXPECT_EQ(oneofs, expected);
}

TEST(PipelineIrSchemaTest, EnumerationsWithTheirValues) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"pipeline_ir.NumericType",
       {"0 NUMERIC_TYPE_UNSPECIFIED", "1 INT8", "2 UINT8", "3 INT10", "4 UINT10", "5 INT12", "6 UINT12", "7 INT16",
        "8 UINT16", "9 INT32", "10 UINT32", "11 FLOAT16"}},
      {"pipeline_ir.PaddingParameter.PaddingMethod",
       {"0 PADDING_METHOD_UNSPECIFIED", "1 CONSTANT", "2 PERIODIC", "3 MIRROR_IMAGE", "4 MIRROR_INTERIOR"}},
      {"pipeline_ir.TransferDescription.Direction", {"0 DIRECTION_UNSPECIFIED", "1 HOST_TO_IPU", "2 IPU_TO_HOST"}},
      {"pipeline_ir.Buffer.Kind",
       {"0 KIND_UNSPECIFIED", "1 INPUT_OUTPUT", "2 ACCUMULATOR", "3 LUT", "4 CONSTANTS", "5 BLOCK_CONSTANTS"}},
      {"pipeline_ir.IpuNodeIdentifier.Kind",
       {"0 KIND_UNSPECIFIED", "1 DMA_NODE", "2 STP_NODE", "3 LBP_NODE", "4 MIPI_NODE"}},
      {"pipeline_ir.ProcessorMemoryLocation.Kind",
       {"0 KIND_UNSPECIFIED", "1 INSTRUCTION_MEMORY", "2 SCALAR_CONSTANT_MEMORY", "3 SCALAR_DATA_MEMORY",
        "4 VECTOR_MEMORY", "5 VECTOR_BROADCAST_MEMORY"}},
      {"pipeline_ir.PipelineReshapeInfo.DataEdge.Kind", {"0 KIND_UNSPECIFIED", "1 INPUT_EDGE", "2 OUTPUT_EDGE"}},
      {"pipeline_ir.PipelineReshapeInfo.ParameterPatchInfo.Kind",
       {"0 PATCH_INFO_UNSPECIFIED", "1 PATCH_SCALE_FACTOR"}},
  };
  std::map<std::string, std::vector<std::string>> actual;
  // Records an enum under its full name, with values as "<number> <name>" in declaration order.
  // The full name is needed as the key because several messages nest an enum called `Kind`, and
  // bare names would merge their values into one list.
  auto add = [&actual](const EnumDescriptor* e) {
    std::vector<std::string>& values = actual[e->full_name()];
    for (int i = 0; i < e->value_count(); ++i) {
      values.push_back(std::to_string(e->value(i)->number()) + " " + e->value(i)->name());
    }
  };
  for (const FileRow& row : ExpectedFiles()) {
    const FileDescriptor* file = Pool()->FindFileByName(FilePath(row.name));
    ASSERT_NE(file, nullptr);
    // Enums live in two places: this loop takes those at file level, such as `NumericType`, and
    // the loop over messages below takes the nested ones. Each message reports only its own direct
    // enums, so the flattened list from `AllMessages` is what reaches those inside `DataEdge` and
    // `ParameterPatchInfo`.
    for (int i = 0; i < file->enum_type_count(); ++i) add(file->enum_type(i));
  }
  for (const Descriptor* message : AllMessages()) {
    for (int i = 0; i < message->enum_type_count(); ++i) add(message->enum_type(i));
  }
  EXPECT_EQ(actual, expected);
}

// Ties the C++ names to the schema. The generator flattens a nested message into a class named
// Outer_Inner, so code can use `PipelineReshapeInfo_DataEdge` while the descriptor still reports
// the dotted name. If such a type were moved out of its parent, this test would stop compiling
// rather than fail at run time.
TEST(PipelineIrSchemaTest, GeneratedNamesOfNestedTypes) {
  EXPECT_EQ(pipeline_ir::LineBufferSizeParameter_SlidingSize::descriptor()->full_name(),
            "pipeline_ir.LineBufferSizeParameter.SlidingSize");
  EXPECT_EQ(pipeline_ir::PipelineReshapeInfo_SeedStage::descriptor()->full_name(),
            "pipeline_ir.PipelineReshapeInfo.SeedStage");
  EXPECT_EQ(pipeline_ir::PipelineReshapeInfo_DataEdge::descriptor()->full_name(),
            "pipeline_ir.PipelineReshapeInfo.DataEdge");
  EXPECT_EQ(pipeline_ir::PipelineReshapeInfo_ParameterPatchInfo::descriptor()->full_name(),
            "pipeline_ir.PipelineReshapeInfo.ParameterPatchInfo");
  // Checks the declaring file instead of the name: all the files share one package, so moving the
  // message to another of them would leave its full name unchanged.
  EXPECT_EQ(pipeline_ir::IpuNodeIdentifier::descriptor()->file()->name(),
            "compiler/pipeline_ir/proto/pipeline_mapping.proto");
}

}  // namespace
