// A client program that links only libsensorcore_msgs and the protobuf runtime:
// it finds every schema file in the generated pool by its bare name, builds its
// descriptors with their imports, and reads the nanopb options as typed
// extension values. Exits with 0 when all holds; prints what does not.
#include <iostream>
#include <string>

#include <google/protobuf/descriptor.h>

#include "nanopb.pb.h"

int main(int argc, char** argv) {
  using google::protobuf::DescriptorPool;
  using google::protobuf::FileDescriptor;
  int failures = 0;
  auto fail = [&failures](const std::string& what) {
    std::cerr << what << '\n';
    ++failures;
  };
  for (int a = 1; a < argc; ++a) {
    const std::string name = argv[a];
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      fail(name + ": not in the generated pool");
      continue;
    }
    for (int i = 0; i < file->dependency_count(); ++i) {
      if (file->dependency(i) == nullptr) fail(name + ": import " + std::to_string(i) + " missing");
    }
    // Every enum of the sensor-core schemas (not of the options schema itself)
    // names its constants by value name alone.
    for (int i = 0; name != "nanopb.proto" && i < file->enum_type_count(); ++i) {
      const auto& options = file->enum_type(i)->options();
      if (!options.HasExtension(nanopb_enumopt) ||
          options.GetExtension(nanopb_enumopt).long_names()) {
        fail(file->enum_type(i)->full_name() + ": long_names is not false");
      }
    }
  }
  const auto* event =
      DescriptorPool::generated_pool()->FindMessageTypeByName("sns_std_sensor_physical_config_event");
  if (event == nullptr ||
      event->FindFieldByName("range")->options().GetExtension(nanopb).max_count() != 2) {
    fail("sns_std_sensor_physical_config_event.range: max_count is not 2");
  }
  std::cout << argc - 1 << " schema files checked, " << failures << " failures\n";
  return failures == 0 ? 0 : 1;
}
