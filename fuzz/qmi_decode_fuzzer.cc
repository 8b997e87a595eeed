// The QMI decoder over every message of the kelm_debug service: bodies come from the peer. The first
// byte picks the kind (request, response, indication), the second the message; the rest is the body.
// A body is decoded into a record of exactly the message's size; one that decodes is encoded again,
// and that body must decode and encode to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qmi/qmi_idl.h"
#include "sensors/kelm/kelm_debug_v01.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const qmi_idl_service_object_type service = &kelm_debug_qmi_idl_service_object_v01;
  const auto kind = static_cast<qmi_idl_type_of_message_type>(data[0] % QMI_IDL_NUM_MSG_TYPES);
  if (service->n_msgs[kind] == 0) return 0;
  const uint16_t message_id = service->msgid_to_msg[kind][data[1] % service->n_msgs[kind]].qmi_message_id;
  data += 2;
  size -= 2;
  uint32_t record_size = 0;
  if (qmi_idl_get_message_c_struct_len(service, kind, message_id, &record_size) != QMI_NO_ERR) return 0;
  std::vector<uint8_t> record(record_size);
  if (qmi_idl_message_decode(service, kind, message_id, data, static_cast<uint32_t>(size), record.data(),
                             record_size) != QMI_NO_ERR) {
    return 0;
  }
  uint32_t max_length = 0;
  if (qmi_idl_get_max_message_len(service, kind, message_id, &max_length) != QMI_NO_ERR) __builtin_trap();
  std::vector<uint8_t> body(max_length);
  uint32_t body_length = 0;
  if (qmi_idl_message_encode(service, kind, message_id, record.data(), record_size, body.data(), max_length,
                             &body_length) != QMI_NO_ERR) {
    return 0;
  }
  // Bytes past an array's length may keep what a repeated TLV wrote there, so the records may
  // differ; what they encode to may not.
  std::vector<uint8_t> again(record_size);
  std::vector<uint8_t> body_again(max_length);
  uint32_t body_again_length = 0;
  if (qmi_idl_message_decode(service, kind, message_id, body.data(), body_length, again.data(), record_size) !=
          QMI_NO_ERR ||
      qmi_idl_message_encode(service, kind, message_id, again.data(), record_size, body_again.data(), max_length,
                             &body_again_length) != QMI_NO_ERR ||
      body_again_length != body_length || body_again != body) {
    __builtin_trap();
  }
  return 0;
}
