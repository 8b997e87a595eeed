// The process-wide registry of named factories: each name maps to a factory callback and the source
// path of the code that registered it. Lookups take no lock; registrations and removals are
// serialised inside the map.
#ifndef OCR_GLYPHON_SEGMENTATION_REGISTERER_H_
#define OCR_GLYPHON_SEGMENTATION_REGISTERER_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/logging.h"
#include "ocr/glyphon/segmentation/lockfree_hashmap.h"

namespace registration {

// The source path the registry's fatal checks carry.
inline constexpr char kRegistererSourcePath[] = "util/registration/registerer.h";

template <typename Interface>
class Registerer {
 public:
  typedef ResultCallback<Interface*> Factory;
  struct Entry {
    std::unique_ptr<Factory> factory;
    std::string filename;
  };
  typedef gtl::LockFreeHashMap<Entry> Map;

  // The one registry of `Interface`, made on first use and never destroyed.
  static Registerer* Get() {
    static Registerer* const registerer = new Registerer;
    return registerer;
  }

  // True when `name` was new (the registry then owns `factory`); false when it was already
  // registered from the same `filename` (the caller keeps and destroys `factory`). A name registered
  // from another file stops the process.
  bool Register(const std::string& name, Factory* factory, const std::string& filename) {
    auto p = objects_.FindOrInsert(name, [&](Entry& entry) {
      entry.factory.reset(factory);
      entry.filename = filename;
    });
    if (p.second) return true;
    if (std::string* failure = base_logging::Check_EQImpl(
            p.first->value.filename, filename, "p.first->second.filename == filename")) {
      base_logging::LogMessageFatal(kRegistererSourcePath, 118, failure).stream()
          << ": Object " << name << " is defined in different files. Please fix the name conflict.";
    }
    return false;
  }

  // The entry of `name`; a name that is not registered stops the process.
  const Entry& GetEntry(const std::string& name) const {
    typename Map::Node* item = objects_.Find(name);
    if (item == nullptr) {
      base_logging::LogMessageFatal(kRegistererSourcePath, 139).stream()
          << "Check failed: item != objects_.end() " << ": Object \"" << name
          << "\" hasn't been defined; maybe you forgot to link the library containing this class, "
             "or BUILD rule of the library is missing \"alwayslink = 1\"? This could also occur as "
             "the result of the job being killed by Tarrow (especially if the error was sporadic).";
    }
    return item->value;
  }

  // Removes `name` and hands its factory to the caller; null when the name is not registered.
  // Must not run while other threads register.
  Factory* Unregister(const std::string& name) {
    typename Map::Iterator it = objects_.FindIterator(name);
    if (it.at_end()) return nullptr;
    Factory* factory = it.node()->value.factory.release();
    absl::MutexLock lock(objects_.mutex());
    objects_.Erase(&it);
    return factory;
  }

  // The entry of `name`, or null. Takes no lock.
  const Entry* Find(const std::string& name) const {
    typename Map::Node* node = objects_.Find(name);
    return node == nullptr ? nullptr : &node->value;
  }

  const Map& objects() const { return objects_; }

 private:
  Registerer() = default;
  mutable Map objects_;
};

}  // namespace registration

#endif  // OCR_GLYPHON_SEGMENTATION_REGISTERER_H_
