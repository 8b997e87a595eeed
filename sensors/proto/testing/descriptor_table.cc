/*
 * Writes a protobuf file descriptor as lines of text and compares them with an expected table.
 * DescribeFile walks the descriptor tree; its helpers append to one stream and take their depth
 * from the caller, and messages recurse into their nested types. ExpectFileTable sets this text
 * against the normalised table and reports where the two part. The comparison is of plain strings,
 * so spacing and order count as much as names and numbers.
 */
#include "sensors/proto/testing/descriptor_table.h"

#include <sstream>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace sensorcore_testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;

std::string Indent(int depth) { return std::string(2 * depth, ' '); }

// " option <short debug form>" when any option is set.
std::string Options(const Message& options) {
  // Unset options give an empty string, so callers append the result without a check. The leading
  // space parts it from the text before it.
  const std::string text = options.ShortDebugString();
  return text.empty() ? std::string() : " option " + text;
}

const char* LabelName(const FieldDescriptor& field) {
  switch (field.label()) {
    case FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case FieldDescriptor::LABEL_REPEATED:
      return "repeated";
    case FieldDescriptor::LABEL_OPTIONAL:
      break;
  }
  return "optional";
}

std::string TypeName(const FieldDescriptor& field) {
  // Message, group and enum fields refer to a type of their own, so its full name is written. The
  // other kinds have just a keyword, such as bool.
  if (field.type() == FieldDescriptor::TYPE_MESSAGE ||
      field.type() == FieldDescriptor::TYPE_GROUP) {
    return field.message_type()->full_name();
  }
  if (field.type() == FieldDescriptor::TYPE_ENUM) return field.enum_type()->full_name();
  return FieldDescriptor::TypeName(field.type());
}

void DescribeField(const FieldDescriptor& field, int depth, std::ostream& out) {
  out << Indent(depth);
  // For an extension, containing_type() is the message being extended, not the scope that declares
  // it.
  if (field.is_extension()) out << "extend " << field.containing_type()->full_name() << ' ';
  out << field.number() << ' ' << field.name() << ' ' << LabelName(field) << ' '
      << TypeName(field);
  if (field.has_default_value()) {
    // The copy holds the default as text whatever the field's C++ type, which saves a switch over
    // the typed getters. A bool that defaults to false gives "default=false".
    FieldDescriptorProto proto;
    field.CopyTo(&proto);
    out << " default=" << proto.default_value();
  }
  if (field.containing_oneof() != nullptr) out << " oneof=" << field.containing_oneof()->name();
  out << Options(field.options()) << '\n';
}

void DescribeEnum(const EnumDescriptor& type, int depth, std::ostream& out) {
  out << Indent(depth) << "enum " << type.name() << Options(type.options()) << '\n';
  for (int i = 0; i < type.value_count(); ++i) {
    const auto& value = *type.value(i);
    out << Indent(depth + 1) << value.name() << " = " << value.number()
        << Options(value.options()) << '\n';
  }
}

void DescribeMessage(const Descriptor& type, int depth, std::ostream& out) {
  out << Indent(depth) << "message " << type.name() << Options(type.options()) << '\n';
  for (int i = 0; i < type.field_count(); ++i) DescribeField(*type.field(i), depth + 1, out);
  for (int i = 0; i < type.nested_type_count(); ++i) {
    DescribeMessage(*type.nested_type(i), depth + 1, out);
  }
  for (int i = 0; i < type.enum_type_count(); ++i) DescribeEnum(*type.enum_type(i), depth + 1, out);
  for (int i = 0; i < type.extension_count(); ++i) {
    DescribeField(*type.extension(i), depth + 1, out);
  }
  // Descriptors store the end of a range as exclusive and the table shows it inclusive: start 5
  // and end 6 are written as "5 to 5".
  for (int i = 0; i < type.extension_range_count(); ++i) {
    out << Indent(depth + 1) << "extensions " << type.extension_range(i)->start << " to "
        << type.extension_range(i)->end - 1 << '\n';
  }
  for (int i = 0; i < type.reserved_range_count(); ++i) {
    out << Indent(depth + 1) << "reserved " << type.reserved_range(i)->start << " to "
        << type.reserved_range(i)->end - 1 << '\n';
  }
  for (int i = 0; i < type.reserved_name_count(); ++i) {
    out << Indent(depth + 1) << "reserved " << type.reserved_name(i) << '\n';
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string DescribeFile(const FileDescriptor& file) {
  std::ostringstream out;
  if (!file.package().empty()) out << "package " << file.package() << '\n';
  for (int i = 0; i < file.dependency_count(); ++i) {
    bool is_public = false;
    for (int j = 0; j < file.public_dependency_count(); ++j) {
      // A file has a single descriptor object within its pool, so comparing pointers is enough.
      if (file.public_dependency(j) == file.dependency(i)) is_public = true;
    }
    out << "import " << (is_public ? "public " : "") << file.dependency(i)->name() << '\n';
  }
  // Options() would put a space in front, and this line has to start in the first column.
  const std::string options = file.options().ShortDebugString();
  if (!options.empty()) out << "option " << options << '\n';
  for (int i = 0; i < file.message_type_count(); ++i) DescribeMessage(*file.message_type(i), 0, out);
  for (int i = 0; i < file.enum_type_count(); ++i) DescribeEnum(*file.enum_type(i), 0, out);
  for (int i = 0; i < file.extension_count(); ++i) DescribeField(*file.extension(i), 0, out);
  for (int i = 0; i < file.service_count(); ++i) out << "service " << file.service(i)->name() << '\n';
  return out.str();
}

std::string NormalizeTable(const std::string& table) {
  std::string out;
  size_t indent = std::string::npos;
  for (std::string line : Lines(table)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    const size_t leading = line.find_first_not_of(' ');
    // The first line that is not blank sets the indent to remove. With an indent of 6, a line at 8
    // keeps 2 spaces, while a line at 4 loses just its 4, since min() keeps the cut out of the
    // text.
    if (indent == std::string::npos) indent = leading;
    out += line.substr(std::min(indent, leading)) + '\n';
  }
  return out;
}

void ExpectFileTable(const std::string& file_name, const std::string& expected_table) {
  SCOPED_TRACE("descriptor of " + file_name);
  const FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
  ASSERT_NE(file, nullptr) << "the generated pool has no file " << file_name;
  const std::string actual = DescribeFile(*file);
  const std::string expected = NormalizeTable(expected_table);
  if (actual == expected) return;
  const std::vector<std::string> a = Lines(actual);
  const std::vector<std::string> e = Lines(expected);
  // The texts differ here, so the loop stops at a differing line or at the end of the shorter
  // list, where the message prints an end marker instead.
  size_t i = 0;
  while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
  // The number counts from 1 in the normalised table, so blank lines of the raw string are not
  // counted.
  ADD_FAILURE() << "first difference at line " << i + 1 << "\n  expected: "
                << (i < e.size() ? e[i] : "(end of table)")
                << "\n  actual:   " << (i < a.size() ? a[i] : "(end of descriptor)")
                << "\nwhole descriptor:\n" << actual;
}

size_t SerializedDescriptorSize(const FileDescriptor& file) {
  FileDescriptorProto proto;
  file.CopyTo(&proto);
  return proto.ByteSizeLong();
}

}  // namespace sensorcore_testing
