// The library as a whole: its files in the generated pool and no others, the
// order in which its initialisers register them, and the counts and names that
// hold across all schema files.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <gtest/gtest.h>

#include "nanopb.pb.h"
#include "sensors/proto/testing/schema_list.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::internal::DescriptorTable;

// The generated table of a schema file: descriptor_table_<name with _ as _5f
// and . as _2e>.
std::string TableSymbol(const std::string& file) {
  std::string id = "descriptor_table_";
  for (char c : file) id += c == '_' ? std::string("_5f") : c == '.' ? std::string("_2e") : std::string(1, c);
  return id;
}

// The shared library's own file, its load address and its symbols (static and
// dynamic tables) by value, read from the ELF file on disk.
struct LoadedLibrary {
  std::string path;
  uintptr_t base = 0;
  std::string image;
  std::map<uint64_t, std::vector<std::string>> symbols_at;
  std::vector<std::string> defined_symbols;
  uint64_t init_array_addr = 0;
  uint64_t init_array_size = 0;
};

template <typename T>
const T* At(const std::string& image, uint64_t offset) {
  if (offset + sizeof(T) > image.size()) return nullptr;
  return reinterpret_cast<const T*>(image.data() + offset);
}

// Finds the loaded libsensorcore_msgs among the process's objects.
int FindLibrary(struct dl_phdr_info* info, size_t, void* data) {
  auto* lib = static_cast<LoadedLibrary*>(data);
  const std::string name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
  const std::string wanted = "/libsensorcore_msgs.so";
  if (name.size() < wanted.size() || name.compare(name.size() - wanted.size(), wanted.size(), wanted) != 0) {
    return 0;
  }
  lib->path = name;
  lib->base = info->dlpi_addr;
  return 1;
}

bool LoadLibrary(LoadedLibrary* lib) {
  if (dl_iterate_phdr(FindLibrary, lib) == 0) return false;
  std::ifstream in(lib->path, std::ios::binary);
  lib->image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto* header = At<Elf64_Ehdr>(lib->image, 0);
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return false;
  const auto* names = At<Elf64_Shdr>(lib->image, header->e_shoff + header->e_shstrndx * sizeof(Elf64_Shdr));
  if (names == nullptr) return false;
  for (int i = 0; i < header->e_shnum; ++i) {
    const auto* section = At<Elf64_Shdr>(lib->image, header->e_shoff + i * sizeof(Elf64_Shdr));
    if (section == nullptr) return false;
    const std::string name = lib->image.c_str() + names->sh_offset + section->sh_name;
    if (name == ".init_array") {
      lib->init_array_addr = section->sh_addr;
      lib->init_array_size = section->sh_size;
    }
    if (section->sh_type != SHT_SYMTAB && section->sh_type != SHT_DYNSYM) continue;
    const auto* strings = At<Elf64_Shdr>(lib->image, header->e_shoff + section->sh_link * sizeof(Elf64_Shdr));
    if (strings == nullptr) return false;
    for (uint64_t s = 0; s < section->sh_size / sizeof(Elf64_Sym); ++s) {
      const auto* symbol = At<Elf64_Sym>(lib->image, section->sh_offset + s * sizeof(Elf64_Sym));
      if (symbol == nullptr || symbol->st_shndx == SHN_UNDEF) continue;
      const std::string symbol_name = lib->image.c_str() + strings->sh_offset + symbol->st_name;
      lib->symbols_at[symbol->st_value].push_back(symbol_name);
      lib->defined_symbols.push_back(symbol_name);
    }
  }
  return lib->init_array_size > 0;
}

// The schema file whose initialiser a symbol is ("_GLOBAL__sub_I.00102_sns_std.pb.cc"
// gives "sns_std.proto"; the longest name that fits wins, "sns_gyro_cal" over
// "sns_cal"), or "" for another symbol. `group` gets what stands between the
// prefix and the file (".00102"): a generated unit has one initialiser for its
// default instances, and one in another group that registers the file.
std::string InitialiserFile(const std::string& symbol, std::string* group) {
  if (symbol.rfind("_GLOBAL__sub_I", 0) != 0) return "";
  std::string best;
  for (const std::string file : sensorcore_testing::kSchemaFiles) {
    const std::string tail = "_" + file.substr(0, file.size() - 6) + ".pb.cc";
    if (symbol.size() > tail.size() &&
        symbol.compare(symbol.size() - tail.size(), tail.size(), tail) == 0 &&
        file.size() > best.size()) {
      best = file;
      const size_t prefix = std::strlen("_GLOBAL__sub_I");
      *group = symbol.substr(prefix, symbol.size() - tail.size() - prefix);
    }
  }
  return best;
}

