// Descriptor tables of the service schema files: timer, resampler, threshold,
// signal sensor, remote processor state, external service, simulation, com
// port, UART, interrupts, data acquisition engine and camera vsync.
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using sensorcore_testing::ExpectFileTable;

// The configuration and the registration event share field names but not their labels: is_dry_run
// and priority are optional with defaults in the first and required, without defaults, in the
// second.
TEST(SensorcoreServiceDescriptorTest, SnsTimer) {
  // The explicit priority default matters, because without it an unset priority would read as the
  // first value, SNS_TIMER_PRIORITY_LOWEST, instead of 10. The priorities are sparse, so a number
  // in between, such as 20, is undeclared and would land in the unknown fields.
  // SNS_TIMER_SENSOR_TIMEOUT_MIN_TIMEOUT_NANOSEC is a constant held in an enum of one value,
  // 100000 ns or 100 microseconds; no field has that enum as its type.
  ExpectFileTable("sns_timer.proto", R"(
      import nanopb.proto
      message sns_timer_sensor_config
        1 start_time required uint64
        2 timeout_period required uint64
        3 is_periodic required bool
        4 start_config optional sns_timer_sensor_config.start_config_message
        5 timeout_config optional sns_timer_sensor_config.timeout_config_message
        6 is_dry_run optional bool default=false
        7 priority optional sns_timer_priority default=SNS_TIMER_PRIORITY_OTHER
        message start_config_message
          1 early_start_delta required uint32
          2 late_start_delta required uint32
        message timeout_config_message
          1 low_timeout_delta required uint32
          2 high_timeout_delta required uint32
          3 jitter_ticks optional uint32
      message sns_timer_sensor_event
        1 requested_timeout_time required uint64
        2 timeout_time required uint64
      message sns_timer_sensor_reg_event
        1 start_time required uint64
        2 timeout_period required uint64
        3 is_periodic required bool
        4 is_dry_run required bool
        5 priority required sns_timer_priority
      enum sns_timer_sensor_timeout option [nanopb_enumopt] { long_names: false }
        SNS_TIMER_SENSOR_TIMEOUT_MIN_TIMEOUT_NANOSEC = 100000
      enum sns_timer_msgid option [nanopb_enumopt] { long_names: false }
        SNS_TIMER_MSGID_SNS_TIMER_SENSOR_CONFIG = 512
        SNS_TIMER_MSGID_SNS_TIMER_SENSOR_EVENT = 1025
        SNS_TIMER_MSGID_SNS_TIMER_SENSOR_REG_EVENT = 1026
      enum sns_timer_priority option [nanopb_enumopt] { long_names: false }
        SNS_TIMER_PRIORITY_LOWEST = 0
        SNS_TIMER_PRIORITY_OTHER = 10
        SNS_TIMER_PRIORITY_POLLING = 50
        SNS_TIMER_PRIORITY_S4S = 100
  )");
}

