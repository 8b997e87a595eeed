/*
 * Runs stencil-processor programs of a simulated IPU on a software core. The engine checks the
 * memory layout, decodes the instruction bytes and pairs the decoded program with a core of its
 * own. Starting that program copies the device's scalar, constant, vector and register bytes into
 * the core; steps then work on the core's copies, and the device's bytes change only when they are
 * copied out again. Line-buffer traffic is not copied in this way but goes straight to the
 * device's view during the steps. The functions at the end choose the engine's settings from the
 * hardware id and register a device under the IPU device path.
 */
#include "platform/ipu/stencil_execution.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"

namespace platform {
namespace {

// Byte sizes and offsets are divided by this to get entry indexes.
constexpr uint32_t kEntryBytes = 2;

// A decoded program, deleted with its operands.
struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};
using OwnedProgram = std::unique_ptr<Program, ProgramDeleter>;

// Entries are little-endian: bytes 0x34, 0x12 at index 0 give 0x1234. The caller must keep 2 *
// index + 1 inside the vector.
uint16_t Entry(const std::vector<uint8_t>& bytes, uint64_t index) {
  return static_cast<uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// Keeps only the low 16 bits, so -1 is stored as 0xff, 0xff and Entry later reads it back as
// 65535, without a sign.
void PutEntry(std::vector<uint8_t>* bytes, uint64_t index, int64_t value) {
  (*bytes)[2 * index] = static_cast<uint8_t>(value & 0xff);
  (*bytes)[2 * index + 1] = static_cast<uint8_t>((value >> 8) & 0xff);
}

// Sheet-generator register words of one interlock, and the interlocks of a processor.
constexpr uint32_t kWordsPerInterlock = 16;
constexpr uint32_t kInterlocks = 8;

// The core's sheet-generator transfers reach the device's line buffers; entries are 16 bits.
class PoolPort : public LineBufferPort {
 public:
  // The view is borrowed, not owned: it has to stay valid while the core steps, until the next
  // call replaces it. Null means that there are no line buffers.
  void set_view(LineBufferPoolView* view) { view_ = view; }
  bool Read(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t* value,
            std::string* message) override {
    if (view_ == nullptr) return NoLineBuffers(message);
    // The view works in 16-bit entries, so the result goes through a local one and is widened
    // without a sign. On failure *value stays as it was.
    uint16_t entry = 0;
    if (!view_->Read(pool, line_buffer, component, x, y, &entry, message)) return false;
    *value = entry;
    return true;
  }
  bool Write(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t value,
             std::string* message) override {
    if (view_ == nullptr) return NoLineBuffers(message);
    return view_->Write(pool, line_buffer, component, x, y, static_cast<uint16_t>(value & 0xFFFF), message);
  }
  // Runs move through the view in chunks of 16-bit entries.
  int64_t ReadRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step, int64_t count,
                  int64_t y, int64_t* values, std::string* message) override {
    return InChunks(count, message, [&](int64_t first, int64_t chunk, uint16_t* entries) {
      // A chunk starts `first` pixels into the run, each `step` apart: with x = 10 and step = 2
      // the second chunk starts at 10 + 64 * 2 = 138.
      const int64_t read = view_->ReadRun(pool, line_buffer, component, x + first * step, step, chunk, y, entries, message);
      // Only the entries really read are copied, so the rest of `values` is untouched after a
      // short read.
      for (int64_t i = 0; i < read; ++i) values[first + i] = entries[i];
      return read;
    });
  }
  int64_t WriteRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step, int64_t count,
                   int64_t y, const int64_t* values, std::string* message) override {
    return InChunks(count, message, [&](int64_t first, int64_t chunk, uint16_t* entries) {
      for (int64_t i = 0; i < chunk; ++i) entries[i] = static_cast<uint16_t>(values[first + i] & 0xFFFF);
      return view_->WriteRun(pool, line_buffer, component, x + first * step, step, chunk, y, entries, message);
    });
  }
  bool BeginTransfer(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, int64_t first_row,
                     int64_t last_row) override {
    // With no view a transfer still begins successfully. There is no message parameter here, so
    // the error is left to the reads and writes that follow, which can explain it.
    return view_ == nullptr || view_->BeginTransfer(pool, line_buffer, pointer, write, first_row, last_row);
  }
  bool BeginBlockTransfer(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, int64_t first_column,
                          int64_t last_column, int64_t first_row, int64_t last_row) override {
    return view_ == nullptr || view_->BeginBlockTransfer(pool, line_buffer, pointer, write, first_column, last_column,
                                                         first_row, last_row);
  }
  void UpdatePointers(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, bool x, bool y, bool frame,
                      int64_t to_x, int64_t to_y) override {
    if (view_ != nullptr) view_->UpdatePointers(pool, line_buffer, pointer, write, x, y, frame, to_x, to_y);
  }

