// The message codec: walks a service's description tables to encode and decode message bodies.
#include "platform/qmi/qmi_idl.h"

#include <cstring>
#include <vector>

namespace {

// One parsed member entry of a member or TLV list.
struct Member {
  // Only the four kinds accepted by ParseMember reach the other functions; an entry with a
  // different low nibble is rejected there.
  uint8_t kind = 0;  // low nibble of the type byte
  bool is_array = false;
  bool is_variable = false;
  // Sets two widths at once: that of the maximum length stored in the table and that of the
  // element count on the wire.
  bool length_is_16 = false;
  uint32_t offset = 0;
  // Stays 1 for a member that is not an array, so the size check and the element loops need no
  // separate scalar case.
  uint32_t array_length = 1;
  // Bytes from the array back to its 4-byte count in the record; meaningful only when is_variable
  // is set.
  uint32_t length_distance = 0;
  // Non-null exactly when ParseMember accepted an aggregate; ElementStride depends on that.
  const qmi_idl_type_table_object* record_table = nullptr;
  uint16_t record_type = 0;
};

// Reads one entry and leaves `p` on the byte after it, so callers can parse entries back to back.
// The bytes 0x60 0x08 0x10 0x04 give a variable array of one-byte elements at offset 8, at most 16
// long, with its count 4 bytes before it, at offset 4. After an error `p` may stand inside the
// entry, so the walk must stop.
int32_t ParseMember(const uint8_t*& p, const qmi_idl_type_table_object* table, Member* m) {
  const uint8_t type_byte = *p++;
  m->kind = type_byte & QMI_IDL_TYPE_MASK;
  m->is_array = (type_byte & QMI_IDL_FLAGS_IS_ARRAY) != 0;
  // The variable flag counts only together with the array flag. Alone, 0x20 is the end marker of a
  // type's member list.
  m->is_variable = m->is_array && (type_byte & QMI_IDL_FLAGS_IS_VARIABLE_LEN) != 0;
  m->length_is_16 = (type_byte & QMI_IDL_FLAGS_SZ_IS_16) != 0;
  if (type_byte & QMI_IDL_FLAGS_OFFSET_IS_16) {
    m->offset = p[0] | (p[1] << 8);
    p += 2;
  } else {
    m->offset = *p++;
  }
  if (m->is_array) {
    if (m->length_is_16) {
      m->array_length = p[0] | (p[1] << 8);
      p += 2;
    } else {
      m->array_length = *p++;
    }
    if (m->is_variable) m->length_distance = *p++;
  }
  switch (m->kind) {
    case QMI_IDL_GENERIC_1_BYTE:
    case QMI_IDL_GENERIC_2_BYTE:
    case QMI_IDL_GENERIC_4_BYTE:
      return QMI_NO_ERR;
    case QMI_IDL_AGGREGATE: {
      // The type index comes before the table index. The table index selects from the references
      // of the table that holds this entry, so the same byte can mean another table elsewhere.
      const uint8_t type_index = *p++;
      const uint8_t table_index = *p++;
      if (table->p_referenced_tables == nullptr) return QMI_IDL_LIB_INVALID_TABLE;
      const qmi_idl_type_table_object* target = table->p_referenced_tables[table_index];
      if (target == nullptr || type_index >= target->n_types) return QMI_IDL_LIB_INVALID_TABLE;
      m->record_table = target;
      m->record_type = type_index;
      return QMI_NO_ERR;
    }
    default:
      return QMI_IDL_LIB_INVALID_TABLE;
  }
}

// Distance in bytes between neighbouring elements in the record. For integers it is also the wire
// size; for an aggregate it is the C struct size, padding included, which may differ from the
// encoded size.
uint32_t ElementStride(const Member& m) {
  switch (m.kind) {
    case QMI_IDL_GENERIC_1_BYTE:
      return 1;
    case QMI_IDL_GENERIC_2_BYTE:
      return 2;
    case QMI_IDL_GENERIC_4_BYTE:
      return 4;
    default:
      return m.record_table->p_types[m.record_type].c_struct_sz;
  }
}

// Runs `fn(member, record size)` over the members of a type until one fails.
template <typename Fn>
int32_t ForEachMember(const qmi_idl_type_table_object* table, uint16_t type, Fn fn) {
  const qmi_idl_type_table_entry& entry = table->p_types[type];
  const uint8_t* p = entry.p_encoded_type_data;
  // A type must have a member list, even if it holds only the end marker. This differs from a
  // message, where a null list means no TLVs.
  if (p == nullptr) return QMI_IDL_LIB_INVALID_TABLE;
  while (*p != QMI_IDL_END_OF_TYPE) {
    Member m;
    int32_t rc = ParseMember(p, table, &m);
    // The size passed on is that of the record being walked, not of the message around it, so
    // offsets are checked against the innermost record.
    if (rc == QMI_NO_ERR) rc = fn(m, entry.c_struct_sz);
    if (rc != QMI_NO_ERR) return rc;
  }
  return QMI_NO_ERR;
}

// The member, and the length member of a variable array, lie inside a record of `rec_size` bytes.
bool MemberFits(const Member& m, uint32_t rec_size) {
  // The sum is done in 64 bits so that a large stride times a large length cannot wrap and pass.
  // The maximum length is used, not the current count: 16 one-byte elements at offset 8 need a
  // record of at least 24 bytes.
  if (static_cast<uint64_t>(m.offset) + static_cast<uint64_t>(ElementStride(m)) * m.array_length > rec_size) {
    return false;
  }
  // The distance is compared with the offset first because the unsigned subtraction would wrap
  // otherwise. The 4 is the size of the count member.
  return !m.is_variable || (m.length_distance <= m.offset && m.offset - m.length_distance + 4 <= rec_size);
}

// ---- Encoding ----

class Writer {
 public:
  Writer(uint8_t* buf, uint32_t size) : buf_(buf), size_(size) {}
  bool Put(uint32_t value, uint32_t bytes) {
    // used_ never exceeds size_, so this subtraction cannot wrap, whereas used_ + bytes could. A
    // value that does not fit is not written in part.
    if (size_ - used_ < bytes) return false;
    for (uint32_t i = 0; i < bytes; ++i) buf_[used_++] = static_cast<uint8_t>(value >> (8 * i));
    return true;
  }
  uint32_t used() const { return used_; }
  // Overwrites two bytes that Put has already reserved; it neither checks the range nor moves
  // used_.
  void PatchU16(uint32_t at, uint16_t value) {
    buf_[at] = static_cast<uint8_t>(value);
    buf_[at + 1] = static_cast<uint8_t>(value >> 8);
  }

