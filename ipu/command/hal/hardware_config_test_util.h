// Test support: the runtime hardware configuration as a message of the command processor's schema,
// every field the record holds set, so that it can be compared with the schema and with golden text.
#ifndef IPU_COMMAND_HAL_HARDWARE_CONFIG_TEST_UTIL_H_
#define IPU_COMMAND_HAL_HARDWARE_CONFIG_TEST_UTIL_H_

#include "ipu/command/hal/hardware_setup.h"
#include "simulator/proto/hardware_config.pb.h"

namespace cmdrunner_hal_testing {

// Serves both the decoder and the encoder, which share one record type. The setters run
// unconditionally, also for 0, so that in a schema with field presence a zero appears as a set
// value and not as a missing one. The message belongs to the caller, and fields not named here
// keep what they had.
inline void ModuleToProto(const hwcfg::FbcModuleConfig& r, proto::FbcConfig_FbcModuleConfig* m) {
  m->set_num_surfaces(r.num_surfaces);
  m->set_num_sbwc_luma_cores(r.num_sbwc_luma_cores);
  m->set_num_sbwc_cbcr_cores(r.num_sbwc_cbcr_cores);
  m->set_num_sbwc_bayer_cores(r.num_sbwc_bayer_cores);
  m->set_num_afbc_cores(r.num_afbc_cores);
  m->set_data_width_in_bits(r.data_width_in_bits);
  m->set_mst_id_width(r.mst_id_width);
  m->set_header_stream_id(r.header_stream_id);
  m->set_max_spblk_size_in_bytes(r.max_spblk_size_in_bytes);
  m->set_linebuffer_size_in_spblks(r.linebuffer_size_in_spblks);
  m->set_num_header_coalescing_entries(r.num_header_coalescing_entries);
  m->set_max_pending_spblks(r.max_pending_spblks);
}

// Copies field by field with no reflection over the record, so a field added to
// RuntimeHardwareConfig needs a setter here as well; without it everything still compiles and the
// comparison just does not see the new field. The order of the setters does not matter, since
// protobuf output does not depend on it.
inline proto::HardwareConfig ToProto(const RuntimeHardwareConfig& r) {
  proto::HardwareConfig m;
  m.set_num_stencil_processors(r.num_stencil_processors);
  // The schema has a repeated field, but the record holds one configuration that stands for all
  // processors. A single entry is therefore added whatever the count is: with
  // num_stencil_processors at 8 the message has the number 8 and one entry.
  proto::StencilProcessorConfig* stp = m.add_stencil_processor_config();
  // The short names in this function are references into `r`, not copies, so they are valid just
  // while the caller's record is; the message copies each value as it is set.
  const hwcfg::StencilProcessorConfig& s = r.stencil_processor_config;
  stp->set_name(s.name);
  stp->set_type(s.type);
  // The mutable accessor creates the nested message inside its parent on first use and hands out a
  // pointer the parent owns. These pointers must not be deleted and are good as long as `m` is.
  proto::SheetGeneratorConfig* sg = stp->mutable_sheet_generator_config();
  const hwcfg::SheetGeneratorConfig& g = s.sheet_generator_config;
  sg->set_transaction_register_base(g.transaction_register_base);
  sg->set_sheet_request_delay(g.sheet_request_delay);
  sg->set_num_sheet_generator_registers(g.num_sheet_generator_registers);
  sg->set_lbp_spanning_supported(g.lbp_spanning_supported);
  sg->set_flip_scale_supported(g.flip_scale_supported);
  sg->set_padding_supported(g.padding_supported);
  sg->set_check_unimplemented_fields(g.check_unimplemented_fields);
  sg->set_lbp_stride_supported(g.lbp_stride_supported);
  sg->set_one_d_supported(g.one_d_supported);
  sg->set_scalar_egress_supported(g.scalar_egress_supported);
  stp->set_alu_array_width(s.alu_array_width);
  stp->set_alu_array_height(s.alu_array_height);
  stp->set_halo_width(s.halo_width);
  stp->set_halo_height(s.halo_height);
  stp->set_max_shift_x(s.max_shift_x);
  stp->set_max_shift_y(s.max_shift_y);
  stp->set_group_width(s.group_width);
  stp->set_group_height(s.group_height);
  stp->set_num_temp_registers(s.num_temp_registers);
  stp->set_num_shift_registers(s.num_shift_registers);
  stp->set_private_memory_entries(s.private_memory_entries);
  stp->set_private_memory_halo_entries(s.private_memory_halo_entries);
  stp->set_scalar_memory_entries(s.scalar_memory_entries);
  stp->set_const_memory_entries(s.const_memory_entries);
  stp->set_instruction_memory_entries(s.instruction_memory_entries);
  stp->set_instruction_width_in_words(s.instruction_width_in_words);
  stp->set_num_interlock_registers(s.num_interlock_registers);
  stp->set_num_scalar_temp_registers(s.num_scalar_temp_registers);
  stp->set_vote_delay_cycles(s.vote_delay_cycles);
  stp->set_array_word_delay_cycles(s.array_word_delay_cycles);
  stp->set_num_channels(s.num_channels);
  stp->set_max_outstanding_reads(s.max_outstanding_reads);
  stp->set_max_outstanding_writes(s.max_outstanding_writes);
  stp->set_request_throttle_rate(s.request_throttle_rate);
  stp->set_request_throttle_window(s.request_throttle_window);
  m.set_num_line_buffer_pools(r.num_line_buffer_pools);
  // As with the stencil processors, one entry describes all pools, and num_line_buffer_pools alone
  // tells how many there are.
  proto::LineBufferPoolConfig* lbp = m.add_line_buffer_pool_config();
  const hwcfg::LineBufferPoolConfig& l = r.line_buffer_pool_config;
  lbp->set_name(l.name);
  lbp->set_type(l.type);
  lbp->set_size_kbytes(l.size_kbytes);
  lbp->set_max_num_line_buffers(l.max_num_line_buffers);
  lbp->set_max_num_line_buffer_consumers(l.max_num_line_buffer_consumers);
  lbp->set_max_num_line_buffer_channels(l.max_num_line_buffer_channels);
  lbp->set_max_num_line_buffer_fb_rows(l.max_num_line_buffer_fb_rows);
  // The cast carries the number over unchanged and translates nothing, so the record's version
  // values have to equal the schema's enumerator numbers. If either side is renumbered, the
  // message would name a different version without a compile error.
  lbp->set_lbp_version(static_cast<proto::LineBufferPoolConfig::LbpVersion>(l.lbp_version));
  // Both calls return the same nested message: the first creates it and the second finds it. With
  // two fields to fill, no local pointer is needed.
  m.mutable_noc_config()->set_name(r.noc_config.name);
  m.mutable_noc_config()->set_type(r.noc_config.type);
  proto::DmaConfig* dma = m.mutable_dma_config();
  const hwcfg::DmaConfig& d = r.dma_config;
  dma->set_name(d.name);
  dma->set_type(d.type);
  // CapabilitiesOf() in the simulated device support reads this same record field, so the message
  // and the simulated device agree on the channel count.
  dma->set_num_channels(d.num_channels);
  dma->set_storage_enable(d.storage_enable);
  dma->set_supports_multiple_linebuffers(d.supports_multiple_linebuffers);
  dma->set_max_components_per_plane(d.max_components_per_plane);
  dma->set_max_noc_outstanding(d.max_noc_outstanding);
  dma->set_mipi_dma_retry_interval(d.mipi_dma_retry_interval);
  dma->set_default_retry_interval(d.default_retry_interval);
  dma->set_mipi_dma_sheet_height(d.mipi_dma_sheet_height);
  dma->set_max_mipi_input_stripe_height(d.max_mipi_input_stripe_height);
  dma->set_max_mipi_output_stripe_height(d.max_mipi_output_stripe_height);
  dma->set_max_dram_input_stripe_height(d.max_dram_input_stripe_height);
  dma->set_max_dram_output_stripe_height(d.max_dram_output_stripe_height);
  dma->set_mipi_input_noc_outstanding(d.mipi_input_noc_outstanding);
  dma->set_lbp_spanning_supported(d.lbp_spanning_supported);
  dma->set_aligned_offsets(d.aligned_offsets);
  dma->set_max_planes(d.max_planes);
  dma->set_enable_overfetch_read(d.enable_overfetch_read);
  dma->set_enable_partial_write(d.enable_partial_write);
  dma->set_max_outstanding_sys_transactions_per_channel(
      d.max_outstanding_sys_transactions_per_channel);
  proto::InterruptControllerConfig* ic = m.mutable_interrupt_controller_config();
  ic->set_name(r.interrupt_controller_config.name);
  ic->set_type(r.interrupt_controller_config.type);
  // This too is a value CapabilitiesOf() reports, so a change in the record shows up both here and
  // in the simulated device.
  ic->set_num_interrupts(r.interrupt_controller_config.num_interrupts);
  proto::DramConfig* dram = m.mutable_dram_config();
  const hwcfg::DramConfig& dr = r.dram_config;
  dram->set_name(dr.name);
  dram->set_type(dr.type);
  dram->set_burst_length_in_bytes(dr.burst_length_in_bytes);
  // Latency appears in cycles here and in picoseconds below, and again separately for reads and
  // writes. Each is copied from its own record field with no conversion, so a mismatch between
  // them in the record is carried into the message as it is.
  dram->set_latency_in_cycles(dr.latency_in_cycles);
  dram->set_requests_in_flight(dr.requests_in_flight);
  dram->set_enable_shadow_memory(dr.enable_shadow_memory);
  dram->set_latency_in_ps(dr.latency_in_ps);
  dram->set_bandwidth_in_gbytes_per_s(dr.bandwidth_in_gbytes_per_s);
  dram->set_read_latency_in_ps(dr.read_latency_in_ps);
  dram->set_write_latency_in_ps(dr.write_latency_in_ps);
  m.mutable_mmu_config()->set_name(r.mmu_config.name);
  m.mutable_mmu_config()->set_type(r.mmu_config.type);
  m.mutable_system_interconnect_config()->set_name(r.system_interconnect_config.name);
  m.mutable_system_interconnect_config()->set_type(r.system_interconnect_config.type);
  m.mutable_compiler_config()->set_linebuffer_latency(r.compiler_config.linebuffer_latency);
  // Another enum passed by number; the same matching of values is needed as for the line buffer
  // pool version.
  m.mutable_compiler_config()->set_ulx_api_translator_config(
      static_cast<proto::CompilerConfig::TranslatorConfig>(
          r.compiler_config.ulx_api_translator_config));
  m.set_clock_period_ps(r.clock_period_ps);
  // Copied from its own field and not derived from clock_period_ps, so the two periods may differ.
  m.set_stp_clock_period_ps(r.stp_clock_period_ps);
  m.set_hardware_id(r.hardware_id);
  m.set_has_mipi(r.has_mipi);
  // Filled whatever has_mipi says. A configuration without MIPI still gets this nested message
  // with the record's values, so a reader must look at the flag and not at the presence of the
  // message.
  proto::MipiConfig* mipi = m.mutable_mipi_config();
  const hwcfg::MipiConfig& p = r.mipi_config;
  mipi->set_name(p.name);
  mipi->set_type(p.type);
  mipi->set_max_row_length_pixels(p.max_row_length_pixels);
  mipi->set_num_mipi_input_interfaces(p.num_mipi_input_interfaces);
  mipi->set_max_num_mipi_input_interfaces_active(p.max_num_mipi_input_interfaces_active);
  mipi->set_num_mipi_output_interfaces(p.num_mipi_output_interfaces);
  mipi->set_max_num_mipi_output_interfaces_active(p.max_num_mipi_output_interfaces_active);
  mipi->set_num_streams_per_mipi_input_interface(p.num_streams_per_mipi_input_interface);
  mipi->set_num_streams_per_mipi_output_interface(p.num_streams_per_mipi_output_interface);
  mipi->set_mipi_input_first_dma_channel_id(p.mipi_input_first_dma_channel_id);
  mipi->set_mipi_output_first_dma_channel_id(p.mipi_output_first_dma_channel_id);
  mipi->set_mipi_output_interfaces_share_dma_channels(p.mipi_output_interfaces_share_dma_channels);
  // The major version is an enum in the schema and needs the cast, while the minor version and the
  // increment are plain numbers and go in directly.
  m.set_hardware_version_major(
      static_cast<proto::HardwareConfig::HardwareVersionMajor>(r.hardware_version_major));
  m.set_hardware_version_minor(r.hardware_version_minor);
  m.set_hardware_version_increment(r.hardware_version_increment);
  m.set_isa_version(static_cast<proto::HardwareConfig::IsaVersion>(r.isa_version));
  m.set_has_jqs(r.has_jqs);
  // There is no flag to consult for the cache: its fields are copied in any case, zeros included.
  proto::CacheConfig* cache = m.mutable_cache_config();
  cache->set_name(r.cache_config.name);
  cache->set_type(r.cache_config.type);
  cache->set_num_ways(r.cache_config.num_ways);
  cache->set_cache_size_in_kilobytes(r.cache_config.cache_size_in_kilobytes);
  cache->set_cache_line_size_in_bytes(r.cache_config.cache_line_size_in_bytes);
  cache->set_cache_latency(r.cache_config.cache_latency);
  cache->set_max_cache_requests(r.cache_config.max_cache_requests);
  cache->set_max_simultaneous_cache_misses(r.cache_config.max_simultaneous_cache_misses);
  // Cast by number like the other enums in this function, so the record and the schema must agree
  // on the values.
  m.set_execution_platform(
      static_cast<proto::HardwareConfig::ExecutionPlatform>(r.execution_platform));
  m.set_memory_base_addr(r.memory_base_addr);
  m.set_memory_space_size(r.memory_space_size);
  // Like the MIPI part, the memory map is written even when has_jqs is false. The base addresses
  // are copied as they stand, not offset by memory_base_addr.
  proto::JqsMemoryMap* jqs = m.mutable_jqs_memory_map();
  const hwcfg::JqsMemoryMap& j = r.jqs_memory_map;
  jqs->set_system_memory_base(j.system_memory_base);
  jqs->set_icache_acm_base(j.icache_acm_base);
  jqs->set_icache_dbg_base(j.icache_dbg_base);
  jqs->set_dcache_acm_base(j.dcache_acm_base);
  jqs->set_dcache_dbg_base(j.dcache_dbg_base);
  jqs->set_uart_base(j.uart_base);
  jqs->set_jqs_control_base(j.jqs_control_base);
  jqs->set_timer_base(j.timer_base);
  jqs->set_event_unit_base(j.event_unit_base);
  jqs->set_rom_start_base(j.rom_start_base);
  jqs->set_rom_mem_base(j.rom_mem_base);
  jqs->set_ipu_base(j.ipu_base);
  jqs->set_unmapped_base(j.unmapped_base);
  m.set_temperature_in_c(r.temperature_in_c);
  m.set_voltage_in_volts(r.voltage_in_volts);
  m.set_process_in_nm(r.process_in_nm);
  // The last of the enums passed by number; a value the schema does not define gets no replacement
  // or fallback here.
  m.set_ddr_type(static_cast<proto::HardwareConfig::DdrType>(r.ddr_type));
  proto::FbcConfig* fbc = m.mutable_fbc_config();
  fbc->set_name(r.fbc_config.name);
  fbc->set_type(r.fbc_config.type);
  // The decoder and encoder go through the same helper into two separate nested messages. Swapping
  // the arguments would still compile, because the types are identical, so each source must stay
  // paired with the destination of the same name.
  ModuleToProto(r.fbc_config.decoder_config, fbc->mutable_decoder_config());
  ModuleToProto(r.fbc_config.encoder_config, fbc->mutable_encoder_config());
  // Returned by value and independent of `r`, so the caller may change or drop the record and
  // still compare the message.
  return m;
}

}  // namespace cmdrunner_hal_testing

#endif  // IPU_COMMAND_HAL_HARDWARE_CONFIG_TEST_UTIL_H_
