// Core memory mapping: the entries each buffer needs, where each type's region lies, and the sheet
// entries handed to spills when vector memory runs short.
#include "ipu/compiler/translation/core_memory_mapper.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;

struct BufferSpec {
  const char* name;
  int32_t type;
  bool preload;
  int64_t scale_x = 1;
  int64_t scale_y = 1;
  int64_t min_z = 0;
  int64_t max_z = 0;
  int32_t partition_bits = 0;
};

InputOutputBuffer MakeBuffer(const BufferSpec& spec) {
  InputOutputBuffer buffer(spec.name, spec.type, InstructionModifiers(), 0, spec.scale_x, spec.scale_y, 1, 1, 0, 0,
                           spec.min_z, spec.max_z);
  buffer.preload_ = spec.preload;
  buffer.partition_parameters_.partition_bits_ = spec.partition_bits;
  return buffer;
}

class CoreMemoryMapperTest : public FatalTextTest {
 protected:
  CoreMemoryMapperTest() { options_.local_buffer_threshold_ = 1000; }

  void Add(const BufferSpec& spec) { program_.AddIOBuffer(MakeBuffer(spec)); }
  void Run() { testing::RunPass<CoreMemoryMapper>(&program_, description_, options_); }
  const InputOutputBuffer& Buffer(const char* name) { return *program_.GetIOBufferWithName(name); }
  int32_t Reserved() { return program_.properties().GetIntegerProperty(representation::kReserveSheetAsSpill); }

  StencilProcessorDescription description_ = testing::DefaultStencilProcessorDescription();
  TranslatorOptions options_;
  Program program_{"k"};
};

TEST_F(CoreMemoryMapperTest, RequiredSlotsByTypeAndPreload) {
  options_.local_buffer_threshold_ = 64;
  const struct {
    BufferSpec spec;
    int32_t slots;
  } cases[] = {
      // Tables: planes / 2^shift, then per bank of 8 lanes, rounded up.
      {{"lut20", IO_LUT, true, 1, 1, 0, 19, 0}, 3},
      {{"lut20s2", IO_LUT, true, 1, 1, 0, 19, 2}, 1},
      {{"lut2x2s1", IO_LUT, true, 2, 2, 0, 3, 1}, 1},
      {{"lut9", IO_LUT, true, 1, 1, 0, 8, 0}, 2},
      // Local buffers up to the threshold take their size, above it nothing.
      {{"local64", IO_LOCAL, false, 8, 8, 0, 0}, 64},
      {{"local65", IO_LOCAL, false, 5, 13, 0, 0}, 0},
      // Group-local buffers: max_z_ over the bank width.
      {{"group17", IO_GROUP_LOCAL, true, 1, 1, 0, 17}, 3},
      {{"group8", IO_GROUP_LOCAL, true, 1, 1, 0, 8}, 1},
      // The others take scale_x * planes * scale_y when preloaded, else nothing.
      {{"in", IO_INPUT, true, 2, 3, 0, 1}, 12},
      {{"in_stream", IO_INPUT, false, 2, 3, 0, 1}, 0},
      {{"out", IO_OUTPUT, true, 1, 1, 0, 2}, 3},
      {{"out_stream", IO_OUTPUT, false, 1, 1, 0, 2}, 0},
      {{"const", IO_CONSTANTS, true, 1, 1, 0, 4}, 5},
      {{"const_stream", IO_CONSTANTS, false, 1, 1, 0, 4}, 0},
      {{"accum", IO_ACCUMULATOR, true, 2, 2, 0, 0}, 4},
      {{"accum_stream", IO_ACCUMULATOR, false, 2, 2, 0, 0}, 0},
      {{"block", IO_BLOCK_CONSTANTS, true, 1, 1, -2, 1}, 4},
      {{"block_stream", IO_BLOCK_CONSTANTS, false, 1, 1, 0, 1}, 0},
  };
  CoreMemoryMapper mapper(&program_, description_, options_);
  for (const auto& c : cases) {
    EXPECT_EQ(mapper.ComputeRequiredSlots(MakeBuffer(c.spec)), c.slots) << c.spec.name;
  }
}

using CoreMemoryMapperPipelineTest = pipeline_testing::PipelineFixture;

