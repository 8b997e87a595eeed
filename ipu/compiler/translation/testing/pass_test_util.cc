/*
 * Checks compiler rewrites by execution: the program from before and the one from after a rewrite
 * run on simulated stencil cores seeded alike, and their observable results are compared. Each
 * program first passes through a copy with compact register numbers and a closing terminate, so
 * the caller's program is not what runs. A second path runs kernels over several sheets on one
 * core, so that a chain of two kernels can be compared with their combined form on the sheet at
 * the origin. Problems are recorded as test failures, and the entry points also return false or
 * null so that a caller can stop.
 */
#include "ipu/compiler/translation/testing/pass_test_util.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/parser_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace testing {


StencilProcessorDescription IsaVersion1StencilProcessorDescription() {
  StencilProcessorDescription d = DefaultStencilProcessorDescription();
  d.isa_version_ = 1;
  return d;
}

// The three flags replace the defaults, including the unimplemented-field check, which is on by
// default; the rest of the description stays as it is.
StencilProcessorDescription SheetGeneratorFlagsStencilProcessorDescription(bool lbp_spanning_supported,
                                                                          bool padding_supported,
                                                                          bool check_unimplemented_fields) {
  StencilProcessorDescription d = DefaultStencilProcessorDescription();
  d.lbp_spanning_supported_ = lbp_spanning_supported;
  d.padding_supported_ = padding_supported;
  d.check_unimplemented_fields_ = check_unimplemented_fields;
  return d;
}

// Only the size of the Interlock file changes, which lets a test reach its limit with a short
// program.
StencilProcessorDescription SmallInterlockStencilProcessorDescription(int64_t interlocks) {
  StencilProcessorDescription d = DefaultStencilProcessorDescription();
  d.number_of_register_[OPERAND_REGISTER_Interlock] = interlocks;
  return d;
}

void ProgramDeleter::operator()(Program* program) const { DeleteProgramAndOperands(program); }

// Sets every instruction's block head with a stack of the blocks still open. For loop A, loop B,
// add, endloop, endloop the heads are none, A, B, B, A: a start belongs to the block around it,
// and an end to the block it closes.
void SetBlockHeads(Program* program) {
  std::vector<Instruction*> open;
  for (Instruction* inst : program->instructions()) {
    // The head is set before the stack changes; otherwise an end would get the outer block as its
    // head and a start would get itself. Popping before pushing lets an instruction that is both
    // end and start close one block and open the next at the same depth.
    inst->set_block_head(open.empty() ? nullptr : open.back());
    if (inst->IsBlockEnd() && !open.empty()) open.pop_back();
    if (inst->IsBlockStart()) open.push_back(inst);
  }
}

ProgramPtr ParseTestProgram(const std::string& text) {
  // The marker is looked for anywhere in the text, not just at its start, so text that carries its
  // own header is parsed unchanged and a bare instruction list gets a minimal one.
  const bool has_header = text.find("!visa") != std::string::npos || text.find("!pisa") != std::string::npos;
  ProgramPtr program(ParseProgramFromString(has_header ? text : "[p]\n!visa\n" + text));
  SetBlockHeads(program.get());
  return program;
}

