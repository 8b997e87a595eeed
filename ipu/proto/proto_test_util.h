// Helpers shared by the schema tests of both revisions. Uses only the protobuf runtime,
// so it can be included by a test of either revision.
#ifndef IPU_PROTO_PROTO_TEST_UTIL_H_
#define IPU_PROTO_PROTO_TEST_UTIL_H_

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

namespace ipu_proto_test {

// "0a 01 4d" -> the three bytes. Whitespace is ignored.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// What a schema file declares, counted over every nesting level.
struct DescriptorCounts {
  int messages = 0;
  int enums = 0;
  int enum_values = 0;
  int fields = 0;         // every field of every message, one-of members included
  int oneof_members = 0;  // members of all one-ofs
  int extensions = 0;     // declared anywhere in the file

  bool operator==(const DescriptorCounts& o) const {
    return messages == o.messages && enums == o.enums && enum_values == o.enum_values &&
           fields == o.fields && oneof_members == o.oneof_members && extensions == o.extensions;
  }
};

inline void CountEnum(const google::protobuf::EnumDescriptor* e, DescriptorCounts* c) {
  ++c->enums;
  c->enum_values += e->value_count();
}

inline void CountMessage(const google::protobuf::Descriptor* m, DescriptorCounts* c) {
  ++c->messages;
  c->fields += m->field_count();
  c->extensions += m->extension_count();
  for (int i = 0; i < m->oneof_decl_count(); ++i) c->oneof_members += m->oneof_decl(i)->field_count();
  for (int i = 0; i < m->enum_type_count(); ++i) CountEnum(m->enum_type(i), c);
  for (int i = 0; i < m->nested_type_count(); ++i) CountMessage(m->nested_type(i), c);
}

inline DescriptorCounts CountFile(const google::protobuf::FileDescriptor* f) {
  DescriptorCounts c;
  c.extensions += f->extension_count();
  for (int i = 0; i < f->enum_type_count(); ++i) CountEnum(f->enum_type(i), &c);
  for (int i = 0; i < f->message_type_count(); ++i) CountMessage(f->message_type(i), &c);
  return c;
}

inline std::ostream& operator<<(std::ostream& os, const DescriptorCounts& c) {
  return os << "{messages " << c.messages << ", enums " << c.enums << ", values " << c.enum_values
            << ", fields " << c.fields << ", oneof members " << c.oneof_members << ", extensions "
            << c.extensions << "}";
}

inline std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor* f) {
  std::vector<std::string> names;
  for (int i = 0; i < f->message_type_count(); ++i) names.push_back(f->message_type(i)->name());
  return names;
}

inline std::vector<std::string> NestedMessageNames(const google::protobuf::Descriptor* m) {
  std::vector<std::string> names;
  for (int i = 0; i < m->nested_type_count(); ++i) names.push_back(m->nested_type(i)->name());
  return names;
}

inline std::vector<std::string> FieldNames(const google::protobuf::Descriptor* m) {
  std::vector<std::string> names;
  for (int i = 0; i < m->field_count(); ++i) names.push_back(m->field(i)->name());
  return names;
}

inline std::vector<std::string> EnumValueNames(const google::protobuf::EnumDescriptor* e) {
  std::vector<std::string> names;
  for (int i = 0; i < e->value_count(); ++i) names.push_back(e->value(i)->name());
  return names;
}

// The one varint entry with this number in an unknown-field set, or -1 if there is none
// (or it is not a varint).
inline int64_t UnknownVarint(const google::protobuf::UnknownFieldSet& set, int number) {
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    if (f.number() == number && f.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return static_cast<int64_t>(f.varint());
  }
  return -1;
}

inline std::vector<int> UnknownNumbers(const google::protobuf::UnknownFieldSet& set) {
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  return numbers;
}

}  // namespace ipu_proto_test

#endif  // IPU_PROTO_PROTO_TEST_UTIL_H_