TEST_F(CoreMemoryMapperPipelineTest, TablesOfAStageTakeTheirWritersPlanes) {
  PipelineStage* load = AddDma("load", "lut", true);
  PipelineStage* stage = AddProgram("k", {{"lut", IO_LUT}});
  Program* program = stage->program();
  program->set_pipeline(&pipeline_);
  InputOutputBuffer* record = program->GetIOBufferWithName("lut");
  record->preload_ = true;
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  lut->AddReader(stage);
  CoreMemoryMapper mapper(program, testing::DefaultStencilProcessorDescription(), TranslatorOptions());
  // Without a writer the record's own single plane counts.
  EXPECT_EQ(mapper.ComputeRequiredSlots(*record), 1);
  lut->AddWriter(load);
  load->dma_operation()->buffer =
      std::make_unique<BufferDescription>(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, 16, 1, 20, 16, 1));
  EXPECT_EQ(mapper.ComputeRequiredSlots(*record), 3);  // 20 planes over banks of 8
}

TEST(NumPlanesTest, PlaneScaleDivisorAndNegativeStart) {
  const struct {
    int64_t min_z, max_z;
    int32_t width_now;  // the element width after emulation; built with 16
    int32_t first, last, planes;
  } cases[] = {
      {0, 3, 16, 0, 3, 4},
      {-3, 2, 16, -3, 2, 6},
      {-3, 2, 32, -6, 5, 12},  // 32-bit elements take two planes each
      {-3, 2, 8, -2, 1, 4},    // 8-bit elements share planes, rounding towards minus infinity
      {0, 0, 8, 0, 0, 1},
      {0, -1, 16, 0, -1, 0},
  };
  for (const auto& c : cases) {
    InputOutputBuffer buffer("b", IO_INPUT, InstructionModifiers(), 0, 1, 1, 1, 1, 0, 0, c.min_z, c.max_z);
    buffer.min_z_ = c.min_z;
    buffer.element_width_ = c.width_now;
    EXPECT_EQ(buffer.GetPlaneRange(), base::Range(c.first, c.last)) << c.min_z << ".." << c.max_z << " " << c.width_now;
    EXPECT_EQ(buffer.GetNumPlanes(), c.planes);
  }
}

TEST_F(CoreMemoryMapperTest, PlacesTypeRegionsFromTheTopAndInputsAtTheTopOfTheSheets) {
  Add({"in1", IO_INPUT, true, 1, 1, 0, 1});
  Add({"out1", IO_OUTPUT, true, 1, 1, 0, 2});
  Add({"lut", IO_LUT, true, 1, 1, 0, 7});
  Add({"c1", IO_CONSTANTS, true, 1, 1, 0, 4});
  Add({"acc", IO_ACCUMULATOR, true, 2, 2, 0, 0});
  Add({"c2", IO_CONSTANTS, true, 1, 1, 0, 1});
  Add({"loc", IO_LOCAL, false, 2, 1, 0, 0});
  Add({"out2", IO_OUTPUT, true, 1, 1, 0, 0});
  Add({"in2", IO_INPUT, true, 1, 1, 0, 2});
  Add({"group", IO_GROUP_LOCAL, true, 1, 1, 0, 8});
  Run();
  // Sheets: 64 entries, the 5 input entries at the top, in program order upwards.
  EXPECT_EQ(Buffer("in1").base_address_, 59);
  EXPECT_EQ(Buffer("in2").base_address_, 61);
  // Vector memory (256 entries) from the top down: outputs, tables, accumulators, locals, group-local.
  EXPECT_EQ(Buffer("out1").base_address_, 252);
  EXPECT_EQ(Buffer("out2").base_address_, 255);
  EXPECT_EQ(Buffer("lut").base_address_, 251);
  EXPECT_EQ(Buffer("acc").base_address_, 247);
  EXPECT_EQ(Buffer("loc").base_address_, 245);
  EXPECT_EQ(Buffer("group").base_address_, 244);
  // Scalar memory: 1024 + 256 entries, constants at the top.
  EXPECT_EQ(Buffer("c1").base_address_, 1273);
  EXPECT_EQ(Buffer("c2").base_address_, 1278);
  EXPECT_EQ(Buffer("in2").core_memory_size_, 3);
  EXPECT_EQ(Buffer("group").core_memory_size_, 1);
  EXPECT_EQ(Reserved(), 0);
}

TEST_F(CoreMemoryMapperTest, LocalBufferAboveTheThresholdSharesTheNextAddress) {
  options_.local_buffer_threshold_ = 4;
  Add({"big", IO_LOCAL, false, 5, 1, 0, 0});
  Add({"small", IO_LOCAL, false, 3, 1, 0, 0});
  Run();
  EXPECT_EQ(Buffer("big").core_memory_size_, 0);
  EXPECT_EQ(Buffer("big").base_address_, 253);
  EXPECT_EQ(Buffer("small").base_address_, 253);
}

