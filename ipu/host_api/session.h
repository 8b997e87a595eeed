// The host API's process-wide session: what the rest of the host API shares. So far it holds the
// command issuer on which remote command queues are created.
#ifndef IPU_HOST_API_SESSION_H_
#define IPU_HOST_API_SESSION_H_

namespace ipu {
class CommandIssuerInterface;
}  // namespace ipu

class UlxSession {
 public:
  // The session, created on first call and never destroyed.
  static UlxSession* Get();

  // The command issuer. Asking while none is installed is a broken invariant (fatal check).
  ipu::CommandIssuerInterface* issuer();

 private:
  UlxSession() = default;

  // Nothing in this program installs an issuer.
  ipu::CommandIssuerInterface* issuer_ = nullptr;
};

#endif  // IPU_HOST_API_SESSION_H_