 private:
  static constexpr int64_t kRunChunk = 64;
  // Calls `move(first, chunk, entries)` for the chunks of a run of `count` pixels in turn until
  // one moves fewer than its `chunk`; the pixels moved.
  template <typename Move>
  int64_t InChunks(int64_t count, std::string* message, Move move) {
    // A run without a view moves no pixels; the message tells this apart from a run of zero
    // pixels.
    if (view_ == nullptr) {
      NoLineBuffers(message);
      return 0;
    }
    int64_t moved = 0;
    // A run of 150 pixels goes in chunks of 64, 64 and 22. If the second moves only 10, the loop
    // ends and the result is 74. A count of zero or less never calls `move`.
    while (moved < count) {
      uint16_t entries[kRunChunk];
      const int64_t chunk = std::min<int64_t>(count - moved, kRunChunk);
      const int64_t done = move(moved, chunk, entries);
      moved += done;
      // A short chunk ends the run, which also keeps a chunk that moves nothing from repeating
      // forever.
      if (done < chunk) break;
    }
    return moved;
  }
  // Returns false so that a failing method can set the message and return in one statement.
  static bool NoLineBuffers(std::string* message) {
    *message = "The processor reaches no line buffers";
    return false;
  }
  LineBufferPoolView* view_ = nullptr;
};

// One decoded program with the core that runs it. Start has to come before Step, as it hands the
// program to the core and fills the memories; CopyOut brings the results back to the device's
// image.
class CoreProgram : public StencilProgram {
 public:
  CoreProgram(OwnedProgram program, const StencilCoreConfig& config, const IpuMemoryLayout& layout)
      : program_(std::move(program)), layout_(layout), core_(config) {
    // The offsets of plane 0 are worked out once, row by row, so that the copies need only add a
    // plane distance. On a sheet 20 lanes wide, lane x = 3, y = 2 is element 2 * 20 + 3 = 43.
    for (uint32_t y = 0; y < layout_.stp_sheet_height; ++y) {
      for (uint32_t x = 0; x < layout_.stp_sheet_width; ++x) {
        lane_entries_.push_back(StpLaneOffset(layout_, 0, x, y) / kEntryBytes);
      }
    }
    // The callback and the port tie the core to this object's address, so the object must stay
    // where it was built.
    core_.set_interrupt_callback([this](int64_t value) { interrupts_.push_back(value); });
    core_.set_report_fatal_checks(true);
    core_.set_line_buffer_port(&port_);
  }

  void Start(const StpMemoryImage& memories, bool resume) override {
    // A resumed program keeps its position, registers outside the image and end state; a fresh one
    // loses them. Both take the memories and the view anew, so changes made to the image in
    // between are seen.
    if (!resume) {
      fault_logged_ = false;
      at_end_ = false;
      core_.Reset();
      core_.Start(program_.get());
    }
    port_.set_view(memories.line_buffers);
    // Copying comes after the reset, so the program starts from the image's entries whatever the
    // reset leaves in the memories.
    CopyIn(memories);
  }

  StepResult Step() override {
    // Stepping a stopped program executes nothing and repeats its result.
    if (Stopped()) return Result();
    const int64_t end = static_cast<int64_t>(program_->instructions().size());
    // The end is one past the last instruction: with 12 instructions, a counter of 12 has nothing
    // left to execute. This has to be tested before the core steps.
    if (core_.GetPc() == end) {
      // The end of the program: the processor halts there.
      core_.Halt();
      at_end_ = true;
      return StepResult::kHalted;
    }
    core_.Step();
    // A stop is looked for before a stall, so a core that is both stopped and stalled reports the
    // stop.
    if (Stopped()) return Result();
    return core_.stalled() ? StepResult::kStalled : StepResult::kRunning;
  }

