// Wire bytes that one revision writes and the other reads. Each fixture is worked out by
// hand from the field numbers and types of the schemas; the writer's test checks that its
// revision serialises to exactly these bytes, the reader's test parses them.
#ifndef IPU_PROTO_WIRE_FIXTURES_H_
#define IPU_PROTO_WIRE_FIXTURES_H_

namespace ipu_proto_test {

// proto::HardwareConfig of the command processor's revision:
//   stencil_processor_config { sheet_generator_config { lbp_stride_supported: true }
//                              array_word_delay_cycles: 5 }
//   hardware_id: 7  hardware_version_major: TARVOS_MAJOR
//   jqs_memory_map { ipu_base: 4096 }  ddr_type: LPDDR4X
//   fbc_config { decoder_config { num_surfaces: 8 } }  bif_config { rd_translation_table_size: 32 }
inline constexpr char kCmdrunnerHardwareConfig[] =
    "12 07"               // field 2, 7 bytes
    "   1a 02 40 01"      //   field 3 { field 8: 1 }
    "   e0 01 05"         //   field 28: 5
    "68 07"               // field 13: 7
    "80 01 01"            // field 16: 1
    "d2 01 03 60 80 20"   // field 26 { field 12: 4096 }
    "f0 01 01"            // field 30: 1
    "fa 01 04 1a 02 08 08"  // field 31 { field 3 { field 1: 8 } }
    "82 02 02 18 20";     // field 32 { field 3: 32 }

// proto::HardwareConfig of netrund's revision: hardware_id: 2, hardware_version_major: 9.
inline constexpr char kNetrundHardwareVersionMajor9[] = "68 02 80 01 09";

// proto::HardwareConfig with hardware_id: 1 and an MMU that names itself but not its type.
inline constexpr char kMmuWithoutType[] = "4a 03 0a 01 4d 68 01";

// profiler::ProfilerTimeslice of the command processor's revision:
//   end_time: 5, [profiler.TessarelTimeslice.tessarel] { type: GRAPH_CREATE (50) }
inline constexpr char kCmdrunnerGraphCreateRecord[] = "10 05 ba af c9 eb 04 02 08 32";

// ipu::CommandMessages of the queue client's revision, queue 3:
//   { cmd_id: 7, type: DMA_RELEASE (401), dma_release { chan_id: 2 } }
//   { cmd_id: 8, type: DMA_START (405), dma_start { chan_id: 2 } }
inline constexpr char kNetrundDmaReleaseBatch[] =
    "08 03"
    "12 0a 08 07 10 91 03 8a 19 02 08 02"
    "12 0a 08 08 10 95 03 aa 19 02 08 02";

// ipu::CommandMessage of the command processor's revision:
//   cmd_id: 5, type: CTRL_EXEC_BUFFER (103),
//   exec_buffer { handle: 9, buffer_handles: [1, 2, 300] }  (field 103, packed handles)
inline constexpr char kCmdrunnerExecBufferCommand[] = "08 05 10 67 ba 06 08 08 09 12 04 01 02 ac 02";

// ipu::CommandStatusMessage with a body only the command processor's revision declares:
//   cmd_id: 2, error: ERROR_NONE, exec_buffer { inner_cmd_id: 3 }
inline constexpr char kCmdrunnerExecBufferStatus[] = "08 02 10 01 ba 06 02 08 03";

// ipu::CommandStatusMessages as the command processor answers, queue 1:
//   { cmd_id: 4, error: ERROR_NONE, ipu_get_hw_config { hardware_id: 7, ddr_type: LPDDR4X } }
//   { cmd_id: 5, error: ERROR_INVALID }
inline constexpr char kCmdrunnerStatusBatch[] =
    "08 01"
    "12 0c 08 04 10 01 d2 0c 05 68 07 f0 01 01"
    "12 04 08 05 10 02";

// ipu::CommandMessages (queue 0) with one STP_WRITE_SCRAM (717) command:
//   stp_write_ram { data: "\x01", parameters { name: <one byte> } }
// once with the name "p" and once with the byte ff, which is not UTF-8.
inline constexpr char kStpParameterBatch[] = "12 10 08 01 10 cd 05 ea 2c 08 1a 01 01 22 03 0a 01 70";
inline constexpr char kStpParameterBadUtf8Batch[] = "12 10 08 01 10 cd 05 ea 2c 08 1a 01 01 22 03 0a 01 ff";

// SharedFingerprint of each file over what both revisions declare alike (count of fields and
// values, then the hash). Each revision's test computes it with its own differences left out.
inline constexpr char kHardwareConfigSharedFingerprint[] = "142:08c1ef0cbcdb0ebe";
inline constexpr char kCommandSharedFingerprint[] = "331:4e06eab0dfa401ac";
inline constexpr char kProfilerSharedFingerprint[] = "38:b51ee79208548f8b";

}  // namespace ipu_proto_test

#endif  // IPU_PROTO_WIRE_FIXTURES_H_