 private:
  uint8_t* buf_;
  uint32_t size_;
  uint32_t used_ = 0;
};

// Assembles the value byte by byte, so the result does not depend on host order or alignment. The
// bytes 0x34 0x12 give 0x1234.
uint32_t LoadLe(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Records are read and written in host order, which is little-endian on every target of this library.
uint32_t LoadHost(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  if (bytes == 1) return *p;
  if (bytes == 2) {
    uint16_t s;
    // memcpy is used because the offset comes from a table and need not be aligned for a direct
    // load.
    std::memcpy(&s, p, 2);
    return s;
  }
  std::memcpy(&v, p, 4);
  return v;
}
void StoreHost(uint8_t* p, uint32_t value, uint32_t bytes) {
  if (bytes == 1) {
    *p = static_cast<uint8_t>(value);
  } else if (bytes == 2) {
    const uint16_t s = static_cast<uint16_t>(value);
    std::memcpy(p, &s, 2);
  } else {
    std::memcpy(p, &value, 4);
  }
}

// Declared early because EncodeMember and EncodeType call each other to descend into nested
// records.
int32_t EncodeType(const qmi_idl_type_table_object* table, uint16_t type, const uint8_t* rec, Writer* out);

int32_t EncodeMember(const Member& m, const uint8_t* rec, uint32_t rec_size, Writer* out) {
  if (!MemberFits(m, rec_size)) return QMI_IDL_LIB_INVALID_TABLE;
  uint32_t count = m.array_length;
  if (m.is_variable) {
    count = LoadHost(rec + m.offset - m.length_distance, 4);
    // Checked before any element is read, which keeps the loop inside the range MemberFits
    // approved. It also ensures that the count fits its wire width, since a one-byte maximum is at
    // most 255.
    if (count > m.array_length) return QMI_IDL_LIB_ARRAY_TOO_BIG;
    if (!out->Put(count, m.length_is_16 ? 2 : 1)) return QMI_IDL_LIB_BUFFER_TOO_SMALL;
  }
  const uint32_t stride = ElementStride(m);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* element = rec + m.offset + i * stride;
    if (m.kind == QMI_IDL_AGGREGATE) {
      const int32_t rc = EncodeType(m.record_table, m.record_type, element, out);
      if (rc != QMI_NO_ERR) return rc;
    } else if (!out->Put(LoadHost(element, stride), stride)) {
      return QMI_IDL_LIB_BUFFER_TOO_SMALL;
    }
  }
  return QMI_NO_ERR;
}

int32_t EncodeType(const qmi_idl_type_table_object* table, uint16_t type, const uint8_t* rec, Writer* out) {
  // `rec` points at the start of this record, so nested offsets are relative to the element. The
  // parent's check covered the element's whole stride, which is this same record size, so a member
  // that fits here also fits the outermost record.
  return ForEachMember(table, type, [&](const Member& m, uint32_t rec_size) {
    return EncodeMember(m, rec, rec_size, out);
  });
}

// ---- Decoding ----

class Reader {
 public:
  Reader(const uint8_t* p, uint32_t size) : p_(p), size_(size) {}
  bool Get(uint32_t bytes, uint32_t* value) {
    // Fails without consuming anything when too few bytes remain.
    if (size_ - used_ < bytes) return false;
    *value = LoadLe(p_ + used_, bytes);
    used_ += bytes;
    return true;
  }
  // Only after a check that `bytes` remain.
  void Skip(uint32_t bytes) { used_ += bytes; }
  uint32_t used() const { return used_; }

