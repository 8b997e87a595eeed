// The link driver's requests, one operation each, on one open device file.
#ifndef IPU_LINK_OSKEL_COMM_PCIE_IOCTL_H_
#define IPU_LINK_OSKEL_COMM_PCIE_IOCTL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oskel {

// Request numbers (ioctl type 0xea). The short forms encode a pointer's width as their size and
// still pass a pointer to the whole record.
constexpr unsigned long OSKEL_COMM_IOCTL_REGISTER = 0x4004ea00;
constexpr unsigned long OSKEL_COMM_IOCTL_SEND_MESSAGE = 0xc008ea01;
constexpr unsigned long OSKEL_COMM_IOCTL_READ_DATA = 0x4008ea02;
constexpr unsigned long OSKEL_COMM_IOCTL_WRITE_DATA = 0x4008ea03;
constexpr unsigned long OSKEL_COMM_IOCTL_SEND_DMA = 0x4008ea04;
constexpr unsigned long OSKEL_COMM_IOCTL_RECEIVE_DMA = 0x4008ea05;
constexpr unsigned long OSKEL_COMM_IOCTL_WAIT_MESSAGE = 0xc008ea07;
constexpr unsigned long OSKEL_COMM_IOCTL_SHUTDOWN = 0x0000ea08;
constexpr unsigned long OSKEL_COMM_IOCTL_SEND_DMA_LONG = 0x4030ea0c;
constexpr unsigned long OSKEL_COMM_IOCTL_RECEIVE_DMA_LONG = 0x4030ea0d;

// Buffer kinds of a buffer descriptor.
constexpr int32_t OSKEL_BUFFER_MESSAGE = 0;
constexpr int32_t OSKEL_BUFFER_USER = 1;
constexpr int32_t OSKEL_BUFFER_DMA_BUF = 2;

// Message descriptor: what the driver knows of one message.
struct OskelCommMessageDesc {
  uint64_t message_id;
  uint64_t reserved0;
  uint32_t message_size;
  uint32_t dma_size;
  uint64_t reserved1;
  int32_t wait_limit;  // -1: no limit
  uint32_t reserved2;
};
static_assert(sizeof(OskelCommMessageDesc) == 40, "message descriptor is 40 bytes");
static_assert(offsetof(OskelCommMessageDesc, message_size) == 16, "message size at 16");
static_assert(offsetof(OskelCommMessageDesc, wait_limit) == 32, "wait limit at 32");

// Buffer descriptor: memory that message bytes or a DMA part come from or go to.
struct OskelCommBufferDesc {
  uint64_t message_id;
  uint64_t buffer;  // user-space address, 0 when a dma-buf descriptor is given
  int32_t dma_buf_fd;
  int32_t buffer_type;
  uint32_t size;
  int32_t timeout_ms;  // -1 waits without limit
  uint32_t offset;
  uint32_t line_width;
  uint32_t line_stride;
  uint32_t padding;
};
static_assert(sizeof(OskelCommBufferDesc) == 48, "buffer descriptor is 48 bytes");
static_assert(offsetof(OskelCommBufferDesc, dma_buf_fd) == 16, "descriptor at 16");
static_assert(offsetof(OskelCommBufferDesc, offset) == 32, "offset at 32");

// True when a DMA record needs the long request form: an offset, or lines that are not one
// contiguous run.
inline bool NeedsLongDmaRequest(const OskelCommBufferDesc& desc) {
  return desc.offset != 0 || desc.line_width != desc.size || desc.line_stride != desc.line_width;
}

class OskelCommPcieIoctl {
 public:
  virtual ~OskelCommPcieIoctl() = default;
  // Each operation returns 0 (or the request's non-negative result) or the negative errno.
  virtual int Open(const std::string& path, int32_t service_id) = 0;
  virtual void Close() = 0;
  virtual int SendMessage(OskelCommMessageDesc* desc) = 0;
  virtual int WriteData(OskelCommBufferDesc* desc) = 0;
  virtual int SendDma(OskelCommBufferDesc* desc) = 0;
  virtual int WaitMessage(OskelCommMessageDesc* desc) = 0;
  virtual int ReadData(OskelCommBufferDesc* desc) = 0;
  virtual int ReceiveDma(OskelCommBufferDesc* desc) = 0;
};

class OskelCommPcieIoctlImpl : public OskelCommPcieIoctl {
 public:
  OskelCommPcieIoctlImpl() = default;
  ~OskelCommPcieIoctlImpl() override;
  OskelCommPcieIoctlImpl(const OskelCommPcieIoctlImpl&) = delete;
  OskelCommPcieIoctlImpl& operator=(const OskelCommPcieIoctlImpl&) = delete;

  int Open(const std::string& path, int32_t service_id) override;
  void Close() override;
  int SendMessage(OskelCommMessageDesc* desc) override;
  int WriteData(OskelCommBufferDesc* desc) override;
  int SendDma(OskelCommBufferDesc* desc) override;
  int WaitMessage(OskelCommMessageDesc* desc) override;
  int ReadData(OskelCommBufferDesc* desc) override;
  int ReceiveDma(OskelCommBufferDesc* desc) override;

 private:
  int Request(unsigned long request, void* arg);

  // Read without a lock by a receiver waiting for messages while another thread closes.
  std::atomic<int> fd_{-1};
};

}  // namespace oskel

#endif  // IPU_LINK_OSKEL_COMM_PCIE_IOCTL_H_
