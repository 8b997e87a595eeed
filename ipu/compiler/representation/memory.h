// The storage interface of the functional model, and the memory that refuses every access.
#ifndef IPU_COMPILER_REPRESENTATION_MEMORY_H_
#define IPU_COMPILER_REPRESENTATION_MEMORY_H_

#include <cstddef>
#include <cstdint>

// The storage of a memory whose elements lie in one array: element `index` of lane (x, y) at
// (index * rows + y) * columns + x, or at `index` when every lane shares the elements. Any element
// inside the bounds is readable. While `holding` is set, writes must go through the memory.
struct MemoryView {
  int64_t* values = nullptr;
  uint32_t elements = 0;
  uint32_t columns = 0;
  uint32_t rows = 0;
  bool shared_by_lanes = false;
  bool holding = false;

  // The element, or null outside the bounds.
  int64_t* Find(uint32_t index, uint32_t x, uint32_t y) const {
    if (index >= elements) return nullptr;
    if (shared_by_lanes) return values + index;
    if (x >= columns || y >= rows) return nullptr;
    return values + (static_cast<size_t>(index) * rows + y) * columns + x;
  }
  // The element's value into `*value`; false (and `*value` untouched) outside the bounds.
  bool Load(uint32_t index, uint32_t x, uint32_t y, int64_t* value) const {
    const int64_t* element = Find(index, x, y);
    if (element == nullptr) return false;
    *value = *element;
    return true;
  }
  // Writes the element; false (and nothing written) outside the bounds or while writes are held.
  bool Store(uint32_t index, uint32_t x, uint32_t y, int64_t value) const {
    if (holding) return false;
    int64_t* element = Find(index, x, y);
    if (element == nullptr) return false;
    *element = value;
    return true;
  }
};

class Memory {
 public:
  virtual ~Memory();

  // Read and Write without a virtual call where the memory has a view and the element lies inside
  // it; everything else (faults, held writes, memories of other kinds) goes through the memory.
  int64_t Load(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
    int64_t value;
    if (view_ != nullptr && view_->Load(index, x, y, &value)) return value;
    return Read(index, x, y, caller);
  }
  void Store(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) {
    if (view_ != nullptr && view_->Store(index, x, y, value)) return;
    Write(index, x, y, value, caller);
  }
  // The storage of the memory, or null when it has no view.
  const MemoryView* view() const { return view_; }
  MemoryView* mutable_view() { return view_; }

  // IsReadable, then Read: false (and *value untouched) when the element is not readable.
  bool LoadIfReadable(uint32_t index, uint32_t x, uint32_t y, const char* caller, int64_t* value) {
    if (view_ != nullptr) return view_->Load(index, x, y, value);
    if (!IsReadable(index, x, y)) return false;
    *value = Read(index, x, y, caller);
    return true;
  }

  // `caller` is a static text naming the accessing operation, for messages.
  virtual int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) = 0;
  virtual void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) = 0;
  virtual bool IsReadable(uint32_t index, uint32_t x, uint32_t y) = 0;
  // Whether another lane of the lane group may read the element.
  virtual bool IsReadableDivergent(uint32_t index, uint32_t x, uint32_t y);
  virtual bool IsAvailable(uint32_t index, uint32_t x, uint32_t y);

  // The same with the element addressed as base + offset (32-bit sum).
  virtual int64_t Read(uint32_t base, uint32_t offset, uint32_t x, uint32_t y, const char* caller);
  virtual void Write(uint32_t base, uint32_t offset, uint32_t x, uint32_t y, int64_t value,
                     const char* caller);
  virtual bool IsReadable(uint32_t base, uint32_t offset, uint32_t x, uint32_t y);
  virtual bool IsReadableDivergent(uint32_t base, uint32_t offset, uint32_t x, uint32_t y);
  virtual bool IsAvailable(uint32_t base, uint32_t offset, uint32_t x, uint32_t y);

 protected:
  // Set by a memory whose Read, Write and IsReadable are exactly what its view describes.
  MemoryView* view_ = nullptr;
};

// One process-wide instance; every read and write is fatal, every query answers false.
class InaccessibleMemory : public Memory {
 public:
  static InaccessibleMemory& Get();

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

 private:
  InaccessibleMemory() = default;
};

#endif  // IPU_COMPILER_REPRESENTATION_MEMORY_H_
