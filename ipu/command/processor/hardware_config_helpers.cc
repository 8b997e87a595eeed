/*
 * Turns the plain hardware configuration record into a protobuf message by copying field by field,
 * in one direction only. The record is normally given its defaults by the initializer, then
 * adjusted, then passed to the conversion, which empties the message, runs the version check and
 * only then writes. Nested records become submessages owned by the message; the stencil processor
 * and the line buffer pool are repeated fields there. No state is kept between calls, so the
 * result depends on the record alone.
 */
#include "ipu/command/processor/hardware_config_helpers.h"

#include "base/logging.h"

// Assigns a freshly built record over the old one, so it also resets a record that was already in
// use. The pointer is dereferenced unconditionally and must not be null.
void InitHardwareConfigRecord(RuntimeHardwareConfig* record) { *record = RuntimeHardwareConfig(); }

// One upper bound is enough because the parameter is unsigned: a negative number converted to it
// wraps to a large value, so -1 arrives as 4294967295 and is rejected. LOG(FATAL) ends the
// process, so whenever this function returns, the value is within range.
void CheckHardwareVersionMajor(uint32_t value) {
  if (value > proto::HardwareConfig::ORMSGATE_MAJOR) {
    LOG(FATAL) << "Invalid HardwareVersionMajor of " << value;
  }
}