namespace {

// Register files of the cores: the named registers of the tests lie below kCompactBase; registers
// that passes create (their indices count on from 1000 over the whole process) are renumbered
// from there in the programs that run.
constexpr int64_t kCompactBase = 512;
// Size of each register file of the core. Together with kCompactBase it leaves indices 512 to
// 1023, so 512 places, for renumbered registers.
constexpr uint32_t kCoreRegisters = 1024;


// A copy of `program` that the core can run: registers renumbered below the core's file size and
// a terminate at the end when the program has none. Returns null after a failure.
ProgramPtr RunnableCopy(const Program& program) {
  // Through the text form, as a clone is made, but without the pipeline's bookkeeping.
  ProgramPtr copy(ParseProgramFromString(program.ToString(false, true)));
  // Maps (register type, old index) to the new index, so that all operands naming one register
  // keep naming the same one.
  std::map<std::pair<int, int64_t>, int64_t> renumbered;
  // Operands already handled. One operand object can be reached from several instructions, and a
  // second visit would renumber the result again: 1000 becomes 512, and 512, no longer below the
  // base, would then become 513.
  std::set<const Operand*> done;
  // One counter serves all register types, so the 512 places are shared between them.
  int64_t next = kCompactBase;
  bool overflow = false;
  auto renumber = [&](Operand* operand) {
    if (operand == nullptr || !operand->IsRegister() || !done.insert(operand).second) return;
    // Low indices stay as they are, which is what makes a register named by a test the same
    // register in the reference and in the rewritten copy.
    if (operand->Index() < kCompactBase) return;
    const auto key = std::make_pair(operand->RegisterType(), operand->Index());
    auto it = renumbered.find(key);
    if (it == renumbered.end()) it = renumbered.emplace(key, next++).first;
    // With 512 places, the 513th distinct register gets index 1024, the first one past the file.
    // The flag lets the walk finish and report once.
    if (it->second >= static_cast<int64_t>(kCoreRegisters)) overflow = true;
    operand->SetIndex(it->second);
  };
  for (Instruction* inst : copy->instructions()) {
    for (Operand* input : inst->Inputs()) renumber(input);
    for (Operand* output : inst->Outputs()) renumber(output);
  }
  if (overflow) {
    ADD_FAILURE() << "Too many registers for the core in\n" << program.ToString();
    return nullptr;
  }
  // An empty program has no last instruction and gets a terminate too, so it can run to halt.
  if (copy->back() == nullptr || copy->back()->Opcode() != OPCODE_terminate) {
    Instruction* terminate = CreateInstruction(OPCODE_terminate);
    terminate->set_program(copy.get());
    copy->Append(terminate);
  }
  return copy;
}

// A register named by its printed form in either program: (register type, index), or (-1, -1).
std::pair<int, int64_t> FindRegister(const std::string& name, const Program& a, const Program& b) {
  // The first match wins, with `a` searched before `b`. Searching both finds a register that a
  // rewrite removed or introduced.
  for (const Program* program : {&a, &b}) {
    for (const Instruction* inst : program->instructions()) {
      for (const auto* list : {&inst->Inputs(), &inst->Outputs()}) {
        for (const Operand* operand : *list) {
          if (operand != nullptr && operand->IsRegister() && operand->ToString() == name) {
            return {operand->RegisterType(), operand->Index()};
          }
        }
      }
    }
  }
  // Callers test for a negative type to see that the name was not found.
  return {-1, -1};
}

// Tells whether a register holds one value for the whole core, kept at (0, 0), or one per lane.
// Types not listed count as scalar, so a new vector type has to be added to the list; otherwise
// just lane (0, 0) would be seeded and compared.
bool IsScalarRegisterType(int type) {
  switch (type) {
    case OPERAND_REGISTER_Temp:
    case OPERAND_REGISTER_Shift:
    case OPERAND_REGISTER_Predicate:
    case OPERAND_REGISTER_Spill:
    case OPERAND_REGISTER_Sheet:
      return false;
    default:
      return true;
  }
}

// Gathers the differences of one pair of runs. The first four fields have no useful default and
// must be set before the first call to Expect, since its message is built from them.
struct Comparison {
  const std::vector<CoreInputRow>* rows;
  RowLayout layout;
  int32_t width;
  size_t run_row;  // the row of a run of its own
  bool ok = true;

  // The input row that fed lane (x, y).
  std::string RowOf(int64_t x, int64_t y) const {
    // A run of its own puts one row into all lanes, so the lane says nothing about the row.
    if (layout == RowLayout::kOneRowPerRun) return std::to_string(run_row);
    // Inverse of the lane placement in Seed: at width 16, lane (3, 2) was fed by row 2 * 16 + 3 =
    // 35. The check of x against the width keeps (17, 0) from being taken for row 17, which fed
    // lane (1, 1).
    const int64_t row = y * width + x;
    if (x < 0 || y < 0 || x >= width || row >= static_cast<int64_t>(rows->size())) return "none";
    return std::to_string(row);
  }

