// Saving a compiled graph as a precompiled graph: one ".pcg" file holding the PrecompiledGraph
// message, and one ".bpisa" file per distinct program binary, named after a hash of its bytes so
// that graphs and processors with identical binaries share a file.
#ifndef IPU_HOST_API_PRECOMPILED_GRAPH_SAVER_H_
#define IPU_HOST_API_PRECOMPILED_GRAPH_SAVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/ram_image.h"
#include "ipu/host_api/ulx_api.h"

// The decimal text of the CityHash64 (version 1.0.3, no seed) of the bytes, then ".bpisa".
std::string BinaryFileName(const uint8_t* bytes, size_t size);

// The body of UlxSaveCompiledGraph: the PCG file is `pcg_file_name` joined to `base_path` unless
// absolute; the binaries go into `binary_dir`. Creates the two folders (mode 0755) when missing.
// ULX_FAILURE with an ERROR line when a folder cannot be created, a region does not fit the file's
// 32-bit fields, or a file cannot be written; no file is left half written under its final name.
UlxError SaveCompiledGraph(const std::string& base_path, const std::string& pcg_file_name,
                           const std::string& binary_dir, const UlxCompiledGraph& compiled_graph);

// Builds the root message, writes the binary files and then the PCG file, and logs the elapsed time.
UlxError CompiledGraphToProto(const std::string& base_path, const std::string& pcg_file_name,
                              const std::string& binary_dir, const UlxCompiledGraph& compiled_graph);

// The converters. Values outside their message enums stop the program (they are the compiler's own).
precompiled_graph_proto::CompiledApplication CompiledApplicationToProto(const mapping::CompiledApplication& application);
precompiled_graph_proto::DataBlob DataBlobToProto(const mapping::DataBlob& blob);
precompiled_graph_proto::LinebufferConfigurations LinebufferConfigsToProto(
    const std::map<LinebufferIdentifier, LinebufferConfig>& configs);
precompiled_graph_proto::DmaChannelInfo DmaChannelConfigToProto(const DmaChannelConfig& channel);
precompiled_graph_proto::GraphTransferNode TransferNodeToProto(const CompiledGraphTransferNode& transfer_node);
precompiled_graph_proto::StripeConfiguration StripeConfigurationToProto(const StripeConfiguration& stripe);

// The program blobs of register-write upload (the assembled binaries) and of DMA upload (the
// instruction memory images), one per STP in ascending id; each binary not yet in `binary_dir` with
// the same bytes is written there. ULX_FAILURE with an ERROR line when a file cannot be written.
UlxError ProgramBinariesToProto(const std::string& binary_dir,
                                const std::map<int32_t, assembler::ProgramBinary>& program_binaries,
                                precompiled_graph_proto::ProgramBlobs* blobs);
UlxError RamImagesToProto(const std::string& binary_dir, const std::map<int32_t, InstructionRamImage>& ram_images,
                          precompiled_graph_proto::ProgramBlobs* blobs);

#endif  // IPU_HOST_API_PRECOMPILED_GRAPH_SAVER_H_