 private:
  const uint8_t* p_;
  uint32_t size_;
  uint32_t used_ = 0;
};

int32_t DecodeType(const qmi_idl_type_table_object* table, uint16_t type, Reader* in, uint8_t* rec);

int32_t DecodeMember(const Member& m, Reader* in, uint8_t* rec, uint32_t rec_size) {
  if (!MemberFits(m, rec_size)) return QMI_IDL_LIB_INVALID_TABLE;
  uint32_t count = m.array_length;
  const uint32_t stride = ElementStride(m);
  if (m.is_variable) {
    if (!in->Get(m.length_is_16 ? 2 : 1, &count)) return QMI_IDL_LIB_MESSAGE_TRUNCATED;
    // The count comes from the message, so it is limited to the table's maximum before it is
    // stored or used to write elements.
    if (count > m.array_length) return QMI_IDL_LIB_ARRAY_TOO_BIG;
    // The count takes one or two bytes on the wire but always four in the record.
    StoreHost(rec + m.offset - m.length_distance, count, 4);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* element = rec + m.offset + i * stride;
    if (m.kind == QMI_IDL_AGGREGATE) {
      const int32_t rc = DecodeType(m.record_table, m.record_type, in, element);
      if (rc != QMI_NO_ERR) return rc;
    } else {
      uint32_t value;
      if (!in->Get(stride, &value)) return QMI_IDL_LIB_MESSAGE_TRUNCATED;
      StoreHost(element, value, stride);
    }
  }
  return QMI_NO_ERR;
}

int32_t DecodeType(const qmi_idl_type_table_object* table, uint16_t type, Reader* in, uint8_t* rec) {
  return ForEachMember(table, type, [&](const Member& m, uint32_t rec_size) {
    return DecodeMember(m, in, rec, rec_size);
  });
}

// ---- Catalogue ----

struct Tlv {
  // One parsed TLV entry; valid_distance is used only when optional is set and leads back from the
  // member to its one-byte valid flag.
  uint8_t type = 0;
  bool optional = false;
  uint32_t valid_distance = 0;
  Member member;
};

struct Message {
  const qmi_idl_type_table_object* table = nullptr;
  const qmi_idl_message_table_entry* entry = nullptr;
};

int32_t FindMessage(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type, uint16_t message_id,
                    Message* out, uint16_t* max_len = nullptr) {
  // The type indexes the per-type arrays below, so it has to be in range first.
  if (service == nullptr || type < QMI_IDL_REQUEST || type >= QMI_IDL_NUM_MSG_TYPES) {
    return QMI_IDL_LIB_PARAMETER_ERROR;
  }
  const qmi_idl_service_message_table_entry* list = service->msgid_to_msg[type];
  // A null list or a count of zero ends in the not-found result. With duplicate ids the first
  // entry wins.
  for (uint16_t i = 0; list != nullptr && i < service->n_msgs[type]; ++i) {
    if (list[i].qmi_message_id != message_id) continue;
    const uint16_t ref = list[i].message_table_message_id;
    const qmi_idl_type_table_object* service_table = service->p_type_table;
    if (service_table == nullptr || service_table->p_referenced_tables == nullptr) return QMI_IDL_LIB_INVALID_TABLE;
    // The top four bits pick the table and the low twelve the message: 0x1002 is message 2 of
    // referenced table 1.
    const qmi_idl_type_table_object* table = service_table->p_referenced_tables[ref >> 12];
    const uint16_t index = ref & 0x0fff;
    if (table == nullptr || index >= table->n_messages) return QMI_IDL_LIB_INVALID_TABLE;
    out->table = table;
    out->entry = &table->p_messages[index];
    if (max_len != nullptr) *max_len = list[i].max_msg_len;
    return QMI_NO_ERR;
  }
  return QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND;
}

int32_t ParseTlvs(const Message& msg, std::vector<Tlv>* tlvs) {
  const uint8_t* p = msg.entry->p_encoded_tlv_data;
  if (p == nullptr) return QMI_NO_ERR;
  // The end flag sits on the last entry itself, so a non-null list holds at least one TLV.
  for (bool last = false; !last;) {
    Tlv tlv;
    const uint8_t first = *p++;
    last = (first & QMI_IDL_TLV_FLAGS_LAST_TLV) != 0;
    // A first byte of 0xC4 is the last entry, optional, with its flag 4 bytes before the member
    // and the TLV type in the next byte. A first byte of 0x81 is the last entry, mandatory, of
    // type 1.
    if (first & QMI_IDL_TLV_FLAGS_OPTIONAL) {
      tlv.optional = true;
      tlv.valid_distance = first & QMI_IDL_TLV_OPTIONAL_DISTANCE_MASK;
      tlv.type = *p++;
    } else {
      tlv.type = first & ~QMI_IDL_TLV_FLAGS_LAST_TLV;
    }
    const int32_t rc = ParseMember(p, msg.table, &tlv.member);
    if (rc != QMI_NO_ERR) return rc;
    // Ensures that the valid flag lies inside the record, since encode and decode access it
    // directly. The member's own range is checked later by MemberFits.
    if (tlv.optional && (tlv.valid_distance > tlv.member.offset ||
                         tlv.member.offset - tlv.valid_distance >= msg.entry->c_struct_sz)) {
      return QMI_IDL_LIB_INVALID_TABLE;
    }
    tlvs->push_back(tlv);
  }
  return QMI_NO_ERR;
}

}  // namespace

