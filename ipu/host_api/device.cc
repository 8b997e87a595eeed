#include "ipu/host_api/device.h"

#include "base/logging.h"
#include "ipu/hal/hardware_device.h"
#include "ipu/host_api/api_common.h"

UlxAbstractDevice::~UlxAbstractDevice() {
  // The HAL goes before the setup that made it.
  hal_.reset();
  hardware_setup_.reset();
}

UlxError UlxAbstractDevice::Initialize(const std::string& device_path, absl::Duration /*timeout*/) {
  device_path_ = device_path;
  UlxError status = CreateHardwareSetup();
  if (status != ULX_SUCCESS) return status;
  ipu_desc_ = IpuDescription();
  FillIpuDescription(hardware_setup_->hardware_config(), &compiler_config_, &ipu_desc_);
  status = CreateHal();
  if (status != ULX_SUCCESS) return status;
  SetExecutionPlatform(hardware_setup_->GetExecutionPlatform());
  initialized_ = true;
  return ULX_SUCCESS;
}

void UlxAbstractDevice::CheckInitialized() const { CHECK(initialized_); }

UlxError UlxAbstractDevice::Deinitialize() {
  CHECK(initialized_);
  hal_.reset();
  hardware_setup_.reset();
  initialized_ = false;
  return ULX_SUCCESS;
}

UlxError UlxAbstractDevice::CreateHardwareSetup() {
  std::unique_ptr<HardwareSetup> setup = CreateIpuHardwareSetup(device_path_);
  if (setup == nullptr) return ULX_FAILURE;
  hal_.reset();
  hardware_setup_ = std::move(setup);
  return ULX_SUCCESS;
}

UlxError UlxAbstractDevice::CreateHal() {
  CHECK(hardware_setup_);
  hal_ = hardware_setup_->CreateHal();
  CHECK(hal_);
  return hal_->Initialize() != 0 ? ULX_FAILURE : ULX_SUCCESS;  // the capability query
}