  // The first mismatch of each observed item, and how many lanes or entries of it differ.
  std::vector<std::pair<std::string, int64_t>> mismatches;
  // Position of each item in `mismatches`, so that the report keeps the order in which the items
  // were found.
  std::map<std::string, size_t> index_of;

  // Compares one value of the item `what`. Presence counts as well as value: an entry that one
  // program set to 0 and the other never wrote is a difference, although both arrive here as 0.
  void Expect(const std::string& what, int64_t x, int64_t y, bool present_ref, int64_t ref, bool present_new,
              int64_t got) {
    if (present_ref == present_new && ref == got) return;
    ok = false;
    // Later differences of a known item just raise its count, so a rewrite that breaks all 256
    // lanes of a 16 x 16 core gives one message and not 256.
    auto it = index_of.find(what);
    if (it != index_of.end()) {
      ++mismatches[it->second].second;
      return;
    }
    std::ostringstream message;
    message << what << " differs at lane (" << x << ", " << y << "), input row " << RowOf(x, y) << ": reference ";
    if (present_ref) message << ref; else message << "<unset>";
    message << ", rewritten ";
    if (present_new) message << got; else message << "<unset>";
    index_of.emplace(what, mismatches.size());
    mismatches.emplace_back(message.str(), 1);
  }

