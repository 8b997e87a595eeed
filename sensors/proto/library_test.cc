// What a client of libsensorcore_msgs relies on besides the wire form: every
// schema file in the generated pool under its bare name, descriptors built with
// their imports on first use, the nanopb options as typed extension values, and
// the enum functions.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "nanopb.pb.h"
#include "sensors/proto/testing/schema_list.h"
#include "sns_activity.pb.h"
#include "sns_activity_recognition.pb.h"
#include "sns_amd.pb.h"
#include "sns_aont.pb.h"
#include "sns_async_com_port.pb.h"
#include "sns_async_uart.pb.h"
#include "sns_basic_gestures.pb.h"
#include "sns_bring_to_ear.pb.h"
#include "sns_cal.pb.h"
#include "sns_camera_vsync.pb.h"
#include "sns_ccd_ttw.pb.h"
#include "sns_ccd_walk.pb.h"
#include "sns_client.pb.h"
#include "sns_client_qsocket.pb.h"
#include "sns_cmc.pb.h"
#include "sns_cmd.pb.h"
#include "sns_da_test.pb.h"
#include "sns_dae.pb.h"
#include "sns_diag.pb.h"
#include "sns_diag_sensor.pb.h"
#include "sns_ext_svc.pb.h"
#include "sns_fw.pb.h"
#include "sns_interrupt.pb.h"
#include "sns_island_debug_util.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_registry.pb.h"
#include "sns_remote_proc_state.pb.h"
#include "sns_resampler.pb.h"
#include "sns_signal_sensor.pb.h"
#include "sns_sim.pb.h"
#include "sns_std.pb.h"
#include "sns_std_event_gated_sensor.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_std_type.pb.h"
#include "sns_suid.pb.h"
#include "sns_threshold.pb.h"
#include "sns_timer.pb.h"
#include "vuz_gravity.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The sensor-core schema files: the library's list without the options schema.
std::vector<std::string> SchemaFiles() {
  // The tests that loop over this list state what holds for the sensor-core schemas alone; the
  // options schema has neither their imports nor their options, so it is looked up by name where
  // needed.
  std::vector<std::string> files;
  for (const char* name : sensorcore_testing::kSchemaFiles) {
    // The name is turned into a string so that the contents are compared and not the pointers.
    if (std::string(name) != "nanopb.proto") files.push_back(name);
  }
  return files;
}

// Looks a file up by its bare name and returns null when the pool has none. The lookup itself
// builds the file's descriptors if they do not exist yet, so a check on what is already loaded
// must come before it.
const FileDescriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Visits a type before the types nested in it, going down to any depth, so a message declared
// inside another is reached without the file listing it.
template <typename Visit>
void ForEachMessage(const Descriptor& type, const Visit& visit) {
  visit(type);
  for (int i = 0; i < type.nested_type_count(); ++i) ForEachMessage(*type.nested_type(i), visit);
}

// Every message type of the schema files, nested ones included.
std::vector<const Descriptor*> AllMessages() {
  // The collected pointers belong to the generated pool and stay valid until the process ends, so
  // callers can keep them freely. The walk relies on each listed name being in the pool.
  std::vector<const Descriptor*> all;
  for (const std::string& name : SchemaFiles()) {
    const FileDescriptor* file = Find(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      ForEachMessage(*file->message_type(i), [&](const Descriptor& d) { all.push_back(&d); });
    }
  }
  return all;
}

// Two passes are needed: a file lists only its top-level enums, and those declared inside a
// message are listed by that message.
std::vector<const EnumDescriptor*> AllEnums() {
  std::vector<const EnumDescriptor*> all;
  for (const std::string& name : SchemaFiles()) {
    const FileDescriptor* file = Find(name);
    for (int i = 0; i < file->enum_type_count(); ++i) all.push_back(file->enum_type(i));
  }
  for (const Descriptor* type : AllMessages()) {
    for (int i = 0; i < type->enum_type_count(); ++i) all.push_back(type->enum_type(i));
  }
  return all;
}

