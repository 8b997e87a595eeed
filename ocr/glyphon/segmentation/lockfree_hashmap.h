// A hash map from byte strings to values whose lookups take no lock and never block.
//
// Insertions and removals are serialised by one mutex. Bucket arrays that a reader may still be
// walking are never freed while the map exists: a growth links every node into the new, twice as
// large array (through a small link record where the node's own `next` is taken) and retires the old
// array; an erased element is unlinked from the current array and kept. A reader therefore needs no
// lock, reference count or retry.
#ifndef OCR_GLYPHON_SEGMENTATION_LOCKFREE_HASHMAP_H_
#define OCR_GLYPHON_SEGMENTATION_LOCKFREE_HASHMAP_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/hash.h"
#include "base/logging.h"

namespace gtl {

// The source path this map's fatal checks carry.
inline constexpr char kLockFreeHashMapSourcePath[] = "util/gtl/lockfree_hashmap.h";

template <typename Value>
class LockFreeHashMap {
 public:
  enum ElementKind : uint8_t { kLinkRecord = 0, kNode = 1 };

  // One link of a bucket's chain: a node, or a link record standing for a node.
  struct Element {
    std::atomic<Element*> next{nullptr};
    uint8_t kind;
    // Chains (over all arrays) that reach the node directly or through a link record.
    uint32_t link_count = 1;
    explicit Element(uint8_t k) : kind(k) {}
  };
  struct Node : Element {
    Node(std::string k) : Element(kNode), key(std::move(k)) {}
    const std::string key;
    Value value{};
  };
  struct LinkRecord : Element {
    explicit LinkRecord(Node* n) : Element(kLinkRecord), node(n) {}
    Node* const node;
  };

  class BucketArray {
   public:
    explicit BucketArray(uint64_t max_size) {
      CheckSize(max_size);
      count_ = max_size;
      mask_ = max_size - 1;
      heads_.reset(new std::atomic<Element*>[max_size]);
      for (uint64_t i = 0; i < max_size; ++i) heads_[i].store(nullptr, std::memory_order_relaxed);
    }
    uint64_t count() const { return count_; }
    uint64_t mask() const { return mask_; }
    std::atomic<Element*>& head(uint64_t bucket) { return heads_[bucket]; }

   private:
    static void CheckSize(uint64_t max_size) {
      if (std::string* failure =
              base_logging::Check_GEImpl(max_size, 1u, "max_size >= 1u")) {
        base_logging::LogMessageFatal(kLockFreeHashMapSourcePath, 69, failure);
      }
      if (std::string* failure = base_logging::Check_EQImpl((max_size - 1) & max_size, 0u,
                                                             "(max_size - 1) & max_size == 0u")) {
        base_logging::LogMessageFatal(kLockFreeHashMapSourcePath, 70, failure);
      }
    }
    uint64_t count_ = 0;
    uint64_t mask_ = 0;
    std::unique_ptr<std::atomic<Element*>[]> heads_;
  };

  // A position in a chain of one array; the end position has no element.
  struct Iterator {
    BucketArray* array = nullptr;
    uint64_t bucket = 0;
    Element* element = nullptr;
    bool at_end() const { return element == nullptr; }
    Node* node() const { return NodeOf(element); }
  };

  static constexpr uint64_t kInitialBuckets = 4;

  LockFreeHashMap() {
    arrays_.push_back(std::make_unique<BucketArray>(kInitialBuckets));
    array_.store(arrays_.back().get(), std::memory_order_release);
  }
  LockFreeHashMap(const LockFreeHashMap&) = delete;
  LockFreeHashMap& operator=(const LockFreeHashMap&) = delete;

  static Node* NodeOf(Element* element) {
    if (element == nullptr) return nullptr;
    return element->kind == kNode ? static_cast<Node*>(element)
                                  : static_cast<LinkRecord*>(element)->node;
  }

  static uint64_t HashKey(const std::string& key) { return HashString(key.data(), key.size()); }

  // The node of `key`, or null. Takes no lock.
  Node* Find(const std::string& key) const { return FindIterator(key).node(); }

  // The chain position of `key` in the current array (the end position when absent). No lock.
  Iterator FindIterator(const std::string& key) const {
    BucketArray* array = array_.load(std::memory_order_acquire);
    return FindIn(array, key);
  }

