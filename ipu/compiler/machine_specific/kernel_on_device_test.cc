// A kernel compiled down to machine code runs on the simulated IPU: its sheet-generator words go
// out as scalar stores to the transaction registers, its startio reads the input line buffer's
// pixels from the pool memory into the lanes' RAM and writes the result back into another line
// buffer, and the pixels there are the kernel's, worked out by hand.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/machine_specific/lowered_kernel_test_util.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace translation {
namespace {

using testing::Input;
using testing::Output;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kPath[] = "/dev/tessarel-kernel-test";
constexpr uint32_t kHardwareId = 8;
constexpr uint32_t kStp = 1;
constexpr int32_t kInterrupt = 4;
constexpr uint32_t kPool = 1;
constexpr uint32_t kInputBuffer = 0;
constexpr uint32_t kOutputBuffer = 1;
constexpr uint32_t kOutputBase = 4096;
constexpr int kInputWidth = 20;
constexpr int kInputRows = 20;
constexpr int kArray = 16;

// Taps at offsets 0 to 2 around (x + 1, y + 1): a cross, summed, with a max and a shift.
std::string CrossKernel() {
  return std::string("[k]\n!visa\n") +
         ".buffer __in IN[0].b16 1/1:1/1 [0..2][0..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n" +
         Input("t1", 0, 1) + Input("t2", 2, 1) + Input("t3", 1, 0) + Input("t4", 1, 2) + Input("t5", 1, 1) +
         "add.b16 t6 <- t1, t2;\nsub.b16 t7 <- t6, t5;\nadd.b16 t8 <- t3, t4;\nmax.b16 t9 <- t8, 7;\n"
         "add.b16 t10 <- t7, t9;\nshl.b16 t11 <- t10, 2;\nadd.b16 t12 <- t11, 3;\n" + Output("t12") +
         "terminate;\n";
}

int64_t InputPixel(int x, int y) { return (7 * x + 3 * y * y) % 50; }

uint16_t Expected(int x, int y) {
  const int64_t cross = InputPixel(x, y + 1) + InputPixel(x + 2, y + 1) - InputPixel(x + 1, y + 1);
  const int64_t column = InputPixel(x + 1, y) + InputPixel(x + 1, y + 2);
  return static_cast<uint16_t>(((cross + (column > 7 ? column : 7)) << 2) + 3);
}

// Word 0 of a transfer on line buffer `line_buffer` of the pool: what graph compilation gives the
// program's "lb_addr" symbols once the pipeline is mapped.
int64_t LineBufferWord(uint32_t line_buffer) {
  LinebufferAccess access;
  access.pool_id = static_cast<int32_t>(kPool);
  access.lb_id = static_cast<int32_t>(line_buffer);
  SheetGeneratorRegisters registers(true, true, true);
  registers.SetFromLinebufferAccess(access);
  return registers.EncodeWord(0);
}

std::vector<uint8_t> CompileKernel(int isa_version) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.isa_version_ = isa_version;
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  ProgramPtr program = ParseTestProgram(CrossKernel());
  lowered_kernel_testing::CompileToWords(program.get(), d, options);
  program->AddSymbol("__k.__in.lb_addr", LineBufferWord(kInputBuffer), false);
  program->AddSymbol("__k.__out.lb_addr", LineBufferWord(kOutputBuffer), false);
  assembler::Assembler assembler(isa_version);
  assembler::AssemblerOptions o;
  o.isa_version = isa_version;
  assembler.SetOptions(o);
  assembler.Initialize();
  return assembler.Assemble(program.get()).bytes;
}

template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
  memcpy(record.data() + offset, &value, sizeof(value));
}

int Errno(int result) { return result < 0 ? errno : 0; }

class KernelOnDeviceTest : public ::testing::Test {
 protected:
  KernelOnDeviceTest() {
    platform::IpuCapabilities caps;
    caps.hardware_id = kHardwareId;
    device_ = std::make_shared<platform::SimulatedIpu>(caps, std::make_shared<platform::ManualDeviceClock>(1000));
    EXPECT_TRUE(platform::EnableStencilExecution(*device_));
    platform::RegisterDevice(kPath, device_);
    fd_ = platform::Open(kPath, O_RDWR);
    EXPECT_GE(fd_, 0);
  }
  ~KernelOnDeviceTest() override {
    platform::Close(fd_);
    platform::UnregisterDevice(kPath);
  }