TEST(SensorcoreLibraryTest, EverySchemaFileIsInTheGeneratedPoolUnderItsBareName) {
  // The options schema is left out of SchemaFiles, so the loop below would not notice its absence.
  ASSERT_NE(Find("nanopb.proto"), nullptr);
  for (const std::string& name : SchemaFiles()) {
    const FileDescriptor* file = Find(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->name(), name);
    EXPECT_EQ(file->package(), "") << name;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2) << name;
    // Every sensor-core schema imports the options schema first, but for six that
    // import the standard sensor schema alone.
    static const std::set<std::string> kSensorOnly = {
        "sns_fmv.proto",       "sns_game_rv.proto",    "sns_geomag_rv.proto",
        "sns_heart_beat.proto", "sns_pose_6dof.proto", "sns_rotv.proto"};
    // Guards the access to the first import on the next line.
    ASSERT_GT(file->dependency_count(), 0) << name;
    // The position matters as well as the presence: an import list in another order would fail
    // here.
    EXPECT_EQ(file->dependency(0)->name(),
              kSensorOnly.count(name) ? "sns_std_sensor.proto" : "nanopb.proto")
        << name;
  }
  EXPECT_EQ(Find("nanopb.proto")->dependency(0)->name(), "google/protobuf/descriptor.proto");
}

// Builds sns_diag.proto's descriptors through one of its enum functions and exits
// with 0 when the file and its imports are there and nothing unrelated was built.
// The first call of an enum function builds its file; this runtime builds each
// import when the file first reaches it.
[[noreturn]] void BuildDiagAndExit() {
  // Meant to run in a child process. The state is sampled first, then the build is triggered, then
  // the results are checked and reported through both the exit code and a line on the error
  // stream.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // This has to come before any lookup or descriptor call. The loaded query builds nothing,
  // whereas finding a file by name would build it and make the result meaningless.
  const bool fresh = !pool->InternalIsFileLoaded("sns_diag.proto") &&
                     !pool->InternalIsFileLoaded("sns_client.proto") &&
                     !pool->InternalIsFileLoaded("sns_registry.proto");
  // This call is the trigger: it builds sns_diag.proto, so the loaded check right after it must
  // now succeed.
  const EnumDescriptor* heap = sns_diag_heap_id_descriptor();
  bool built = heap != nullptr && heap->full_name() == "sns_diag_heap_id" &&
               pool->InternalIsFileLoaded("sns_diag.proto");
  const FileDescriptor* file = heap->file();
  const char* const imports[] = {"nanopb.proto", "sns_std.proto", "sns_std_sensor.proto",
                                 "sns_client.proto"};
  // From here each step is joined with the previous result, so a failure skips the later accesses.
  // The count of four also makes the indexes in the loop valid.
  built = built && file->dependency_count() == 4;
  // The imports are compared in their declared order, and the loop stops at the first mismatch.
  // Reaching an import through dependency comes before the loaded check on purpose, since reaching
  // it is what may build it.
  for (int i = 0; built && i < 4; ++i) {
    built = file->dependency(i) != nullptr && file->dependency(i)->name() == imports[i] &&
            pool->InternalIsFileLoaded(imports[i]);
  }
  // A type reached through an import resolves to the import's own descriptor.
  const Descriptor* api = pool->FindMessageTypeByName("sns_diag_client_api_log");
  // Equal pointers show that the field leads to the one descriptor the pool holds for the client
  // request and not to a copy made for this file.
  built = built && api->FindFieldByName("request_payload")->message_type() ==
                       pool->FindMessageTypeByName("sns_client_request_msg");
  // Sampled last, so that a build of the registry schema caused by any of the steps above would
  // show.
  const bool unrelated = pool->InternalIsFileLoaded("sns_registry.proto");
  // The parent matches this text against its pattern. The flags print as 1 or 0, so a failed run
  // also tells which of the three conditions went wrong.
  std::cerr << "fresh=" << fresh << " built=" << built << " unrelated=" << unrelated;
  // The function must not return to the test, so the child ends here, with 0 only when all three
  // conditions hold.
  std::exit(fresh && built && !unrelated ? 0 : 1);
}

