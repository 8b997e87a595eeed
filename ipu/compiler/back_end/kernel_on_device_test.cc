// A kernel compiled down to machine code runs on the simulated IPU: its sheet-generator words go
// out as scalar stores to the transaction registers, its startio reads the input line buffer's
// pixels from the pool memory into the lanes' RAM and writes the result back into another line
// buffer, and the pixels there are the kernel's, worked out by hand.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace translation {
namespace {

namespace ipu_driver = platform::ipu_driver;

using testing::Input;
using testing::Output;
using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr char kPath[] = "/dev/tessarel-kernel-test";
constexpr uint32_t kHardwareId = 8;
constexpr uint32_t kStp = 1;
constexpr int32_t kInterrupt = 4;
constexpr int32_t kPool = 1;
constexpr int32_t kInputBuffer = 0;
constexpr int32_t kOutputBuffer = 1;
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

std::vector<uint8_t> CompileKernel(int isa_version) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.isa_version_ = isa_version;
  TranslatorOptions options;
  options.generate_final_pisa_ = true;
  ProgramPtr program = ParseTestProgram(CrossKernel());
  lowered_kernel_testing::CompileToWords(program.get(), d, options);
  program->AddSymbol("__k.__in.lb_addr", lowered_kernel_testing::LineBufferWord(kPool, kInputBuffer), false);
  program->AddSymbol("__k.__out.lb_addr", lowered_kernel_testing::LineBufferWord(kPool, kOutputBuffer), false);
  return lowered_kernel_testing::AssembleProgram(program.get(), isa_version);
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

  // Claims the processor and its interrupt.
  void Claim() {
    ASSERT_EQ(ByValue(ipu_driver::kAllocateStp, kStp), 0);
    ASSERT_EQ(ByValue(ipu_driver::kAllocateInterrupt, kInterrupt), 0);
    std::vector<uint8_t> bind(8, 0);
    Put<int32_t>(bind, 0, static_cast<int32_t>(kStp));
    Put<int32_t>(bind, 4, kInterrupt);
    ASSERT_EQ(Errno(platform::Ioctl(fd_, ipu_driver::kBindStpInterrupt, bind.data())), 0);
  }

  // Lays out the line buffers (the input `input_width` pixels wide) and writes the input pixels.
  void SetUpLineBuffers(int input_width = kInputWidth) {
    ASSERT_TRUE(device_->SetLineBufferLayout(kPool, kInputBuffer, 0, static_cast<uint32_t>(input_width), 1, kInputRows));
    ASSERT_TRUE(device_->SetLineBufferLayout(kPool, kOutputBuffer, kOutputBase, kArray, 1, kArray));
    for (int y = 0; y < kInputRows; ++y) {
      for (int x = 0; x < input_width; ++x) {
        const uint16_t pixel = static_cast<uint16_t>(InputPixel(x, y));
        ASSERT_TRUE(device_->WriteLbpMemory(kPool, static_cast<uint32_t>((y * input_width + x) * 2), &pixel, 2));
      }
    }
    const std::vector<uint16_t> cleared(kArray * kArray, 0);
    ASSERT_TRUE(device_->WriteLbpMemory(kPool, kOutputBase, cleared.data(), cleared.size() * 2));
  }

  // Loads the machine code, starts it and waits `run_ns` of device time (one step a nanosecond)
  // for its interrupt; the wait's errno, and the interrupt's error when it fired.
  std::pair<int, int32_t> Start(const std::vector<uint8_t>& code, int64_t run_ns) {
    std::vector<uint8_t> load(24, 0);
    Put<int32_t>(load, 0, static_cast<int32_t>(kStp));
    Put<uint64_t>(load, 8, reinterpret_cast<uintptr_t>(code.data()));
    Put<uint64_t>(load, 16, code.size());
    EXPECT_EQ(Errno(platform::Ioctl(fd_, ipu_driver::kSetupStp, load.data())), 0);
    EXPECT_EQ(ByValue(ipu_driver::kStartStp, kStp), 0);
    return Wait(run_ns);
  }