  // One failure per item that differs.
  void Report() const {
    for (const auto& entry : mismatches) {
      ADD_FAILURE() << entry.first << " (" << entry.second << " place" << (entry.second == 1 ? "" : "s")
                    << " differ)";
    }
  }
};

// Compares two sparse maps over the union of their keys, so an entry written by only one of the
// programs is seen from either side. `describe` turns a key into the item's name and its lane;
// keys that give the same name are counted as one item.
template <typename Key>
void CompareMaps(const std::map<Key, int64_t>& ref, const std::map<Key, int64_t>& got, Comparison* cmp,
                 const std::function<void(const Key&, std::string*, int64_t*, int64_t*)>& describe) {
  // The set also fixes the order of the walk, so the difference reported first is the one with the
  // smallest key and does not vary between runs.
  std::set<Key> keys;
  for (const auto& entry : ref) keys.insert(entry.first);
  for (const auto& entry : got) keys.insert(entry.first);
  for (const Key& key : keys) {
    const auto r = ref.find(key);
    const auto g = got.find(key);
    std::string what;
    int64_t x = 0;
    int64_t y = 0;
    describe(key, &what, &x, &y);
    cmp->Expect(what, x, y, r != ref.end(), r != ref.end() ? r->second : 0, g != got.end(),
                g != got.end() ? g->second : 0);
  }
}

// Puts `count` rows, from `first` on, into the core before it runs. The layout matters only for
// vector registers. Scalar registers, memories and pixels belong to the whole core, so where
// several rows set the same entry, the last one stands.
void Seed(platform::StencilCore* core, const Program& reference, const Program& rewritten,
          const std::vector<CoreInputRow>& rows, size_t first, size_t count, RowLayout layout) {
  const platform::StencilCoreConfig& config = core->config();
  // Sheet and vector transfers move the pixels of the core's own line-buffer store.
  core->set_line_buffer_model(&core->line_buffers());
  for (size_t r = first; r < first + count; ++r) {
    const CoreInputRow& row = rows[r];
    // Lanes are filled in raster order, counted from `first`: at width 16, the row 18 places after
    // it goes to lane (2, 1).
    const int32_t lane_x = static_cast<int32_t>((r - first) % static_cast<size_t>(config.width));
    const int32_t lane_y = static_cast<int32_t>((r - first) / static_cast<size_t>(config.width));
    for (const auto& entry : row.registers) {
      const auto reg = FindRegister(entry.first, reference, rewritten);
      if (reg.first < 0) {
        // An unknown name is recorded as a failure, and the rest of the row is still seeded.
        ADD_FAILURE() << "No register " << entry.first << " in the program";
        continue;
      }
      platform::BoundedMemory& file = core->Registers(reg.first);
      const uint32_t index = static_cast<uint32_t>(reg.second);
      if (IsScalarRegisterType(reg.first)) {
        file.Set(index, 0, 0, entry.second);
      } else if (layout == RowLayout::kOneRowPerLane) {
        file.Set(index, static_cast<uint32_t>(lane_x), static_cast<uint32_t>(lane_y), entry.second);
      } else {
        // With one row per run every lane gets the same value, halo positions included: for 16
        // lanes and a halo of 4, the loops cover 0 to 19 in both directions.
        for (int32_t y = 0; y < config.height + config.halo_height; ++y) {
          for (int32_t x = 0; x < config.width + config.halo_width; ++x) {
            file.Set(index, static_cast<uint32_t>(x), static_cast<uint32_t>(y), entry.second);
          }
        }
      }
    }
    for (const auto& entry : row.scalar_memory) {
      core->scalar_memory().Set(static_cast<uint32_t>(entry.first), 0, 0, entry.second);
    }
    for (const auto& entry : row.constant_memory) {
      core->constant_memory().Set(static_cast<uint32_t>(entry.first), 0, 0, entry.second);
    }
    for (const auto& entry : row.table_memory) {
      core->table_memory().Set(static_cast<uint32_t>(entry.first), 0, 0, entry.second);
    }
    for (const MemoryValue& v : row.input_memory) {
      core->input_memory().Set(static_cast<uint32_t>(v.index), static_cast<uint32_t>(v.x),
                               static_cast<uint32_t>(v.y), v.value);
    }
    for (const MemoryValue& v : row.data_memory) {
      core->data_memory().Set(static_cast<uint32_t>(v.index), static_cast<uint32_t>(v.x), static_cast<uint32_t>(v.y),
                              v.value);
    }
    for (const MemoryValue& v : row.local_memory) {
      core->local_memory().Set(static_cast<uint32_t>(v.index), static_cast<uint32_t>(v.x), static_cast<uint32_t>(v.y),
                              v.value);
    }
    for (const PixelValue& p : row.pixels) core->line_buffers().SetPixel(p.buffer, p.plane, p.x, p.y, p.value);
    // The core has one origin, so in a run with several rows the last row's origin is the one in
    // effect.
    core->SetOrigin(row.origin_x, row.origin_y);
  }
}

// Runs both programs once on cores seeded with rows [first, first + count) and compares.
bool RunAndCompare(const StencilProcessorDescription& description, Program* reference, Program* rewritten,
                   const std::vector<CoreInputRow>& rows, size_t first, size_t count,
                   const EquivalenceOptions& options) {
  platform::StencilCoreConfig config = CoreConfig(description);
  config.io_latency_steps = options.io_latency_steps;
  config.execute_in_halo = options.execute_in_halo;
  platform::StencilCore ref_core(config);
  platform::StencilCore new_core(config);
  // Both cores are seeded with the same pair of programs, so each name resolves to the same
  // register in both, even when just one of the programs still uses it.
  Seed(&ref_core, *reference, *rewritten, rows, first, count, options.layout);
  Seed(&new_core, *reference, *rewritten, rows, first, count, options.layout);
  if (options.line_buffer_transfers) {
    ref_core.set_line_buffer_model(&ref_core.line_buffers());
    new_core.set_line_buffer_model(&new_core.line_buffers());
  }
  // The step limit turns a program that loops forever into a failure. Nothing is compared unless
  // both programs halt, since the state of an unfinished run means nothing.
  if (!ref_core.RunFor(reference, options.max_steps)) {
    ADD_FAILURE() << "The reference did not run to halt: " << ref_core.invalid_program_message() << "\n"
                  << reference->ToString();
    return false;
  }
  if (!new_core.RunFor(rewritten, options.max_steps)) {
    ADD_FAILURE() << "The rewritten program did not run to halt: " << new_core.invalid_program_message() << "\n"
                  << rewritten->ToString();
    return false;
  }

  Comparison cmp;
  cmp.rows = &rows;
  cmp.layout = options.layout;
  cmp.width = config.width;
  cmp.run_row = first;
  using Key3 = std::tuple<uint32_t, uint32_t, uint32_t>;
  // The name holds the entry but not the lane, so all lanes of one memory entry fall into one
  // item, and the lane shows up only in the message of the first difference.
  const auto describe_memory = [](const char* name) {
    return std::function<void(const Key3&, std::string*, int64_t*, int64_t*)>(
        [name](const Key3& key, std::string* what, int64_t* x, int64_t* y) {
          *what = std::string(name) + " entry " + std::to_string(std::get<0>(key));
          *x = std::get<1>(key);
          *y = std::get<2>(key);
        });
  };
  // What counts as a result is output and accumulator memory, the line buffers' pixels and counts,
  // and the registers the caller names. Other state, such as local memory or unnamed registers,
  // may differ, as a rewrite is free to use it in another way.
  CompareMaps<Key3>(ref_core.output_memory().values(), new_core.output_memory().values(), &cmp,
                    describe_memory("output memory"));
  CompareMaps<Key3>(ref_core.accumulator_memory().values(), new_core.accumulator_memory().values(), &cmp,
                    describe_memory("accumulator memory"));
  using PixelKey = platform::LineBufferStore::PixelKey;
  CompareMaps<PixelKey>(ref_core.line_buffers().pixels(), new_core.line_buffers().pixels(), &cmp,
                        [](const PixelKey& key, std::string* what, int64_t* x, int64_t* y) {
                          *what = "pixel of buffer " + std::to_string(std::get<0>(key)) + " plane " +
                                  std::to_string(std::get<1>(key));
                          *x = std::get<2>(key);
                          *y = std::get<3>(key);
                        });
  // A count belongs to a buffer and not to a lane, so it is reported at (0, 0).
  const auto describe_count = [](const char* name) {
    return std::function<void(const int64_t&, std::string*, int64_t*, int64_t*)>(
        [name](const int64_t& buffer, std::string* what, int64_t* x, int64_t* y) {
          *what = std::string(name) + " of buffer " + std::to_string(buffer);
          *x = 0;
          *y = 0;
        });
  };
  CompareMaps<int64_t>(ref_core.line_buffers().commit_counts(), new_core.line_buffers().commit_counts(), &cmp,
                       describe_count("commits"));
  CompareMaps<int64_t>(ref_core.line_buffers().consume_counts(), new_core.line_buffers().consume_counts(), &cmp,
                       describe_count("consumes"));

  for (const std::string& name : options.result_registers) {
    const auto reg = FindRegister(name, *reference, *rewritten);
    // From kCompactBase on, each copy has its own numbering, so one index could mean different
    // registers in the two programs and comparing them would prove nothing.
    if (reg.first < 0 || reg.second >= kCompactBase) {
      ADD_FAILURE() << "No result register " << name << " (below index " << kCompactBase << ") in the programs";
      cmp.ok = false;
      continue;
    }
    const uint32_t index = static_cast<uint32_t>(reg.second);
    const bool scalar = IsScalarRegisterType(reg.first);
    // Vector registers are compared on the sheet's own lanes, without the halo; a scalar has its
    // single value at (0, 0).
    const int32_t w = scalar ? 1 : config.width;
    const int32_t h = scalar ? 1 : config.height;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t ux = static_cast<uint32_t>(x);
        const uint32_t uy = static_cast<uint32_t>(y);
        // Registers are read by index and have no notion of being unset here, so both sides are
        // passed as present and only the values decide.
        cmp.Expect("register " + name, x, y, true, ref_core.Registers(reg.first).Get(index, ux, uy), true,
                   new_core.Registers(reg.first).Get(index, ux, uy));
      }
    }
  }
  cmp.Report();
  return cmp.ok;
}

}  // namespace