// The two files are tested together because sns_threshold.proto imports sns_resampler.proto,
// although none of its fields names a type declared there.
TEST(SensorcoreServiceDescriptorTest, SnsResamplerAndThreshold) {
  // rate_type has no explicit default, and its first value is 0, so an unset field reads as
  // SNS_RESAMPLER_RATE_FIXED. Only the presence check for required fields tells a forgotten rate
  // type from a chosen one. event_gated and axis_cnt are optional and may be left out.
  ExpectFileTable("sns_resampler.proto", R"(
      import nanopb.proto
      import sns_std.proto
      import sns_std_sensor.proto
      import sns_std_event_gated_sensor.proto
      message sns_resampler_config
        1 sensor_uid required sns_std_suid
        2 resampled_rate required float
        3 rate_type required sns_resampler_rate
        4 filter required bool
        5 event_gated optional bool
        6 axis_cnt optional uint32
      message sns_resampler_config_event
        1 quality required sns_resampler_quality
      enum sns_resampler_msgid option [nanopb_enumopt] { long_names: false }
        SNS_RESAMPLER_MSGID_SNS_RESAMPLER_CONFIG = 512
        SNS_RESAMPLER_MSGID_SNS_RESAMPLER_CONFIG_EVENT = 776
      enum sns_resampler_rate option [nanopb_enumopt] { long_names: false }
        SNS_RESAMPLER_RATE_FIXED = 0
        SNS_RESAMPLER_RATE_MINIMUM = 1
      enum sns_resampler_quality option [nanopb_enumopt] { long_names: false }
        SNS_RESAMPLER_QUALITY_CURRENT_SAMPLE = 0
        SNS_RESAMPLER_QUALITY_FILTERED = 1
        SNS_RESAMPLER_QUALITY_INTERPOLATED_FILTERED = 2
        SNS_RESAMPLER_QUALITY_INTERPOLATED = 3
  )");
  // payload is plain bytes next to payload_cfg_msg_id, so the schema says nothing about the
  // payload's layout, and a change to the embedded message does not show in this table.
  // threshold_val has no packed option and no max_count, so each value is written with its own
  // tag.
  ExpectFileTable("sns_threshold.proto", R"(
      import nanopb.proto
      import sns_std.proto
      import sns_std_sensor.proto
      import sns_resampler.proto
      message sns_threshold_config
        1 sensor_uid required sns_std_suid
        2 threshold_val repeated float
        3 threshold_type required sns_threshold_type
        4 payload_cfg_msg_id required uint32
        5 payload required bytes
      enum sns_threshold_msgid option [nanopb_enumopt] { long_names: false }
        SNS_THRESHOLD_MSGID_SNS_THRESHOLD_CONFIG = 512
      enum sns_threshold_type option [nanopb_enumopt] { long_names: false }
        SNS_THRESHOLD_TYPE_RELATIVE_VALUE = 0
        SNS_THRESHOLD_TYPE_RELATIVE_PERCENT = 1
        SNS_THRESHOLD_TYPE_ABSOLUTE = 2
        SNS_THRESHOLD_TYPE_ANGLE = 3
  )");
}

TEST(SensorcoreServiceDescriptorTest, SignalRemoteProcessorAndExternalService) {
  // The token's fields are fixed width, so a complete token takes 14 bytes whatever its values: a
  // tag and eight bytes for thread, then a tag and four bytes for flag. The id 1025 has no message
  // of that name in the table.
  ExpectFileTable("sns_signal_sensor.proto", R"(
      import nanopb.proto
      message sns_signal_sensor_req
        1 enable required bool
      message sns_signal_sensor_token
        1 thread required fixed64
        2 flag required fixed32
      enum sns_signal_sensor_msgid option [nanopb_enumopt] { long_names: false }
        SNS_SIGNAL_SENSOR_MSGID_SNS_SIGNAL_SENSOR_REQ = 512
        SNS_SIGNAL_SENSOR_MSGID_SNS_SIGNAL_SENSOR_TOKEN = 1024
        SNS_SIGNAL_SENSOR_MSGID_SNS_SIGNAL_SENSOR_NOTIFY = 1025
  )");
  // Neither proc_type nor event_type shows a default. An unset event_type reads as
  // SNS_REMOTE_PROC_STATE_SUSPEND, value 0, so a reader must test for presence before taking it as
  // a real suspend.
  ExpectFileTable("sns_remote_proc_state.proto", R"(
      import nanopb.proto
      import sns_std_type.proto
      message sns_remote_proc_state_config
        1 proc_type required sns_std_client_processor
      message sns_remote_proc_state_event
        1 proc_type required sns_std_client_processor
        2 event_type required sns_remote_proc_state_event_type
      enum sns_remote_proc_state_msgid option [nanopb_enumopt] { long_names: false }
        SNS_REMOTE_PROC_STATE_MSGID_SNS_REMOTE_PROC_STATE_CONFIG = 512
        SNS_REMOTE_PROC_STATE_MSGID_SNS_REMOTE_PROC_STATE_EVENT = 1024
      enum sns_remote_proc_state_event_type option [nanopb_enumopt] { long_names: false }
        SNS_REMOTE_PROC_STATE_SUSPEND = 0
        SNS_REMOTE_PROC_STATE_AWAKE = 1
  )");
  // The same field name has different numbers in the three messages: msg_id is 2 in the request
  // but 1 in the response and the indication, and payload is 4, 4 and 2. Bytes of one message
  // therefore cannot be parsed as another. The indication has no transaction_id. The int32 fields
  // are plain varints, so a negative transp_err takes ten bytes after its tag.
  ExpectFileTable("sns_ext_svc.proto", R"(
      import nanopb.proto
      message sns_ext_svc_req
        1 svc_id required sns_ext_svc
        2 msg_id required int32
        3 transaction_id optional int32
        4 payload required bytes
      message sns_ext_svc_resp
        1 msg_id required int32
        2 transp_err required int32
        3 transaction_id optional int32
        4 payload required bytes
      message sns_ext_svc_ind
        1 msg_id required int32
        2 payload required bytes
      enum sns_ext_svc_msgid option [nanopb_enumopt] { long_names: false }
        SNS_EXT_SVC_MSGID_SNS_EXT_SVC_REQ = 512
        SNS_EXT_SVC_MSGID_SNS_EXT_SVC_RESP = 768
        SNS_EXT_SVC_MSGID_SNS_EXT_SVC_IND = 1024
      enum sns_ext_svc option [nanopb_enumopt] { long_names: false }
        SNS_EXT_SVC_LOCATION = 0
  )");
}

