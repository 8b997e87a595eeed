// Descriptor tables of the bus access, axis map and device maker's schema
// files: generic bus access, the data acquisition engine's axis map and long
// name, ambient-light calibration, calibration ids, the orvenna filter,
// poffset and ore, register read/write and the sensor system's reports.
#include <cstddef>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using sensorcore_testing::ExpectFileTable;

// Checks the serialised length of one registered descriptor. It returns void because ASSERT_NE
// needs a function it can leave with a plain return. That return ends only this helper, so after a
// missing file the calling test carries on with its next table.
void ExpectDescriptorSize(const std::string& name, size_t size) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
  // Stops before the dereference below when the name is not registered. The name is streamed into
  // both messages because a failure is reported at a line in this helper, which would not show
  // which schema was meant.
  ASSERT_NE(file, nullptr) << name;
  EXPECT_EQ(sensorcore_testing::SerializedDescriptorSize(*file), size) << name;
}

// The type sns_gba_response_error is used at two levels: once for the whole response and once in
// each result. The read_buffer of a result is optional, so a reader has to check for its presence
// apart from the error. Nested types appear under their outer names, as in sns_gba_request.access.
TEST(SensorcoreDeviceMakerDescriptorTest, SnsGba) {
  ExpectFileTable("sns_gba.proto", R"(
      import nanopb.proto
      message sns_gba_request
        1 bus_instance required uint32
        2 bus_type required sns_gba_bus_type
        3 bus_speed required uint32
        4 slave_address required uint32
        5 access_list repeated sns_gba_request.access
        message access
          1 bytes_to_read required uint32
          2 write_buffer required bytes
      message sns_gba_response
        1 error required sns_gba_response_error
        2 result_list repeated sns_gba_response.result
        message result
          1 error required sns_gba_response_error
          2 read_buffer optional bytes
      enum sns_gba_msgid option [nanopb_enumopt] { long_names: false }
        SNS_GBA_MSGID_REQUEST = 601
        SNS_GBA_MSGID_RESPONSE = 1101
      enum sns_gba_bus_type option [nanopb_enumopt] { long_names: false }
        SNS_GBA_BUS_TYPE_I2C = 0
        SNS_GBA_BUS_TYPE_SPI = 1
        SNS_GBA_BUS_TYPE_UART = 2
        SNS_GBA_BUS_TYPE_I3C = 3
        SNS_GBA_BUS_TYPE_INVALID = 4
      enum sns_gba_response_error option [nanopb_enumopt] { long_names: false }
        SNS_GBA_RESPONSE_ERROR_NONE = 0
        SNS_GBA_RESPONSE_ERROR_REQUEST_DECODE_FAILURE = 1
        SNS_GBA_RESPONSE_ERROR_INVALID_PARAMETER = 2
        SNS_GBA_RESPONSE_ERROR_BUS_TRANSFER_FAILURE = 3
  )");
  // The 887 bytes are 29 for the file name and import, 222 for the request, 179 for the response,
  // and 81, 163 and 213 for the three enums. The nested access and result messages are counted
  // within their outer messages.
  ExpectDescriptorSize("sns_gba.proto", 887);
}

