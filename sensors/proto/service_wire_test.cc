// Wire rows of the service schema files: timer, resampler and threshold, signal
// sensor, remote processor state, external service, simulation, com port, UART,
// interrupts, data acquisition engine and camera vsync.
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// The body of a suid with suid_low 1 and suid_high 2: tags 09 and 11 each precede eight
// little-endian bytes. That makes 2 * (1 + 8) = 18 bytes, so a row that nests it writes a length
// of 12 (hex) in front. As a plain literal it joins the strings beside it at compile time.
#define SUID_1_2 "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00"
// The three required fields of sns_timer_sensor_config, written as 08 01 10 02 18 01. Rows append
// optional fields to this text, so any incompleteness they show comes from what they add.
#define TIMER_1_2_ON "start_time: 1 timeout_period: 2 is_periodic: true"

// A tag is the field number times 8 plus the wire type, so 38 is field 7 as a varint. An enum
// number the schema does not declare is kept as an unknown field and written after the known ones:
// priority 7 arrives first as 38 07, leaves last, and prints as "7: 7". The declared numbers used
// here are sparse: OTHER is 10 (0A), POLLING 50 (32) and S4S 100 (64).
TEST(SensorcoreServiceWireTest, Timer) {
  // A row holds a label, the message type, the input as text or hex, the bytes expected on
  // writing, whether the required fields are all present, and the expected text form. nullptr
  // stands where a row gives no text form, while "" is the text of an empty message. kParseFails
  // takes the place of the bytes for input that cannot be read, such as 22 04 08 03, which
  // announces four bytes and has two.
  RunWireCases({
      {"a new configuration writes nothing", "sns_timer_sensor_config", Text(""), "", false, ""},
      {"the three required fields", "sns_timer_sensor_config", Text(TIMER_1_2_ON),
       "08 01 10 02 18 01", true, TIMER_1_2_ON},
      {"with a start configuration", "sns_timer_sensor_config",
       Text(TIMER_1_2_ON " start_config { early_start_delta: 3 late_start_delta: 4 }"),
       "08 01 10 02 18 01 22 04 08 03 10 04", true, nullptr},
      {"a priority equal to its default is written", "sns_timer_sensor_config",
       Text(TIMER_1_2_ON " priority: SNS_TIMER_PRIORITY_OTHER"), "08 01 10 02 18 01 38 0A", true,
       TIMER_1_2_ON " priority: SNS_TIMER_PRIORITY_OTHER"},
      {"a priority between the sparse numbers stays unknown", "sns_timer_sensor_config",
       Hex("38 07 08 01 10 02 18 01"), "08 01 10 02 18 01 38 07", true, TIMER_1_2_ON " 7: 7"},
      {"fields are written in ascending number", "sns_timer_sensor_config",
       Hex("38 32 18 00 30 00 10 02 08 01"), "08 01 10 02 18 00 30 00 38 32", true,
       "start_time: 1 timeout_period: 2 is_periodic: false is_dry_run: false "
       "priority: SNS_TIMER_PRIORITY_POLLING"},
      {"a timeout configuration without its high delta", "sns_timer_sensor_config",
       Text(TIMER_1_2_ON " timeout_config { low_timeout_delta: 1 }"),
       "08 01 10 02 18 01 2A 02 08 01", false, nullptr},
      {"a timeout configuration without jitter ticks", "sns_timer_sensor_config",
       Text(TIMER_1_2_ON " timeout_config { low_timeout_delta: 1 high_timeout_delta: 2 }"),
       "08 01 10 02 18 01 2A 04 08 01 10 02", true, nullptr},
      {"start_time read as eight bytes stays unknown", "sns_timer_sensor_config",
       Hex("09 01 00 00 00 00 00 00 00"), "09 01 00 00 00 00 00 00 00", false,
       "1: 0x0000000000000001"},
      {"a registration without priority", "sns_timer_sensor_reg_event",
       Text("start_time: 1 timeout_period: 2 is_periodic: false is_dry_run: true"),
       "08 01 10 02 18 00 20 01", false, nullptr},
      {"a registration with the S4S priority", "sns_timer_sensor_reg_event",
       Text("start_time: 0 timeout_period: 0 is_periodic: false is_dry_run: false "
            "priority: SNS_TIMER_PRIORITY_S4S"),
       "08 00 10 00 18 00 20 00 28 64", true, nullptr},
      {"a negative priority stays unknown, sign-extended", "sns_timer_sensor_reg_event",
       Hex("28 FF FF FF FF FF FF FF FF FF 01"), "28 FF FF FF FF FF FF FF FF FF 01", false,
       "5: 18446744073709551615"},
      {"the largest uint64 takes ten bytes", "sns_timer_sensor_event",
       Text("requested_timeout_time: 18446744073709551615 timeout_time: 0"),
       "08 FF FF FF FF FF FF FF FF FF 01 10 00", true, nullptr},
      {"a nested configuration cut short", "sns_timer_sensor_config", Hex("22 04 08 03"),
       kParseFails, false, nullptr},
  });
}