extern "C" {

int32_t qmi_idl_message_encode(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                               uint16_t message_id, const void* c_struct, uint32_t c_struct_len, void* msg_buf,
                               uint32_t msg_buf_len, uint32_t* msg_len) {
  if (msg_len == nullptr || (msg_buf == nullptr && msg_buf_len != 0)) return QMI_IDL_LIB_PARAMETER_ERROR;
  Message msg;
  int32_t rc = FindMessage(service, type, message_id, &msg);
  if (rc != QMI_NO_ERR) return rc;
  std::vector<Tlv> tlvs;
  rc = ParseTlvs(msg, &tlvs);
  if (rc != QMI_NO_ERR) return rc;
  // A message without TLVs reads nothing from the record, so a null record is accepted for it.
  if (!tlvs.empty() && (c_struct == nullptr || c_struct_len < msg.entry->c_struct_sz)) {
    return QMI_IDL_LIB_BUFFER_TOO_SMALL;
  }
  const uint8_t* rec = static_cast<const uint8_t*>(c_struct);
  Writer out(static_cast<uint8_t*>(msg_buf), msg_buf_len);
  for (const Tlv& tlv : tlvs) {
    // A zero flag drops the whole TLV, header included.
    if (tlv.optional && rec[tlv.member.offset - tlv.valid_distance] == 0) continue;
    // The length is unknown until the value is encoded, so two zero bytes hold its place and are
    // patched afterwards, just before value_start.
    if (!out.Put(tlv.type, 1) || !out.Put(0, 2)) return QMI_IDL_LIB_BUFFER_TOO_SMALL;
    const uint32_t value_start = out.used();
    rc = EncodeMember(tlv.member, rec, msg.entry->c_struct_sz, &out);
    if (rc != QMI_NO_ERR) return rc;
    const uint32_t value_len = out.used() - value_start;
    if (value_len > 0xffff) return QMI_IDL_LIB_TLV_LENGTH_INVALID;
    out.PatchU16(value_start - 2, static_cast<uint16_t>(value_len));
  }
  *msg_len = out.used();
  return QMI_NO_ERR;
}

int32_t qmi_idl_message_decode(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                               uint16_t message_id, const void* msg_buf, uint32_t msg_buf_len, void* c_struct,
                               uint32_t c_struct_len) {
  if (msg_buf == nullptr && msg_buf_len != 0) return QMI_IDL_LIB_PARAMETER_ERROR;
  Message msg;
  int32_t rc = FindMessage(service, type, message_id, &msg);
  if (rc != QMI_NO_ERR) return rc;
  std::vector<Tlv> tlvs;
  rc = ParseTlvs(msg, &tlvs);
  if (rc != QMI_NO_ERR) return rc;
  const uint32_t rec_size = msg.entry->c_struct_sz;
  if (c_struct == nullptr || c_struct_len < rec_size) return QMI_IDL_LIB_BUFFER_TOO_SMALL;
  uint8_t* rec = static_cast<uint8_t*>(c_struct);
  // Clears the valid flags too, so an optional TLV absent from the body reads as not present.
  // Bytes of the caller's buffer beyond the record size are left alone.
  std::memset(rec, 0, rec_size);
  std::vector<bool> seen(tlvs.size(), false);
  Reader body(static_cast<const uint8_t*>(msg_buf), msg_buf_len);
  const uint8_t* bytes = static_cast<const uint8_t*>(msg_buf);
  while (body.used() < msg_buf_len) {
    uint32_t tlv_type, tlv_len;
    if (!body.Get(1, &tlv_type) || !body.Get(2, &tlv_len)) return QMI_IDL_LIB_MESSAGE_TRUNCATED;
    if (tlv_len > msg_buf_len - body.used()) return QMI_IDL_LIB_MESSAGE_TRUNCATED;
    const uint8_t* value = bytes + body.used();
    // Moves past the value before the type is looked up, so skipping an unknown TLV continues at
    // the next header.
    body.Skip(tlv_len);
    size_t i = 0;
    while (i < tlvs.size() && tlvs[i].type != tlv_type) ++i;
    if (i == tlvs.size()) continue;  // a TLV this side does not know
    // A reader limited to this value keeps a bad count from consuming bytes of the following TLV.
    Reader in(value, tlv_len);
    rc = DecodeMember(tlvs[i].member, &in, rec, rec_size);
    if (rc != QMI_NO_ERR) return rc;
    // Leftover bytes are an error: a two-byte integer sent with length 3 is rejected.
    if (in.used() != tlv_len) return QMI_IDL_LIB_TLV_LENGTH_INVALID;
    if (tlvs[i].optional) rec[tlvs[i].member.offset - tlvs[i].valid_distance] = 1;
    seen[i] = true;
  }
  // Runs after the whole body is read because TLVs may arrive in any order. On this error the
  // record already holds the decoded TLVs.
  for (size_t i = 0; i < tlvs.size(); ++i) {
    if (!tlvs[i].optional && !seen[i]) return QMI_IDL_LIB_MISSING_TLV;
  }
  return QMI_NO_ERR;
}

int32_t qmi_idl_get_message_c_struct_len(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                                         uint16_t message_id, uint32_t* c_struct_len) {
  Message msg;
  const int32_t rc = FindMessage(service, type, message_id, &msg);
  // A null output pointer is allowed and turns the call into a test of whether the message exists.
  // On failure the output is untouched.
  if (rc == QMI_NO_ERR && c_struct_len != nullptr) *c_struct_len = msg.entry->c_struct_sz;
  return rc;
}

int32_t qmi_idl_get_max_message_len(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type,
                                    uint16_t message_id, uint32_t* max_len) {
  Message msg;
  // The catalogue stores this limit in 16 bits; it is widened for the caller only after a
  // successful lookup.
  uint16_t len = 0;
  const int32_t rc = FindMessage(service, type, message_id, &msg, &len);
  if (rc == QMI_NO_ERR && max_len != nullptr) *max_len = len;
  return rc;
}

}  // extern "C"