ProgramPtr MakeRunnableCopy(const Program& program) { return RunnableCopy(program); }

// Applies `rewrite` to `program` in place and checks that the results stay the same. The caller's
// program is left rewritten, whatever the outcome.
bool ExpectSameResults(const StencilProcessorDescription& description, Program* program,
                       const std::function<void(Program*)>& rewrite, const std::vector<CoreInputRow>& rows,
                       const EquivalenceOptions& options) {
  // The reference must be copied before the rewrite runs, as there is no other record of the old
  // program.
  ProgramPtr reference = RunnableCopy(*program);
  rewrite(program);
  ProgramPtr rewritten = RunnableCopy(*program);
  if (reference == nullptr || rewritten == nullptr) return false;
  std::vector<CoreInputRow> table = rows;
  // A program that needs no input still has to run once, so an empty table becomes one row that
  // seeds nothing of its own.
  if (table.empty()) table.emplace_back();
  if (options.layout == RowLayout::kOneRowPerLane) {
    const size_t lanes = static_cast<size_t>(description.simd_width_) * static_cast<size_t>(description.simd_height_);
    // In this layout all rows share a single run, which has room for one row per lane: 256 for 16
    // x 16 lanes.
    if (table.size() > lanes) {
      ADD_FAILURE() << "More rows (" << table.size() << ") than lanes (" << lanes << ")";
      return false;
    }
    return RunAndCompare(description, reference.get(), rewritten.get(), table, 0, table.size(), options);
  }
  bool ok = true;
  for (size_t r = 0; r < table.size(); ++r) {
    // The call stands to the left of `&& ok`, so every row runs, on new cores, even after an
    // earlier row failed.
    ok = RunAndCompare(description, reference.get(), rewritten.get(), table, r, 1, options) && ok;
  }
  return ok;
}

