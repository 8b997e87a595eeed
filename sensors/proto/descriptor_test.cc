// Each schema file's registered descriptor against a table written from its
// field list (imports in order, messages, nested types, enums and values, fields
// with number, label, type, declared default, one-of and options, in declaration
// order). Where the serialised descriptor's size is given, it is checked too.
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using sensorcore_testing::ExpectFileTable;
using sensorcore_testing::SerializedDescriptorSize;

// Looks the schema up by name in the pool of descriptors registered by generated code linked into
// the binary, and returns the descriptor's serialised length. An unregistered name gives 0 instead
// of a null dereference. A registered file has at least its own name in the descriptor, so 0
// cannot match a real size: a missing sns_diag.proto shows up below as 0 against 3012.
size_t DescriptorSize(const char* file_name) {
  // The lookup needs the exact name the schema was compiled under, so a file compiled with a
  // directory prefix is not found by its bare name. The pool keeps ownership of the result and
  // nothing is freed here.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
  return file == nullptr ? 0 : SerializedDescriptorSize(*file);
}

// Tables follow declaration order, not numeric order. Here int_size, number 7, stands between 2
// and 3, and FT_POINTER = 4 comes before FT_STATIC = 2. Sorting the lines by number would describe
// a different descriptor, because a descriptor keeps fields and enum values in the order the
// schema declares them.
TEST(SensorcoreDescriptorTest, Nanopb) {
  // The raw string lets "nanopb.options" keep its quotes unescaped, but a closing parenthesis
  // directly followed by a quote would end the table early. The four extensions can share number
  // 1010 because each extends a different options message. Their names must differ because they
  // are declared in one scope.
  ExpectFileTable("nanopb.proto", R"(
      import google/protobuf/descriptor.proto
      option java_package: "nanopb.options"
      message NanoPBOptions
        1 max_size optional int32
        2 max_count optional int32
        7 int_size optional IntSize default=IS_DEFAULT
        3 type optional FieldType default=FT_DEFAULT
        4 long_names optional bool default=true
        5 packed_struct optional bool default=false
        10 packed_enum optional bool default=false
        6 skip_message optional bool default=false
        8 no_unions optional bool default=false
        9 msgid optional uint32
        11 anonymous_oneof optional bool default=false
      enum FieldType
        FT_DEFAULT = 0
        FT_CALLBACK = 1
        FT_POINTER = 4
        FT_STATIC = 2
        FT_IGNORE = 3
        FT_INLINE = 5
      enum IntSize
        IS_DEFAULT = 0
        IS_8 = 8
        IS_16 = 16
        IS_32 = 32
        IS_64 = 64
      extend google.protobuf.FileOptions 1010 nanopb_fileopt optional NanoPBOptions
      extend google.protobuf.MessageOptions 1010 nanopb_msgopt optional NanoPBOptions
      extend google.protobuf.EnumOptions 1010 nanopb_enumopt optional NanoPBOptions
      extend google.protobuf.FieldOptions 1010 nanopb optional NanoPBOptions
  )");
}