// A known field number with the wrong wire type is treated like an unknown field. The resampler's
// rate is a float with tag 15 (field 2, four bytes), so 10 05, the same field as a varint, is
// carried along as "2: 5" and leaves the rate absent.
TEST(SensorcoreServiceWireTest, ResamplerAndThreshold) {
  // Expected bytes shared by the unpacked and the packed row, since both must be written alike.
  // After the suid come 1.0 as 15 00 00 80 3F, the type ABSOLUTE as 18 02, the message id 513 as
  // 20 81 04 (1 + 4 * 128) and an empty payload as 2A 00, which is present although it has no
  // bytes.
  const char* threshold_one =
      "0A 12 " SUID_1_2 " 15 00 00 80 3F 18 02 20 81 04 2A 00";
  // The parser accepts a repeated float in both encodings, but the writer uses the unpacked one
  // the schema declares. The packed run 12 08 holds 1.0 and 2.0, the 15 after it adds 3.0, and the
  // output repeats tag 15 three times. A run of length 5 fails because it is no multiple of four.
  // An empty threshold list leaves the message complete, as a repeated field cannot be required.
  RunWireCases({
      {"a resampler request", "sns_resampler_config",
       Text("sensor_uid { suid_low: 1 suid_high: 2 } resampled_rate: 10 "
            "rate_type: SNS_RESAMPLER_RATE_MINIMUM filter: false"),
       "0A 12 " SUID_1_2 " 15 00 00 20 41 18 01 20 00", true, nullptr},
      {"an undeclared rate type stays unknown", "sns_resampler_config",
       Hex("0A 12 " SUID_1_2 " 15 00 00 20 41 18 02 20 00"),
       "0A 12 " SUID_1_2 " 15 00 00 20 41 20 00 18 02", false,
       "sensor_uid { suid_low: 1 suid_high: 2 } resampled_rate: 10 filter: false 3: 2"},
      {"a suid without its high half", "sns_resampler_config",
       Text("sensor_uid { suid_low: 1 } resampled_rate: 1 rate_type: SNS_RESAMPLER_RATE_FIXED "
            "filter: true"),
       "0A 09 09 01 00 00 00 00 00 00 00 15 00 00 80 3F 18 00 20 01", false, nullptr},
      {"the rate read as a varint stays unknown", "sns_resampler_config", Hex("10 05"), "10 05",
       false, "2: 5"},
      {"an undeclared quality stays unknown", "sns_resampler_config_event", Hex("08 04"),
       "08 04", false, "1: 4"},
      {"one threshold written unpacked", "sns_threshold_config",
       Text("sensor_uid { suid_low: 1 suid_high: 2 } threshold_val: 1 "
            "threshold_type: SNS_THRESHOLD_TYPE_ABSOLUTE payload_cfg_msg_id: 513 payload: \"\""),
       threshold_one, true, nullptr},
      {"one threshold read packed", "sns_threshold_config",
       Hex("0A 12 " SUID_1_2 " 12 04 00 00 80 3F 18 02 20 81 04 2A 00"), threshold_one, true,
       nullptr},
      {"a packed run then an unpacked value", "sns_threshold_config",
       Hex("12 08 00 00 80 3F 00 00 00 40 15 00 00 40 40"),
       "15 00 00 80 3F 15 00 00 00 40 15 00 00 40 40", false,
       "threshold_val: 1 threshold_val: 2 threshold_val: 3"},
      {"no thresholds at all", "sns_threshold_config",
       Text("sensor_uid { suid_low: 1 suid_high: 2 } threshold_type: "
            "SNS_THRESHOLD_TYPE_RELATIVE_VALUE payload_cfg_msg_id: 0 payload: \"\""),
       "0A 12 " SUID_1_2 " 18 00 20 00 2A 00", true, nullptr},
      {"a packed run of length 5", "sns_threshold_config", Hex("12 05 00 00 80 3F 00"),
       kParseFails, false, nullptr},
  });
}