// Runs one program with no counterpart and hands the core to the caller, who owns it and can
// inspect its state; null after a failure. All rows are seeded before the single run, in either
// layout.
std::unique_ptr<platform::StencilCore> RunOnStencilCore(const StencilProcessorDescription& description,
                                                        const Program& program, const std::vector<CoreInputRow>& rows,
                                                        RowLayout layout, int64_t max_steps, int64_t io_latency_steps) {
  ProgramPtr runnable = RunnableCopy(program);
  if (runnable == nullptr) return nullptr;
  platform::StencilCoreConfig config = CoreConfig(description);
  config.io_latency_steps = io_latency_steps;
  auto core = std::make_unique<platform::StencilCore>(config);
  // There is just one program, so it takes both places in the register lookup.
  Seed(core.get(), *runnable, *runnable, rows, 0, rows.size(), layout);
  if (!core->RunFor(runnable.get(), max_steps)) {
    ADD_FAILURE() << "The program did not run to halt: " << core->invalid_program_message() << "\n"
                  << runnable->ToString();
    return nullptr;
  }
  return core;
}

// The type is part of the search because buffer records of different types can carry the same
// name. Returns -1 when there is no match.
int64_t GridBufferId(const Program& program, const std::string& name, int32_t type) {
  for (const InputOutputBuffer& buffer : program.io_buffers()) {
    if (buffer.name_ == name && buffer.type_ == type) return buffer.buffer_id_;
  }
  return -1;
}

namespace {

// The origins of the 3 x 3 sheets around the sheet at the origin, in raster order.
std::vector<std::pair<int64_t, int64_t>> SheetsAroundOrigin(const StencilProcessorDescription& d) {
  // For 16 x 16 lanes the origins go from (-16, -16) over (0, -16) and (16, -16) to (16, 16); the
  // sheet at (0, 0) is the fifth of nine.
  std::vector<std::pair<int64_t, int64_t>> origins;
  for (int64_t y = -1; y <= 1; ++y) {
    for (int64_t x = -1; x <= 1; ++x) origins.emplace_back(x * d.simd_width_, y * d.simd_height_);
  }
  return origins;
}

// The link function for a kernel that does not read back its own output.
std::map<int64_t, int64_t> NoLinks(Program*) { return {}; }

// The line buffer `name` of a kernel that writes and reads it. A buffer both written and read is
// one accumulator record, and the core keys its input and output memories by the record's number
// within its type, which an accumulator shares with the input and output records: the record is
// numbered apart from every other first. Separate output and input records are linked as they are.
std::map<int64_t, int64_t> LinkBuffer(Program* program, const std::string& name) {
  InputOutputBuffer* record = program->GetIOBufferWithName(name);
  if (record != nullptr && record->type_ == IO_ACCUMULATOR) {
    int64_t id = 0;
    // One above the highest number in use: records numbered 0, 1 and 1 give 2. The record is
    // changed in `program` itself, so whatever looks up buffer numbers must do so afterwards.
    for (const InputOutputBuffer& buffer : program->io_buffers()) id = std::max<int64_t>(id, buffer.buffer_id_ + 1);
    record->buffer_id_ = id;
    // Output and input are the same record here, so the number is linked to itself.
    return {{id, id}};
  }
  const int64_t written = GridBufferId(*program, name, IO_OUTPUT);
  const int64_t read = GridBufferId(*program, name, IO_INPUT);
  if (written < 0 || read < 0) {
    ADD_FAILURE() << "The combined kernel does not write and read " << name << ":\n" << program->ToString();
    return {};
  }
  return {{written, read}};
}

// First memory index of a buffer; each buffer spans 1024 indices, so buffer 2 starts at 2048.
// Dividing an index by 1024 gives the buffer back, and the remainder is the place within it.
uint32_t Component(int64_t buffer_id) { return static_cast<uint32_t>(1024 * buffer_id); }

}  // namespace

