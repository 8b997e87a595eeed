// A pipeline IR message as precompiled graph files carry it: any bytes either parse or are refused,
// and what parses writes back to bytes that read back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/pipeline_ir/proto/pipeline_ir.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace {

// Maps written in key order, so that equal messages give equal bytes.
bool WriteDeterministic(const pipeline_ir::PipelineIr& message, std::string* bytes) {
  google::protobuf::io::StringOutputStream stream(bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return message.SerializeToCodedStream(&coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pipeline_ir::PipelineIr message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::string bytes;
  if (!WriteDeterministic(message, &bytes)) __builtin_trap();
  pipeline_ir::PipelineIr again;
  std::string bytes_again;
  if (!again.ParseFromString(bytes) || !WriteDeterministic(again, &bytes_again) || bytes_again != bytes) {
    __builtin_trap();
  }
  return 0;
}
