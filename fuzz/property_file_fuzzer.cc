// System properties read their value files, which any process pointed at the root can write: any
// bytes as a value file, read by property_get and the boolean and integer getters. A file of at most
// 91 bytes without a NUL is the value; any other reads as unset (the default). The integer getters
// give a whole number the bytes spell in range, else the default, and property_set of a value read
// back gives the same value.
// Input: one byte choosing the property's name, then the file's bytes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/android_log_sink.h"
#include "fuzz/fuzz_support.h"
#include "platform/properties/properties.h"

namespace {

const char* const kNames[] = {"ro.build.type", "persist.vendor.x", "a", "vendor-prop@1:2_z"};
constexpr char kDefault[] = "fallback";
constexpr int64_t kDefaultInt = 0x5eed5eed5eedLL;

const std::string& Root() {
  static const std::string* root = [] {
    fuzz_support::DropAndroidLog();
    auto* r = new std::string(fuzz_support::MakeTempFolder("property_file_fuzzer"));
    setenv(platform::kPropertyRootVariable, r->c_str(), 1);
    return r;
  }();
  return *root;
}

// The number `text` spells whole: an optional sign, then decimal, octal after a 0 or hexadecimal
// after 0x; false for anything else (white space included) or a number outside int64.
bool SpellsNumber(const std::string& text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      base = 16;
      i += 2;
    }
  }
  if (i == text.size()) return false;
  unsigned __int128 value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (digit >= base) return false;
    value = value * base + digit;
    if (value > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(INT64_MAX) + 1 : INT64_MAX;
  if (value > limit) return false;
  *out = negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = Root();
  if (size < 1) return 0;
  const char* name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = root + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) abort();

  const bool valid = bytes.size() <= PROPERTY_VALUE_MAX - 1 && bytes.find('\0') == std::string::npos;
  char value[PROPERTY_VALUE_MAX];
  const int length = property_get(name, value, kDefault);
  if (length < 0 || length >= PROPERTY_VALUE_MAX || strlen(value) != static_cast<size_t>(length)) __builtin_trap();
  if (std::string(value) != (valid ? bytes : std::string(kDefault))) __builtin_trap();

  const bool yes = bytes == "1" || bytes == "y" || bytes == "yes" || bytes == "on" || bytes == "true";
  const bool no = bytes == "0" || bytes == "n" || bytes == "no" || bytes == "off" || bytes == "false";
  if (property_get_bool(name, true) != !no || property_get_bool(name, false) != yes) __builtin_trap();

  int64_t number = 0;
  const bool spells = valid && SpellsNumber(bytes, &number);
  if (property_get_int64(name, kDefaultInt) != (spells ? number : kDefaultInt)) __builtin_trap();
  const bool fits32 = spells && number >= INT32_MIN && number <= INT32_MAX;
  if (property_get_int32(name, -7) != (fits32 ? static_cast<int32_t>(number) : -7)) __builtin_trap();

  // A value read back is set again whole.
  if (valid) {
    if (property_set(name, value) != 0) __builtin_trap();
    char again[PROPERTY_VALUE_MAX];
    if (property_get(name, again, kDefault) != length || strcmp(again, value) != 0) __builtin_trap();
  }
  return 0;
}