// The value types are recursive: sns_std_attr_value holds repeated data entries, and a data entry
// may hold another sns_std_attr_value as its subtype, so lists can nest. The one-of members are
// listed as optional because descriptors report that label for them, though at most one of the
// five can be set at a time.
TEST(SensorcoreDescriptorTest, SnsStdType) {
  // Both options here override defaults seen in the nanopb.proto table: no_unions is false there
  // and true on data, long_names is true there and false on the enums. Dropping one from the
  // schema would therefore change the effective setting as well as the table.
  ExpectFileTable("sns_std_type.proto", R"(
      import nanopb.proto
      message sns_std_suid
        1 suid_low required fixed64
        2 suid_high required fixed64
      message sns_std_attr_value
        1 values repeated sns_std_attr_value.data
        message data option [nanopb_msgopt] { no_unions: true }
          1 subtype optional sns_std_attr_value oneof=value
          2 str optional string oneof=value
          3 flt optional float oneof=value
          4 sint optional sfixed64 oneof=value
          5 boolean optional bool oneof=value
      message sns_std_attr
        1 attr_id required int32
        2 value required sns_std_attr_value
      enum sns_std_error option [nanopb_enumopt] { long_names: false }
        SNS_STD_ERROR_NO_ERROR = 0
        SNS_STD_ERROR_FAILED = 1
        SNS_STD_ERROR_NOT_SUPPORTED = 2
        SNS_STD_ERROR_INVALID_TYPE = 3
        SNS_STD_ERROR_INVALID_STATE = 4
        SNS_STD_ERROR_INVALID_VALUE = 5
        SNS_STD_ERROR_NOT_AVAILABLE = 6
        SNS_STD_ERROR_POLICY = 7
      enum sns_std_client_processor option [nanopb_enumopt] { long_names: false }
        SNS_STD_CLIENT_PROCESSOR_SSC = 0
        SNS_STD_CLIENT_PROCESSOR_APSS = 1
        SNS_STD_CLIENT_PROCESSOR_ADSP = 2
        SNS_STD_CLIENT_PROCESSOR_MDSP = 3
        SNS_STD_CLIENT_PROCESSOR_CDSP = 4
  )");
}

// The public import matters to another schema: sns_diag.proto imports sns_std.proto but not
// sns_std_type.proto, yet its messages use sns_std_suid and sns_std_error. With a plain import
// here, those names would no longer resolve there.
TEST(SensorcoreDescriptorTest, SnsStd) {
  // Messages and ids do not pair up one to one: the flush ids 2 and 129 have no message of their
  // own in this schema. The single field of sns_std_attr_req is number 2, which encodes with tag
  // byte 0x10. Renumbering it to 1 would give 0x08, and bytes already written would be misread.
  ExpectFileTable("sns_std.proto", R"(
      import nanopb.proto
      import public sns_std_type.proto
      message sns_std_request
        1 batching optional sns_std_request.batch_spec
        2 payload optional bytes
        3 is_passive optional bool default=false
        message batch_spec
          1 batch_period required uint32
          2 flush_period optional uint32
          3 flush_only optional bool default=false
          4 max_batch optional bool default=false
      message sns_std_attr_req
        2 register_updates optional bool
      message sns_std_attr_event
        1 attributes repeated sns_std_attr
      message sns_std_error_event
        1 error required sns_std_error
      enum sns_std_msgid option [nanopb_enumopt] { long_names: false }
        SNS_STD_MSGID_SNS_STD_ATTR_REQ = 1
        SNS_STD_MSGID_SNS_STD_FLUSH_REQ = 2
        SNS_STD_MSGID_SNS_STD_ATTR_EVENT = 128
        SNS_STD_MSGID_SNS_STD_FLUSH_EVENT = 129
        SNS_STD_MSGID_SNS_STD_ERROR_EVENT = 130
  )");
}

// This schema has an enum and no messages. Its first value is 120, not 0, which proto2 allows. A
// field of this type with no declared default would read as 120 when unset, since proto2 falls
// back to the first value listed, so the order of the two lines carries meaning.
TEST(SensorcoreDescriptorTest, SnsFw) {
  ExpectFileTable("sns_fw.proto", R"(
      import nanopb.proto
      enum sns_fw_msgid option [nanopb_enumopt] { long_names: false }
        SNS_FW_MSGID_SNS_DESTROY_REQ = 120
        SNS_FW_MSGID_SNS_DESTROY_COMPLETE_EVENT = 250
  )");
}

