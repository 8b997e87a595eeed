// QMI interface description tables and the message codec that interprets them.
//
// A service library exports its description as C data: a service object with the message catalogue and
// type tables that describe every message record. The codec knows no service: it walks these tables to
// turn a decoded record (a C struct) into the TLVs of a message body and back.
//
// Wire form of a message body: TLVs of a 1-byte type, a 2-byte little-endian length and the value. Inside
// a value integers are little-endian, a record is its members back to back, a fixed array is its elements
// and a variable array is an element count (2 bytes when its table entry has a 2-byte length, else 1 byte)
// followed by the elements.
//
// Encoded member entry: type byte, offset in the record (1 byte, 2 bytes little-endian with 0x80), then
// for an array (0x40) its largest length (1 byte, 2 bytes with 0x10), for a variable array (0x20) the
// distance back from the array to its u32 length member, and for a record (low nibble 7) its type index
// and table index. Low nibbles: 0 one-byte, 1 two-byte, 2 four-byte integer or float, 7 record. A member
// list of a type ends with the byte 0x20. A TLV entry is the member entry preceded by the TLV type (a
// mandatory TLV) or by 0x40 plus the distance from the valid flag to the member, then the TLV type (an
// optional TLV); the last TLV of a message has 0x80 added to its first byte.
#ifndef PLATFORM_QMI_QMI_IDL_H_
#define PLATFORM_QMI_QMI_IDL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error codes of the codec and the client library (0 is success).
enum {
  QMI_NO_ERR = 0,
  QMI_INTERNAL_ERR = -1,
  // The service went away (or was never reached by this client).
  QMI_SERVICE_ERR = -2,
  QMI_TIMEOUT_ERR = -3,
  QMI_CLIENT_INVALID_ARG = -4,
  QMI_CLIENT_TRANSPORT_ERR = -5,
  QMI_CLIENT_NOT_CONNECTED = -6,

  QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND = -51,
  QMI_IDL_LIB_MISSING_TLV = -52,
  QMI_IDL_LIB_TLV_LENGTH_INVALID = -53,
  QMI_IDL_LIB_ARRAY_TOO_BIG = -54,
  QMI_IDL_LIB_BUFFER_TOO_SMALL = -55,
  QMI_IDL_LIB_MESSAGE_TRUNCATED = -56,
  QMI_IDL_LIB_INVALID_TABLE = -57,
  QMI_IDL_LIB_PARAMETER_ERROR = -58,
};

typedef enum {
  QMI_IDL_REQUEST = 0,
  QMI_IDL_RESPONSE = 1,
  QMI_IDL_INDICATION = 2,
  QMI_IDL_NUM_MSG_TYPES = 3,
} qmi_idl_type_of_message_type;

// Type bytes and flags of the encoded member and TLV lists.
enum {
  QMI_IDL_GENERIC_1_BYTE = 0x00,
  QMI_IDL_GENERIC_2_BYTE = 0x01,
  QMI_IDL_GENERIC_4_BYTE = 0x02,
  QMI_IDL_AGGREGATE = 0x07,
  QMI_IDL_TYPE_MASK = 0x0f,
  QMI_IDL_FLAGS_SZ_IS_16 = 0x10,
  QMI_IDL_FLAGS_IS_VARIABLE_LEN = 0x20,
  QMI_IDL_FLAGS_IS_ARRAY = 0x40,
  QMI_IDL_FLAGS_OFFSET_IS_16 = 0x80,
  QMI_IDL_TLV_FLAGS_OPTIONAL = 0x40,
  QMI_IDL_TLV_FLAGS_LAST_TLV = 0x80,
  QMI_IDL_TLV_OPTIONAL_DISTANCE_MASK = 0x3f,
  QMI_IDL_END_OF_TYPE = 0x20,
};

// A message reference: table index * 4096 + message index.
#define QMI_IDL_TYPE16(table, index) ((uint16_t)(((table) << 12) | (index)))

typedef struct {
  uint32_t c_struct_sz;
  const uint8_t* p_encoded_type_data;
} qmi_idl_type_table_entry;

typedef struct {
  uint16_t c_struct_sz;
  const uint8_t* p_encoded_tlv_data;  // null for a message without TLVs
} qmi_idl_message_table_entry;

typedef struct qmi_idl_type_table_object {
  uint16_t n_types;
  uint16_t n_messages;
  uint8_t table_format;  // 1 in every table this library reads
  const qmi_idl_type_table_entry* p_types;
  const qmi_idl_message_table_entry* p_messages;
  const struct qmi_idl_type_table_object* const* p_referenced_tables;
  const void* p_ranges;
} qmi_idl_type_table_object;

typedef struct {
  uint16_t qmi_message_id;
  uint16_t message_table_message_id;  // a message reference
  uint16_t max_msg_len;
} qmi_idl_service_message_table_entry;

typedef struct qmi_idl_service_object {
  uint32_t library_version;
  uint32_t idl_version;
  uint32_t service_id;
  uint32_t max_msg_len;
  uint16_t n_msgs[QMI_IDL_NUM_MSG_TYPES];
  const qmi_idl_service_message_table_entry* msgid_to_msg[QMI_IDL_NUM_MSG_TYPES];
  const qmi_idl_type_table_object* p_type_table;
  uint32_t idl_minor_version;
  const struct qmi_idl_service_object* parent_service_obj;
} qmi_idl_service_object;

typedef const qmi_idl_service_object* qmi_idl_service_object_type;

// Encodes the record `c_struct` (of `c_struct_len` bytes, at least the message's record size) of message
// `message_id` into `msg_buf` (`msg_buf_len` bytes of room); `*msg_len` receives the body length.
int32_t qmi_idl_message_encode(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                               uint16_t message_id, const void* c_struct, uint32_t c_struct_len,
                               void* msg_buf, uint32_t msg_buf_len, uint32_t* msg_len);

// Decodes the body `msg_buf` of `msg_buf_len` bytes into `c_struct`, which must have room for the
// message's record. The record is zeroed first; unknown TLV types are skipped. On an error the record may
// hold part of the message, but nothing is written outside its size.
int32_t qmi_idl_message_decode(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                               uint16_t message_id, const void* msg_buf, uint32_t msg_buf_len,
                               void* c_struct, uint32_t c_struct_len);

// The record size of a message and the largest encoded body the catalogue gives for it.
int32_t qmi_idl_get_message_c_struct_len(qmi_idl_service_object_type service,
                                         qmi_idl_type_of_message_type type, uint16_t message_id,
                                         uint32_t* c_struct_len);
int32_t qmi_idl_get_max_message_len(qmi_idl_service_object_type service,
                                    qmi_idl_type_of_message_type type, uint16_t message_id,
                                    uint32_t* max_len);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_QMI_QMI_IDL_H_