TEST(SensorcoreServiceDescriptorTest, Simulation) {
  // Each sensor_info element needs suid and data_type, and one element without them makes the
  // whole header_info incomplete, while an empty info list is complete. The only message id, 1027,
  // has no message of that name here, and header_info has no id in this file.
  ExpectFileTable("sns_sim.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_std_type.proto
      message header_info
        1 info repeated header_info.sensor_info
        message sensor_info
          1 suid required sns_std_suid
          2 data_type required string
          3 attributes repeated sns_std_attr
      enum sns_sim_msgid option [nanopb_enumopt] { long_names: false }
        SNS_SIM_MSGID_SNS_SIM_END_OF_THE_FILE_EVENT = 1027
  )");
  // The legacy file shares two of the three imports of sns_sim.proto and declares no types, so the
  // second table stays valid when messages are added to the first file.
  ExpectFileTable("sns_sim_legacy.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
  )");
}

// Both files import sns_std.proto, and their error messages use sns_std_error, so the type name in
// these rows has to follow a rename there.
TEST(SensorcoreServiceDescriptorTest, AsyncComPortAndUart) {
  // The bus types skip 2. As the enum is closed, a received 2 would go to the unknown fields and
  // leave the required bus_type unset. All six configuration fields are required, and with
  // declared enum values they take 24 bytes: two enums of two bytes and four fixed32 of five, tags
  // included. num_vectors is separate from the repeated vectors and must be set even when the list
  // is empty. The id 1026 has no message of that name.
  ExpectFileTable("sns_async_com_port.proto", R"(
      import nanopb.proto
      import sns_std.proto
      message sns_async_com_port_config
        1 bus_type required sns_async_com_port_bus_type
        2 slave_control required fixed32
        3 reg_addr_type required sns_async_com_port_reg_addr_type
        4 min_bus_speed_kHz required fixed32
        5 max_bus_speed_kHz required fixed32
        6 bus_instance required fixed32
      message sns_async_com_port_vector
        1 operation required sns_async_com_port_operation_type
        2 reg_addr required fixed32
        3 num_bytes optional fixed32
        4 buffer optional bytes
      message sns_async_com_port_vector_rw
        1 num_vectors required fixed32
        2 vectors repeated sns_async_com_port_vector
      message sns_async_com_port_error
        1 reg_addr required fixed32
        2 num_bytes required fixed32
        3 error_code required sns_std_error
      enum sns_async_com_port_operation_type option [nanopb_enumopt] { long_names: false }
        SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ = 0
        SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE = 1
      enum sns_async_com_port_bus_type option [nanopb_enumopt] { long_names: false }
        SNS_ASYNC_COM_PORT_BUS_TYPE_I2C = 0
        SNS_ASYNC_COM_PORT_BUS_TYPE_SPI = 1
        SNS_ASYNC_COM_PORT_BUS_TYPE_I3C_SDR = 3
        SNS_ASYNC_COM_PORT_BUS_TYPE_I3C_HDR_DDR = 4
        SNS_ASYNC_COM_PORT_BUS_TYPE_I3C_I2C_LEGACY = 5
      enum sns_async_com_port_reg_addr_type option [nanopb_enumopt] { long_names: false }
        SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_8_BIT = 0
        SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_16_BIT = 1
        SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_32_BIT = 2
      enum sns_async_com_port_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ASYNC_COM_PORT_MSGID_SNS_ASYNC_COM_PORT_CONFIG = 512
        SNS_ASYNC_COM_PORT_MSGID_SNS_ASYNC_COM_PORT_VECTOR_RW = 1024
        SNS_ASYNC_COM_PORT_MSGID_SNS_ASYNC_COM_PORT_ERROR = 1025
        SNS_ASYNC_COM_PORT_MSGID_SNS_ASYNC_COM_PORT_REG = 1026
  )");
  // The defaults 460800 and 128 are what a reader gets for an unset field; they are not written.
  // Changing one alters the meaning of messages that omit the field while their bytes stay the
  // same, so both ends have to agree on it. transaction_id has no explicit default and reads as 0
  // when unset.
  ExpectFileTable("sns_async_uart.proto", R"(
      import nanopb.proto
      import sns_std.proto
      message sns_async_uart_config
        1 port_id required fixed32
        2 baud_rate optional fixed32 default=460800
        3 rx_buffer_length optional fixed32 default=128
      message sns_async_uart_tx_rx_buffer
        1 buffer required bytes
        2 transaction_id optional fixed32
      message sns_async_uart_ack_event
        1 error_code required sns_std_error
        2 transaction_id optional fixed32
      enum sns_async_uart_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ASYNC_UART_MSGID_SNS_ASYNC_UART_CONFIG = 512
        SNS_ASYNC_UART_MSGID_SNS_ASYNC_UART_TX_RX_BUFFER = 1024
        SNS_ASYNC_UART_MSGID_SNS_ASYNC_UART_ACK_EVENT = 1025
  )");
}