  // At the end this is the instruction count. For a halted core the recorded stop position is
  // preferred if there is one, and a negative counter becomes 0 rather than a huge unsigned
  // number.
  uint32_t pc() const override {
    if (at_end_) return static_cast<uint32_t>(program_->instructions().size());
    const int64_t pc = core_.halted() && core_.GetStopPc() >= 0 ? core_.GetStopPc() : core_.GetPc();
    return pc < 0 ? 0 : static_cast<uint32_t>(pc);
  }

  // An empty string means no fault. An invalid program takes precedence over a failed assertion.
  std::string fault() const override {
    if (core_.invalid_program()) return core_.invalid_program_message();
    if (core_.assertion_failed()) return "Assertion failed at instruction " + std::to_string(pc());
    return "";
  }

  // The list is swapped for an empty one, so each value is handed over once.
  std::vector<int64_t> TakeInterrupts() override { return std::exchange(interrupts_, {}); }

  uint64_t lane_operations() const override { return core_.lane_operations(); }

  void CopyOut(const StpMemoryImage& memories) override {
    // The core has one scalar memory for both images, constants right after scalars. With 4096
    // scalar bytes, constant entry 0 is core word 2048. CopyIn uses the same split, and the two
    // must stay alike.
    const uint64_t scalar_entries = memories.scalar->size() / kEntryBytes;
    const uint64_t constant_entries = memories.constant->size() / kEntryBytes;
    for (uint64_t i = 0; i < scalar_entries; ++i) {
      PutEntry(memories.scalar, i, core_.scalar_memory().Get(static_cast<uint32_t>(i)));
    }
    for (uint64_t i = 0; i < constant_entries; ++i) {
      PutEntry(memories.constant, i, core_.scalar_memory().Get(static_cast<uint32_t>(scalar_entries + i)));
    }
    CopyLanes(memories, false);
  }

 private:
  bool Stopped() const { return core_.halted() || core_.invalid_program() || core_.assertion_failed(); }
  // Meant only for a stopped core: a running one would be reported as halted. The flag keeps
  // repeated steps after a fault from logging it again until a fresh start.
  StepResult Result() {
    if (!core_.invalid_program() && !core_.assertion_failed()) return StepResult::kHalted;
    if (!fault_logged_) {
      LOG(ERROR) << program_->name() << " stopped at instruction " << pc() << ": " << fault();
      fault_logged_ = true;
    }
    return StepResult::kFaulted;
  }

  void CopyIn(const StpMemoryImage& memories) {
    const uint64_t scalar_entries = memories.scalar->size() / kEntryBytes;
    const uint64_t constant_entries = memories.constant->size() / kEntryBytes;
    for (uint64_t i = 0; i < scalar_entries; ++i) {
      core_.scalar_memory().Set(static_cast<uint32_t>(i), 0, 0, Entry(*memories.scalar, i));
    }
    for (uint64_t i = 0; i < constant_entries; ++i) {
      core_.scalar_memory().Set(static_cast<uint32_t>(scalar_entries + i), 0, 0, Entry(*memories.constant, i));
    }
    CopyLanes(memories, true);
  }

  // Between the device's per-lane memories and the core's: plane k of the vector
  // memory is data-memory entry k; plane k of the register file is shift register k, then temp
  // register k - shifts. A lane's planes lie one plane of lane groups apart in the device's bytes.
  void CopyLanes(const StpMemoryImage& memories, bool to_core) {
    // The offset of lane 0 in plane 1 serves as the distance between planes, which relies on lane
    // 0 of plane 0 lying at offset 0.
    const uint64_t plane_entries = StpLaneOffset(layout_, 1, 0, 0) / kEntryBytes;
    BoundedMemory& data = core_.data_memory();
    BoundedMemory& shifts = core_.Registers(OPERAND_REGISTER_Shift);
    BoundedMemory& temps = core_.Registers(OPERAND_REGISTER_Temp);
    // Plane after plane, as both sides lay out their entries; the core's memories hold every lane
    // of the sheet (the layout is checked against the core's shape).
    const auto copy_plane = [&](std::vector<uint8_t>* bytes, uint32_t plane, BoundedMemory& memory, uint32_t element) {
      int64_t* lanes = memory.ElementLanes(element);
      const size_t columns = memory.columns();
      for (uint32_t y = 0; y < layout_.stp_sheet_height; ++y) {
        for (uint32_t x = 0; x < layout_.stp_sheet_width; ++x) {
          const uint64_t entry = lane_entries_[static_cast<size_t>(y) * layout_.stp_sheet_width + x] + plane * plane_entries;
          // The two sides have different strides: the lookup table follows the sheet width, while
          // the core's rows follow its own column count.
          int64_t& value = lanes[static_cast<size_t>(y) * columns + x];
          if (to_core) {
            value = Entry(*bytes, entry);
          } else {
            PutEntry(bytes, entry, value);
          }
        }
      }
    };
    for (uint32_t plane = 0; plane < layout_.stp_vector_memory_entries; ++plane) {
      copy_plane(memories.vector, plane, data, plane);
    }
    // With 4 shift registers out of 20, planes 0 to 3 are shift registers 0 to 3, plane 4 is temp
    // register 0 and plane 19 is temp register 15.
    for (uint32_t plane = 0; plane < layout_.stp_vector_registers; ++plane) {
      if (plane < layout_.stp_shift_registers) {
        copy_plane(memories.registers, plane, shifts, plane);
      } else {
        copy_plane(memories.registers, plane, temps, plane - layout_.stp_shift_registers);
      }
    }
  }