  // The node of `key` and whether it was inserted now. A new node's value is made by `init` (called
  // with the value, under the mutex) before the node is published, so no reader sees it unfilled.
  template <typename Init>
  std::pair<Node*, bool> FindOrInsert(const std::string& key, Init&& init) {
    if (Node* node = Find(key)) return {node, false};
    absl::MutexLock lock(&mutex_);
    if (Node* node = Find(key)) return {node, false};
    BucketArray* array = array_.load(std::memory_order_relaxed);
    if (!(static_cast<float>(array->count()) * 0.7f > static_cast<float>(size_))) {
      Grow();
      array = array_.load(std::memory_order_relaxed);
    }
    auto owned = std::make_unique<Node>(key);
    Node* node = owned.get();
    init(node->value);
    std::atomic<Element*>& head = array->head(HashKey(key) & array->mask());
    node->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    nodes_.push_back(std::move(owned));
    head.store(node, std::memory_order_release);
    ++size_;
    return {node, true};
  }
  std::pair<Node*, bool> FindOrInsert(const std::string& key) {
    return FindOrInsert(key, [](Value&) {});
  }

  // Unlinks the iterator's element from the current array and keeps it; the iterator becomes the
  // end position. The caller holds the mutex.
  void Erase(Iterator* iter) {
    if (!(iter->array == array_.load(std::memory_order_acquire))) {
      base_logging::LogMessageFatal(kLockFreeHashMapSourcePath, 292).stream()
          << "Check failed: iter->array == array_.load(std::memory_order_acquire) "
          << "Invalid iterator";
    }
    std::atomic<Element*>* link = &iter->array->head(iter->bucket);
    for (Element* e = link->load(std::memory_order_relaxed); e != nullptr;
         e = link->load(std::memory_order_relaxed)) {
      if (e == iter->element) {
        link->store(e->next.load(std::memory_order_relaxed), std::memory_order_release);
        removed_.push_back(e);
        --size_;
        break;
      }
      link = &e->next;
    }
    *iter = Iterator{};
  }

  // Doubles the bucket count. The caller holds the mutex.
  void Grow() {
    BucketArray* old_array = array_.load(std::memory_order_relaxed);
    auto grown = std::make_unique<BucketArray>(old_array->count() * 2);
    for (uint64_t b = 0; b < old_array->count(); ++b) {
      for (Element* e = old_array->head(b).load(std::memory_order_relaxed); e != nullptr;
           e = e->next.load(std::memory_order_relaxed)) {
        Node* node = NodeOf(e);
        std::atomic<Element*>& head = grown->head(HashKey(node->key) & grown->mask());
        Element* current_head = head.load(std::memory_order_relaxed);
        if (node->next.load(std::memory_order_relaxed) == nullptr && current_head == nullptr) {
          head.store(node, std::memory_order_release);
        } else {
          auto record = std::make_unique<LinkRecord>(node);
          record->next.store(current_head, std::memory_order_relaxed);
          head.store(record.get(), std::memory_order_release);
          link_records_.push_back(std::move(record));
        }
        ++node->link_count;
      }
    }
    retired_.push_back(old_array);
    arrays_.push_back(std::move(grown));
    array_.store(arrays_.back().get(), std::memory_order_release);
  }

  absl::Mutex* mutex() { return &mutex_; }
  uint64_t size() const { return size_; }
  BucketArray* current_array() const { return array_.load(std::memory_order_acquire); }
  // Arrays that were current before, oldest first.
  const std::vector<BucketArray*>& retired_arrays() const { return retired_; }
  const std::vector<Element*>& removed_elements() const { return removed_; }

  // Looks `key` up in one array, current or retired. No lock.
  static Iterator FindIn(BucketArray* array, const std::string& key) {
    const uint64_t bucket = HashKey(key) & array->mask();
    for (Element* e = array->head(bucket).load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
      Node* node = NodeOf(e);
      if (node->key.size() == key.size() &&
          memcmp(node->key.data(), key.data(), key.size()) == 0) {
        return Iterator{array, bucket, e};
      }
    }
    return Iterator{array, bucket, nullptr};
  }

 private:
  absl::Mutex mutex_;
  uint64_t size_ = 0;
  std::atomic<BucketArray*> array_{nullptr};
  std::vector<BucketArray*> retired_;
  std::vector<Element*> removed_;
  // Everything the map ever made, freed only with the map.
  std::vector<std::unique_ptr<BucketArray>> arrays_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<LinkRecord>> link_records_;
};

}  // namespace gtl

#endif  // OCR_GLYPHON_SEGMENTATION_LOCKFREE_HASHMAP_H_