  // Waits `run_ns` of device time for the processor's interrupt.
  std::pair<int, int32_t> Wait(int64_t run_ns) {
    std::vector<uint8_t> wait(48, 0);
    Put<uint32_t>(wait, 0, 1);
    Put<uint32_t>(wait, 4, 1);
    Put<int64_t>(wait, 8, run_ns);
    Put<int32_t>(wait, 24 + 16, kInterrupt);
    wait[24 + 20] = 2;  // required
    const int result = Errno(platform::Ioctl(fd_, ipu_driver::kWaitInterrupts, wait.data()));
    int32_t error = 0;
    memcpy(&error, wait.data() + 24 + 8, 4);
    return {result, error};
  }

  // A compiled kernel has no end (its terminate has no encoding, the last word branches back to the
  // first, as the hardware repeats a kernel until it is stopped): the wait runs out after two
  // passes over its words and the processor is stopped.
  void RunAndStop(const std::vector<uint8_t>& code) {
    EXPECT_EQ(Start(code, static_cast<int64_t>(code.size() / 16) * 2 + 10).first, ETIMEDOUT);
    EXPECT_EQ(ByValue(ipu_driver::kStopStp, kStp), 0);
    EXPECT_EQ(device_->GetProcessorState(kStp).fault, "");
  }

  void ExpectOutputPixels() {
    for (int y = 0; y < kArray; ++y) {
      for (int x = 0; x < kArray; ++x) {
        uint16_t pixel = 0;
        ASSERT_TRUE(device_->ReadLbpMemory(kPool, kOutputBase + static_cast<uint32_t>((y * kArray + x) * 2), &pixel, 2));
        ASSERT_EQ(pixel, Expected(x, y)) << "pixel (" << x << ", " << y << ")";
      }
    }
  }

  std::shared_ptr<platform::SimulatedIpu> device_;
  int fd_ = -1;
};

std::vector<uint8_t> DeviceKernel() {
  const int isa_version = platform::IsaVersionOfHardware(kHardwareId);
  EXPECT_GE(isa_version, 0);
  return CompileKernel(isa_version);
}

// For every ISA version a built-in hardware configuration has: the kernel compiled for it, on a
// device of that hardware id.
TEST_F(KernelOnDeviceTest, CompiledKernelComputesItsPixelsFromTheLineBuffers) {
  Claim();
  std::set<int> versions;
  for (uint32_t hardware_id = 0; hardware_id < 32; ++hardware_id) {
    const int isa_version = platform::IsaVersionOfHardware(hardware_id);
    if (isa_version < 0 || !versions.insert(isa_version).second) continue;
    SCOPED_TRACE("hardware id " + std::to_string(hardware_id) + ", ISA version " + std::to_string(isa_version));
    device_->SetHardwareId(hardware_id);
    ASSERT_TRUE(platform::EnableStencilExecution(*device_));
    const std::vector<uint8_t> code = CompileKernel(isa_version);
    ASSERT_FALSE(code.empty());
    SetUpLineBuffers();
    RunAndStop(code);
    ExpectOutputPixels();
  }
  EXPECT_GE(versions.size(), 2u);
}

