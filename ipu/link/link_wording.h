// Words the link's log lines use for the number of a service. The command processor's build of the
// link calls it a port (OSKEL_LINK_PORT_WORDING); everything else calls it a service.
#ifndef IPU_LINK_LINK_WORDING_H_
#define IPU_LINK_LINK_WORDING_H_

namespace oskel {
namespace wording {

#ifdef OSKEL_LINK_PORT_WORDING
inline constexpr char kServiceIdName[] = "port_id";
inline constexpr char kServiceName[] = "port";
#else
inline constexpr char kServiceIdName[] = "service_id";
inline constexpr char kServiceName[] = "service";
#endif

}  // namespace wording
}  // namespace oskel

#endif  // IPU_LINK_LINK_WORDING_H_
