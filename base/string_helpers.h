// String and container helpers.
#ifndef BASE_STRING_HELPERS_H_
#define BASE_STRING_HELPERS_H_

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/math_helpers.h"

// `s` without `suffix`; `s` must end with it (fatal check "ends_with(s, suffix)").
std::string strip_suffix(const std::string& s, const std::string& suffix);

// Inserts `value` into a set, or a (key, value) pair into a map, when nothing with that key is
// present yet; returns whether it inserted.
template <typename Collection>
bool InsertIfNotPresent(Collection* m, const typename Collection::value_type& value) {
  return m->insert(value).second;
}

// Inserts a value that must not be present yet: a present one is a fatal check naming it.
template <typename Collection>
void InsertOrDie(Collection* m, const typename Collection::value_type& value) {
  CHECK(InsertIfNotPresent(m, value)) << "duplicate value: " << value;
}

// The map form: a present key is a fatal check naming the key.
template <typename Map>
void InsertOrDie(Map* m, const typename Map::key_type& key, const typename Map::mapped_type& data) {
  CHECK(InsertIfNotPresent(m, typename Map::value_type(key, data))) << "duplicate key: " << key;
}

#endif  // BASE_STRING_HELPERS_H_