// The declared default of status is also the first value of its enum, UNRELIABLE = 0, so an unset
// field reads the same with or without it. The descriptor still records that a default was
// declared, so the table has to state it.
TEST(SensorcoreDescriptorTest, SnsStdSensor) {
  // Attribute ids run without a gap from 0 to 26 and then jump to 1024, so the last id is no guide
  // to how many there are. The id 514, SNS_STD_ON_CHANGE_CONFIG, has no message of that name here,
  // while sns_std_sensor_config_event has a message but no id.
  ExpectFileTable("sns_std_sensor.proto", R"(
      import nanopb.proto
      message sns_std_sensor_config
        1 sample_rate required float
      message sns_std_sensor_event
        1 data repeated float
        2 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
      message sns_std_sensor_config_event
        1 sample_rate required float
      message sns_std_sensor_physical_config_event
        1 sample_rate optional float
        2 water_mark optional uint32
        3 range repeated float option [nanopb] { max_count: 2 }
        4 resolution optional float
        5 operation_mode optional string
        6 active_current optional uint32
        7 stream_is_synchronous optional bool
        8 dri_enabled optional bool
        9 DAE_watermark optional uint32
        10 sync_ts_anchor optional uint64
      enum sns_std_sensor_msgid option [nanopb_enumopt] { long_names: false }
        SNS_STD_SENSOR_MSGID_SNS_STD_SENSOR_CONFIG = 513
        SNS_STD_SENSOR_MSGID_SNS_STD_ON_CHANGE_CONFIG = 514
        SNS_STD_SENSOR_MSGID_SNS_STD_SENSOR_PHYSICAL_CONFIG_EVENT = 768
        SNS_STD_SENSOR_MSGID_SNS_STD_SENSOR_EVENT = 1025
      enum sns_std_sensor_sample_status option [nanopb_enumopt] { long_names: false }
        SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE = 0
        SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_LOW = 1
        SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_MEDIUM = 2
        SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH = 3
      enum sns_std_sensor_attr_id option [nanopb_enumopt] { long_names: false }
        SNS_STD_SENSOR_ATTRID_NAME = 0
        SNS_STD_SENSOR_ATTRID_VENDOR = 1
        SNS_STD_SENSOR_ATTRID_TYPE = 2
        SNS_STD_SENSOR_ATTRID_AVAILABLE = 3
        SNS_STD_SENSOR_ATTRID_VERSION = 4
        SNS_STD_SENSOR_ATTRID_API = 5
        SNS_STD_SENSOR_ATTRID_RATES = 6
        SNS_STD_SENSOR_ATTRID_RESOLUTIONS = 7
        SNS_STD_SENSOR_ATTRID_FIFO_SIZE = 8
        SNS_STD_SENSOR_ATTRID_ACTIVE_CURRENT = 9
        SNS_STD_SENSOR_ATTRID_SLEEP_CURRENT = 10
        SNS_STD_SENSOR_ATTRID_RANGES = 11
        SNS_STD_SENSOR_ATTRID_OP_MODES = 12
        SNS_STD_SENSOR_ATTRID_DRI = 13
        SNS_STD_SENSOR_ATTRID_STREAM_SYNC = 14
        SNS_STD_SENSOR_ATTRID_EVENT_SIZE = 15
        SNS_STD_SENSOR_ATTRID_STREAM_TYPE = 16
        SNS_STD_SENSOR_ATTRID_DYNAMIC = 17
        SNS_STD_SENSOR_ATTRID_HW_ID = 18
        SNS_STD_SENSOR_ATTRID_RIGID_BODY = 19
        SNS_STD_SENSOR_ATTRID_PLACEMENT = 20
        SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR = 21
        SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR_TESTS = 22
        SNS_STD_SENSOR_ATTRID_SELECTED_RESOLUTION = 23
        SNS_STD_SENSOR_ATTRID_SELECTED_RANGE = 24
        SNS_STD_SENSOR_ATTRID_ADDITIONAL_LOW_LATENCY_RATES = 25
        SNS_STD_SENSOR_ATTRID_PASSIVE_REQUEST = 26
        SNS_STD_SENSOR_ATTRID_DISPLAY_NAME = 1024
      enum sns_std_sensor_stream_type option [nanopb_enumopt] { long_names: false }
        SNS_STD_SENSOR_STREAM_TYPE_STREAMING = 0
        SNS_STD_SENSOR_STREAM_TYPE_ON_CHANGE = 1
        SNS_STD_SENSOR_STREAM_TYPE_SINGLE_OUTPUT = 2
      enum sns_std_sensor_rigid_body_type option [nanopb_enumopt] { long_names: false }
        SNS_STD_SENSOR_RIGID_BODY_TYPE_DISPLAY = 0
        SNS_STD_SENSOR_RIGID_BODY_TYPE_KEYBOARD = 1
        SNS_STD_SENSOR_RIGID_BODY_TYPE_EXTERNAL = 2
  )");
}

