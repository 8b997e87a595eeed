// A precompiled graph file: any bytes either parse or are refused, what parses (unknown fields
// included) writes back to bytes that read back to the same message, and a translator option list
// that passes the loader's checks (equal lengths, known names) converts to options and back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "host_sw/api/proto/precompiled_graph.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "ipu/host_api/pipeline_graph.h"

namespace {

bool WriteDeterministic(const precompiled_graph_proto::PrecompiledGraph& message,
                        std::string* bytes) {
  google::protobuf::io::StringOutputStream stream(bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return message.SerializeToCodedStream(&coded);
}

// The loader's checks of an option list before it converts one.
bool PassesLoaderChecks(const precompiled_graph_proto::TranslatorOptions& options) {
  if (options.option_name_size() != options.option_value_size()) return false;
  translation::TranslatorOptions probe;
  for (const std::string& name : options.option_name()) {
    if (!probe.SetOption(name, "0")) return false;
  }
  return true;
}

std::string Printed(const translation::TranslatorOptions& options) {
  std::ostringstream os;
  options.Print(os);
  return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  precompiled_graph_proto::PrecompiledGraph graph;
  if (!graph.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::string bytes;
  if (!WriteDeterministic(graph, &bytes)) __builtin_trap();
  precompiled_graph_proto::PrecompiledGraph again;
  std::string bytes_again;
  if (!again.ParseFromString(bytes) || !WriteDeterministic(again, &bytes_again) ||
      bytes_again != bytes) {
    __builtin_trap();
  }
  if (graph.has_translator_options() && PassesLoaderChecks(graph.translator_options())) {
    auto options = ProtoToTranslatorOptions(graph.translator_options());
    precompiled_graph_proto::TranslatorOptions saved;
    TranslatorOptionsToProto(*options, &saved);
    if (Printed(*ProtoToTranslatorOptions(saved)) != Printed(*options)) __builtin_trap();
  }
  return 0;
}