template <typename Visit>
void ForEachMessage(const Descriptor& type, const Visit& visit) {
  visit(type);
  for (int i = 0; i < type.nested_type_count(); ++i) ForEachMessage(*type.nested_type(i), visit);
}

TEST(SensorcoreWholeLibraryTest, FilesRegistrationCountsAndNames) {
  const std::vector<std::string> files(std::begin(sensorcore_testing::kSchemaFiles),
                                       std::end(sensorcore_testing::kSchemaFiles));
  ASSERT_EQ(files.size(), 99u);
  EXPECT_EQ(files[0], "nanopb.proto");
  EXPECT_EQ(files[1], "vuz_gravity.proto");
  for (size_t i = 3; i < files.size(); ++i) EXPECT_LT(files[i - 1], files[i]);

  // Every file of the list is found by name, with its generated table.
  std::map<std::string, const FileDescriptor*> by_name;
  for (const std::string& name : files) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    by_name[name] = file;
    const auto* table = static_cast<const DescriptorTable*>(dlsym(RTLD_DEFAULT, TableSymbol(name).c_str()));
    ASSERT_NE(table, nullptr) << name;
    EXPECT_STREQ(table->filename, name.c_str());
    // Its registration registers each of its imports first, through the
    // imports' own tables (which this protobuf release keeps in order of name;
    // the descriptor lists them in the order of the schema).
    std::set<std::string> registered_first, imports;
    for (int i = 0; i < table->num_deps; ++i) registered_first.insert(table->deps[i]->filename);
    for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
    EXPECT_EQ(registered_first, imports) << name;
    EXPECT_EQ(table->num_deps, file->dependency_count()) << name;
  }

  // The shared library holds the tables of these files and no others, and its
  // initialisers run in the order of the list.
  LoadedLibrary lib;
  ASSERT_TRUE(LoadLibrary(&lib)) << lib.path;
  std::set<std::string> tables;
  for (const std::string& symbol : lib.defined_symbols) {
    if (symbol.rfind("descriptor_table_", 0) == 0) tables.insert(symbol);
  }
  std::set<std::string> expected_tables;
  for (const std::string& name : files) expected_tables.insert(TableSymbol(name));
  EXPECT_EQ(tables, expected_tables);
  // The initialisers that register the files, in the order they run.
  std::map<std::string, std::vector<std::string>> initialisers;
  const auto* entries = reinterpret_cast<const uintptr_t*>(lib.base + lib.init_array_addr);
  for (uint64_t i = 0; i < lib.init_array_size / sizeof(uintptr_t); ++i) {
    const auto found = lib.symbols_at.find(entries[i] - lib.base);
    if (found == lib.symbols_at.end()) continue;
    std::set<std::string> seen;  // a function may stand in both symbol tables
    for (const std::string& symbol : found->second) {
      std::string group;
      const std::string file = InitialiserFile(symbol, &group);
      if (!file.empty() && seen.insert(symbol).second) initialisers[group].push_back(file);
    }
  }
  bool registration_in_order = false;
  for (const auto& [group, order] : initialisers) registration_in_order |= order == files;
  EXPECT_TRUE(registration_in_order) << testing::PrintToString(initialisers);

  // Counts over the whole library.
  int messages = 0, nested_messages = 0, enums = 0, nested_enums = 0, oneofs = 0;
  int required = 0, optional = 0, repeated = 0, in_oneof = 0, declared_defaults = 0;
  int long_names_false = 0, msgid_files = 0, msgid_values = 0;
  std::map<std::string, int> global_names;
  std::set<std::string> msgid_only, no_types;
  for (const std::string& name : files) {
    const FileDescriptor* file = by_name[name];
    for (int i = 0; i < file->message_type_count(); ++i) {
      ForEachMessage(*file->message_type(i), [&](const Descriptor& type) {
        ++messages;
        if (type.containing_type() != nullptr) ++nested_messages;
        ++global_names[type.full_name()];
        std::string class_name = type.full_name();
        for (char& c : class_name) c = c == '.' ? '_' : c;
        if (class_name != type.full_name()) ++global_names[class_name];
        oneofs += type.oneof_decl_count();
        for (int e = 0; e < type.enum_type_count(); ++e) ++nested_enums;
        for (int f = 0; f < type.field_count(); ++f) {
          const FieldDescriptor* field = type.field(f);
          if (name == "nanopb.proto") continue;
          if (field->is_required()) ++required;
          if (field->is_optional()) ++optional;
          if (field->is_repeated()) ++repeated;
          if (field->containing_oneof() != nullptr) ++in_oneof;
          if (field->has_default_value()) ++declared_defaults;
        }
        for (int e = 0; e < type.enum_type_count(); ++e) {
          if (type.enum_type(e)->options().HasExtension(nanopb_enumopt)) ++long_names_false;
        }
      });
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* type = file->enum_type(i);
      ++enums;
      ++global_names[type->full_name()];
      for (int v = 0; v < type->value_count(); ++v) ++global_names[type->value(v)->full_name()];
      if (type->options().HasExtension(nanopb_enumopt)) {
        ++long_names_false;
        EXPECT_FALSE(type->options().GetExtension(nanopb_enumopt).long_names()) << type->full_name();
      }
      // The message ids: the enum named after the file, and the second one of
      // sns_activity.proto.
      const std::string msgid = name.substr(0, name.size() - 6) + "_msgid";
      if (type->full_name() == msgid) ++msgid_files;
      const std::string& enum_name = type->full_name();
      if (enum_name.size() > 6 && enum_name.compare(enum_name.size() - 6, 6, "_msgid") == 0) {
        msgid_values += type->value_count();
      }
    }
    if (name == "nanopb.proto") continue;
    if (file->message_type_count() == 0 && file->enum_type_count() == 0) no_types.insert(name);
    if (file->message_type_count() == 0 && file->enum_type_count() == 1) msgid_only.insert(name);
  }
  EXPECT_EQ(messages, 166);
  EXPECT_EQ(nested_messages, 13);
  EXPECT_EQ(enums + nested_enums, 138);
  EXPECT_EQ(nested_enums, 2);
  EXPECT_EQ(oneofs, 7);
  EXPECT_EQ(long_names_false, 134);
  EXPECT_EQ(required, 269);
  EXPECT_EQ(optional, 105);
  EXPECT_EQ(in_oneof, 26);
  EXPECT_EQ(repeated, 37);
  EXPECT_EQ(declared_defaults, 38);
  EXPECT_EQ(msgid_files, 70);
  EXPECT_EQ(msgid_values, 153);

  // One global scope: messages, enums and top-level enum values (and the class
  // names of nested messages) are unique across the library.
  for (const auto& [global, count] : global_names) EXPECT_EQ(count, 1) << global;
  // The files' own tables add up to 724 such names: 166 messages, 136 top-level
  // enums and their 422 values (411 in the sensor-core files, 11 in nanopb.proto),
  // besides the 13 class names of nested messages.
  int top_level_values = 0;
  for (const std::string& name : files) {
    for (int i = 0; i < by_name[name]->enum_type_count(); ++i) {
      top_level_values += by_name[name]->enum_type(i)->value_count();
    }
  }
  EXPECT_EQ(top_level_values, 422);
  EXPECT_EQ(global_names.size(), 166u + 136u + 422u + 13u);

  EXPECT_EQ(msgid_only, (std::set<std::string>{
                            "sns_bring_to_ear.proto", "sns_ccd_ttw.proto", "sns_ccd_walk.proto",
                            "sns_cmd.proto", "sns_fw.proto", "sns_gyro_rot_matrix.proto",
                            "sns_oem_cal.proto", "sns_sig_motion.proto",
                            "sns_std_event_gated_sensor.proto", "sns_step_detect.proto",
                            "sns_tilt.proto", "sns_tilt_to_wake.proto",
                            "sns_wrist_tilt_gesture.proto"}));
  EXPECT_EQ(no_types, (std::set<std::string>{
                          "sns_accel.proto", "sns_accel_cal.proto", "sns_ambient_light.proto",
                          "sns_ambient_temperature.proto", "sns_data_acquisition_engine.proto",
                          "sns_fmv.proto", "sns_game_rv.proto", "sns_geomag_rv.proto",
                          "sns_gravity.proto", "sns_gyro.proto", "sns_gyro_cal.proto",
                          "sns_heart_beat.proto", "sns_humidity.proto", "sns_mag.proto",
                          "sns_mag_cal.proto", "sns_pose_6dof.proto", "sns_ppg.proto",
                          "sns_pressure.proto", "sns_rgb.proto", "sns_rotv.proto",
                          "sns_sensor_temperature.proto", "sns_sim_legacy.proto",
                          "sns_thermopile.proto", "sns_ultra_violet.proto"}));
  EXPECT_EQ(files.size() - 1 - msgid_only.size() - no_types.size(), 61u);
}

}  // namespace
