// Table-driven wire checks for generated message types.
//
// A row names a message type of the generated pool, gives its input as hex bytes
// or as protobuf text format, and states what the message must then write, whether
// it is initialised and its short debug string (which also shows unknown fields).
// RunWireCase checks the row through the generated class (checking and partial
// parses, serialisation, size, re-reading its own output) and through reflection
// (a dynamic message of the same descriptor must read and write the same).
#ifndef SENSORS_PROTO_TESTING_WIRE_CASE_H_
#define SENSORS_PROTO_TESTING_WIRE_CASE_H_

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace sensorcore_testing {

struct WireInput {
  enum Kind { kHex, kText };
  Kind kind;
  std::string data;
};

// Bytes written as hex pairs; spaces are ignored ("0A 02 08 00").
WireInput Hex(std::string hex);
// Protobuf text format of the message ("suid_low: 1 suid_high: 2").
WireInput Text(std::string text);

// The expected output of a row whose parse must fail.
inline constexpr const char* kParseFails = "parse fails";

struct WireCase {
  std::string name;
  std::string type;    // full message name, e.g. "sns_std_suid"
  WireInput input;
  std::string output;  // hex of what the message writes, or kParseFails
  bool initialized;    // IsInitialized() after reading (ignored for failing parses)
  // ShortDebugString() after reading (for a failing parse: what the partial
  // parse kept); nullptr leaves it unchecked.
  const char* debug;
};

// Checks one row; failures are reported as test failures naming the row.
void RunWireCase(const WireCase& row);
// Checks each row of a table in turn.
void RunWireCases(const std::vector<WireCase>& rows);

// A new empty message of a type of the generated pool (fails the test and
// returns null when the pool has no such type).
std::unique_ptr<google::protobuf::Message> NewGenerated(const std::string& type);

// Hex text <-> bytes. ToHex writes upper-case pairs separated by spaces.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace sensorcore_testing

#endif  // SENSORS_PROTO_TESTING_WIRE_CASE_H_