  // Members are destroyed in reverse order, so the core goes before the program and the port it
  // points to.
  OwnedProgram program_;
  IpuMemoryLayout layout_;
  std::vector<uint64_t> lane_entries_;
  PoolPort port_;
  StencilCore core_;
  std::vector<int64_t> interrupts_;
  bool fault_logged_ = false;
  bool at_end_ = false;
};

// Whether the layout gives the core a shape it can take, and the device's memories the shape the
// copies read; the device's layout is its own, but a wrong one must not crash it.
std::string CheckLayout(const IpuMemoryLayout& layout) {
  // The array must fit in the sheet because ExecutionCoreConfig subtracts the two to get the halo,
  // which would otherwise fall below zero. The limit of 64 vector registers stays under the 128
  // registers the core is given.
  if (layout.stp_array_width == 0 || layout.stp_array_height == 0 ||
      layout.stp_array_width > layout.stp_sheet_width || layout.stp_array_height > layout.stp_sheet_height ||
      layout.stp_lane_group_width == 0 || layout.stp_lane_group_height == 0 ||
      layout.stp_shift_registers > layout.stp_vector_registers || layout.stp_vector_registers > 64 ||
      layout.stp_sheet_width > 4096 || layout.stp_sheet_height > 4096) {
    return "The stencil-processor description does not describe a core";
  }
  return "";
}

}  // namespace

// Expects a layout that CheckLayout has accepted.
StencilCoreConfig ExecutionCoreConfig(uint32_t stp, int isa_version, int32_t transaction_register_base,
                                      const IpuMemoryLayout& layout) {
  StencilCoreConfig config;
  config.id = static_cast<int32_t>(stp);
  config.width = static_cast<int32_t>(layout.stp_array_width);
  config.height = static_cast<int32_t>(layout.stp_array_height);
  // The halo is the whole excess of sheet over array: a sheet of 20 and an array of 16 give 4.
  config.halo_width = static_cast<int32_t>(layout.stp_sheet_width - layout.stp_array_width);
  config.halo_height = static_cast<int32_t>(layout.stp_sheet_height - layout.stp_array_height);
  config.group_width = static_cast<int32_t>(layout.stp_lane_group_width);
  config.group_height = static_cast<int32_t>(layout.stp_lane_group_height);
  config.isa_version = isa_version;
  // Register files as wide as any register name the decoder gives, and as the sheet generator's
  // registers of every interlock.
  config.registers = kWordsPerInterlock * kInterlocks;
  config.transaction_register_base = transaction_register_base;
  config.sheets_in_data_memory = true;
  config.execute_in_halo = true;
  config.local_memory_words = 0;
  config.data_memory_words = layout.stp_vector_memory_entries;
  // Sized for scalars and constants together: 4096 and 2048 bytes make 3072 words.
  config.scalar_memory_words = (layout.stp_scalar_bytes + layout.stp_constant_bytes) / kEntryBytes;
  return config;
}

// `failure` holds the first error text of the current decode and is shared by all calls on an
// engine, so calls to Decode must not overlap.
struct StencilCoreEngine::Decoder {
  assembler::Disassembler disassembler;
  std::string failure;
};