std::unique_ptr<platform::StencilCore> RunSheetsAroundOrigin(
    const StencilProcessorDescription& d, const Program& program,
    const std::function<std::map<int64_t, int64_t>(Program*)>& link,
    const std::function<void(const Program&, platform::StencilCore*)>& seed) {
  return RunSheetsAt(d, program, SheetsAroundOrigin(d), link, seed);
}

// Runs the program once for each origin, in the given order, on a single core, so what the sheets
// write collects in the same memories. Returns the core after the last sheet, or null as soon as
// one sheet does not halt.
std::unique_ptr<platform::StencilCore> RunSheetsAt(
    const StencilProcessorDescription& d, const Program& program,
    const std::vector<std::pair<int64_t, int64_t>>& origins,
    const std::function<std::map<int64_t, int64_t>(Program*)>& link,
    const std::function<void(const Program&, platform::StencilCore*)>& seed) {
  ProgramPtr runnable = RunnableCopy(program);
  if (runnable == nullptr) return nullptr;
  platform::StencilCoreConfig config = CoreConfig(d);
  config.absolute_grid_coordinates = true;
  // Linking comes before the core is made, since the core takes the links from its configuration,
  // and before seeding, since it may renumber a buffer. Both work on the runnable copy, so
  // `program` keeps its numbers.
  config.linked_outputs = link(runnable.get());
  auto core = std::make_unique<platform::StencilCore>(config);
  seed(*runnable, core.get());
  for (const auto& [x, y] : origins) {
    core->SetOrigin(x, y);
    if (!core->RunFor(runnable.get(), 1000000)) {
      ADD_FAILURE() << program.name() << " did not run to halt on the sheet at (" << x << ", " << y
                    << "): " << core->invalid_program_message() << "\n"
                    << runnable->ToString();
      return nullptr;
    }
  }
  return core;
}

