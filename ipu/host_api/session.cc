#include "ipu/host_api/session.h"

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace {

ABSL_CONST_INIT absl::Mutex session_mutex(absl::kConstInit);
UlxSession* session = nullptr;

}  // namespace

UlxSession* UlxSession::Get() {
  absl::MutexLock lock(&session_mutex);
  if (session == nullptr) session = new UlxSession;
  return session;
}

ipu::CommandIssuerInterface* UlxSession::issuer() {
  CHECK(issuer_);
  return issuer_;
}
