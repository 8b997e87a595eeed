// The exported description of the kelm_debug service, value by value.
#include "sensors/kelm/kelm_debug_v01.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::ElementsAreArray;

// Pins the exported QMI description of the service to literal values: the service object, its
// version-checked accessor, the message lists, and the type tables with their record sizes and
// encoded bytes. The service's type table is reached through the service object's own pointer, so
// that link is tested along with the contents. The tests read constants and share no changing
// state, so their order does not matter.
const qmi_idl_service_object& Svc() { return kelm_debug_qmi_idl_service_object_v01; }
const qmi_idl_type_table_object& ServiceTable() { return *Svc().p_type_table; }
const qmi_idl_type_table_object& CommonTable() { return sns_common_qmi_idl_type_table_object_v01; }

TEST(KelmDebugServiceObject, Fields) {
  EXPECT_EQ(Svc().library_version, 6u);
  EXPECT_EQ(Svc().idl_version, 1u);
  EXPECT_EQ(Svc().service_id, 347u);
  EXPECT_EQ(Svc().max_msg_len, 4115u);
  EXPECT_EQ(Svc().n_msgs[QMI_IDL_REQUEST], 5);
  EXPECT_EQ(Svc().n_msgs[QMI_IDL_RESPONSE], 5);
  EXPECT_EQ(Svc().n_msgs[QMI_IDL_INDICATION], 2);
  EXPECT_EQ(Svc().idl_minor_version, 3u);
  EXPECT_EQ(Svc().parent_service_obj, nullptr);
  ASSERT_NE(Svc().p_type_table, nullptr);
}

TEST(KelmDebugServiceObject, AccessorAnswersOnlyForItsVersionTriple) {
  EXPECT_EQ(kelm_debug_get_service_object_internal_v01(1, 3, 6), &kelm_debug_qmi_idl_service_object_v01);
  EXPECT_EQ(kelm_debug_get_service_object_v01(), &kelm_debug_qmi_idl_service_object_v01);
  // Each triple is one step away from 1, 3, 6 in a single component, so an accessor that skipped
  // one of the three comparisons would fail here.
  const int triples[][3] = {{1, 2, 6}, {2, 3, 6}, {1, 3, 5}, {0, 3, 6}, {1, 4, 6}, {1, 3, 7}};
  for (const auto& t : triples) {
    EXPECT_EQ(kelm_debug_get_service_object_internal_v01(t[0], t[1], t[2]), nullptr)
        << t[0] << "," << t[1] << "," << t[2];
  }
}

// Expected form of one list entry. table is an index into the service table's p_referenced_tables
// (0 its own, 1 the common one), message an index into that table's p_messages.
struct ListEntry {
  uint16_t id, table, message, max;
};

TEST(KelmDebugServiceObject, MessageLists) {
  // One list per message kind: requests, responses, indications. A maximum length adds up from the
  // TLVs, each with a three-byte header: the version response is (3 + 2) + (3 + 4) + (3 + 2) = 17.
  const std::vector<std::vector<ListEntry>> expected = {
      {{0x0000, 1, 0, 0}, {0x0001, 1, 2, 0}, {0x0002, 0, 0, 4}, {0x0004, 0, 3, 223}, {0x0006, 0, 6, 7}},
      {{0x0000, 1, 1, 5}, {0x0001, 1, 3, 17}, {0x0002, 0, 1, 5}, {0x0004, 0, 4, 5}, {0x0006, 0, 7, 5}},
      {{0x0003, 0, 2, 4115}, {0x0005, 0, 5, 219}},
  };
  for (int kind = 0; kind < QMI_IDL_NUM_MSG_TYPES; ++kind) {
    // Fatal, because the loop below indexes the exported array up to the expected size.
    ASSERT_EQ(Svc().n_msgs[kind], expected[kind].size());
    for (size_t i = 0; i < expected[kind].size(); ++i) {
      const qmi_idl_service_message_table_entry& e = Svc().msgid_to_msg[kind][i];
      const ListEntry& x = expected[kind][i];
      SCOPED_TRACE(testing::Message() << "kind " << kind << " entry " << i);
      EXPECT_EQ(e.qmi_message_id, x.id);
      // The table index sits above the low 12 bits: the version response, message 3 of table 1, is
      // 4096 + 3 = 4099.
      EXPECT_EQ(e.message_table_message_id, x.table * 4096 + x.message);
      EXPECT_EQ(e.max_msg_len, x.max);
    }
  }
}

TEST(KelmDebugTypeTables, Headers) {
  EXPECT_EQ(ServiceTable().n_types, 1);
  // These eight messages and the common table's four make up the 5 + 5 + 2 entries of the
  // service's lists.
  EXPECT_EQ(ServiceTable().n_messages, 8);
  EXPECT_EQ(ServiceTable().table_format, 1);
  EXPECT_EQ(ServiceTable().p_ranges, nullptr);
  EXPECT_EQ(ServiceTable().p_referenced_tables[0], &ServiceTable());
  EXPECT_EQ(ServiceTable().p_referenced_tables[1], &CommonTable());

  EXPECT_EQ(CommonTable().n_types, 2);
  EXPECT_EQ(CommonTable().n_messages, 4);
  EXPECT_EQ(CommonTable().table_format, 1);
  EXPECT_EQ(CommonTable().p_ranges, nullptr);
  EXPECT_EQ(CommonTable().p_referenced_tables[0], &CommonTable());
}