// Undeclared enum numbers behave here as in the timer rows, with one more effect: if the enum is a
// required field, the message becomes incomplete. Processor 5 lies beyond
// SNS_STD_CLIENT_PROCESSOR_CDSP (4), so 08 05 moves behind event_type and proc_type counts as
// missing.
TEST(SensorcoreServiceWireTest, SignalRemoteProcessorAndExternalService) {
  // Negative message and transaction ids are sign-extended to 64 bits before they are written as
  // varints, which takes ten bytes: -1 is nine times FF and then 01, and -2 starts with FE
  // instead. A field explicitly set to false or 0 is still written, so "enable: false" gives 08 00
  // and a complete request, while an unset enable gives no bytes and an incomplete one.
  RunWireCases({
      {"a token", "sns_signal_sensor_token", Text("thread: 1 flag: 2"),
       "09 01 00 00 00 00 00 00 00 15 02 00 00 00", true, "thread: 1 flag: 2"},
      {"a flag cut short", "sns_signal_sensor_token", Hex("15 02 00"), kParseFails, false,
       nullptr},
      {"enable set to false", "sns_signal_sensor_req", Text("enable: false"), "08 00", true,
       "enable: false"},
      {"enable never set", "sns_signal_sensor_req", Text(""), "", false, ""},
      {"a negative message id takes ten bytes", "sns_ext_svc_ind",
       Text("msg_id: -1 payload: \"\""), "08 FF FF FF FF FF FF FF FF FF 01 12 00", true,
       "msg_id: -1 payload: \"\""},
      {"an undeclared service stays unknown", "sns_ext_svc_req", Hex("08 01 10 05 22 01 AA"),
       "10 05 22 01 AA 08 01", false, "msg_id: 5 payload: \"\\252\" 1: 1"},
      {"a request for the location service", "sns_ext_svc_req",
       Text("svc_id: SNS_EXT_SVC_LOCATION msg_id: 7 transaction_id: -2 payload: \"x\""),
       "08 00 10 07 18 FE FF FF FF FF FF FF FF FF 01 22 01 78", true, nullptr},
      {"a response without transaction id", "sns_ext_svc_resp",
       Text("msg_id: 1 transp_err: 0 payload: \"x\""), "08 01 10 00 22 01 78", true, nullptr},
      {"a response without payload", "sns_ext_svc_resp", Text("msg_id: 1 transp_err: 0"),
       "08 01 10 00", false, nullptr},
      {"an undeclared processor stays unknown", "sns_remote_proc_state_event", Hex("08 05 10 01"),
       "10 01 08 05", false, "event_type: SNS_REMOTE_PROC_STATE_AWAKE 1: 5"},
      {"the compute processor is awake", "sns_remote_proc_state_event",
       Text("proc_type: SNS_STD_CLIENT_PROCESSOR_CDSP event_type: SNS_REMOTE_PROC_STATE_AWAKE"),
       "08 04 10 01", true, nullptr},
      {"an undeclared state stays unknown", "sns_remote_proc_state_event", Hex("08 01 10 02"),
       "08 01 10 02", false, "proc_type: SNS_STD_CLIENT_PROCESSOR_APSS 2: 2"},
      {"a configuration", "sns_remote_proc_state_config",
       Text("proc_type: SNS_STD_CLIENT_PROCESSOR_SSC"), "08 00", true, nullptr},
  });
}

// The lengths nest: one sensor is 2 + 18 bytes of suid plus 2 + 3 bytes for "abc", which is 25 and
// appears as 19 (hex) in the outer record. Without the data type 20 bytes remain, hence 14. An
// empty header is complete, because its list asks for no entry, but each entry present must be
// complete itself.
TEST(SensorcoreServiceWireTest, Simulation) {
  // A singular sub-message that occurs twice on the wire is merged: the first suid record brings
  // suid_low, the second suid_high, and one suid of 18 bytes is written. The singular string next
  // to it keeps only its last value, "b". Repeated info records are appended instead. A data type
  // of FF FE is kept byte for byte, and that row is incomplete only because it has no suid.
  RunWireCases({
      {"an empty header", "header_info", Text(""), "", true, ""},
      {"one sensor", "header_info",
       Text("info { suid { suid_low: 1 suid_high: 2 } data_type: \"abc\" }"),
       "0A 19 0A 12 " SUID_1_2 " 12 03 61 62 63", true, nullptr},
      {"a sensor without data type", "header_info",
       Text("info { suid { suid_low: 1 suid_high: 2 } }"), "0A 14 0A 12 " SUID_1_2, false,
       nullptr},
      {"a data type that is not UTF-8", "header_info.sensor_info", Hex("12 02 FF FE"),
       "12 02 FF FE", false, "data_type: \"\\377\\376\""},
      {"an attribute without value", "header_info.sensor_info",
       Text("suid { suid_low: 1 suid_high: 2 } data_type: \"a\" attributes { attr_id: 1 }"),
       "0A 12 " SUID_1_2 " 12 01 61 1A 02 08 01", false, nullptr},
      {"two suid records merge, the last data type wins", "header_info.sensor_info",
       Hex("0A 09 09 01 00 00 00 00 00 00 00 12 01 61 0A 09 11 02 00 00 00 00 00 00 00 "
           "12 01 62"),
       "0A 12 " SUID_1_2 " 12 01 62", true,
       "suid { suid_low: 1 suid_high: 2 } data_type: \"b\""},
      {"sensors are appended in wire order", "header_info",
       Hex("0A 03 12 01 61 0A 03 12 01 62"), "0A 03 12 01 61 0A 03 12 01 62", false,
       "info { data_type: \"a\" } info { data_type: \"b\" }"},
  });
}