// This test checks the file twice, first through the table and then through the size of its
// serialized descriptor, so a schema change may need both expectations updated.
TEST(SensorcoreServiceDescriptorTest, SnsInterrupt) {
  // Message ids appear in declaration order, not by number, which is why 513 comes last, after
  // 1025. Drive strength v stands for 2 * (v + 1) mA, so 3 is 8 mA and the number is not the
  // current itself. interrupt_num is uint32 in the request but fixed32 in the event, so its tag is
  // 08 in one and 0D in the other. The max_size of 32 on ibi_data is a nanopb storage limit that
  // the C++ classes do not enforce.
  ExpectFileTable("sns_interrupt.proto", R"(
      import nanopb.proto
      message sns_interrupt_req
        1 interrupt_num required uint32
        2 interrupt_trigger_type required sns_interrupt_trigger_type
        3 interrupt_drive_strength required sns_interrupt_drive_strength
        4 interrupt_pull_type required sns_interrupt_pull_type
        5 is_chip_pin required bool
        6 skip_pin_config optional bool default=false
      message sns_ibi_req
        1 dynamic_slave_addr required uint32
        2 bus_instance required uint32
        3 ibi_data_bytes required fixed32
      message sns_interrupt_event
        1 interrupt_num required fixed32
        2 timestamp required fixed64
        3 ibi_data optional bytes option [nanopb] { max_size: 32 }
      enum sns_interrupt_msgid option [nanopb_enumopt] { long_names: false }
        SNS_INTERRUPT_MSGID_SNS_INTERRUPT_REQ = 512
        SNS_INTERRUPT_MSGID_SNS_IBI_REQ = 514
        SNS_INTERRUPT_MSGID_SNS_INTERRUPT_EVENT = 1024
        SNS_INTERRUPT_MSGID_SNS_INTERRUPT_REG_EVENT = 1025
        SNS_INTERRUPT_MSGID_SNS_INTERRUPT_IS_CLEARED = 513
      enum sns_interrupt_trigger_type option [nanopb_enumopt] { long_names: false }
        SNS_INTERRUPT_TRIGGER_TYPE_RISING = 0
        SNS_INTERRUPT_TRIGGER_TYPE_FALLING = 1
        SNS_INTERRUPT_TRIGGER_TYPE_DUAL_EDGE = 2
        SNS_INTERRUPT_TRIGGER_TYPE_HIGH = 3
        SNS_INTERRUPT_TRIGGER_TYPE_LOW = 4
      enum sns_interrupt_drive_strength option [nanopb_enumopt] { long_names: false }
        SNS_INTERRUPT_DRIVE_STRENGTH_2_MILLI_AMP = 0
        SNS_INTERRUPT_DRIVE_STRENGTH_4_MILLI_AMP = 1
        SNS_INTERRUPT_DRIVE_STRENGTH_6_MILLI_AMP = 2
        SNS_INTERRUPT_DRIVE_STRENGTH_8_MILLI_AMP = 3
        SNS_INTERRUPT_DRIVE_STRENGTH_10_MILLI_AMP = 4
        SNS_INTERRUPT_DRIVE_STRENGTH_12_MILLI_AMP = 5
        SNS_INTERRUPT_DRIVE_STRENGTH_14_MILLI_AMP = 6
        SNS_INTERRUPT_DRIVE_STRENGTH_16_MILLI_AMP = 7
      enum sns_interrupt_pull_type option [nanopb_enumopt] { long_names: false }
        SNS_INTERRUPT_PULL_TYPE_NO_PULL = 0
        SNS_INTERRUPT_PULL_TYPE_PULL_DOWN = 1
        SNS_INTERRUPT_PULL_TYPE_KEEPER = 2
        SNS_INTERRUPT_PULL_TYPE_PULL_UP = 3
  )");
  // The generated pool knows the schema files compiled into this binary and looks them up by the
  // name given to protoc, so the string must match that path exactly.
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("sns_interrupt.proto");
  // FindFileByName returns null for an unknown name. ASSERT_NE ends the test here, where EXPECT_NE
  // would go on to dereference the null pointer in the next line.
  ASSERT_NE(file, nullptr);
  // An exact size notices a change of length, such as a field name that grows by one letter, but
  // not a change that keeps the length, such as swapping the values 0 and 1 of two enum entries.
  // Update the number together with the schema.
  EXPECT_EQ(sensorcore_testing::SerializedDescriptorSize(*file), 1581u);
}