// No line of this table uses a type from sns_std_sensor.proto, yet the import is listed, because
// imports are part of the descriptor whether or not anything refers to them.
TEST(SensorcoreDescriptorTest, SnsStdEventGatedSensor) {
  // Enum values belong to the scope around their enum, so top-level ones without a package must be
  // unique across linked schemas. The long prefix sees to that: both this 518 and the 513 in
  // sns_std_sensor.proto end in SNS_STD_SENSOR_CONFIG, and the names still do not clash.
  ExpectFileTable("sns_std_event_gated_sensor.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      enum sns_std_event_gated_sensor_msgid option [nanopb_enumopt] { long_names: false }
        SNS_STD_EVENT_GATED_SENSOR_MSGID_SNS_STD_SENSOR_CONFIG = 518
        SNS_STD_EVENT_GATED_SENSOR_MSGID_GATED_REQ_CONVERTED_TO_NON_GATED = 772
  )");
}

// The default of client_proc_type changes what a reader sees: APSS is 1, while the enum starts
// with SSC = 0, so without it an unset field would read as SSC. For delivery_type the default,
// WAKEUP = 0, is the first value anyway. Both fields are required, so a default does not let a
// sender leave them out.
TEST(SensorcoreDescriptorTest, SnsClient) {
  // Nested types are written with their outer message's name, as in
  // sns_client_request_msg.suspend_config. The list nowakeup_msg_ids has no packed option, so
  // under proto2 each entry is written with its own tag: three ids take 3 * (1 + 4) = 15 bytes.
  ExpectFileTable("sns_client.proto", R"(
      import nanopb.proto
      import sns_std.proto
      import sns_std_type.proto
      message sns_client_request_msg
        1 suid required sns_std_suid
        2 msg_id required fixed32
        3 susp_config required sns_client_request_msg.suspend_config
        4 request required sns_std_request
        message suspend_config
          1 client_proc_type required sns_std_client_processor default=SNS_STD_CLIENT_PROCESSOR_APSS
          2 delivery_type required sns_client_delivery default=SNS_CLIENT_DELIVERY_WAKEUP
          3 nowakeup_msg_ids repeated fixed32
      message sns_client_event_msg
        1 suid required sns_std_suid
        2 events repeated sns_client_event_msg.sns_client_event
        message sns_client_event
          1 msg_id required fixed32
          2 timestamp required fixed64
          3 payload required bytes
      enum sns_client_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CLIENT_MSGID_SNS_CLIENT_DISABLE_REQ = 10
      enum sns_client_delivery option [nanopb_enumopt] { long_names: false }
        SNS_CLIENT_DELIVERY_WAKEUP = 0
        SNS_CLIENT_DELIVERY_NO_WAKEUP = 1
  )");
}