// The check runs in a fresh process (the threadsafe death-test child re-runs the
// test binary), where no descriptor has been built yet.
TEST(SensorcoreLibraryTest, BuildingOneFilePullsInItsImports) {
  // With the default style the child could be a fork of the running process and inherit
  // descriptors that earlier tests had built; fresh would then be 0 and the result would depend on
  // test order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the exit code and the printed line must match, so a child that exits with 0 for some
  // other reason does not pass.
  EXPECT_EXIT(BuildDiagAndExit(), testing::ExitedWithCode(0), "fresh=1 built=1 unrelated=0");
}

// Builds vuz_gravity.proto, which comes second in the library's list, and exits
// with 0 when the gravity schema and its import were there to build it from.
[[noreturn]] void BuildGravityAndExit() {
  // Follows the same pattern as the check for sns_diag.proto: sample the state, trigger the build,
  // verify, report and exit.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // The whole chain is sampled, from the vuz file through the gravity schema to the standard
  // sensor schema, before any call that could build part of it.
  const bool fresh = !pool->InternalIsFileLoaded("vuz_gravity.proto") &&
                     !pool->InternalIsFileLoaded("sns_gravity.proto") &&
                     !pool->InternalIsFileLoaded("sns_std_sensor.proto");
  // The enum function builds vuz_gravity.proto, and the file is then reached through the enum's
  // descriptor, not through a lookup by name.
  const FileDescriptor* file = vuz_gravity_msgid_descriptor()->file();
  // The second import is read only when there are exactly two; any other count gives null, which
  // the next statement turns into a failed build.
  const FileDescriptor* gravity = file->dependency_count() == 2 ? file->dependency(1) : nullptr;
  // The gravity schema declares no types itself and only passes on its imports, so it has to be
  // checked as a file and not through a message or enum.
  bool built = gravity != nullptr && gravity->name() == "sns_gravity.proto" &&
               gravity->dependency_count() == 2 &&
               gravity->dependency(1)->name() == "sns_std_sensor.proto" &&
               gravity->message_type_count() == 0 && gravity->enum_type_count() == 0;
  // Checked after the imports were reached above, since an import may be built only at that
  // moment.
  for (const char* name : {"sns_std_sensor.proto", "sns_gravity.proto", "vuz_gravity.proto"}) {
    built = built && pool->InternalIsFileLoaded(name);
  }
  // A file of imports alone is found by name; this runtime builds an import whose
  // types the file does not use when the import is first reached.
  const FileDescriptor* accel = pool->FindFileByName("sns_accel.proto");
  // The order of the operands matters: the count makes index 4 valid, reading that import's name
  // is what builds sns_cal.proto, and only then is it asked whether it is loaded.
  built = built && accel != nullptr && accel->dependency_count() == 5 &&
          accel->dependency(4)->name() == "sns_cal.proto" &&
          pool->InternalIsFileLoaded("sns_cal.proto");
  // Taken after the accelerometer file and its last import were touched, so it covers those steps
  // as well.
  const bool unrelated = pool->InternalIsFileLoaded("sns_dae.proto");
  std::cerr << "fresh=" << fresh << " built=" << built << " unrelated=" << unrelated;
  std::exit(fresh && built && !unrelated ? 0 : 1);
}

TEST(SensorcoreLibraryTest, TheGravityFileIsBuiltAfterTheSchemaItImports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BuildGravityAndExit(), testing::ExitedWithCode(0), "fresh=1 built=1 unrelated=0");
}