TEST(SensorcoreDeviceMakerDescriptorTest, AxisMapAndEngineFiles) {
  // The element type sensor_to_phone_conversion is not declared in this table and comes from the
  // imported sns_dae.proto. Of the three ids, only the axis map event has a message here. The
  // limit of 3 is a nanopb option on the field; the protobuf wire format itself puts no bound on a
  // repeated field.
  ExpectFileTable("sns_dae_ccd.proto", R"(
      import nanopb.proto
      import sns_dae.proto
      message sns_dae_axis_map_event
        1 map repeated sensor_to_phone_conversion option [nanopb] { max_count: 3 }
      enum sns_dae_ccd_msgid option [nanopb_enumopt] { long_names: false }
        SNS_DAE_CCD_MSGID_SNS_DAE_CCD_ENABLE = 607
        SNS_DAE_CCD_MSGID_SNS_DAE_GET_AXIS_MAP = 608
        SNS_DAE_CCD_MSGID_SNS_DAE_AXIS_MAP_EVENT = 805
  )");
  // The descriptor's size includes its custom options: max_count on the map field and long_names
  // on the enum account for 7 bytes each of the 287.
  ExpectDescriptorSize("sns_dae_ccd.proto", 287);
  // This schema declares nothing of its own, so the two imports are the whole table.
  ExpectFileTable("sns_data_acquisition_engine.proto", R"(
      import nanopb.proto
      import sns_dae.proto
  )");
  // With only names to store, the size can be worked out by hand, each string costing a tag byte
  // and a length byte: 2 + 33 for the file name, 2 + 12 for nanopb.proto and 2 + 13 for
  // sns_dae.proto give 64.
  ExpectDescriptorSize("sns_data_acquisition_engine.proto", 64);
}

// Request and response ids alternate from 7800 in the same order as the messages: pair n, counted
// from 0, has its request at 7800 + 2n and its response one higher. The last pair, n = 7, is 7814
// and 7815. Inserting a pair in the middle would shift the later ids and break peers that use the
// old numbers.
TEST(SensorcoreDeviceMakerDescriptorTest, AmbientLightCalibration) {
  // The trigger and auto gain responses report both succeeded and enabled, matching their STATUS,
  // ENABLE and DISABLE commands. The other responses carry succeeded alone.
  ExpectFileTable("sns_oem_als_cal.proto", R"(
      import nanopb.proto
      message sns_oem_als_trigger_req
        1 command required sns_oem_als_trigger_cmd
        2 delay required float
      message sns_oem_als_trigger_resp
        1 succeeded required bool
        2 enabled required bool
      message sns_oem_auto_gain_req
        1 command required sns_oem_auto_gain_cmd
      message sns_oem_auto_gain_resp
        1 succeeded required bool
        2 enabled required bool
      message sns_oem_delay_calib_req
        1 gain required uint32
        2 itime required float
        3 delay required float
      message sns_oem_delay_calib_resp
        1 succeeded required bool
      message sns_oem_gain_calib_req
        1 gain required uint32
        2 itime required float
      message sns_oem_gain_calib_resp
        1 succeeded required bool
      message sns_oem_pwm_req
        1 gain required uint32
        2 itime required float
      message sns_oem_pwm_resp
        1 succeeded required bool
      message sns_oem_set_gain_req
        1 gain required uint32
      message sns_oem_set_gain_resp
        1 succeeded required bool
      message sns_oem_set_itime_req
        1 itime required float
      message sns_oem_set_itime_resp
        1 succeeded required bool
      message sns_oem_set_gain_itime_req
        1 gain required uint32
        2 itime required float
      message sns_oem_set_gain_itime_resp
        1 succeeded required bool
      enum sns_oem_als_cal_msgid option [nanopb_enumopt] { long_names: false }
        SNS_OEM_ALS_TRIGGER_MSGID_REQ = 7800
        SNS_OEM_ALS_TRIGGER_MSGID_RESP = 7801
        SNS_OEM_AUTO_GAIN_MSGID_REQ = 7802
        SNS_OEM_AUTO_GAIN_MSGID_RESP = 7803
        SNS_OEM_DELAY_CALIB_MSGID_REQ = 7804
        SNS_OEM_DELAY_CALIB_MSGID_RESP = 7805
        SNS_OEM_GAIN_CALIB_MSGID_REQ = 7806
        SNS_OEM_GAIN_CALIB_MSGID_RESP = 7807
        SNS_OEM_PWM_MSGID_REQ = 7808
        SNS_OEM_PWM_MSGID_RESP = 7809
        SNS_OEM_SET_GAIN_MSGID_REQ = 7810
        SNS_OEM_SET_GAIN_MSGID_RESP = 7811
        SNS_OEM_SET_ITIME_MSGID_REQ = 7812
        SNS_OEM_SET_ITIME_MSGID_RESP = 7813
        SNS_OEM_SET_GAIN_ITIME_MSGID_REQ = 7814
        SNS_OEM_SET_GAIN_ITIME_MSGID_RESP = 7815
      enum sns_oem_als_trigger_cmd option [nanopb_enumopt] { long_names: false }
        SNS_OEM_ALS_TRIGGER_CMD_STATUS = 0
        SNS_OEM_ALS_TRIGGER_CMD_ENABLE = 1
        SNS_OEM_ALS_TRIGGER_CMD_DISABLE = 2
      enum sns_oem_auto_gain_cmd option [nanopb_enumopt] { long_names: false }
        SNS_OEM_AUTO_GAIN_CMD_STATUS = 0
        SNS_OEM_AUTO_GAIN_CMD_ENABLE = 1
        SNS_OEM_AUTO_GAIN_CMD_DISABLE = 2
  )");
  // This schema has ids but no messages, so it says nothing about what a payload sent under 610 or
  // 1110 contains.
  ExpectFileTable("sns_oem_cal.proto", R"(
      import nanopb.proto
      enum sns_oem_cal_msgid option [nanopb_enumopt] { long_names: false }
        SNS_OEM_CAL_MSGID_REQ = 610
        SNS_OEM_CAL_MSGID_RESP = 1110
  )");
}

