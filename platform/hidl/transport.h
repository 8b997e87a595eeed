// The transport between processes: one Unix-domain stream socket per published object (a registered
// service instance) in the run directory, and one connection per client.
//
// Both ends of a connection may call: transactions, replies, buffer objects, native handles (their file
// descriptors travel as SCM_RIGHTS) and binders cross it. A binder of this process that is sent becomes a
// proxy in the peer whose calls come back over the connection; a proxy that is sent back to its own
// process becomes the local object again. Calls that arrive are served by the process's binder thread
// pool, with the caller's pid and uid (the socket's peer credentials) readable through IPCThreadState.
//
// Whatever a peer sends is outside input. A message that breaks the framing closes the connection; a
// malformed transaction (bad parcel, unknown object, wrong descriptors) is answered with an error status
// and the connection goes on. When a peer goes away its calls in flight fail with DEAD_OBJECT, every
// proxy of its objects tells its death recipients, and what it held of this process is released.
#ifndef PLATFORM_HIDL_TRANSPORT_H_
#define PLATFORM_HIDL_TRANSPORT_H_

#include <string>

#include "platform/hidl/binder.h"
#include "platform/hidl/errors.h"

namespace android {
namespace hardware {
namespace transport {

// Serves `binder` to every process that connects to `socket_path`. The socket appears under its name
// only once it accepts connections; an earlier socket of that name (of this process or another) is
// replaced.
status_t Publish(const std::string& socket_path, const sp<IBinder>& binder);

// A proxy of the object published at `socket_path`; null (with NAME_NOT_FOUND) when nobody serves it.
// Connections are shared: a second lookup of a path reuses the live connection.
sp<IBinder> Connect(const std::string& socket_path, status_t* error = nullptr);

}  // namespace transport
}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_TRANSPORT_H_