TEST(SensorcoreLibraryTest, NanopbExtensionsAreRegisteredOnTheFourOptionMessages) {
  const FileDescriptor* file = Find("nanopb.proto");
  // The loop below reads four extensions by index, so a different count ends the test here.
  ASSERT_EQ(file->extension_count(), 4);
  const char* const extended[] = {"google.protobuf.FileOptions", "google.protobuf.MessageOptions",
                                  "google.protobuf.EnumOptions", "google.protobuf.FieldOptions"};
  // The extensions are matched with the option messages by declaration order. All four can share
  // the number 1010 because an extension number has to be unique only within the message it
  // extends.
  for (int i = 0; i < 4; ++i) {
    const FieldDescriptor* extension = file->extension(i);
    EXPECT_EQ(extension->number(), 1010);
    EXPECT_EQ(extension->containing_type()->full_name(), extended[i]);
    EXPECT_EQ(extension->message_type(), NanoPBOptions::descriptor());
    EXPECT_FALSE(extension->is_repeated());
    EXPECT_FALSE(extension->is_packed());
  }
  // The checks above go through descriptors; these read the number from the C++ identifiers that
  // client code passes to GetExtension.
  EXPECT_EQ(nanopb_fileopt.number(), 1010);
  EXPECT_EQ(nanopb_msgopt.number(), 1010);
  EXPECT_EQ(nanopb_enumopt.number(), 1010);
  EXPECT_EQ(nanopb.number(), 1010);
  // The option the schemas rely on reads true unless set.
  EXPECT_TRUE(NanoPBOptions::default_instance().long_names());
}

TEST(SensorcoreLibraryTest, EveryEnumCarriesLongNamesFalseAsATypedExtension) {
  const std::vector<const EnumDescriptor*> enums = AllEnums();
  // Without this an empty list would let the loop pass with nothing checked.
  ASSERT_FALSE(enums.empty());
  for (const EnumDescriptor* type : enums) {
    // The enums nested in sns_kanalo.proto's messages are the only ones without it.
    if (type->file()->name() == "sns_kanalo.proto" && type->containing_type() != nullptr) {
      // The exception is asserted and not merely skipped, so giving one of these nested enums the
      // option would fail. An enum at the top level of the same file has no containing type and
      // falls through to the general rule.
      EXPECT_FALSE(type->options().HasExtension(nanopb_enumopt)) << type->full_name();
      continue;
    }
    // Presence is asserted first because reading an absent extension would quietly return the
    // default options, in which long_names is true.
    ASSERT_TRUE(type->options().HasExtension(nanopb_enumopt)) << type->full_name();
    const NanoPBOptions& options = type->options().GetExtension(nanopb_enumopt);
    // An explicit false is required: the field must be present and must override its default of
    // true.
    EXPECT_TRUE(options.has_long_names()) << type->full_name();
    EXPECT_FALSE(options.long_names()) << type->full_name();
  }
}