// A complete port configuration for embedding in other messages, with the same content as
// ASCP_HEX; change the two together. Text format uses the field names as the schema spells them,
// hence the capital H in min_bus_speed_kHz, while the generated C++ accessors are all lower case.
#define ASCP_TEXT                                                                   \
  "bus_type: SNS_ASYNC_COM_PORT_BUS_TYPE_SPI slave_control: 0 reg_addr_type: "      \
  "SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_8_BIT min_bus_speed_kHz: 1 max_bus_speed_kHz: 2 " \
  "bus_instance: 3"
// The 24 bytes of ASCP_TEXT: two varint fields of 2 bytes and four fixed32 fields of 5 bytes, 4 +
// 20 in all. Rows that nest it write 32 18 in front, and that 18 (hex) has to follow any change of
// the length.
#define ASCP_HEX "08 01 15 00 00 00 00 18 00 25 01 00 00 00 2D 02 00 00 00 35 03 00 00 00"

// The declared bus type numbers have a gap: SPI is 1 and I3C_SDR is 3, so 2 is carried as an
// unknown field and moves to the end. Fixed32 values are little-endian: 400 is 0x190 and is
// written 90 01 00 00, and 800 is 0x320, written 20 03 00 00.
TEST(SensorcoreServiceWireTest, AsyncComPort) {
  // In the row with a count of 5, the first transfer takes 2 + 5 + 5 = 12 bytes (0C) and the
  // second 2 + 5 + 3 = 10 (0A). The count is written first whatever its place in the input,
  // because its field number is 1, while the transfers keep their order among themselves. A
  // repeated count is simply replaced by the last one. Only operation and reg_addr are needed for
  // a transfer to be complete; num_bytes and buffer may both be absent.
  RunWireCases({
      {"a configuration", "sns_async_com_port_config",
       Text("bus_type: SNS_ASYNC_COM_PORT_BUS_TYPE_I3C_SDR slave_control: 1 reg_addr_type: "
            "SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_16_BIT min_bus_speed_kHz: 400 "
            "max_bus_speed_kHz: 800 bus_instance: 2"),
       "08 03 15 01 00 00 00 18 01 25 90 01 00 00 2D 20 03 00 00 35 02 00 00 00", true, nullptr},
      {"bus type 2 is no member", "sns_async_com_port_config",
       Hex("08 02 15 01 00 00 00 18 00 25 90 01 00 00 2D 20 03 00 00 35 00 00 00 00"),
       "15 01 00 00 00 18 00 25 90 01 00 00 2D 20 03 00 00 35 00 00 00 00 08 02", false,
       "slave_control: 1 reg_addr_type: SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_8_BIT "
       "min_bus_speed_kHz: 400 max_bus_speed_kHz: 800 bus_instance: 0 1: 2"},
      {"a negative address width stays unknown", "sns_async_com_port_config",
       Hex("18 FF FF FF FF FF FF FF FF FF 01"), "18 FF FF FF FF FF FF FF FF FF 01", false,
       "3: 18446744073709551615"},
      {"a count of 5 over two transfers", "sns_async_com_port_vector_rw",
       Text("num_vectors: 5 vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ "
            "reg_addr: 16 num_bytes: 2 } vectors { operation: "
            "SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE reg_addr: 17 buffer: \"\\001\" }"),
       "0D 05 00 00 00 12 0C 08 00 15 10 00 00 00 1D 02 00 00 00 12 0A 08 01 15 11 00 00 00 "
       "22 01 01",
       true, nullptr},
      {"a count without transfers", "sns_async_com_port_vector_rw", Text("num_vectors: 3"),
       "0D 03 00 00 00", true, "num_vectors: 3"},
      {"a transfer without register address", "sns_async_com_port_vector_rw",
       Text("num_vectors: 1 vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ }"),
       "0D 01 00 00 00 12 02 08 00", false, nullptr},
      {"transfers without a count", "sns_async_com_port_vector_rw",
       Text("vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ reg_addr: 1 }"),
       "12 07 08 00 15 01 00 00 00", false, nullptr},
      {"the last count wins", "sns_async_com_port_vector_rw",
       Hex("0D 01 00 00 00 0D 02 00 00 00"), "0D 02 00 00 00", true, "num_vectors: 2"},
      {"transfers are appended in wire order", "sns_async_com_port_vector_rw",
       Hex("12 07 08 01 15 02 00 00 00 0D 02 00 00 00 12 07 08 00 15 01 00 00 00"),
       "0D 02 00 00 00 12 07 08 01 15 02 00 00 00 12 07 08 00 15 01 00 00 00", true,
       "num_vectors: 2 vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE reg_addr: 2 "
       "} vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ reg_addr: 1 }"},
      {"a write without buffer", "sns_async_com_port_vector",
       Text("operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE reg_addr: 1"),
       "08 01 15 01 00 00 00", true, nullptr},
      {"an error code 8 stays unknown", "sns_async_com_port_error",
       Hex("0D 10 00 00 00 15 01 00 00 00 18 08"), "0D 10 00 00 00 15 01 00 00 00 18 08", false,
       "reg_addr: 16 num_bytes: 1 3: 8"},
      {"a transfer cut short", "sns_async_com_port_vector_rw", Hex("12 07 08 01 15 02"),
       kParseFails, false, nullptr},
  });
}