// The six limits are separate required fields instead of one repeated field, so a config lacking
// any of them fails to parse; a repeated field could not enforce the count. The ids are large but
// stay below 2147483647, the highest number a protobuf enum value can have.
TEST(SensorcoreDeviceMakerDescriptorTest, SnsOrvenna) {
  ExpectFileTable("sns_orvenna.proto", R"(
      import nanopb.proto
      message sns_orvenna_filter_limit
        1 low required float
        2 high required float
      message sns_orvenna_filter_cfg
        1 hpf_freq required uint32
        2 limit0 required sns_orvenna_filter_limit
        3 limit1 required sns_orvenna_filter_limit
        4 limit2 required sns_orvenna_filter_limit
        5 limit3 required sns_orvenna_filter_limit
        6 limit4 required sns_orvenna_filter_limit
        7 limit5 required sns_orvenna_filter_limit
      enum sns_orvenna_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ORVENNA_MSGID_FILTER_CFG = 1701896865
        SNS_ORVENNA_MSGID_START_FILTER_REQ = 1701896866
        SNS_ORVENNA_MSGID_STOP_FILTER_REQ = 1701896867
  )");
}

TEST(SensorcoreDeviceMakerDescriptorTest, PoffsetOreAndRegisterAccess) {
  // Two command families share this schema, and their enums both have STATUS, ENABLE and DISABLE.
  // The prefixes keep these top-level value names apart. In sns_oem_ore_req the pulse fields are
  // required, so even a STATUS or DISABLE command has to set them.
  ExpectFileTable("sns_oem_poffset.proto", R"(
      import nanopb.proto
      message sns_oem_poffset_req
        1 command required sns_oem_poffset_cmd
      message sns_oem_poffset_resp
        1 succeeded required bool
        2 enabled required bool
      message sns_oem_ore_req
        1 command required sns_oem_ore_cmd
        2 pulse_number required uint32
        3 pulse_len required uint32
      message sns_oem_ore_resp
        1 succeeded required bool
        2 enabled required bool
      enum sns_oem_poffset_msgid option [nanopb_enumopt] { long_names: false }
        SNS_OEM_POFFSET_MSGID_REQ = 770
        SNS_OEM_POFFSET_MSGID_RESP = 771
        SNS_OEM_ORE_MSGID_REQ = 772
        SNS_OEM_ORE_MSGID_RESP = 773
      enum sns_oem_poffset_cmd option [nanopb_enumopt] { long_names: false }
        SNS_OEM_POFFSET_CMD_STATUS = 0
        SNS_OEM_POFFSET_CMD_ENABLE = 1
        SNS_OEM_POFFSET_CMD_DISABLE = 2
      enum sns_oem_ore_cmd option [nanopb_enumopt] { long_names: false }
        SNS_OEM_ORE_CMD_STATUS = 0
        SNS_OEM_ORE_CMD_ENABLE = 1
        SNS_OEM_ORE_CMD_DISABLE = 2
  )");
  // The request's write_buffer is optional, so the schema accepts is_write = true without any
  // data, and a receiver has to check for that itself. In the event read_buffer is required, so it
  // must be set, possibly to an empty value, even when error reports a failure.
  ExpectFileTable("sns_oem_register_rw.proto", R"(
      import nanopb.proto
      message sns_oem_register_rw_request
        1 register_address required fixed32
        2 transfer_length required fixed32
        3 is_write required bool
        4 write_buffer optional bytes
        5 write_read_back optional bool
      message sns_oem_register_rw_event
        1 error required sns_oem_register_rw_error
        2 register_address required fixed32
        3 read_buffer required bytes
      enum sns_oem_register_rw_msgid option [nanopb_enumopt] { long_names: false }
        SNS_OEM_REGISTER_RW_REQUEST = 600
        SNS_OEM_REGISTER_RW_EVENT = 1100
      enum sns_oem_register_rw_error option [nanopb_enumopt] { long_names: false }
        SNS_OEM_REGISTER_RW_SUCCESS = 0
        SNS_OEM_REGISTER_RW_REQUEST_DECODE_FAILURE = 1
        SNS_OEM_REGISTER_RW_WRITE_BUFFER_TOO_LARGE = 2
        SNS_OEM_REGISTER_RW_BUS_TRANSFER_ERROR = 3
  )");
}