// Reflection lists ibi_config fifth, where it is declared, although its number
// is 8.
TEST(SensorcoreServiceDescriptorTest, SnsDae) {
  // Protobuf writes fields by number, so ibi_config follows accel_info on the wire despite its
  // place in this list. offset_cal and scale_cal are deprecated as fields 1 and 2 of the static
  // info and live on as 3 and 4 of the dynamic info, so the two messages are not interchangeable
  // although both are used under the name accel_info. For nanopb, a max_size of 32 on a string
  // includes the terminator, which leaves 31 characters for func_table_name. The ids 603 to 606
  // have no message of their own in this table.
  ExpectFileTable("sns_dae.proto", R"(
      import nanopb.proto
      import sns_std_type.proto
      import sns_interrupt.proto
      import sns_async_com_port.proto
      message sns_s4s_static_info
        1 st_reg_addr required int32
        2 st_reg_data optional int32
        3 dt_reg_addr required int32
      message sensor_to_phone_conversion
        1 ipaxis required uint32
        2 opaxis required uint32
        3 invert required bool
      message sns_accel_static_info
        1 offset_cal repeated float option deprecated: true [nanopb] { max_count: 3 }
        2 scale_cal repeated float option deprecated: true [nanopb] { max_count: 3 }
        3 accel_range required int32
        4 axis_map repeated sensor_to_phone_conversion option [nanopb] { max_count: 3 }
      message sns_accel_dynamic_info
        1 odr required float
        2 num_initial_invalid_samples required uint32
        3 offset_cal repeated float option [nanopb] { max_count: 3 }
        4 scale_cal repeated float option [nanopb] { max_count: 3 }
      message sns_polling_config_info
        1 polling_offset required fixed64
        2 polling_interval_ticks required fixed64
      message sns_dae_set_static_config
        1 func_table_name required string option [nanopb] { max_size: 32 }
        2 interrupt required int32
        3 axis_map repeated int32 option deprecated: true [nanopb] { max_count: 3 }
        4 irq_config optional sns_interrupt_req
        8 ibi_config optional sns_ibi_req
        5 s4s_config optional sns_s4s_static_info
        6 ascp_config required sns_async_com_port_config
        7 accel_info optional sns_accel_static_info
      message sns_dae_s4s_dynamic_config
        1 ideal_sync_offset required fixed64
        2 sync_interval required fixed64
        3 resolution_ratio required int32
        4 st_delay required int32
      message sns_dae_set_streaming_config
        1 dae_watermark required uint32
        2 data_age_limit_ticks optional fixed64
        3 polling_config optional sns_polling_config_info
        4 accel_info optional sns_accel_dynamic_info
        5 expected_get_data_bytes optional uint32
      message sns_dae_resp
        1 msg_id required int32
        2 err required sns_std_error
      message sns_dae_data_event
        1 timestamp required fixed64
        2 sensor_data required bytes
      message sns_dae_interrupt_event
        1 timestamp required fixed64
        2 registers required bytes option [nanopb] { max_size: 8 }
      enum sns_dae_msgid option [nanopb_enumopt] { long_names: false }
        SNS_DAE_MSGID_SNS_DAE_SET_STATIC_CONFIG = 600
        SNS_DAE_MSGID_SNS_DAE_S4S_DYNAMIC_CONFIG = 601
        SNS_DAE_MSGID_SNS_DAE_SET_STREAMING_CONFIG = 602
        SNS_DAE_MSGID_SNS_DAE_FLUSH_HW = 603
        SNS_DAE_MSGID_SNS_DAE_FLUSH_DATA_EVENTS = 604
        SNS_DAE_MSGID_SNS_DAE_PAUSE_SAMPLING = 605
        SNS_DAE_MSGID_SNS_DAE_PAUSE_S4S_SCHED = 606
        SNS_DAE_MSGID_SNS_DAE_RESP = 800
        SNS_DAE_MSGID_SNS_DAE_DATA_EVENT = 1200
        SNS_DAE_MSGID_SNS_DAE_INTERRUPT_EVENT = 1201
  )");
}

TEST(SensorcoreServiceDescriptorTest, SnsCameraVsync) {
  // All three fields are required, so a frame with counter 0 must still set it explicitly.
  // timestamp is fixed64 and takes nine bytes with its tag, while the two uint64 fields grow with
  // their values. The id's name leaves out the sns_camera_vsync part of the message name after its
  // prefix, so it cannot be derived from the message name as with sns_timer_sensor_config.
  ExpectFileTable("sns_camera_vsync.proto", R"(
      import nanopb.proto
      message sns_camera_vsync_interrupt_info
        1 camera_sensor_id required uint64
        2 counter required uint64
        3 timestamp required fixed64
      enum sns_camera_vsync_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CAMERA_VSYNC_MSGID_INTERRUPT_INFO = 1041
  )");
}

}  // namespace