// Presence decides what is written, not a comparison with the default. A baud rate set to 460800
// (0x70800) goes out as 15 00 08 07 00, although leaving it unset would read the same.
TEST(SensorcoreServiceWireTest, AsyncUart) {
  // The required buffer is satisfied by zero bytes, written as 0A 00, but not by a transaction id
  // alone. The id is a fixed32, so its largest value 4294967295 takes the same four bytes as any
  // other, here FF FF FF FF.
  RunWireCases({
      {"a port alone", "sns_async_uart_config", Hex("0D 01 00 00 00"), "0D 01 00 00 00", true,
       "port_id: 1"},
      {"a baud rate equal to its default is written", "sns_async_uart_config",
       Text("port_id: 1 baud_rate: 460800"), "0D 01 00 00 00 15 00 08 07 00", true, nullptr},
      {"a configuration without port", "sns_async_uart_config",
       Text("baud_rate: 9600 rx_buffer_length: 64"), "15 80 25 00 00 1D 40 00 00 00", false,
       nullptr},
      {"an empty buffer counts", "sns_async_uart_tx_rx_buffer", Text("buffer: \"\""), "0A 00",
       true, "buffer: \"\""},
      {"a transaction id alone", "sns_async_uart_tx_rx_buffer", Text("transaction_id: 7"),
       "15 07 00 00 00", false, nullptr},
      {"an error code 8 stays unknown", "sns_async_uart_ack_event", Hex("08 08"), "08 08", false,
       "1: 8"},
      {"an acknowledgement", "sns_async_uart_ack_event",
       Text("error_code: SNS_STD_ERROR_NO_ERROR transaction_id: 4294967295"),
       "08 00 15 FF FF FF FF", true, nullptr},
  });
}

// The first four required fields of an interrupt request, written as 08 01 10 04 18 07 20 03.
// is_chip_pin is left out on purpose, so a row can add it with either value or show that the
// request is incomplete without it.
#define IRQ_TEXT                                                                 \
  "interrupt_num: 1 interrupt_trigger_type: SNS_INTERRUPT_TRIGGER_TYPE_LOW "      \
  "interrupt_drive_strength: SNS_INTERRUPT_DRIVE_STRENGTH_16_MILLI_AMP "         \
  "interrupt_pull_type: SNS_INTERRUPT_PULL_TYPE_PULL_UP"

// The request's interrupt number is a varint with tag 08, but the event's is a fixed32 with tag
// 0D. The bytes 08 05 are therefore an unknown field to the event, and its interrupt number stays
// absent.
TEST(SensorcoreServiceWireTest, Interrupts) {
  // A bool accepts any varint and is written back as 0 or 1: 28 FF 01 carries 255, reads as true
  // and leaves as 28 01, so the bytes can change in a round trip without a change of meaning.
  // Trigger type 5 lies just past SNS_INTERRUPT_TRIGGER_TYPE_LOW (4), drive strength 8 past the 7
  // of 16 milliamperes, and pull 4 past PULL_UP (3); each is kept as an unknown field.
  RunWireCases({
      {"a new request writes nothing", "sns_interrupt_req", Text(""), "", false, ""},
      {"a pin without skip_pin_config", "sns_interrupt_req", Text(IRQ_TEXT " is_chip_pin: false"),
       "08 01 10 04 18 07 20 03 28 00", true, IRQ_TEXT " is_chip_pin: false"},
      {"skip_pin_config set to its default is written", "sns_interrupt_req",
       Text(IRQ_TEXT " is_chip_pin: true skip_pin_config: false"),
       "08 01 10 04 18 07 20 03 28 01 30 00", true, nullptr},
      {"a pin without is_chip_pin", "sns_interrupt_req", Text(IRQ_TEXT),
       "08 01 10 04 18 07 20 03", false, IRQ_TEXT},
      {"trigger type 5 stays unknown", "sns_interrupt_req", Hex("08 01 10 05 18 00 20 00 28 00"),
       "08 01 18 00 20 00 28 00 10 05", false,
       "interrupt_num: 1 interrupt_drive_strength: SNS_INTERRUPT_DRIVE_STRENGTH_2_MILLI_AMP "
       "interrupt_pull_type: SNS_INTERRUPT_PULL_TYPE_NO_PULL is_chip_pin: false 2: 5"},
      {"drive strength 8 and pull 4 stay unknown", "sns_interrupt_req", Hex("18 08 20 04"),
       "18 08 20 04", false, "3: 8 4: 4"},
      {"a chip pin read from any non-zero varint", "sns_interrupt_req", Hex("28 FF 01"), "28 01",
       false, "is_chip_pin: true"},
      {"an in-band interrupt", "sns_ibi_req",
       Text("dynamic_slave_addr: 8 bus_instance: 1 ibi_data_bytes: 2"),
       "08 08 10 01 1D 02 00 00 00", true, nullptr},
      {"an in-band interrupt without its byte count", "sns_ibi_req",
       Text("dynamic_slave_addr: 8 bus_instance: 1"), "08 08 10 01", false, nullptr},
      {"an event without IBI data", "sns_interrupt_event", Text("interrupt_num: 5 timestamp: 258"),
       "0D 05 00 00 00 11 02 01 00 00 00 00 00 00", true, "interrupt_num: 5 timestamp: 258"},
      {"an event without timestamp", "sns_interrupt_event", Text("interrupt_num: 5"),
       "0D 05 00 00 00", false, "interrupt_num: 5"},
      {"the event's interrupt number read as a varint stays unknown", "sns_interrupt_event",
       Hex("08 05"), "08 05", false, "1: 5"},
      {"a timestamp cut short", "sns_interrupt_event", Hex("11 02 01 00"), kParseFails, false,
       nullptr},
  });
}