void HardwareConfigToProto(const RuntimeHardwareConfig& record, proto::HardwareConfig* message) {
  // Needed because the add_ calls below append: without it, a message converted twice would hold
  // two stencil processor and two pool entries. It also drops old values of fields that this
  // function never sets.
  message->Clear();
  // Must come before the cast to the enum further down, so that a number with no enumerator never
  // reaches the setter. A record holding 6 passes, one holding 7 stops here.
  CheckHardwareVersionMajor(static_cast<uint32_t>(record.hardware_version_major));

  // The counts are copied as plain numbers and do not drive a loop: with 4 stencil processors the
  // message says 4, yet the repeated field below gets one entry that describes them.
  message->set_num_stencil_processors(record.num_stencil_processors);
  message->set_num_line_buffer_pools(record.num_line_buffer_pools);
  message->set_clock_period_ps(record.clock_period_ps);
  message->set_stp_clock_period_ps(record.stp_clock_period_ps);
  message->set_hardware_id(record.hardware_id);
  message->set_has_mipi(record.has_mipi);
  // The setter accepts only the enum type, hence the cast. It keeps the number, and the check
  // above has already confined it to the listed versions.
  message->set_hardware_version_major(
      static_cast<proto::HardwareConfig::HardwareVersionMajor>(record.hardware_version_major));
  message->set_hardware_version_minor(record.hardware_version_minor);
  message->set_hardware_version_increment(record.hardware_version_increment);
  message->set_isa_version(static_cast<proto::HardwareConfig::IsaVersion>(record.isa_version));
  message->set_has_jqs(record.has_jqs);
  message->set_execution_platform(
      static_cast<proto::HardwareConfig::ExecutionPlatform>(record.execution_platform));
  message->set_temperature_in_c(record.temperature_in_c);
  message->set_voltage_in_volts(record.voltage_in_volts);
  message->set_process_in_nm(record.process_in_nm);
  message->set_ddr_type(static_cast<proto::HardwareConfig::DdrType>(record.ddr_type));

  const hwcfg::StencilProcessorConfig& stp = record.stencil_processor_config;
  // The new entry belongs to the message, so the pointer is only borrowed and must not be deleted.
  // The setters copy the strings as well, which leaves the message independent of the record's
  // lifetime.
  proto::StencilProcessorConfig* stp_message = message->add_stencil_processor_config();
  stp_message->set_name(stp.name);
  stp_message->set_type(stp.type);
  // Asking for the mutable submessage creates it and marks it present, even if every value written
  // into it equals its default.
  proto::SheetGeneratorConfig* sheet_generator = stp_message->mutable_sheet_generator_config();
  sheet_generator->set_transaction_register_base(
      stp.sheet_generator_config.transaction_register_base);
  sheet_generator->set_sheet_request_delay(stp.sheet_generator_config.sheet_request_delay);
  sheet_generator->set_lbp_spanning_supported(stp.sheet_generator_config.lbp_spanning_supported);
  stp_message->set_alu_array_width(stp.alu_array_width);
  stp_message->set_alu_array_height(stp.alu_array_height);
  stp_message->set_halo_width(stp.halo_width);
  stp_message->set_halo_height(stp.halo_height);
  stp_message->set_max_shift_x(stp.max_shift_x);
  stp_message->set_max_shift_y(stp.max_shift_y);
  stp_message->set_group_width(stp.group_width);
  stp_message->set_group_height(stp.group_height);
  stp_message->set_num_temp_registers(stp.num_temp_registers);
  stp_message->set_num_shift_registers(stp.num_shift_registers);
  stp_message->set_private_memory_entries(stp.private_memory_entries);
  stp_message->set_private_memory_halo_entries(stp.private_memory_halo_entries);
  stp_message->set_scalar_memory_entries(stp.scalar_memory_entries);
  stp_message->set_const_memory_entries(stp.const_memory_entries);
  stp_message->set_instruction_memory_entries(stp.instruction_memory_entries);
  stp_message->set_num_interlock_registers(stp.num_interlock_registers);
  stp_message->set_num_scalar_temp_registers(stp.num_scalar_temp_registers);
  stp_message->set_num_channels(stp.num_channels);
  stp_message->set_max_outstanding_reads(stp.max_outstanding_reads);
  stp_message->set_max_outstanding_writes(stp.max_outstanding_writes);
  stp_message->set_request_throttle_rate(stp.request_throttle_rate);
  stp_message->set_request_throttle_window(stp.request_throttle_window);

  const hwcfg::LineBufferPoolConfig& lbp = record.line_buffer_pool_config;
  // Safe to read at index 0 afterwards, since the message was cleared and this is the sole append
  // to the pool field.
  proto::LineBufferPoolConfig* lbp_message = message->add_line_buffer_pool_config();
  lbp_message->set_name(lbp.name);
  lbp_message->set_type(lbp.type);
  lbp_message->set_size_kbytes(lbp.size_kbytes);
  lbp_message->set_max_num_line_buffers(lbp.max_num_line_buffers);
  lbp_message->set_max_num_line_buffer_consumers(lbp.max_num_line_buffer_consumers);
  lbp_message->set_max_num_line_buffer_channels(lbp.max_num_line_buffer_channels);
  lbp_message->set_max_num_line_buffer_fb_rows(lbp.max_num_line_buffer_fb_rows);

  // Both calls return the same submessage: the first creates it, the second finds it again and
  // keeps the name already written.
  message->mutable_noc_config()->set_name(record.noc_config.name);
  message->mutable_noc_config()->set_type(record.noc_config.type);

  const hwcfg::DmaConfig& dma = record.dma_config;
  // The DMA configuration is a singular field, so mutable_ is used here where the repeated fields
  // above need add_. A limit without a setter call below, such as max_planes, stays absent.
  proto::DmaConfig* dma_message = message->mutable_dma_config();
  dma_message->set_name(dma.name);
  dma_message->set_type(dma.type);
  dma_message->set_num_channels(dma.num_channels);
  dma_message->set_storage_enable(dma.storage_enable);
  dma_message->set_max_components_per_plane(dma.max_components_per_plane);
  dma_message->set_max_noc_outstanding(dma.max_noc_outstanding);
  dma_message->set_mipi_dma_retry_interval(dma.mipi_dma_retry_interval);
  dma_message->set_default_retry_interval(dma.default_retry_interval);
  dma_message->set_mipi_dma_sheet_height(dma.mipi_dma_sheet_height);
  dma_message->set_max_mipi_input_stripe_height(dma.max_mipi_input_stripe_height);
  dma_message->set_max_mipi_output_stripe_height(dma.max_mipi_output_stripe_height);
  dma_message->set_lbp_spanning_supported(dma.lbp_spanning_supported);
  dma_message->set_aligned_offsets(dma.aligned_offsets);
  dma_message->set_enable_overfetch_read(dma.enable_overfetch_read);
  dma_message->set_enable_partial_write(dma.enable_partial_write);

  const hwcfg::InterruptControllerConfig& interrupts = record.interrupt_controller_config;
  proto::InterruptControllerConfig* interrupts_message =
      message->mutable_interrupt_controller_config();
  interrupts_message->set_name(interrupts.name);
  interrupts_message->set_type(interrupts.type);
  interrupts_message->set_num_interrupts(interrupts.num_interrupts);

  const hwcfg::DramConfig& dram = record.dram_config;
  proto::DramConfig* dram_message = message->mutable_dram_config();
  dram_message->set_name(dram.name);
  dram_message->set_type(dram.type);
  dram_message->set_burst_length_in_bytes(dram.burst_length_in_bytes);
  // Passed on in cycles without any conversion by the clock period; the picosecond latency is a
  // separate field and is not derived from this one.
  dram_message->set_latency_in_cycles(dram.latency_in_cycles);
  dram_message->set_requests_in_flight(dram.requests_in_flight);
  dram_message->set_enable_shadow_memory(dram.enable_shadow_memory);

  message->mutable_mmu_config()->set_name(record.mmu_config.name);
  message->mutable_mmu_config()->set_type(record.mmu_config.type);
  message->mutable_system_interconnect_config()->set_name(record.system_interconnect_config.name);
  message->mutable_system_interconnect_config()->set_type(record.system_interconnect_config.type);

  proto::CompilerConfig* compiler_message = message->mutable_compiler_config();
  compiler_message->set_linebuffer_latency(record.compiler_config.linebuffer_latency);
  // The number is carried over unchanged; the cast only satisfies the setter's type, so a record
  // set to TARVOS reads back as TARVOS.
  compiler_message->set_ulx_api_translator_config(
      static_cast<proto::CompilerConfig::TranslatorConfig>(
          record.compiler_config.ulx_api_translator_config));

  const hwcfg::MipiConfig& mipi = record.mipi_config;
  proto::MipiConfig* mipi_message = message->mutable_mipi_config();
  mipi_message->set_name(mipi.name);
  mipi_message->set_type(mipi.type);
  mipi_message->set_max_row_length_pixels(mipi.max_row_length_pixels);
  mipi_message->set_num_mipi_input_interfaces(mipi.num_mipi_input_interfaces);
  mipi_message->set_max_num_mipi_input_interfaces_active(mipi.max_num_mipi_input_interfaces_active);
  mipi_message->set_num_mipi_output_interfaces(mipi.num_mipi_output_interfaces);
  mipi_message->set_max_num_mipi_output_interfaces_active(
      mipi.max_num_mipi_output_interfaces_active);
  mipi_message->set_num_streams_per_mipi_input_interface(mipi.num_streams_per_mipi_input_interface);
  mipi_message->set_num_streams_per_mipi_output_interface(
      mipi.num_streams_per_mipi_output_interface);
  // The first channel IDs go out as they are, with no offset added: a first output channel of 12
  // in the record is 12 in the message.
  mipi_message->set_mipi_input_first_dma_channel_id(mipi.mipi_input_first_dma_channel_id);
  mipi_message->set_mipi_output_first_dma_channel_id(mipi.mipi_output_first_dma_channel_id);
  mipi_message->set_mipi_output_interfaces_share_dma_channels(
      mipi.mipi_output_interfaces_share_dma_channels);

  const hwcfg::JqsMemoryMap& jqs = record.jqs_memory_map;
  proto::JqsMemoryMap* jqs_message = message->mutable_jqs_memory_map();
  // Each base address is written even when it equals the default, so a reader can test presence on
  // any of them. Values are copied without relocation: an ipu_base of 0xd000 stays 0xd000.
  jqs_message->set_system_memory_base(jqs.system_memory_base);
  jqs_message->set_icache_acm_base(jqs.icache_acm_base);
  jqs_message->set_icache_dbg_base(jqs.icache_dbg_base);
  jqs_message->set_dcache_acm_base(jqs.dcache_acm_base);
  jqs_message->set_dcache_dbg_base(jqs.dcache_dbg_base);
  jqs_message->set_uart_base(jqs.uart_base);
  jqs_message->set_jqs_control_base(jqs.jqs_control_base);
  jqs_message->set_timer_base(jqs.timer_base);
  jqs_message->set_event_unit_base(jqs.event_unit_base);
  jqs_message->set_rom_start_base(jqs.rom_start_base);
  jqs_message->set_rom_mem_base(jqs.rom_mem_base);
  jqs_message->set_ipu_base(jqs.ipu_base);
  jqs_message->set_unmapped_base(jqs.unmapped_base);
}