  int ByValue(unsigned long request, uint64_t value) {
    return Errno(platform::Ioctl(fd_, request, reinterpret_cast<void*>(static_cast<uintptr_t>(value))));
  }

  // Claims the processor and its interrupt, loads the machine code and starts it. A compiled
  // kernel has no end (its terminate has no encoding, the last word branches back to the first, as
  // the hardware repeats a kernel until it is stopped): the wait runs out after `run_ns` of device
  // time, one step a nanosecond, and the processor is stopped.
  void RunAndStop(const std::vector<uint8_t>& code, int64_t run_ns) {
    ASSERT_EQ(ByValue(0x40047012, kStp), 0);
    ASSERT_EQ(ByValue(0x40047008, kInterrupt), 0);
    std::vector<uint8_t> bind(8, 0);
    Put<int32_t>(bind, 0, static_cast<int32_t>(kStp));
    Put<int32_t>(bind, 4, kInterrupt);
    ASSERT_EQ(Errno(platform::Ioctl(fd_, 0x4008703e, bind.data())), 0);
    std::vector<uint8_t> load(24, 0);
    Put<int32_t>(load, 0, static_cast<int32_t>(kStp));
    Put<uint64_t>(load, 8, reinterpret_cast<uintptr_t>(code.data()));
    Put<uint64_t>(load, 16, code.size());
    ASSERT_EQ(Errno(platform::Ioctl(fd_, 0x40187013, load.data())), 0);
    ASSERT_EQ(ByValue(0x40047014, kStp), 0);
    std::vector<uint8_t> wait(48, 0);
    Put<uint32_t>(wait, 0, 1);
    Put<uint32_t>(wait, 4, 1);
    Put<int64_t>(wait, 8, run_ns);
    Put<int32_t>(wait, 24 + 16, kInterrupt);
    wait[24 + 20] = 2;  // required
    EXPECT_EQ(Errno(platform::Ioctl(fd_, 0xc018700b, wait.data())), ETIMEDOUT);
    EXPECT_EQ(ByValue(0x4004701c, kStp), 0);
  }

  std::shared_ptr<platform::SimulatedIpu> device_;
  int fd_ = -1;
};

TEST_F(KernelOnDeviceTest, CompiledKernelComputesItsPixelsFromTheLineBuffers) {
  const int isa_version = platform::IsaVersionOfHardware(kHardwareId);
  ASSERT_GE(isa_version, 0);
  const std::vector<uint8_t> code = CompileKernel(isa_version);
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(device_->SetLineBufferLayout(kPool, kInputBuffer, 0, kInputWidth, 1, kInputRows));
  ASSERT_TRUE(device_->SetLineBufferLayout(kPool, kOutputBuffer, kOutputBase, kArray, 1, kArray));
  for (int y = 0; y < kInputRows; ++y) {
    for (int x = 0; x < kInputWidth; ++x) {
      const uint16_t pixel = static_cast<uint16_t>(InputPixel(x, y));
      ASSERT_TRUE(device_->WriteLbpMemory(kPool, static_cast<uint32_t>((y * kInputWidth + x) * 2), &pixel, 2));
    }
  }
  // Two passes over the program's words and then some.
  RunAndStop(code, static_cast<int64_t>(code.size() / 16) * 2 + 10);
  ASSERT_EQ(device_->GetProcessorState(kStp).fault, "");
  for (int y = 0; y < kArray; ++y) {
    for (int x = 0; x < kArray; ++x) {
      uint16_t pixel = 0;
      ASSERT_TRUE(device_->ReadLbpMemory(kPool, kOutputBase + static_cast<uint32_t>((y * kArray + x) * 2), &pixel, 2));
      EXPECT_EQ(pixel, Expected(x, y)) << "pixel (" << x << ", " << y << ")";
    }
  }
}

}  // namespace
}  // namespace translation
