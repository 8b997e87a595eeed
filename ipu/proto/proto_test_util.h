// Helpers shared by the schema tests of both revisions. Uses only the protobuf runtime,
// so it can be included by a test of either revision.
#ifndef IPU_PROTO_PROTO_TEST_UTIL_H_
#define IPU_PROTO_PROTO_TEST_UTIL_H_

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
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


// A fingerprint of what a schema file declares outside the given exclusions: every field
// (full name, number, label, type, default) and every enumeration value (full name, number).
// An exclusion names a field or value by full name, or ends with '*' to drop every name
// that begins with what precedes it.
// The two revisions of a file, each with its own differences excluded, must give the same
// fingerprint: a shared field renamed, renumbered or retyped on one side changes it.
inline bool Excluded(const std::string& full_name, std::initializer_list<const char*> exclusions) {
  for (const char* e : exclusions) {
    const std::string ex(e);
    if (full_name == ex || (!ex.empty() && ex.back() == '*' && full_name.compare(0, ex.size() - 1, ex, 0, ex.size() - 1) == 0))
      return true;
  }
  return false;
}

inline void CollectEnum(const google::protobuf::EnumDescriptor* e, std::initializer_list<const char*> exclusions,
                        std::vector<std::string>* lines) {
  for (int i = 0; i < e->value_count(); ++i) {
    // Values are named by their enumeration, not by the scope C++ puts them in.
    const std::string name = e->full_name() + "." + e->value(i)->name();
    if (!Excluded(name, exclusions)) lines->push_back(name + "=" + std::to_string(e->value(i)->number()));
  }
}

inline std::string DefaultText(const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    case FieldDescriptor::CPPTYPE_FLOAT: return std::to_string(f->default_value_float());
    case FieldDescriptor::CPPTYPE_DOUBLE: return std::to_string(f->default_value_double());
    case FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING: return "\"" + f->default_value_string() + "\"";
    case FieldDescriptor::CPPTYPE_MESSAGE: return "";
  }
  return "";
}

inline void CollectMessage(const google::protobuf::Descriptor* m, std::initializer_list<const char*> exclusions,
                           std::vector<std::string>* lines) {
  for (int i = 0; i < m->field_count(); ++i) {
    const auto* f = m->field(i);
    if (Excluded(f->full_name(), exclusions)) continue;
    std::string type = f->type_name();
    if (f->message_type() != nullptr) type = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type = f->enum_type()->full_name();
    std::string line = f->full_name() + "=" + std::to_string(f->number()) + " " +
                       (f->is_required() ? "required" : f->is_repeated() ? "repeated" : "optional") + " " + type;
    if (f->containing_oneof() != nullptr) line += " oneof " + f->containing_oneof()->name();
    if (f->has_default_value()) line += " default " + DefaultText(f);
    lines->push_back(line);
  }
  for (int i = 0; i < m->enum_type_count(); ++i) CollectEnum(m->enum_type(i), exclusions, lines);
  for (int i = 0; i < m->nested_type_count(); ++i) CollectMessage(m->nested_type(i), exclusions, lines);
}

inline std::string SharedFingerprint(const google::protobuf::FileDescriptor* f,
                                     std::initializer_list<const char*> exclusions) {
  std::vector<std::string> lines;
  for (int i = 0; i < f->enum_type_count(); ++i) CollectEnum(f->enum_type(i), exclusions, &lines);
  for (int i = 0; i < f->message_type_count(); ++i) CollectMessage(f->message_type(i), exclusions, &lines);
  std::sort(lines.begin(), lines.end());
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const std::string& line : lines) {
    for (unsigned char c : line + "\n") {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out = std::to_string(lines.size()) + ":";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(hash >> shift) & 15]);
  return out;
}

}  // namespace ipu_proto_test

#endif  // IPU_PROTO_PROTO_TEST_UTIL_H_
