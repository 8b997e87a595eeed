// Descriptors and hashes of the two interfaces.
#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

const char* IManagerService::descriptor = "vendor.vellor_tessarel@1.0::IManagerService";
// Set from a literal before dynamic initialisation begins, so static initialisers in other files
// can already read it.
const char* IServiceStatusCallback::descriptor = "vendor.vellor_tessarel@1.0::IServiceStatusCallback";

// SHA-256 of interfaces/manager/hal/IManagerService.hal (see data/README.md).
const hidl_array<uint8_t, 32> IManagerService::kHash = {{
    0x4e, 0x7b, 0x39, 0x33, 0x71, 0x5c, 0xcb, 0x42, 0x85, 0x54, 0x7b, 0xfb, 0xc5, 0xc2, 0xbf, 0x82,
    0x6b, 0x5c, 0x64, 0xc7, 0x72, 0xa9, 0x23, 0xf3, 0x90, 0x08, 0x3d, 0xa8, 0x21, 0x55, 0x79, 0x80,
}};

// SHA-256 of interfaces/manager/hal/IServiceStatusCallback.hal (see data/README.md).
const hidl_array<uint8_t, 32> IServiceStatusCallback::kHash = {{
    0x43, 0x3f, 0xf8, 0x6e, 0x75, 0x24, 0x5a, 0x39, 0x59, 0x34, 0x37, 0xb8, 0x82, 0x79, 0x23, 0xa2,
    0x17, 0x77, 0x4e, 0xca, 0xb8, 0x5a, 0x4e, 0x4f, 0xfe, 0x9c, 0xb4, 0x64, 0x23, 0xd8, 0xbb, 0xa6,
}};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor
