// Behaviour of the service and sensor-type classes beyond single wire rows:
// declared defaults read but never written, counts carried apart from their
// lists, sub-messages of other files deciding completeness, merging, and byte
// strings and lists past their nanopb bounds.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "nanopb.pb.h"
#include "sns_activity_recognition.pb.h"
#include "sns_amd.pb.h"
#include "sns_aont.pb.h"
#include "sns_async_com_port.pb.h"
#include "sns_async_uart.pb.h"
#include "sns_basic_gestures.pb.h"
#include "sns_cmc.pb.h"
#include "sns_dae.pb.h"
#include "sns_interrupt.pb.h"
#include "sns_sim.pb.h"
#include "sns_threshold.pb.h"
#include "sns_timer.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;

// Builds a message from text format while accepting missing required fields, so the merge tests
// can spell out only what they need: "baud_rate: 115200" lacks the required port_id and would fail
// a strict parse. A bad text is reported with its content but does not stop the test, because the
// fatal gtest macros need a function that returns void.
template <typename T>
T FromText(const std::string& text) {
  T message;
  TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
  return message;
}

// Writes the message and reads it back into a new one of the same type.
template <typename T>
T RoundTrip(const T& message) {
  T read;
  // Both directions use the partial variants, because several callers pass messages with missing
  // required fields, such as a batch whose num_vectors was cleared. The strict parse would return
  // false for those.
  EXPECT_TRUE(read.ParsePartialFromString(message.SerializePartialAsString()));
  return read;
}

TEST(SensorcoreServiceMessageTest, DeclaredDefaultsAreReadButNeverWritten) {
  sns_timer_sensor_config timer;
  EXPECT_EQ(timer.priority(), SNS_TIMER_PRIORITY_OTHER);
  EXPECT_FALSE(timer.is_dry_run());
  EXPECT_FALSE(timer.has_priority());
  // The getters above answer from the schema's defaults, not from stored values, so nothing is
  // present and nothing is written. The message is still incomplete, since its required fields are
  // absent.
  EXPECT_EQ(timer.ByteSizeLong(), 0u);
  EXPECT_FALSE(timer.IsInitialized());
  EXPECT_FALSE(timer.has_start_config());
  // Reading an absent sub-message returns the type's shared default instance and creates nothing,
  // so has_start_config() stays false. Only mutable_start_config() would make the field present.
  EXPECT_EQ(&timer.start_config(),
            &sns_timer_sensor_config_start_config_message::default_instance());
  timer.set_priority(SNS_TIMER_PRIORITY_S4S);
  timer.set_is_dry_run(true);
  timer.mutable_timeout_config()->set_low_timeout_delta(1);
  // Clear() puts back the declared default, not zero, and drops the sub-message that
  // mutable_timeout_config() created.
  timer.Clear();
  EXPECT_EQ(timer.priority(), SNS_TIMER_PRIORITY_OTHER);
  EXPECT_FALSE(timer.is_dry_run());
  EXPECT_FALSE(timer.has_timeout_config());
  // The registration's priority has no declared default: it reads the first value.
  EXPECT_EQ(sns_timer_sensor_reg_event().priority(), SNS_TIMER_PRIORITY_LOWEST);

  sns_async_uart_config uart;
  EXPECT_EQ(uart.baud_rate(), 460800u);
  EXPECT_EQ(uart.rx_buffer_length(), 128u);
  EXPECT_FALSE(uart.has_baud_rate());
  uart.set_port_id(1);
  // Five bytes are one tag and the four bytes of the fixed32 port_id. The two defaults of 460800
  // and 128 add nothing, so a reader takes them from its own schema.
  EXPECT_EQ(uart.SerializeAsString().size(), 5u);
  uart.set_baud_rate(9600);
  uart.clear_baud_rate();
  EXPECT_EQ(uart.baud_rate(), 460800u);
  sns_async_uart_config read;
  ASSERT_TRUE(read.ParseFromString(uart.SerializeAsString()));
  EXPECT_FALSE(read.has_baud_rate());
  EXPECT_FALSE(read.has_rx_buffer_length());
  EXPECT_EQ(read.rx_buffer_length(), 128u);

  // A declared default does not make a required field present.
  sns_amd_event amd;
  EXPECT_EQ(amd.state(), SNS_AMD_EVENT_TYPE_UNKNOWN);
  EXPECT_FALSE(amd.IsInitialized());
  // Setting the value the getter already returned changes presence only: the required field now
  // counts, and it is written as tag 08 and value 00.
  amd.set_state(SNS_AMD_EVENT_TYPE_UNKNOWN);
  EXPECT_TRUE(amd.IsInitialized());
  // The explicit length 2 matters here, since a std::string built from the bare literal would stop
  // at the zero byte and hold only 08.
  EXPECT_EQ(amd.SerializeAsString(), std::string("\x08\x00", 2));

  // Enums that start at 1 read 1 while absent, also after Clear().
  sns_basic_gestures_event gesture;
  EXPECT_EQ(gesture.state(), SNS_BASIC_GESTURES_EVENT_TYPE_PUSH);
  // Zero is not a member of this enum, so the parser keeps it as an unknown field and leaves state
  // absent. The getter then falls back to the first declared value.
  ASSERT_TRUE(gesture.ParsePartialFromString(std::string("\x08\x00", 2)));
  EXPECT_FALSE(gesture.has_state());
  EXPECT_EQ(gesture.state(), SNS_BASIC_GESTURES_EVENT_TYPE_PUSH);
  sns_cmc_event_data element;
  EXPECT_EQ(element.ms_state(), SNS_CMC_STATIONARY);
  EXPECT_EQ(element.ms_state_event(), SNS_MS_UNKNOWN);
  element.set_ms_state(SNS_CMC_BIKE);
  element.set_ms_state_event(SNS_MS_INACTIVE);
  element.Clear();
  EXPECT_EQ(element.ms_state(), SNS_CMC_STATIONARY);
  EXPECT_EQ(element.ms_state_event(), SNS_MS_UNKNOWN);

  sns_interrupt_req irq;
  EXPECT_FALSE(irq.skip_pin_config());
  EXPECT_EQ(irq.ByteSizeLong(), 0u);
}

// num_vectors and num_bytes travel as the peer sent them; consumers index by the
// list's and the buffer's own sizes. Nothing compares or corrects them.
TEST(SensorcoreServiceMessageTest, ComPortCountsAreCarriedAsGiven) {
  sns_async_com_port_vector_rw batch;
  batch.set_num_vectors(5);
  sns_async_com_port_vector* write = batch.add_vectors();
  write->set_operation(SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE);
  write->set_reg_addr(0x10);
  write->set_num_bytes(4);
  write->set_buffer(std::string("\x01", 1));
  sns_async_com_port_vector* read = batch.add_vectors();
  read->set_operation(SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ);
  read->set_reg_addr(0x11);
  read->set_num_bytes(0);
  read->set_buffer("abc");
  // Completeness looks at presence alone: num_vectors is set, and each transfer has its operation
  // and reg_addr. The count of 5 over two transfers, and the 4 over a one-byte buffer, play no
  // part in it.
  ASSERT_TRUE(batch.IsInitialized());

  const std::string bytes = batch.SerializeAsString();
  sns_async_com_port_vector_rw parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.num_vectors(), 5u);
  ASSERT_EQ(parsed.vectors_size(), 2);
  EXPECT_EQ(parsed.vectors(0).num_bytes(), 4u);
  EXPECT_EQ(parsed.vectors(0).buffer().size(), 1u);
  EXPECT_EQ(parsed.vectors(1).num_bytes(), 0u);
  EXPECT_EQ(parsed.vectors(1).buffer(), "abc");
  EXPECT_EQ(parsed.SerializeAsString(), bytes);

  // A count of 0 over three transfers, and transfers without a count.
  parsed.set_num_vectors(0);
  // The list holds its messages by pointer, so growing it does not move element 0, and the
  // reference passed to CopyFrom() stays valid while the third element is added.
  parsed.add_vectors()->CopyFrom(parsed.vectors(0));
  EXPECT_EQ(RoundTrip(parsed).num_vectors(), 0u);
  EXPECT_EQ(RoundTrip(parsed).vectors_size(), 3);
  // An absent count differs from a count of 0: the batch becomes incomplete, yet its three
  // transfers still travel through a partial write and read.
  parsed.clear_num_vectors();
  EXPECT_FALSE(parsed.IsInitialized());
  EXPECT_EQ(RoundTrip(parsed).vectors_size(), 3);
}

TEST(SensorcoreServiceMessageTest, DataAcquisitionMessagesOwnTheirSubMessages) {
  sns_dae_set_static_config config;
  config.set_func_table_name("lsm_dae");
  config.set_interrupt(1);
  sns_async_com_port_config* port = config.mutable_ascp_config();
  port->set_bus_type(SNS_ASYNC_COM_PORT_BUS_TYPE_I3C_SDR);
  port->set_slave_control(0x6A);
  port->set_reg_addr_type(SNS_ASYNC_COM_PORT_REG_ADDR_TYPE_8_BIT);
  port->set_min_bus_speed_khz(400);
  port->set_max_bus_speed_khz(12500);
  // IsInitialized() descends into each sub-message that is present, so one missing field in the
  // port makes the whole configuration incomplete.
  EXPECT_FALSE(config.IsInitialized());  // the port lacks bus_instance
  port->set_bus_instance(2);
  EXPECT_TRUE(config.IsInitialized());

  sns_interrupt_req* irq = config.mutable_irq_config();
  irq->set_interrupt_num(117);
  irq->set_interrupt_trigger_type(SNS_INTERRUPT_TRIGGER_TYPE_RISING);
  irq->set_interrupt_drive_strength(SNS_INTERRUPT_DRIVE_STRENGTH_2_MILLI_AMP);
  irq->set_interrupt_pull_type(SNS_INTERRUPT_PULL_TYPE_PULL_DOWN);
  EXPECT_FALSE(config.IsInitialized());  // the line lacks is_chip_pin
  irq->set_is_chip_pin(false);
  EXPECT_TRUE(config.IsInitialized());
  config.mutable_ibi_config()->set_dynamic_slave_addr(8);
  config.mutable_ibi_config()->set_bus_instance(1);
  EXPECT_FALSE(config.IsInitialized());
  config.mutable_ibi_config()->set_ibi_data_bytes(2);
  // Calling mutable_accel_info() is enough to make the optional field present, which brings its
  // own required fields into the check.
  config.mutable_accel_info()->add_axis_map()->set_ipaxis(0);
  EXPECT_FALSE(config.IsInitialized());  // no accel_range, the entry lacks opaxis and invert
  config.mutable_accel_info()->set_accel_range(8);
  config.mutable_accel_info()->mutable_axis_map(0)->set_opaxis(1);
  config.mutable_accel_info()->mutable_axis_map(0)->set_invert(true);
  ASSERT_TRUE(config.IsInitialized());

  sns_dae_set_static_config read;
  ASSERT_TRUE(read.ParseFromString(config.SerializeAsString()));
  EXPECT_EQ(read.irq_config().interrupt_num(), 117u);
  EXPECT_EQ(read.ascp_config().max_bus_speed_khz(), 12500u);
  EXPECT_EQ(read.ibi_config().ibi_data_bytes(), 2u);
  EXPECT_TRUE(read.accel_info().axis_map(0).invert());
  // Written by number: ibi_config (8) after accel_info (7), though declared fifth.
  const std::string bytes = read.SerializeAsString();
  // The ibi_config record closes the message and takes 11 bytes: tag 42, length 09, then 08 08, 10
  // 01 and 1D 02 00 00 00. Counting 11 back from the end therefore lands on its tag.
  EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 11]), 0x42);
  // field() takes a zero-based index in declaration order, so index 4 is the fifth declared field
  // and has nothing to do with the field number 8.
  EXPECT_EQ(sns_dae_set_static_config::descriptor()->field(4)->name(), "ibi_config");

  // An incomplete sub-message reads and only leaves its parent incomplete.
  read.mutable_irq_config()->clear_is_chip_pin();
  sns_dae_set_static_config partial;
  EXPECT_TRUE(partial.ParsePartialFromString(read.SerializePartialAsString()));
  EXPECT_FALSE(partial.IsInitialized());
  // The bytes are well formed, but the strict parse also demands every required field, at any
  // depth, and returns false because is_chip_pin is missing.
  EXPECT_FALSE(partial.ParseFromString(read.SerializePartialAsString()));
  // Clearing a sub-message field drops it and its requirements.
  partial.clear_irq_config();
  EXPECT_FALSE(partial.has_irq_config());
  EXPECT_TRUE(partial.IsInitialized());

  sns_dae_set_streaming_config streaming;
  streaming.set_dae_watermark(10);
  EXPECT_TRUE(streaming.IsInitialized());
  // An absent polling_config asks for nothing. Once it is present its polling_interval_ticks is
  // required, and accel_info does the same below with num_initial_invalid_samples.
  streaming.mutable_polling_config()->set_polling_offset(1);
  EXPECT_FALSE(streaming.IsInitialized());
  streaming.mutable_polling_config()->set_polling_interval_ticks(19200);
  EXPECT_TRUE(streaming.IsInitialized());
  streaming.mutable_accel_info()->set_odr(100.0f);
  EXPECT_FALSE(streaming.IsInitialized());
  streaming.mutable_accel_info()->set_num_initial_invalid_samples(3);
  EXPECT_TRUE(streaming.IsInitialized());
}

TEST(SensorcoreServiceMessageTest, MergingAppendsListsAndMergesSubMessages) {
  sns_async_uart_config uart = FromText<sns_async_uart_config>("port_id: 1 baud_rate: 9600");
  // Merging overwrites a scalar only if the source has it set, so port_id becomes 2 while
  // baud_rate keeps 9600. An unset baud_rate in the source does not bring back the default.
  uart.MergeFrom(FromText<sns_async_uart_config>("port_id: 2"));
  EXPECT_EQ(uart.baud_rate(), 9600u);
  EXPECT_EQ(uart.port_id(), 2u);
  uart.MergeFrom(FromText<sns_async_uart_config>("baud_rate: 115200"));
  EXPECT_EQ(uart.baud_rate(), 115200u);

  sns_async_com_port_vector_rw batch = FromText<sns_async_com_port_vector_rw>(
      "num_vectors: 1 vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_READ reg_addr: 1 }");
  batch.MergeFrom(FromText<sns_async_com_port_vector_rw>(
      "vectors { operation: SNS_ASYNC_COM_PORT_OPERATION_TYPE_WRITE reg_addr: 2 }"));
  EXPECT_EQ(batch.num_vectors(), 1u);
  // The count is a plain scalar and is replaced by 7, while the list, which was appended to, keeps
  // its two transfers.
  batch.MergeFrom(FromText<sns_async_com_port_vector_rw>("num_vectors: 7"));
  EXPECT_EQ(batch.num_vectors(), 7u);
  ASSERT_EQ(batch.vectors_size(), 2);
  EXPECT_EQ(batch.vectors(0).reg_addr(), 1u);
  EXPECT_EQ(batch.vectors(1).reg_addr(), 2u);

  sns_threshold_config threshold = FromText<sns_threshold_config>(
      "sensor_uid { suid_low: 1 } threshold_val: 1 threshold_type: SNS_THRESHOLD_TYPE_ANGLE");
  threshold.MergeFrom(FromText<sns_threshold_config>(
      "sensor_uid { suid_high: 2 } threshold_val: 2 threshold_val: 3 payload: \"p\""));
  EXPECT_EQ(threshold.ShortDebugString(),
            "sensor_uid { suid_low: 1 suid_high: 2 } threshold_val: 1 threshold_val: 2 "
            "threshold_val: 3 threshold_type: SNS_THRESHOLD_TYPE_ANGLE payload: \"p\"");

  // The older integer axis map is merged like any other list.
  sns_dae_set_static_config target = FromText<sns_dae_set_static_config>(
      "func_table_name: \"a\" interrupt: 1 axis_map: 1 irq_config { interrupt_num: 3 }");
  // irq_config is a single sub-message, so it is merged field by field: interrupt_num 3 comes from
  // the target and is_chip_pin from the source.
  target.MergeFrom(FromText<sns_dae_set_static_config>(
      "func_table_name: \"b\" axis_map: 2 axis_map: 3 irq_config { is_chip_pin: true } "
      "accel_info { accel_range: 4 }"));
  EXPECT_EQ(target.ShortDebugString(),
            "func_table_name: \"b\" interrupt: 1 axis_map: 1 axis_map: 2 axis_map: 3 "
            "irq_config { interrupt_num: 3 is_chip_pin: true } accel_info { accel_range: 4 }");

  header_info header = FromText<header_info>("info { data_type: \"a\" }");
  // Entries of a repeated message field are appended and not matched by position, so the result
  // has two sensors. Merging entry 1 into entry 0 has to be done explicitly, as below.
  header.MergeFrom(FromText<header_info>("info { data_type: \"b\" attributes { attr_id: 1 } }"));
  ASSERT_EQ(header.info_size(), 2);
  EXPECT_EQ(header.info(1).attributes_size(), 1);
  header.mutable_info(0)->MergeFrom(header.info(1));
  EXPECT_EQ(header.info(0).data_type(), "b");
  EXPECT_EQ(header.info(0).attributes_size(), 1);
}

// The nanopb bounds bind peers with fixed storage; this library builds, writes
// and reads past them unchanged.
TEST(SensorcoreServiceMessageTest, NanopbBoundsAreNotEnforced) {
  // Reads a field's limit from its nanopb option: max_size if that is set, otherwise max_count.
  // The field name must exist in the type, since the lookup returns null for an unknown name and
  // the result is dereferenced at once.
  auto bound = [](const google::protobuf::Descriptor* type, const char* field) {
    const NanoPBOptions& options = type->FindFieldByName(field)->options().GetExtension(nanopb);
    return options.has_max_size() ? options.max_size() : options.max_count();
  };
  const std::string name(40, 'n');
  sns_dae_set_static_config config;
  config.set_func_table_name(name);
  EXPECT_GT(name.size(), static_cast<size_t>(bound(config.descriptor(), "func_table_name")));
  EXPECT_EQ(RoundTrip(config).func_table_name(), name);

  sns_dae_interrupt_event registers;
  registers.set_timestamp(1);
  registers.set_registers("123456789");
  EXPECT_EQ(bound(registers.descriptor(), "registers"), 8);
  EXPECT_EQ(RoundTrip(registers).registers(), "123456789");

  sns_interrupt_event event;
  // One byte more than the bound of 32. The event also lacks its interrupt number and timestamp,
  // which RoundTrip() tolerates.
  event.set_ibi_data(std::string(33, '\xA5'));
  EXPECT_EQ(bound(event.descriptor(), "ibi_data"), 32);
  EXPECT_EQ(RoundTrip(event).ibi_data(), std::string(33, '\xA5'));

  sns_accel_dynamic_info dynamic;
  for (int i = 0; i < 5; ++i) dynamic.add_offset_cal(static_cast<float>(i));
  EXPECT_EQ(bound(dynamic.descriptor(), "offset_cal"), 3);
  EXPECT_EQ(RoundTrip(dynamic).offset_cal_size(), 5);

  sns_accel_static_info axes;
  // Each entry sets ipaxis alone and is incomplete, which does not affect how many entries are
  // carried.
  for (int i = 0; i < 4; ++i) axes.add_axis_map()->set_ipaxis(static_cast<uint32_t>(i));
  EXPECT_EQ(RoundTrip(axes).axis_map_size(), 4);

  sns_ar_event states;
  for (int i = 0; i < 5; ++i) states.add_states(SNS_AR_WALK);
  EXPECT_EQ(bound(states.descriptor(), "states"), 4);
  EXPECT_EQ(RoundTrip(states).states_size(), 5);

  sns_aont_data aont;
  for (int i = 0; i < 4; ++i) aont.add_aont(1.5f);
  EXPECT_EQ(bound(aont.descriptor(), "aont"), 3);
  EXPECT_EQ(RoundTrip(aont).aont_size(), 4);
}

}  // namespace
