// Reading random and cut-short input into every message type of a library.
#ifndef SENSORS_PROTO_TESTING_RANDOM_INPUT_H_
#define SENSORS_PROTO_TESTING_RANDOM_INPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace sensorcore_testing {

// Every message type of the named files of the generated pool, nested ones
// included (fails the test for a file the pool does not have).
std::vector<const google::protobuf::Descriptor*> MessageTypesOf(
    const std::vector<std::string>& files);

// Reads every prefix of `sample` and random inputs from `seed` (alone and behind
// a valid key and length of field 1 or 2) into each of `types`, through the
// generated class and through reflection, each input in a heap block of its own
// size. A read either fails in both or leaves messages that write the same
// bytes, which read back and are written again unchanged.
void ExpectRandomAndTruncatedInputReadSafely(
    const std::vector<const google::protobuf::Descriptor*>& types, const std::string& sample,
    uint32_t seed);

}  // namespace sensorcore_testing

#endif  // SENSORS_PROTO_TESTING_RANDOM_INPUT_H_