TEST(SensorcoreLibraryTest, FieldAndMessageOptionsStandWhereTheSchemasSetThem) {
  // The loop collects what the schemas really set, and the sets are compared as a whole
  // afterwards. An option that is missing and one that was added both fail, and the iteration
  // order plays no part.
  std::set<std::string> bounded_fields;
  std::set<std::string> no_union_messages;
  std::set<std::string> deprecated_fields;
  for (const Descriptor* type : AllMessages()) {
    if (type->options().HasExtension(nanopb_msgopt)) {
      const NanoPBOptions& options = type->options().GetExtension(nanopb_msgopt);
      // If a message carries the nanopb option at all, it must set no_unions to true; any other
      // message option on its own fails here.
      EXPECT_TRUE(options.has_no_unions() && options.no_unions()) << type->full_name();
      no_union_messages.insert(type->full_name());
    }
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      // Checked before the early continue below, so it covers all fields and not just the bounded
      // ones.
      EXPECT_FALSE(field->options().packed()) << field->full_name();
      if (field->options().deprecated()) deprecated_fields.insert(field->full_name());
      if (!field->options().HasExtension(nanopb)) continue;
      const NanoPBOptions& options = field->options().GetExtension(nanopb);
      // One string per bounded field keeps name and limits together. A limit that is not set
      // prints as its default of 0, as in max_count=0 max_size=32 for func_table_name.
      bounded_fields.insert(field->full_name() + " max_count=" + std::to_string(options.max_count()) +
                            " max_size=" + std::to_string(options.max_size()));
    }
  }
  // Both names are nested messages, so they are found only because AllMessages walks into nested
  // types.
  EXPECT_EQ(no_union_messages,
            (std::set<std::string>{"sns_std_attr_value.data", "sns_registry_data.item"}));
  EXPECT_EQ(bounded_fields,
            (std::set<std::string>{
                "sns_std_sensor_physical_config_event.range max_count=2 max_size=0",
                "sns_ar_event.states max_count=4 max_size=0",
                "sns_aont_data.aont max_count=3 max_size=0",
                "sns_accel_static_info.offset_cal max_count=3 max_size=0",
                "sns_accel_static_info.scale_cal max_count=3 max_size=0",
                "sns_accel_static_info.axis_map max_count=3 max_size=0",
                "sns_accel_dynamic_info.offset_cal max_count=3 max_size=0",
                "sns_accel_dynamic_info.scale_cal max_count=3 max_size=0",
                "sns_dae_set_static_config.axis_map max_count=3 max_size=0",
                "sns_dae_set_static_config.func_table_name max_count=0 max_size=32",
                "sns_dae_interrupt_event.registers max_count=0 max_size=8",
                "sns_interrupt_event.ibi_data max_count=0 max_size=32",
            }));
  // The data acquisition engine's older fields stay on the wire, only marked.
  EXPECT_EQ(deprecated_fields,
            (std::set<std::string>{"sns_accel_static_info.offset_cal",
                                   "sns_accel_static_info.scale_cal",
                                   "sns_dae_set_static_config.axis_map"}));
  // The strings above cannot tell an unset limit from one set to 0. These two samples can: range
  // sets just the count, and registers sets just the size.
  const NanoPBOptions& range = sns_std_sensor_physical_config_event::descriptor()
                                   ->FindFieldByName("range")
                                   ->options()
                                   .GetExtension(nanopb);
  EXPECT_TRUE(range.has_max_count());
  EXPECT_FALSE(range.has_max_size());
  const NanoPBOptions& registers = sns_dae_interrupt_event::descriptor()
                                       ->FindFieldByName("registers")
                                       ->options()
                                       .GetExtension(nanopb);
  EXPECT_TRUE(registers.has_max_size());
  EXPECT_FALSE(registers.has_max_count());
  // No file sets a file-level option.
  for (const std::string& name : SchemaFiles()) {
    EXPECT_FALSE(Find(name)->options().HasExtension(nanopb_fileopt)) << name;
  }
}

// One row per enum: its two functions, and the numbers it declares. IsValid is
// probed over every number from -2 to 1200 and at the ends of the int range.
struct EnumRow {
  // Called with raw numbers, including ones that no enumerator has.
  std::function<bool(int)> is_valid;
  // Kept as a function, so filling the table builds no descriptor; that happens when the row is
  // checked.
  std::function<const EnumDescriptor*()> descriptor;
  const char* name;
  // The numbers the enum must declare, no more and no fewer. Being a set, it holds a number once
  // even if several names share it.
  std::set<int> valid;
};

// Both ends are included and the extra numbers are added to them: Range(0, 4, {100}) gives 0, 1,
// 2, 3, 4 and 100. The extras arrive by value, so the function can fill its own copy and return
// it.
std::set<int> Range(int first, int last, std::set<int> more = {}) {
  for (int n = first; n <= last; ++n) more.insert(n);
  return more;
}