// Setting one of req, resp or ind in sns_client_qsocket_msg clears the other two. One-of members
// cannot be required, so a message with none of them set is still valid and a reader has to handle
// that case. Once a member is set, its own required fields must be present.
TEST(SensorcoreDescriptorTest, SnsClientQsocket) {
  // The import of sns_std_type.proto is needed for sns_std_error: sns_client.proto imports that
  // file too, but not publicly, so it does not pass the names on.
  ExpectFileTable("sns_client_qsocket.proto", R"(
      import nanopb.proto
      import sns_client.proto
      import sns_std_type.proto
      message sns_client_qsocket_req
        1 request required sns_client_request_msg
        2 request_id required fixed32
        3 ind_len_max optional fixed32
      message sns_client_qsocket_resp
        1 client_id required fixed64
        2 request_id required fixed32
        3 error required sns_std_error
      message sns_client_qsocket_ind
        1 client_id required fixed64
        2 event required sns_client_event_msg
      message sns_client_qsocket_msg
        1 req optional sns_client_qsocket_req oneof=msg
        2 resp optional sns_client_qsocket_resp oneof=msg
        3 ind optional sns_client_qsocket_ind oneof=msg
  )");
}

// Both suid defaults are 12370169555311111083, above the signed 64-bit maximum of
// 9223372036854775807. The value has to be carried as an unsigned 64-bit number: a signed type
// would turn it negative and a double would round it.
TEST(SensorcoreDescriptorTest, SnsSuid) {
  // An unset default_only reads as true, while an unset register_updates, with no declared
  // default, reads as false. A sender that wants default_only to be false has to set it
  // explicitly.
  ExpectFileTable("sns_suid.proto", R"(
      import nanopb.proto
      import sns_std_type.proto
      message sns_suid_sensor
        1 suid_low required fixed64 default=12370169555311111083
        2 suid_high required fixed64 default=12370169555311111083
      message sns_suid_req
        1 data_type required string
        2 register_updates optional bool
        3 default_only optional bool default=true
      message sns_suid_event
        1 data_type required string
        2 suid repeated sns_std_suid
      enum sns_suid_msgid option [nanopb_enumopt] { long_names: false }
        SNS_SUID_MSGID_SNS_SUID_REQ = 512
        SNS_SUID_MSGID_SNS_SUID_EVENT = 768
  )");
}

// Each item has a name and an optional version outside the one-of, plus at most one value from
// numbers 10 to 13. Because subgroup holds a whole sns_registry_data, items can form a tree of any
// depth the parser accepts. Numbers up to 15 still fit a one-byte tag: 13 as sfixed64 gives 13 * 8
// + 1 = 105.
TEST(SensorcoreDescriptorTest, SnsRegistry) {
  // The read event is 514, right after the two requests 512 and 513, while the write event is 768.
  // A range check that takes ids from 768 upwards as events would therefore miss the read event.
  ExpectFileTable("sns_registry.proto", R"(
      import nanopb.proto
      message sns_registry_data
        3 items repeated sns_registry_data.item
        message item option [nanopb_msgopt] { no_unions: true }
          1 name required string
          2 version optional fixed32
          10 subgroup optional sns_registry_data oneof=data
          11 str optional string oneof=data
          12 flt optional float oneof=data
          13 sint optional sfixed64 oneof=data
      message sns_registry_read_req
        1 name required string
      message sns_registry_read_event
        1 name required string
        2 data required sns_registry_data
      message sns_registry_write_req
        1 name required string
        2 data required sns_registry_data
      message sns_registry_write_event
        1 status required sns_registry_write_status
      enum sns_registry_msgid option [nanopb_enumopt] { long_names: false }
        SNS_REGISTRY_MSGID_SNS_REGISTRY_READ_REQ = 512
        SNS_REGISTRY_MSGID_SNS_REGISTRY_WRITE_REQ = 513
        SNS_REGISTRY_MSGID_SNS_REGISTRY_READ_EVENT = 514
        SNS_REGISTRY_MSGID_SNS_REGISTRY_WRITE_EVENT = 768
      enum sns_registry_write_status option [nanopb_enumopt] { long_names: false }
        SNS_REGISTRY_WRITE_STATUS_SUCCESS = 0
        SNS_REGISTRY_WRITE_STATUS_ERROR_OTHER = 1
  )");
}