// A static configuration needs func_table_name, interrupt and ascp_config, and each nested message
// that is present must be complete too. The rows about irq_config and ibi_config include a full
// port, so the one missing nested field alone makes them incomplete. Dropping bus_instance
// shortens the port from 24 to 19 bytes, which is why its length reads 13 (hex) there.
TEST(SensorcoreServiceWireTest, DataAcquisitionEngine) {
  // The integer axis map is read in unpacked form (tag 18), packed form (tag 1A) or a mix, and is
  // written unpacked in the order received; -1 takes ten bytes. The calibration floats behave
  // alike: 0A 08 holds two of them and comes out as two records with tag 0D. In the streaming row
  // without a samples count, odr 100 is 00 00 C8 42, and the two floats with their tags fill the
  // length 0A.
  RunWireCases({
      {"a static configuration with its bus port", "sns_dae_set_static_config",
       Text("func_table_name: \"f\" interrupt: 1 ascp_config { " ASCP_TEXT " }"),
       "0A 01 66 10 01 32 18 " ASCP_HEX, true, nullptr},
      {"a static configuration without bus port", "sns_dae_set_static_config",
       Text("func_table_name: \"f\" interrupt: 1"), "0A 01 66 10 01", false, nullptr},
      {"a bus port without bus_instance", "sns_dae_set_static_config",
       Text("func_table_name: \"f\" interrupt: 1 ascp_config { bus_type: "
            "SNS_ASYNC_COM_PORT_BUS_TYPE_SPI slave_control: 0 reg_addr_type: "
            "SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_8_BIT min_bus_speed_kHz: 1 max_bus_speed_kHz: 2 }"),
       "0A 01 66 10 01 32 13 08 01 15 00 00 00 00 18 00 25 01 00 00 00 2D 02 00 00 00", false,
       nullptr},
      {"an interrupt line without is_chip_pin", "sns_dae_set_static_config",
       Text("func_table_name: \"f\" interrupt: 1 irq_config { interrupt_num: 1 "
            "interrupt_trigger_type: SNS_INTERRUPT_TRIGGER_TYPE_RISING interrupt_drive_strength: "
            "SNS_INTERRUPT_DRIVE_STRENGTH_2_MILLI_AMP interrupt_pull_type: "
            "SNS_INTERRUPT_PULL_TYPE_NO_PULL } ascp_config { " ASCP_TEXT " }"),
       "0A 01 66 10 01 22 08 08 01 10 00 18 00 20 00 32 18 " ASCP_HEX, false, nullptr},
      {"an in-band interrupt without its byte count", "sns_dae_set_static_config",
       Text("func_table_name: \"f\" interrupt: 1 ibi_config { dynamic_slave_addr: 8 "
            "bus_instance: 1 } ascp_config { " ASCP_TEXT " }"),
       "0A 01 66 10 01 32 18 " ASCP_HEX " 42 04 08 08 10 01", false, nullptr},
      // ibi_config is declared fifth but written last, by its number 8 (the text
      // form lists fields by number too).
      {"fields 1, 2, 6 and 8 go out in that order", "sns_dae_set_static_config",
       Hex("42 09 08 08 10 01 1D 02 00 00 00 0A 01 66 32 18 " ASCP_HEX " 10 01"),
       "0A 01 66 10 01 32 18 " ASCP_HEX " 42 09 08 08 10 01 1D 02 00 00 00", true,
       "func_table_name: \"f\" interrupt: 1 ascp_config { " ASCP_TEXT " } ibi_config { "
       "dynamic_slave_addr: 8 bus_instance: 1 ibi_data_bytes: 2 }"},
      {"the older integer axis map, unpacked", "sns_dae_set_static_config",
       Hex("18 01 18 02 18 03 18 04"), "18 01 18 02 18 03 18 04", false,
       "axis_map: 1 axis_map: 2 axis_map: 3 axis_map: 4"},
      {"the older integer axis map, packed", "sns_dae_set_static_config", Hex("1A 03 01 02 03"),
       "18 01 18 02 18 03", false, "axis_map: 1 axis_map: 2 axis_map: 3"},
      {"the older integer axis map, mixed, with a negative entry", "sns_dae_set_static_config",
       Hex("18 01 1A 02 02 03 18 FF FF FF FF FF FF FF FF FF 01"),
       "18 01 18 02 18 03 18 FF FF FF FF FF FF FF FF FF 01", false,
       "axis_map: 1 axis_map: 2 axis_map: 3 axis_map: -1"},
      {"a bus port cut short", "sns_dae_set_static_config", Hex("32 18 08 01"), kParseFails,
       false, nullptr},
      {"the older calibration fields are still carried", "sns_accel_static_info",
       Text("offset_cal: 1 scale_cal: 2 accel_range: 4"), "0D 00 00 80 3F 15 00 00 00 40 18 04",
       true, "offset_cal: 1 scale_cal: 2 accel_range: 4"},
      {"older calibration read packed", "sns_accel_static_info",
       Hex("0A 08 00 00 80 3F 00 00 00 40 18 04"), "0D 00 00 80 3F 0D 00 00 00 40 18 04", true,
       "offset_cal: 1 offset_cal: 2 accel_range: 4"},
      {"four axis map entries", "sns_accel_static_info",
       Text("accel_range: 2 axis_map { ipaxis: 0 opaxis: 1 invert: false } axis_map { ipaxis: 1 "
            "opaxis: 0 invert: true } axis_map { ipaxis: 2 opaxis: 2 invert: false } axis_map { "
            "ipaxis: 3 opaxis: 3 invert: true }"),
       "18 02 22 06 08 00 10 01 18 00 22 06 08 01 10 00 18 01 22 06 08 02 10 02 18 00 "
       "22 06 08 03 10 03 18 01",
       true, nullptr},
      {"an axis map entry without invert", "sns_accel_static_info",
       Text("accel_range: 2 axis_map { ipaxis: 0 opaxis: 1 }"), "18 02 22 04 08 00 10 01", false,
       nullptr},
      {"S4S dynamic configuration with full fixed64 widths", "sns_dae_s4s_dynamic_config",
       Text("ideal_sync_offset: 1 sync_interval: 18446744073709551615 resolution_ratio: -2 "
            "st_delay: 0"),
       "09 01 00 00 00 00 00 00 00 11 FF FF FF FF FF FF FF FF 18 FE FF FF FF FF FF FF FF FF 01 "
       "20 00",
       true, nullptr},
      {"streaming with a watermark alone", "sns_dae_set_streaming_config",
       Text("dae_watermark: 10"), "08 0A", true, "dae_watermark: 10"},
      {"a polling schedule without its interval", "sns_dae_set_streaming_config",
       Text("dae_watermark: 10 polling_config { polling_offset: 1 }"),
       "08 0A 1A 09 09 01 00 00 00 00 00 00 00", false, nullptr},
      {"dynamic accelerometer information without samples count", "sns_dae_set_streaming_config",
       Text("dae_watermark: 1 accel_info { odr: 100 offset_cal: 1 }"),
       "08 01 22 0A 0D 00 00 C8 42 1D 00 00 80 3F", false, nullptr},
      {"a response to a negative message id", "sns_dae_resp",
       Text("msg_id: -1 err: SNS_STD_ERROR_NO_ERROR"),
       "08 FF FF FF FF FF FF FF FF FF 01 10 00", true, "msg_id: -1 err: SNS_STD_ERROR_NO_ERROR"},
      {"an error 8 stays unknown", "sns_dae_resp", Hex("08 01 10 08"), "08 01 10 08", false,
       "msg_id: 1 2: 8"},
      {"registers of nine bytes", "sns_dae_interrupt_event",
       Text("timestamp: 1 registers: \"123456789\""),
       "09 01 00 00 00 00 00 00 00 12 09 31 32 33 34 35 36 37 38 39", true, nullptr},
      {"a data event with empty data", "sns_dae_data_event",
       Text("timestamp: 0 sensor_data: \"\""), "09 00 00 00 00 00 00 00 00 12 00", true, nullptr},
  });
}