StencilCoreEngine::StencilCoreEngine(int isa_version, int32_t transaction_register_base)
    : isa_version_(isa_version), transaction_register_base_(transaction_register_base), decoder_(new Decoder) {
  // An unknown version ends the process, so callers test it first, as EnableStencilExecution does.
  CHECK(assembler::IsKnownIsaVersion(isa_version)) << "Unknown ISA version " << isa_version;
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  decoder_->disassembler.SetOptions(options);
  decoder_->disassembler.Initialize();
  // The sink captures the heap object rather than the engine; the pointer stays good because the
  // sink lives inside that same object.
  Decoder* decoder = decoder_.get();
  decoder_->disassembler.SetFailureSink([decoder](const std::string& text) {
    if (decoder->failure.empty()) decoder->failure = text;
  });
}

// Defined here because deleting the Decoder needs its complete type.
StencilCoreEngine::~StencilCoreEngine() = default;

// On failure returns null with *message set and logged. The result owns the decoded program and
// keeps its own copy of the layout.
std::unique_ptr<StencilProgram> StencilCoreEngine::Decode(uint32_t stp, const std::vector<uint8_t>& instructions,
                                                          const IpuMemoryLayout& layout, std::string* message) {
  const std::string layout_error = CheckLayout(layout);
  if (!layout_error.empty()) {
    *message = layout_error;
    LOG(ERROR) << "stp" << stp << ": " << *message;
    return nullptr;
  }
  // Of 40 instruction bytes, 40 / 16 * 16 = 32 are decoded and the last 8 are left out.
  assembler::ProgramBinary binary;
  binary.name = "stp" + std::to_string(stp);
  // Whole 128-bit words only; the loads round the program end up to a whole entry.
  binary.bytes.assign(instructions.begin(), instructions.begin() + static_cast<std::ptrdiff_t>(instructions.size() / 16 * 16));
  // The sink keeps only the first text, so without this an error from an earlier decode would hide
  // the new one.
  decoder_->failure.clear();
  OwnedProgram program(decoder_->disassembler.Disassemble(binary));
  if (program == nullptr) {
    *message = decoder_->failure.empty() ? "The instruction memory does not decode" : decoder_->failure;
    LOG(ERROR) << binary.name << ": the instruction memory does not decode: " << *message;
    return nullptr;
  }
  return std::make_unique<CoreProgram>(std::move(program), ExecutionCoreConfig(stp, isa_version_, transaction_register_base_, layout), layout);
}

int IsaVersionOfHardware(uint32_t hardware_id) {
  // The range is tested before the cast, since a larger id would not fit the signed type. -1
  // stands for an id without a configuration.
  if (hardware_id > INT32_MAX || !HasIpuRuntimeHwConfig(static_cast<int32_t>(hardware_id))) return -1;
  return GetIpuRuntimeHwConfig(static_cast<int32_t>(hardware_id)).isa_version;
}

bool EnableStencilExecution(SimulatedIpu& device) {
  const int isa_version = IsaVersionOfHardware(device.capabilities().hardware_id);
  // Returning here leaves the device unchanged, and also keeps the configuration lookup below from
  // being reached with an id that has none.
  if (!assembler::IsKnownIsaVersion(isa_version)) return false;
  const hwcfg::HardwareConfig config = GetIpuRuntimeHwConfig(static_cast<int32_t>(device.capabilities().hardware_id));
  device.SetStencilProgramEngine(std::make_shared<StencilCoreEngine>(
      isa_version, config.stencil_processor_config.sheet_generator_config.transaction_register_base));
  return true;
}

std::shared_ptr<SimulatedIpu> InstallSimulatedIpuIfAbsent() {
  // Held over both lookup and registration, so two threads calling at once cannot each install a
  // device.
  static std::mutex install_mutex;
  std::lock_guard<std::mutex> lock(install_mutex);
  if (std::shared_ptr<SimulatedDevice> claimed = FindDevice(kIpuDevicePath)) {
    // Null if the path is claimed by a simulated device of another type.
    return std::dynamic_pointer_cast<SimulatedIpu>(claimed);
  }
  // An existing node at the path takes precedence, and nothing is simulated.
  if (access(kIpuDevicePath, F_OK) == 0) return nullptr;
  auto device = std::make_shared<SimulatedIpu>();
  // The default hardware id has a configuration whose ISA version the decoder knows.
  CHECK(EnableStencilExecution(*device)) << "No execution for hardware id " << device->capabilities().hardware_id;
  // Registered last, so whoever finds the device by its path gets one that already has its engine.
  RegisterDevice(kIpuDevicePath, device);
  return device;
}

}  // namespace platform