// The type of status comes from sns_std_sensor.proto, hence that import. The three float lists
// have no max_count option, unlike range in sns_std_sensor.proto, so the schema sets no bound on
// their lengths.
TEST(SensorcoreDescriptorTest, SnsCal) {
  ExpectFileTable("sns_cal.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_cal_event
        1 bias repeated float
        2 scale_factor repeated float
        3 comp_matrix repeated float
        4 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
        5 cal_id optional fixed32
      enum sns_cal_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CAL_MSGID_SNS_CAL_RESET = 512
        SNS_CAL_MSGID_SNS_CAL_EVENT = 1022
  )");
}

// An unset test_passed reads as true, and an unset test_type in the event reads as COM = 3 instead
// of the enum's first value, SW = 0. In the config, test_type has no declared default and reads as
// SW. The event's two fields are required, so presence, not the value read, tells whether a result
// was filled in.
TEST(SensorcoreDescriptorTest, SnsPhysicalSensorTest) {
  ExpectFileTable("sns_physical_sensor_test.proto", R"(
      import nanopb.proto
      message sns_physical_sensor_test_config
        1 test_type required sns_physical_sensor_test_type
      message sns_physical_sensor_test_event
        1 test_passed required bool default=true
        2 test_type required sns_physical_sensor_test_type default=SNS_PHYSICAL_SENSOR_TEST_TYPE_COM
        3 test_data optional bytes
      enum sns_physical_sensor_test_msgid option [nanopb_enumopt] { long_names: false }
        SNS_PHYSICAL_SENSOR_TEST_MSGID_SNS_PHYSICAL_SENSOR_TEST_CONFIG = 515
        SNS_PHYSICAL_SENSOR_TEST_MSGID_SNS_PHYSICAL_SENSOR_TEST_EVENT = 1026
      enum sns_physical_sensor_test_type option [nanopb_enumopt] { long_names: false }
        SNS_PHYSICAL_SENSOR_TEST_TYPE_SW = 0
        SNS_PHYSICAL_SENSOR_TEST_TYPE_HW = 1
        SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY = 2
        SNS_PHYSICAL_SENSOR_TEST_TYPE_COM = 3
  )");
}

// Messages and ids each keep their own declaration order: the messages go request, event, log,
// while the ids go REQ 512, LOG 768, EVENT 1024. The two times also differ in encoding: uint64 is
// a varint and sfixed32 takes four bytes, so exchanging the types would make existing bytes
// unreadable.
TEST(SensorcoreDescriptorTest, SnsDaTest) {
  ExpectFileTable("sns_da_test.proto", R"(
      import nanopb.proto
      message sns_da_test_req
        1 test_args optional string
      message sns_da_test_event
        1 test_event optional string
      message sns_da_test_log
        1 time_to_first_event required uint64
        2 time_to_last_event required sfixed32
        3 sample_ts required uint64
        4 total_samples required uint32
        5 avg_delta required uint32
        6 recvd_phy_config_sample_rate required sfixed32
      enum sns_da_test_msgid option [nanopb_enumopt] { long_names: false }
        SNS_DA_TEST_MSGID_SNS_DA_TEST_REQ = 512
        SNS_DA_TEST_MSGID_SNS_DA_TEST_LOG = 768
        SNS_DA_TEST_MSGID_SNS_DA_TEST_EVENT = 1024
  )");
}