// The only schema without message ids, required fields or options of any kind;
// its two enums are nested and share the value name UNKNOWN.
TEST(SensorcoreDeviceMakerDescriptorTest, SnsKanalo) {
  // Both enums can have an UNKNOWN because a nested enum's values are scoped to the enclosing
  // message. Field numbers start at 2 in all three messages. An unset sensor_instance reads as 1,
  // while the other integer fields, with no declared default, read as 0.
  ExpectFileTable("sns_kanalo.proto", R"(
      import nanopb.proto
      message sensor_runtime_error_detected
        2 sensor_type optional int32
        3 sensor_instance optional int32 default=1
        4 error_type optional sensor_runtime_error_detected.error_types
        5 error_code optional int32
        enum error_types
          UNKNOWN = 0
          SUBSYSTEM_I2C_FAILURE = 1
          SUBSYSTEM_I3C_FAILURE = 2
          SUBSYSTEM_SPI_FAILURE = 3
          FLAT_BUFFER_CODEC_FAILURE = 4
          PROTO_BUFFER_CODEC_FAILURE = 5
          HEAP_ALLOCATION_FAILURE = 6
          SENSOR_INTERNAL_ERROR = 7
          SENSOR_UNRESPONSIVE = 8
          SENSOR_INTERRUPT_MISS = 9
          SENSOR_TIMESTAMP_CALCUALTION_ERROR = 10
      message sensor_processor_diagnostics_reported
        2 sleep_duration_millis optional int32
        3 sram_duration_millis optional int32
        4 dram_duration_millis optional int32
        5 peak_mips_duration_millis optional int32
      message sensor_system_queue_stress_reported
        2 queue_type optional sensor_system_queue_stress_reported.queue_types
        3 total_active_time_millis optional int32
        4 total_wait_time_millis optional int32
        5 peak_length optional int32
        6 overflow_count optional int32
        enum queue_types
          UNKNOWN = 0
          MESSAGE_QUEUE = 1
          WORK_QUEUE = 2
          EVENT_QUEUE = 3
  )");
}

}  // namespace
