// A binder codec for fuzz targets that feed parcels to a receiver without a connection.
#ifndef FUZZ_HIDL_CODEC_H_
#define FUZZ_HIDL_CODEC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "platform/hidl/binder.h"
#include "platform/hidl/parcel.h"

namespace fuzz_support {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::WireBinder;

// Binders travel as ids: an object of the sender becomes a new local object here, an object of this
// process must be one it sent before.
class HidlCodec : public android::hardware::BinderCodec {
 public:
  using Maker = std::function<android::sp<android::hardware::IBinder>()>;
  // `make` gives the local object that stands for each new object of the sender.
  explicit HidlCodec(Maker make) : make_(std::move(make)) {}

  status_t Flatten(const sp<IBinder>& binder, WireBinder* out) override {
    if (binder == nullptr) {
      *out = WireBinder{};
      return OK;
    }
    for (const auto& [id, known] : objects_) {
      if (known.get() == binder.get()) {
        *out = WireBinder{WireBinder::kReceiverObject, id};
        return OK;
      }
    }
    const uint64_t id = next_id_++;
    objects_[id] = binder;
    *out = WireBinder{WireBinder::kReceiverObject, id};
    return OK;
  }
  status_t Unflatten(const WireBinder& in, sp<IBinder>* out) override {
    switch (in.kind) {
      case WireBinder::kNull:
        *out = nullptr;
        return OK;
      case WireBinder::kSenderObject: {
        sp<IBinder>& object = objects_[in.id];
        if (object == nullptr) object = make_();
        *out = object;
        return OK;
      }
      case WireBinder::kReceiverObject: {
        auto it = objects_.find(in.id);
        if (it == objects_.end()) return android::BAD_VALUE;
        *out = it->second;
        return OK;
      }
      default:
        return android::BAD_VALUE;
    }
  }

 private:
  std::map<uint64_t, sp<IBinder>> objects_;
  uint64_t next_id_ = 1000;
  Maker make_;
};

}  // namespace fuzz_support

#endif  // FUZZ_HIDL_CODEC_H_