// Log messages nest: field 101 of sns_diag_sensor_log holds an sns_diag_sensor_api_log, whose own
// one-of uses 101 for request_payload. This works because field numbers are scoped to their
// message. Payloads start at 100 and so need two-byte tags: 100 * 8 + 2 = 802, which is over the
// one-byte limit of 127.
TEST(SensorcoreDescriptorTest, SnsDiag) {
  // Heap ids go from 0 to 4 and then to 100, so they cannot index a dense array of six entries.
  ExpectFileTable("sns_diag.proto", R"(
      import nanopb.proto
      import sns_std.proto
      import sns_std_sensor.proto
      import sns_client.proto
      message sns_diag_opaque_payload
        1 payload required bytes
      message sns_diag_batch_sample
        1 sample_type required sns_diag_batch_sample_type default=SNS_DIAG_BATCH_SAMPLE_TYPE_ONLY
        2 timestamp required fixed64
        3 sample repeated float
        4 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
      message sns_diag_sensor_state_interrupt
        1 interrupt required sns_diag_interrupt
        2 timestamp required fixed64
      message sns_diag_sensor_state_raw
        1 sample repeated sns_diag_batch_sample
      message sns_diag_client_resp_msg
        1 error required sns_std_error
      message sns_diag_client_api_log
        1 client_id required fixed64
        2 src_sensor_type required string
        100 request_payload optional sns_client_request_msg oneof=client_api_log_payload
        101 event_payload optional sns_client_event_msg oneof=client_api_log_payload
        102 resp_payload optional sns_diag_client_resp_msg oneof=client_api_log_payload
      message sns_diag_sensor_api_log
        1 message_id required fixed32
        2 timestamp required fixed64
        3 stream_id optional fixed64
        100 opaque_payload optional sns_diag_opaque_payload oneof=sensor_api_log_payload
        101 request_payload optional sns_std_request oneof=sensor_api_log_payload
      message sns_diag_sensor_log
        1 log_id required fixed32
        2 timestamp required fixed64
        3 suid required sns_std_suid
        4 sensor_type required string
        5 instance_id required fixed64
        100 opaque_payload optional sns_diag_opaque_payload oneof=sensor_log_payload
        101 sensor_api_payload optional sns_diag_sensor_api_log oneof=sensor_log_payload
        102 client_api_payload optional sns_diag_client_api_log oneof=sensor_log_payload
        103 sensor_state_raw_payload optional sns_diag_sensor_state_raw oneof=sensor_log_payload
        104 sensor_state_interrupt_payload optional sns_diag_sensor_state_interrupt oneof=sensor_log_payload
      message sns_diag_instance_map_log
        1 src_instance_id required fixed64
        2 dest_instance_id repeated fixed64
        3 stream_id repeated fixed64
      message sns_diag_island_transition_log
        1 timestamp required fixed64
        2 island_state required sns_diag_island_state
        3 cookie optional fixed64
        4 total_island_time optional fixed64
      message sns_diag_island_exit_vote_log
        1 timestamp required fixed64
        2 sensor optional sns_std_suid
      message sns_diag_mem_utilization_log
        1 timestamp required fixed64
        2 heap_id required sns_diag_heap_id
        3 total_memory required fixed32
        4 used_memory required fixed32
        5 cookie optional fixed64
      message sns_diag_fw_log
        1 log_id required fixed32
        2 timestamp required fixed64
        100 instance_map_payload optional sns_diag_instance_map_log oneof=fw_log_payload
        101 island_mode_payload optional sns_diag_island_transition_log oneof=fw_log_payload
        102 island_exit_vote_payload optional sns_diag_island_exit_vote_log oneof=fw_log_payload
        103 memory_utilization_payload optional sns_diag_mem_utilization_log oneof=fw_log_payload
      enum sns_diag_batch_sample_type option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_BATCH_SAMPLE_TYPE_ONLY = 0
        SNS_DIAG_BATCH_SAMPLE_TYPE_FIRST = 1
        SNS_DIAG_BATCH_SAMPLE_TYPE_INTERMEDIATE = 2
        SNS_DIAG_BATCH_SAMPLE_TYPE_LAST = 3
      enum sns_diag_interrupt option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_INTERRUPT_THRESHOLD = 0
        SNS_DIAG_INTERRUPT_MOTION = 1
        SNS_DIAG_INTERRUPT_TILT = 2
      enum sns_diag_island_state option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_ISLAND_STATE_IN_ISLAND_MODE = 0
        SNS_DIAG_ISLAND_STATE_NOT_IN_ISLAND_MODE = 1
        SNS_DIAG_ISLAND_STATE_ISLAND_DISABLED = 2
      enum sns_diag_heap_id option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_HEAP_ID_HEAP_MAIN = 0
        SNS_DIAG_HEAP_ID_HEAP_ISLAND = 1
        SNS_DIAG_HEAP_ID_HEAP_PRAM = 2
        SNS_DIAG_HEAP_ID_HEAP_EVENT = 3
        SNS_DIAG_HEAP_ID_HEAP_BATCH = 4
        SNS_DIAG_HEAP_ID_EVENT_BUFFER = 100
  )");
  // The size complements the table. Moving a field from number 104 to 128 would add a byte to the
  // descriptor, but swapping two enum numbers such as 1 and 2 leaves the total unchanged, and only
  // the table can show that.
  EXPECT_EQ(DescriptorSize("sns_diag.proto"), 3012u);
}