TEST_F(CoreMemoryMapperTest, SpillReservationAroundTheGapThreshold) {
  // 64 sheet entries and 256 vector entries: a local buffer of L entries leaves a gap of 192 - L
  // between the sheet area and the vector regions; I input entries leave 64 - I sheet entries free.
  const struct {
    int64_t local, inputs;
    int32_t reserved, input_base;
  } cases[] = {
      {180, 44, 4, 16},   // gap 12, 20 free: min(32 / 2, 16) - 12
      {177, 44, 1, 19},   // gap 15
      {176, 44, 0, 20},   // gap 16: nothing
      {100, 44, 0, 20},   // a wide gap
      {192, 0, 16, 48},   // gap 0, all 64 free: 16
      {182, 60, 0, 4},    // gap 10, 4 free: min(7, 16) - 10 < 0
      {197, 44, 12, 8},   // vector buffers 5 entries into the sheet area, 20 free: 7 + 5
      {212, 44, 20, 0},   // 20 entries into the sheet area, exactly covered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "local " << c.local << ", inputs " << c.inputs);
    Program program("k");
    program.AddIOBuffer(MakeBuffer({"loc", IO_LOCAL, false, c.local, 1, 0, 0}));
    if (c.inputs > 0) program.AddIOBuffer(MakeBuffer({"in", IO_INPUT, true, c.inputs, 1, 0, 0}));
    testing::RunPass<CoreMemoryMapper>(&program, description_, options_);
    EXPECT_EQ(program.properties().GetIntegerProperty(representation::kReserveSheetAsSpill), c.reserved);
    if (c.inputs > 0) {
      EXPECT_EQ(program.GetIOBufferWithName("in")->base_address_, c.input_base);
    }
    EXPECT_EQ(GetAvailableSheetEntries(description_, program, options_), 64 - c.reserved);
  }
}

TEST_F(CoreMemoryMapperTest, ReservationAccumulatesAndLaterUsersSeeIt) {
  Add({"loc", IO_LOCAL, false, 180, 1, 0, 0});
  Add({"in", IO_INPUT, true, 44, 1, 0, 0});
  Run();
  EXPECT_EQ(Reserved(), 4);
  EXPECT_EQ(GetAvailableSheetEntries(description_, program_, options_), 60);
  // The local buffer grows: 60 sheet entries, 16 free, gap 66 - 60 = 6: min(22 / 2, 16) - 6 = 5 more.
  program_.GetIOBufferWithName("loc")->scale_x_ = 190;
  Run();
  EXPECT_EQ(Reserved(), 9);
  EXPECT_EQ(GetAvailableSheetEntries(description_, program_, options_), 55);
  EXPECT_EQ(Buffer("in").base_address_, 60 - 44 - 5);
  // The option's reservation is taken before the pass sees the sheet entries.
  options_.reserve_sheet_as_spill_ = 10;
  EXPECT_EQ(GetAvailableSheetEntries(description_, program_, options_), 45);
}

TEST_F(CoreMemoryMapperTest, ReservedEntryPropertiesShrinkTheirAreas) {
  program_.SetIntegerProperty(representation::kReserveSheetEntries, 4);
  program_.SetIntegerProperty(representation::kReserveSpillEntries, 6);
  program_.SetIntegerProperty(representation::kReserveScalarEntries, 10);
  Add({"in", IO_INPUT, true, 2, 1, 0, 0});
  Add({"out", IO_OUTPUT, true, 3, 1, 0, 0});
  Add({"c", IO_CONSTANTS, true, 1, 1, 0, 0});
  Run();
  EXPECT_EQ(Buffer("in").base_address_, 58);
  EXPECT_EQ(Buffer("out").base_address_, 247);
  EXPECT_EQ(Buffer("c").base_address_, 1269);
}

TEST_F(CoreMemoryMapperTest, DebugOutputNamesEachTypesFirstEntryAndEachBuffer) {
  Add({"in", IO_INPUT, true, 2, 1, 0, 0});
  Add({"out", IO_OUTPUT, true, 3, 1, 0, 0});
  SetDebugOutput(true);
  ::testing::internal::CaptureStdout();
  Run();
  const std::string text = ::testing::internal::GetCapturedStdout();
  SetDebugOutput(false);
  EXPECT_EQ(text,
            "Type 0: 62\nType 1: 253\nType 2: 253\nType 3: 1280\nType 4: 253\nType 5: 253\nType 6: 253\n"
            "Type 7: 253\nAllocated in @ 62Allocated out @ 253");
}

