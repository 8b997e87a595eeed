// The storage interface of the functional model, and the memory that refuses every access.
#ifndef IPU_COMPILER_REPRESENTATION_MEMORY_H_
#define IPU_COMPILER_REPRESENTATION_MEMORY_H_

#include <cstdint>

class Memory {
 public:
  virtual ~Memory();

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