// All three fields are required. The camera id and the counter are varints, the timestamp is a
// fixed64, so only the first two vary in size. At their largest the message takes (1 + 10) + (1 +
// 10) + (1 + 8) = 31 bytes; the smallest complete one takes 2 + 2 + 9 = 13.
TEST(SensorcoreServiceWireTest, CameraVsync) {
  // Counter 300 is AC 02: the low seven bits are 44, with the continuation bit AC, and 2 * 128
  // makes up the rest. In 10 FF that bit announces another byte which never comes, so the whole
  // parse fails, even though the camera id before it was well formed. A timestamp sent as 18 05 is
  // well formed but of the wrong wire type, so it is kept as unknown and the event stays
  // incomplete.
  RunWireCases({
      {"the smallest complete event", "sns_camera_vsync_interrupt_info",
       Text("camera_sensor_id: 0 counter: 1 timestamp: 258"),
       "08 00 10 01 19 02 01 00 00 00 00 00 00", true,
       "camera_sensor_id: 0 counter: 1 timestamp: 258"},
      {"the largest complete event, 31 bytes", "sns_camera_vsync_interrupt_info",
       Text("camera_sensor_id: 18446744073709551615 counter: 18446744073709551615 "
            "timestamp: 18446744073709551615"),
       "08 FF FF FF FF FF FF FF FF FF 01 10 FF FF FF FF FF FF FF FF FF 01 "
       "19 FF FF FF FF FF FF FF FF",
       true, nullptr},
      {"counter 300", "sns_camera_vsync_interrupt_info", Text("counter: 300"), "10 AC 02", false,
       "counter: 300"},
      {"an event without timestamp", "sns_camera_vsync_interrupt_info", Hex("08 01 10 02"),
       "08 01 10 02", false, "camera_sensor_id: 1 counter: 2"},
      {"a timestamp read as a varint stays unknown", "sns_camera_vsync_interrupt_info",
       Hex("18 05 08 01"), "08 01 18 05", false, "camera_sensor_id: 1 3: 5"},
      {"the last camera id wins", "sns_camera_vsync_interrupt_info", Hex("08 01 08 02"), "08 02",
       false, "camera_sensor_id: 2"},
      {"a timestamp cut short", "sns_camera_vsync_interrupt_info", Hex("19 02 01"), kParseFails,
       false, nullptr},
      {"a counter that does not end", "sns_camera_vsync_interrupt_info", Hex("08 01 10 FF"),
       kParseFails, false, nullptr},
  });
}

}  // namespace