// The log type enum starts at 1, so 0 is not one of its values, and an unset log_type reads as
// ISLAND_LOG, the first value listed.
TEST(SensorcoreDescriptorTest, SnsDiagSensor) {
  ExpectFileTable("sns_diag_sensor.proto", R"(
      import nanopb.proto
      import sns_std_type.proto
      message sns_diag_log_trigger_req
        1 cookie optional fixed64
        2 log_type required sns_diag_triggered_log_type
      enum sns_diag_sensor_msgid option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_SENSOR_MSGID_SNS_DIAG_LOG_TRIGGER_REQ = 520
      enum sns_diag_triggered_log_type option [nanopb_enumopt] { long_names: false }
        SNS_DIAG_TRIGGERED_LOG_TYPE_ISLAND_LOG = 1
        SNS_DIAG_TRIGGERED_LOG_TYPE_MEMORY_USAGE_LOG = 2
  )");
  // The 367 bytes are 57 for the file name and two imports, 92 for the message, and 85 and 133 for
  // the two enums. The last enum has a 130-byte body, so its length needs a second varint byte: 1
  // + 2 + 130 = 133. Each enum's long_names option takes 7 bytes of its total.
  EXPECT_EQ(DescriptorSize("sns_diag_sensor.proto"), 367u);
}

// The ids 601 and 1101 are also used by sns_gba.proto, so a message id identifies a message only
// together with the schema it belongs to.
TEST(SensorcoreDescriptorTest, SnsIslandDebugUtil) {
  ExpectFileTable("sns_island_debug_util.proto", R"(
      import nanopb.proto
      message sns_island_debug_util_request
        1 command required string
        2 parameter required uint32
      message sns_island_debug_util_response
        1 error required sns_island_debug_util_response_error
      enum sns_island_debug_util_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ISLAND_DEBUG_UTIL_MSGID_REQUEST = 601
        SNS_ISLAND_DEBUG_UTIL_MSGID_RESPONSE = 1101
      enum sns_island_debug_util_response_error option [nanopb_enumopt] { long_names: false }
        SNS_ISLAND_DEBUG_UTIL_RESPONSE_ERROR_NONE = 0
        SNS_ISLAND_DEBUG_UTIL_RESPONSE_ERROR_REQUEST_DECODE_FAILURE = 1
  )");
  // The 483 bytes are 43 for the file name and import, 69 and 88 for the messages, and 123 and 160
  // for the enums. Renaming a message, field or enum value to a longer name raises the total, so
  // the number has to change along with the table.
  EXPECT_EQ(DescriptorSize("sns_island_debug_util.proto"), 483u);
}

}  // namespace