// The input line buffer is set up with a consumer, so the kernel's sheet read waits for the rows
// DMA has not yet written: the processor shows it stalled until DMA in moves the image from DRAM,
// and then computes its pixels from it.
TEST_F(KernelOnDeviceTest, CompiledKernelWaitsForTheRowsDmaHasNotWritten) {
  const std::vector<uint8_t> code = DeviceKernel();
  Claim();
  ASSERT_EQ(ByValue(ipu_driver::kAllocateLbp, kPool), 0);
  ASSERT_EQ(ByValue(ipu_driver::kAllocateDmaChannel, 0), 0);
  std::vector<uint8_t> line_buffer(44, 0);
  line_buffer[12] = kPool;
  line_buffer[13] = kInputBuffer;
  line_buffer[14] = 1;  // one consumer: the kernel
  line_buffer[16] = 1;
  Put<uint16_t>(line_buffer, 18, kInputRows);
  Put<uint16_t>(line_buffer, 20, kInputWidth);
  Put<uint16_t>(line_buffer, 22, kInputRows);
  ASSERT_EQ(Errno(platform::Ioctl(fd_, ipu_driver::kSetupLineBufferOlder, line_buffer.data())), 0);
  ASSERT_TRUE(device_->SetLineBufferLayout(kPool, kOutputBuffer, kOutputBase, kArray, 1, kArray));
  const std::vector<uint16_t> cleared(kArray * kArray, 0);
  ASSERT_TRUE(device_->WriteLbpMemory(kPool, kOutputBase, cleared.data(), cleared.size() * 2));

  EXPECT_EQ(Start(code, 200).first, ETIMEDOUT);
  EXPECT_TRUE(device_->GetProcessorState(kStp).stalled);

  // DMA in of the 16-bit image, started at its set-up (older record form).
  std::vector<uint8_t> image;
  for (int y = 0; y < kInputRows; ++y) {
    for (int x = 0; x < kInputWidth; ++x) {
      const uint16_t pixel = static_cast<uint16_t>(InputPixel(x, y));
      image.push_back(static_cast<uint8_t>(pixel & 0xff));
      image.push_back(static_cast<uint8_t>(pixel >> 8));
    }
  }
  std::vector<uint8_t> dma(136, 0);
  Put<uint64_t>(dma, 8, image.size());  // plane stride
  Put<uint32_t>(dma, 16, kInputWidth);
  Put<uint32_t>(dma, 20, kInputRows);
  Put<uint32_t>(dma, 32, kInputWidth * 2);  // row stride
  dma[40] = 16;
  dma[41] = 1;
  dma[42] = 1;
  Put<uint32_t>(dma, 48, 1);  // DRAM by address
  Put<uint64_t>(dma, 56, reinterpret_cast<uintptr_t>(image.data()));
  Put<uint64_t>(dma, 72, image.size());
  Put<uint32_t>(dma, 80, kPool);
  Put<uint32_t>(dma, 84, kInputBuffer);
  for (size_t offset : {112, 116, 120, 124, 128}) Put<int32_t>(dma, offset, 4);
  dma[133] = 1;  // auto start
  ASSERT_EQ(Errno(platform::Ioctl(fd_, ipu_driver::kDmaSetupOlder, dma.data())), 0);
  EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, 1u);

  EXPECT_EQ(Wait(static_cast<int64_t>(code.size() / 16) * 2 + 10).first, ETIMEDOUT);
  EXPECT_FALSE(device_->GetProcessorState(kStp).stalled);
  EXPECT_EQ(ByValue(ipu_driver::kStopStp, kStp), 0);
  EXPECT_EQ(device_->GetProcessorState(kStp).fault, "");
  ExpectOutputPixels();
}

// A word the decoder refuses and a transfer outside its line buffer stop the processor with the
// decoder's or the core's message and fail its interrupt; the device goes on, and the kernel loaded
// again over line buffers set up again computes its pixels.
TEST_F(KernelOnDeviceTest, FaultsStopTheKernelAndTheNextRunComputesItsPixels) {
  const std::vector<uint8_t> code = DeviceKernel();
  ASSERT_GT(code.size(), 3u * 16);
  std::string bits = assembler::BytesToBitString(code);
  const std::pair<int, int>& math = assembler_testing::WordFields().at("Vop0");
  // Math code 7 exists from the third ISA version on; the device's is the second.
  assembler::SetBits(assembler::EncodeValue(7, math.second), 2 * 128 + math.first, &bits);
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    int input_width;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a corrupted word", assembler::BitStringToBytes(bits), kInputWidth, "Map Math does not contain value 0x7"},
      {"a sheet wider than its line buffer", code, kArray,
       "The line buffer 1:0 has 16 pixels of 1 components a row: pixel (16, 0) component 0 is outside it"},
  };
  Claim();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpLineBuffers(c.input_width);
    const std::pair<int, int32_t> failed = Start(c.code, 1000);
    EXPECT_EQ(failed.first, 0);
    EXPECT_EQ(failed.second, EFAULT);
    EXPECT_NE(device_->GetProcessorState(kStp).fault.find(c.message), std::string::npos)
        << device_->GetProcessorState(kStp).fault;

    SetUpLineBuffers();
    RunAndStop(code);
    ExpectOutputPixels();
  }
}

}  // namespace
}  // namespace translation
