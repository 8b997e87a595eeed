// Descriptor checker: a file's registered descriptor written out as a plain table
// and compared with a table written from the schema's own field list.
//
// The table has one line per element, nested elements indented by two spaces,
// in the descriptor's own order:
//
//   import nanopb.proto
//   import public sns_std_type.proto
//   option <file options, short debug form>
//   message sns_std_request
//     1 batching optional sns_std_request.batch_spec
//     3 is_passive optional bool default=false
//     message batch_spec option [nanopb_msgopt] { no_unions: true }
//       ...
//   enum sns_std_msgid option [nanopb_enumopt] { long_names: false }
//     SNS_STD_MSGID_SNS_STD_ATTR_REQ = 1
//   extend google.protobuf.FieldOptions 1010 nanopb optional NanoPBOptions
//
// A field line is "<number> <name> <label> <type>" followed, where present, by
// "default=<declared default>", "oneof=<one-of name>" and "option <options>".
// Message and enum types are given by full name. At each level the fields come
// first, then nested messages, nested enums and extensions. Extension ranges,
// reserved ranges and names, services and a package show up as lines of their own,
// so a file that should have none of them fails the comparison if it has any.
#ifndef SENSORS_PROTO_TESTING_DESCRIPTOR_TABLE_H_
#define SENSORS_PROTO_TESTING_DESCRIPTOR_TABLE_H_

#include <cstddef>
#include <string>

#include <google/protobuf/descriptor.h>

namespace sensorcore_testing {

// The table of a file descriptor, one line per element, each ending in '\n'.
std::string DescribeFile(const google::protobuf::FileDescriptor& file);

// The expected table with blank lines dropped, trailing spaces cut and the
// indentation of its first line taken off every line (so it can be written as
// an indented raw string).
std::string NormalizeTable(const std::string& table);

// Checks the generated pool's file `file_name` against `expected_table`: reports
// the first line that differs and the whole difference as a test failure.
void ExpectFileTable(const std::string& file_name, const std::string& expected_table);

// Size of the file's serialised descriptor, copied to a FileDescriptorProto
// without JSON names and source locations.
size_t SerializedDescriptorSize(const google::protobuf::FileDescriptor& file);

}  // namespace sensorcore_testing

#endif  // SENSORS_PROTO_TESTING_DESCRIPTOR_TABLE_H_