TEST_F(CoreMemoryMapperTest, Refusals) {
  const auto run = [this](const std::vector<BufferSpec>& specs, const char* property = nullptr, int32_t value = 0) {
    Program program("k");
    for (const BufferSpec& spec : specs) {
      // A type the records cannot be built with is set afterwards.
      BufferSpec built = spec;
      if (spec.type == IO_UNSET) built.type = IO_INPUT;
      InputOutputBuffer buffer = MakeBuffer(built);
      buffer.type_ = spec.type;
      program.AddIOBuffer(buffer);
    }
    if (property != nullptr) program.SetIntegerProperty(property, value);
    CoreMemoryMapper(&program, description_, options_).Translate();
  };
  const char* file = "core_memory_mapper.cc";
  EXPECT_FATAL(run({{"in", IO_INPUT, true, 65, 1, 0, 0}}), file, "Check failed: sheet_entry_top_ >= entries_used ");
  EXPECT_FATAL(run({{"c", IO_CONSTANTS, true, 1281, 1, 0, 0}}), file,
               "Check failed: scalar_entry_top_ >= entries_used ");
  EXPECT_FATAL(run({{"lut", IO_LUT, false, 1, 1, 0, 0}}), file, "Check failed: buffer.is_preload_buffer_ ");
  EXPECT_FATAL(run({{"group", IO_GROUP_LOCAL, false, 1, 1, 0, 4}}), file, "Check failed: buffer.is_preload_buffer_ ");
  EXPECT_FATAL(run({{"group", IO_GROUP_LOCAL, true, 1, 1, 0, 0}}), file, "Check failed: buffer.max_z_ > 0 ");
  EXPECT_FATAL(run({{"unset", IO_UNSET, true, 1, 1, 0, 0}}), file, "Unreachable code ");
  EXPECT_FATAL(run({{"loc", IO_LOCAL, false, 222, 1, 0, 0}, {"in", IO_INPUT, true, 44, 1, 0, 0}}), file,
               "Check failed: total_free_slots >= 0 More vector memory was reserved than available.");
  // A vector region below 0 is always refused.
  EXPECT_FATAL(run({{"loc", IO_LOCAL, false, 300, 1, 0, 0}}), file,
               "Check failed: total_free_slots >= 0 More vector memory was reserved than available.");
  EXPECT_FATAL(run({}, representation::kReserveSpillEntries, -3), file,
               "Check failed: reserved >= 0 .property __reserve_spill_entries cannot have negative values = -3.");
  EXPECT_FATAL(run({}, representation::kReserveSheetAsSpill, -1), "program_properties_helper.cc",
               "Check failed: reserve_entries >= 0 .property reserve_sheet_as_spill cannot have negative values = -1.");
}

// With a refusal set, what the memories cannot hold refuses the program with the reason, and the
// records keep the places they had.
TEST_F(CoreMemoryMapperTest, RefusalsGiveTheirReasonInsteadOfStopping) {
  const struct {
    std::vector<BufferSpec> specs;
    std::string reason;
  } cases[] = {
      {{{"in", IO_INPUT, true, 1, 1, 0, 0}, {"lut", IO_LUT, false, 1, 1, 0, 15}},
       "the lookup table lut of program k is not preloaded into the processor's memory (a table that is a DRAM "
       "input of the graph is streamed, and lookups read only tables given as the job's parameters)"},
      {{{"loc", IO_LOCAL, false, 222, 1, 0, 0}, {"in", IO_INPUT, true, 44, 1, 0, 0}},
       "program k needs 10 more entries of lane memory than the processor has (its vector buffers and reserved "
       "entries take 222 of 256, its sheet area 64)"},
      // A table of 65536 entries takes 8192 entries of a lane group's memory.
      {{{"lut", IO_LUT, true, 1, 1, 0, 65535}},
       "program k needs 7936 more entries of lane memory than the processor has (its vector buffers and reserved "
       "entries take 8192 of 256, its sheet area 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Program program("k");
    for (const BufferSpec& spec : c.specs) program.AddIOBuffer(MakeBuffer(spec));
    CoreMemoryMapper mapper(&program, description_, options_);
    std::string refusal;
    mapper.set_refusal(&refusal);
    mapper.Translate();
    EXPECT_TRUE(mapper.refused());
    EXPECT_EQ(refusal, c.reason);
    EXPECT_FALSE(program.properties().HasIntegerProperty(representation::kReserveSheetAsSpill));
  }
  // A program that fits is not refused.
  Program fits("k");
  fits.AddIOBuffer(MakeBuffer({"lut", IO_LUT, true, 1, 1, 0, 511}));
  CoreMemoryMapper mapper(&fits, description_, options_);
  std::string refusal;
  mapper.set_refusal(&refusal);
  mapper.Translate();
  EXPECT_FALSE(mapper.refused());
  EXPECT_EQ(refusal, "");
}

}  // namespace
}  // namespace translation