// Copies a type's bytes up to and including the end marker, so the comparison covers the marker
// too. The marker is the only stop: the entry passed in must have one.
std::vector<uint8_t> TypeBytes(const qmi_idl_type_table_entry& e) {
  std::vector<uint8_t> out;
  // A type's member list ends with 0x20; none of these lists holds that byte elsewhere.
  for (const uint8_t* p = e.p_encoded_type_data;; ++p) {
    out.push_back(*p);
    if (*p == QMI_IDL_END_OF_TYPE) return out;
  }
}

TEST(KelmDebugTypeTables, Types) {
  // cal_params holds 16 floats and 6 source bytes, 64 + 6 = 70, padded to 72 for the floats'
  // alignment.
  EXPECT_EQ(ServiceTable().p_types[0].c_struct_sz, 72u);
  EXPECT_THAT(TypeBytes(ServiceTable().p_types[0]),
              ElementsAreArray<uint8_t>({0x42, 0x00, 0x03, 0x02, 0x0c, 0x42, 0x10, 0x03, 0x42, 0x1c, 0x03, 0x42,
                                         0x28, 0x03, 0x42, 0x34, 0x03, 0x00, 0x40, 0x00, 0x41, 0x00, 0x42, 0x00,
                                         0x43, 0x00, 0x44, 0x00, 0x45, 0x20}));
  EXPECT_EQ(CommonTable().p_types[0].c_struct_sz, 2u);
  EXPECT_THAT(TypeBytes(CommonTable().p_types[0]), ElementsAreArray<uint8_t>({0x00, 0x00, 0x00, 0x01, 0x20}));
  EXPECT_EQ(CommonTable().p_types[1].c_struct_sz, 8u);
  EXPECT_THAT(TypeBytes(CommonTable().p_types[1]), ElementsAreArray<uint8_t>({0x02, 0x00, 0x00, 0x04, 0x20}));
}

// record is the size of the decoded C struct with its padding. For the log indication that is 4 +
// 4096, then two pairs of a flag padded to 4 bytes and a 4-byte counter: 4116.
struct MessageCase {
  const char* name;
  const qmi_idl_type_table_object& table;
  int index;
  uint16_t record;
  std::vector<uint8_t> tlvs;  // empty: no TLV list
};

TEST(KelmDebugTypeTables, MessagesAndTheirTlvListsByteForByte) {
  const MessageCase cases[] = {
      {"debug configure request", ServiceTable(), 0, 2, {0xc1, 0x10, 0x00, 0x01}},
      {"debug configure response", ServiceTable(), 1, 2, {0x82, 0x07, 0x00, 0x00, 0x01}},
      {"log indication",
       ServiceTable(),
       2,
       4116,
       {0x01, 0x70, 0x04, 0x00, 0x10, 0x04, 0x44, 0x10, 0x82, 0x08, 0x10, 0xc4, 0x11, 0x82, 0x10, 0x10}},
      {"push saved calibration request",
       ServiceTable(),
       3,
       228,
       {0x01, 0x00, 0x00, 0x43, 0x10, 0x07, 0x04, 0x00, 0x00, 0x44, 0x11,
        0x07, 0x50, 0x00, 0x00, 0xc4, 0x12, 0x07, 0x9c, 0x00, 0x00}},
      {"push saved calibration response", ServiceTable(), 4, 2, {0x82, 0x07, 0x00, 0x00, 0x01}},
      {"calibration parameters indication",
       ServiceTable(),
       5,
       228,
       {0x44, 0x10, 0x07, 0x04, 0x00, 0x00, 0x44, 0x11, 0x07, 0x50, 0x00, 0x00, 0xc4, 0x12, 0x07, 0x9c, 0x00, 0x00}},
      {"force crash request", ServiceTable(), 6, 8, {0xc4, 0x10, 0x02, 0x04}},
      {"force crash response", ServiceTable(), 7, 2, {0x82, 0x07, 0x00, 0x00, 0x01}},
      {"common cancel request", CommonTable(), 0, 1, {}},
      {"common cancel response", CommonTable(), 1, 2, {0x82, 0x07, 0x00, 0x00, 0x00}},
      {"common version request", CommonTable(), 2, 1, {}},
      {"common version response",
       CommonTable(),
       3,
       12,
       {0x02, 0x07, 0x00, 0x00, 0x00, 0x03, 0x02, 0x04, 0x84, 0x01, 0x08}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qmi_idl_message_table_entry& e = c.table.p_messages[c.index];
    EXPECT_EQ(e.c_struct_sz, c.record);
    // A message without TLVs has a null pointer, not an empty list, so this case must leave the
    // loop before any byte is read.
    if (c.tlvs.empty()) {
      EXPECT_EQ(e.p_encoded_tlv_data, nullptr);
      continue;
    }
    ASSERT_NE(e.p_encoded_tlv_data, nullptr);
    // The expected list's size decides how many bytes are read from the table.
    std::vector<uint8_t> actual(e.p_encoded_tlv_data, e.p_encoded_tlv_data + c.tlvs.size());
    EXPECT_EQ(actual, c.tlvs);
  }
}

}  // namespace