// Pastes the enum's name into its two function names and turns it into the row's string, so the
// three cannot drift apart. The number set is variadic because the preprocessor splits {0, 1} at
// its comma; braces, unlike parentheses, do not protect commas.
#define ENUM_ROW(e, ...) \
  EnumRow { e##_IsValid, e##_descriptor, #e, __VA_ARGS__ }

TEST(SensorcoreLibraryTest, IsValidAcceptsExactlyTheDeclaredNumbers) {
  const std::vector<EnumRow> rows = {
      ENUM_ROW(FieldType, {0, 1, 2, 3, 4, 5}),
      ENUM_ROW(IntSize, {0, 8, 16, 32, 64}),
      ENUM_ROW(sns_std_error, Range(0, 7)),
      ENUM_ROW(sns_std_client_processor, Range(0, 4)),
      ENUM_ROW(sns_std_msgid, {1, 2, 128, 129, 130}),
      ENUM_ROW(sns_fw_msgid, {120, 250}),
      ENUM_ROW(sns_std_sensor_msgid, {513, 514, 768, 1025}),
      ENUM_ROW(sns_std_sensor_sample_status, Range(0, 3)),
      ENUM_ROW(sns_std_sensor_attr_id, Range(0, 26, {1024})),
      ENUM_ROW(sns_std_sensor_stream_type, Range(0, 2)),
      ENUM_ROW(sns_std_sensor_rigid_body_type, Range(0, 2)),
      ENUM_ROW(sns_std_event_gated_sensor_msgid, {518, 772}),
      ENUM_ROW(sns_client_msgid, {10}),
      ENUM_ROW(sns_client_delivery, {0, 1}),
      ENUM_ROW(sns_suid_msgid, {512, 768}),
      ENUM_ROW(sns_registry_msgid, {512, 513, 514, 768}),
      ENUM_ROW(sns_registry_write_status, {0, 1}),
      ENUM_ROW(sns_cal_msgid, {512, 1022}),
      ENUM_ROW(sns_physical_sensor_test_msgid, {515, 1026}),
      ENUM_ROW(sns_physical_sensor_test_type, Range(0, 3)),
      ENUM_ROW(sns_da_test_msgid, {512, 768, 1024}),
      ENUM_ROW(sns_diag_batch_sample_type, Range(0, 3)),
      ENUM_ROW(sns_diag_interrupt, Range(0, 2)),
      ENUM_ROW(sns_diag_island_state, Range(0, 2)),
      ENUM_ROW(sns_diag_heap_id, Range(0, 4, {100})),
      ENUM_ROW(sns_diag_sensor_msgid, {520}),
      ENUM_ROW(sns_diag_triggered_log_type, {1, 2}),
      ENUM_ROW(sns_island_debug_util_msgid, {601, 1101}),
      ENUM_ROW(sns_island_debug_util_response_error, {0, 1}),
      ENUM_ROW(sns_timer_sensor_timeout, {100000}),
      ENUM_ROW(sns_timer_msgid, {512, 1025, 1026}),
      ENUM_ROW(sns_timer_priority, {0, 10, 50, 100}),
      ENUM_ROW(sns_resampler_msgid, {512, 776}),
      ENUM_ROW(sns_resampler_rate, {0, 1}),
      ENUM_ROW(sns_resampler_quality, Range(0, 3)),
      ENUM_ROW(sns_threshold_msgid, {512}),
      ENUM_ROW(sns_threshold_type, Range(0, 3)),
      ENUM_ROW(sns_signal_sensor_msgid, {512, 1024, 1025}),
      ENUM_ROW(sns_remote_proc_state_msgid, {512, 1024}),
      ENUM_ROW(sns_remote_proc_state_event_type, {0, 1}),
      ENUM_ROW(sns_ext_svc_msgid, {512, 768, 1024}),
      ENUM_ROW(sns_ext_svc, {0}),
      ENUM_ROW(sns_sim_msgid, {1027}),
      ENUM_ROW(sns_async_com_port_operation_type, {0, 1}),
      ENUM_ROW(sns_async_com_port_bus_type, {0, 1, 3, 4, 5}),
      ENUM_ROW(sns_async_com_port_reg_addr_type, Range(0, 2)),
      ENUM_ROW(sns_async_com_port_msgid, {512, 1024, 1025, 1026}),
      ENUM_ROW(sns_async_uart_msgid, {512, 1024, 1025}),
      ENUM_ROW(sns_interrupt_msgid, {512, 513, 514, 1024, 1025}),
      ENUM_ROW(sns_interrupt_trigger_type, Range(0, 4)),
      ENUM_ROW(sns_interrupt_drive_strength, Range(0, 7)),
      ENUM_ROW(sns_interrupt_pull_type, Range(0, 3)),
      ENUM_ROW(sns_dae_msgid, Range(600, 606, {800, 1200, 1201})),
      ENUM_ROW(sns_camera_vsync_msgid, {1041}),
      ENUM_ROW(vuz_gravity_msgid, {1029}),
      ENUM_ROW(vuz_gravity_device_motion_state, Range(0, 3)),
      ENUM_ROW(sns_activity_msgid, {778}),
      ENUM_ROW(sns_inactivity_msgid, {779}),
      ENUM_ROW(sns_activity_event_type, Range(0, 2)),
      ENUM_ROW(sns_inactivity_event_type, Range(0, 2)),
      ENUM_ROW(sns_activity_recognition_msgid, {800, 801}),
      ENUM_ROW(sns_ar_motion_state, Range(0, 8)),
      ENUM_ROW(sns_amd_msgid, {772}),
      ENUM_ROW(sns_amd_event_type, Range(0, 2)),
      ENUM_ROW(sns_basic_gestures_msgid, {512, 1024}),
      ENUM_ROW(sns_basic_gestures_event_mask, {1, 2, 4, 8}),
      ENUM_ROW(sns_basic_gestures_event_type, Range(1, 7)),
      ENUM_ROW(sns_bring_to_ear_msgid, {1024}),
      ENUM_ROW(sns_ccd_ttw_msgid, {775}),
      ENUM_ROW(sns_ccd_walk_msgid, {773}),
      ENUM_ROW(sns_cmc_msgid, {772}),
      ENUM_ROW(sns_cmc_motion_state, Range(1, 8)),
      ENUM_ROW(sns_cmc_motion_state_event, Range(0, 2)),
      ENUM_ROW(sns_cmd_msgid, {772}),
      ENUM_ROW(sns_aont_msgid, {1024}),
  };
  // Every enum of the library has its row.
  std::set<std::string> with_row;
  for (const EnumRow& row : rows) with_row.insert(row.name);
  std::set<std::string> enums = {"FieldType", "IntSize"};
  for (const EnumDescriptor* type : AllEnums()) enums.insert(type->full_name());
  EXPECT_EQ(with_row, enums);

  // The ends of the int range catch a check that overflows or wraps. The numbers around 100000
  // surround the single value of sns_timer_sensor_timeout, which lies far outside the consecutive
  // probes.
  std::vector<int> probes = {INT_MIN, INT_MIN + 1, INT_MAX, 1 << 16, 4096, 99999, 100000, 100001};
  // Runs past 1201, the largest declared number below 100000, and starts below zero, so both edges
  // of the small enums are crossed.
  for (int n = -2; n <= 1300; ++n) probes.push_back(n);
  for (const EnumRow& row : rows) {
    // Adds the enum's name to any failure below, which would otherwise show just a number.
    SCOPED_TRACE(row.name);
    const EnumDescriptor* descriptor = row.descriptor();
    ASSERT_NE(descriptor, nullptr);
    // The generated function and the lookup by name must lead to the same descriptor object.
    EXPECT_EQ(descriptor, DescriptorPool::generated_pool()->FindEnumTypeByName(row.name));
    std::set<int> declared;
    for (int i = 0; i < descriptor->value_count(); ++i) declared.insert(descriptor->value(i)->number());
    // The row is compared with the schema first and with the validity function next. A declared
    // number that no probe covers would still be noticed here.
    EXPECT_EQ(declared, row.valid);
    // Tested in both directions: for sns_timer_priority, 10 must be accepted while 9 and 11 are
    // refused.
    for (int n : probes) EXPECT_EQ(row.is_valid(n), row.valid.count(n) == 1) << n;
  }
}

#undef ENUM_ROW

// The file id of a schema file in the names of its generated tables.
std::string FileId(const std::string& file_name) {
  // Underscores are escaped as well as dots, so an escape cannot be confused with a character of
  // the name: sns_std.proto becomes sns_5fstd_2eproto. Other characters pass through unchanged,
  // which suits bare names made of letters, digits, underscores and dots.
  std::string id;
  for (char c : file_name) {
    if (c == '_') {
      id += "_5f";
    } else if (c == '.') {
      id += "_2e";
    } else {
      id += c;
    }
  }
  return id;
}

// A C++ function at global scope, as the linker names it.
std::string Mangled(const std::string& name, const char* parameters) {
  // Follows the Itanium C++ ABI: _Z, the length of the name, the name, then the parameter codes,
  // where i is an int and v an empty list. FieldType_IsValid has 17 characters and becomes
  // _Z17FieldType_IsValidi. The return type is not encoded, and a function inside a namespace
  // would need a different form.
  return "_Z" + std::to_string(name.size()) + name + parameters;
}

// Code generated from further schemas refers to these names, so the library
// exports them with default visibility.
TEST(SensorcoreLibraryTest, ExportsTheGeneratedNames) {
  // The extension identifiers are variables at global scope, whose symbols are their plain names
  // without mangling.
  std::vector<std::string> names = {"nanopb_fileopt", "nanopb_msgopt", "nanopb_enumopt", "nanopb"};
  for (const char* file : sensorcore_testing::kSchemaFiles) {
    // Uses the full list and not SchemaFiles, so the options schema's own table is covered too.
    names.push_back("descriptor_table_" + FileId(file));
  }
  for (const EnumDescriptor* type : AllEnums()) {
    names.push_back(Mangled(type->full_name() + "_IsValid", "i"));
    names.push_back(Mangled(type->full_name() + "_descriptor", "v"));
  }
  for (const Descriptor* type : AllMessages()) {
    std::string class_name = type->full_name();
    // A nested message's class joins the parts of its name with underscores, so
    // sns_std_attr_value.data becomes sns_std_attr_value_data.
    for (char& c : class_name) c = c == '.' ? '_' : c;
    names.push_back("_" + class_name + "_default_instance_");
    // The symbol of the class's virtual table, again with the length in front of the name:
    // _ZTV23sns_std_attr_value_data for the example above.
    names.push_back("_ZTV" + std::to_string(class_name.size()) + class_name);
  }
  for (const std::string& name : names) {
    // The lookup goes through the dynamic symbol tables of the loaded objects, so a symbol with
    // hidden visibility gives null even though code inside the library can use it.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
  }
}

TEST(SensorcoreLibraryTest, DefaultInstancesAreBuiltOnceForAllThreads) {
  // The vector gets its full size before any thread starts and is not resized afterwards. Each
  // thread writes just its own slot, so no lock is needed.
  std::vector<const sns_client_request_msg*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing its variable while the
    // threads run; the vector is captured by reference so that the results end up in it.
    threads.emplace_back([&seen, i] { seen[i] = &sns_client_request_msg::default_instance(); });
  }
  // All threads are joined before the slots are read, which makes their writes visible here and
  // keeps the vector alive for as long as they use it.
  for (std::thread& thread : threads) thread.join();
  for (const sns_client_request_msg* instance : seen) {
    // The addresses are compared, not the contents: two separate instances would be equal in
    // value, yet would show that construction ran more than once.
    EXPECT_EQ(instance, &sns_client_request_msg::default_instance());
  }
  // The shared instance must still be empty, since absent fields are read through it.
  EXPECT_EQ(sns_client_request_msg::default_instance().ByteSizeLong(), 0u);
}

}  // namespace
