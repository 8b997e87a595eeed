// System properties: a file-backed store in place of the platform's property service.
//
// Every property is one file in the property root, named by the property and holding its value (at
// most PROPERTY_VALUE_MAX - 1 characters, no terminator). A value is written to a temporary file and
// renamed into place, so a reader sees the old or the new value, never half of one. An absent file
// means the property is unset. There is no daemon: every process pointed at one root sees the values
// the others set.
//
// The root is VENDOR_PROPERTY_ROOT when set, else "/data/property" under the path root (path_root.h).
// It is read at every call, so a test can point it at a folder of its own.
#ifndef PLATFORM_PROPERTIES_PROPERTIES_H_
#define PLATFORM_PROPERTIES_PROPERTIES_H_

#include <cstdint>
#include <string>

#define PROPERTY_VALUE_MAX 92

extern "C" {

// Copies the value of `key` (or `default_value` when it is unset; "" for a null default) into
// `value`, which holds PROPERTY_VALUE_MAX bytes, and returns its length.
int property_get(const char* key, char* value, const char* default_value);
// Sets `key` to `value` (null: ""). Returns 0, or -1 for an invalid name, a value longer than
// PROPERTY_VALUE_MAX - 1 characters or a failed write.
int property_set(const char* key, const char* value);

// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" are false; anything else
// (unset included) gives `default_value`.
bool property_get_bool(const char* key, bool default_value);
// A whole value in decimal, octal (leading 0) or hexadecimal (leading 0x), with an optional sign and
// no white space, within the type's range; anything else gives `default_value`.
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);

}  // extern "C"

namespace platform {

inline constexpr char kPropertyRootVariable[] = "VENDOR_PROPERTY_ROOT";
inline constexpr char kDefaultPropertyFolder[] = "/data/property";

// The root in force now.
std::string PropertyRoot();

}  // namespace platform

#endif  // PLATFORM_PROPERTIES_PROPERTIES_H_