// Runs the upstream kernel, feeds what it wrote to the downstream kernel, and compares that result
// with the combined kernel's, given the same source pixels.
bool ExpectCombinedKernelComputesChain(const StencilProcessorDescription& d, const KernelChain& chain) {
  const auto seed_source = [&](const Program& program, platform::StencilCore* core) {
    const int64_t id = GridBufferId(program, chain.source, IO_INPUT);
    // A kernel need not read the source; the downstream one may use just the buffer between, and
    // then there is nothing to seed.
    if (id < 0) return;
    // The kernels run on sheets from -1 to 1, and the source covers -2 to 2, pixels -32 to 47 for
    // 16 lanes, so the outer sheets also find source pixels up to a full sheet beyond their edges.
    for (int64_t y = -2 * d.simd_height_; y < 3 * d.simd_height_; ++y) {
      for (int64_t x = -2 * d.simd_width_; x < 3 * d.simd_width_; ++x) {
        // The memory is keyed by unsigned coordinates, so a negative one wraps: -1 is stored as
        // 4294967295.
        core->input_memory().Set(Component(id), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                 chain.source_pixel(x, y));
      }
    }
  };
  std::unique_ptr<platform::StencilCore> upstream = RunSheetsAroundOrigin(d, *chain.upstream, NoLinks, seed_source);
  if (upstream == nullptr) return false;
  const int64_t written = GridBufferId(*chain.upstream, chain.between, IO_OUTPUT);
  const int64_t read = GridBufferId(*chain.downstream, chain.between, IO_INPUT);
  if (written < 0 || read < 0) {
    ADD_FAILURE() << "The upstream does not write " << chain.between << " or the downstream does not read it";
    return false;
  }
  std::unique_ptr<platform::StencilCore> reference =
      RunSheetsAroundOrigin(d, *chain.downstream, NoLinks, [&](const Program& program, platform::StencilCore* core) {
        seed_source(program, core);
        for (const auto& [key, value] : upstream->output_memory().values()) {
          const auto& [index, x, y] = key;
          // The upstream may write other buffers too; only the one between the kernels is handed
          // on.
          if (index / 1024 != written) continue;
          // Moves the entry from the writer's number for the buffer to the reader's, keeping its
          // place within it: written as buffer 1 and read as buffer 0, index 1026 becomes 2. The
          // coordinates are already in stored form and are copied as they are.
          core->input_memory().Set(Component(read) + index % 1024, x, y, value);
        }
      });
  if (reference == nullptr) return false;
  std::unique_ptr<platform::StencilCore> combined = RunSheetsAroundOrigin(
      d, *chain.combined, [&](Program* program) { return LinkBuffer(program, chain.between); }, seed_source);
  if (combined == nullptr) return false;
  // The two kernels number their buffers independently, so the result is looked up by name in
  // each.
  const int64_t reference_id = GridBufferId(*chain.downstream, chain.result, IO_OUTPUT);
  const int64_t combined_id = GridBufferId(*chain.combined, chain.result, IO_OUTPUT);
  bool same = reference_id >= 0 && combined_id >= 0;
  EXPECT_TRUE(same) << "No output " << chain.result;
  // Just the sheet at the origin is compared, as it alone has all eight neighbours computed. After
  // a difference, the current row is finished and the later rows are skipped.
  for (uint32_t y = 0; same && y < static_cast<uint32_t>(d.simd_height_); ++y) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(d.simd_width_); ++x) {
      // Asking for presence makes a pixel that either side never wrote a failure, even if the two
      // values read are equal.
      const bool both = reference->output_memory().Has(Component(reference_id), x, y) &&
                        combined->output_memory().Has(Component(combined_id), x, y);
      const int64_t expected = reference->output_memory().Get(Component(reference_id), x, y);
      const int64_t actual = combined->output_memory().Get(Component(combined_id), x, y);
      if (!both || expected != actual) {
        ADD_FAILURE() << chain.result << " pixel (" << x << ", " << y << "): the chain gives " << expected
                      << ", the combined kernel " << actual << (both ? "" : " (not written)");
        same = false;
      }
    }
  }
  return same;
}

// Translates a compiler description into the core's configuration, so both follow the same lane,
// halo and group sizes, ISA version and vote delay.
platform::StencilCoreConfig CoreConfig(const StencilProcessorDescription& d) {
  platform::StencilCoreConfig config;
  config.width = d.simd_width_;
  config.height = d.simd_height_;
  config.halo_width = d.halo_width_;
  config.halo_height = d.halo_height_;
  config.group_width = d.lane_group_width_;
  config.group_height = d.lane_group_height_;
  config.isa_version = d.isa_version_;
  config.vote_delay = d.vote_delay_cycles_;
  // The file size does not come from the description's register counts, because the programs run
  // here may use far higher indices than the processor has registers.
  config.registers = kCoreRegisters;
  // The memories have at least 4096 words, whatever the description says: the default 1024 scalar
  // and 256 constant entries add up to 1280, so 4096 is used.
  config.scalar_memory_words =
      std::max<uint32_t>(4096, static_cast<uint32_t>(d.scalar_memory_entries_ + d.const_memory_entries_));
  config.local_memory_words = std::max<uint32_t>(4096, static_cast<uint32_t>(d.private_memory_entries_));
  config.data_memory_words = config.local_memory_words;
  return config;
}

}  // namespace testing
}  // namespace translation
