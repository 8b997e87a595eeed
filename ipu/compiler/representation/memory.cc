/*
 * Supplies the default behaviour of the memory interface and the memory that refuses access. The
 * base-plus-offset overloads add the two numbers and call the single-index overloads, which are
 * virtual, so a subclass that overrides those also serves the two-part form. Unless overridden,
 * IsReadableDivergent and IsAvailable answer as IsReadable does. InaccessibleMemory leaves view_
 * null, so the inherited Load and Store also end in its fatal Read and Write.
 */
#include "ipu/compiler/representation/memory.h"

#include "base/commandlineflags.h"
#include "base/logging.h"

// Consulted by no memory of this system; kept for the command lines that set it.
DEFINE_bool(randomize_memory, true, "Randomize memory to detect unsafe use of uninitialized memory");

Memory::~Memory() = default;

bool Memory::IsReadableDivergent(uint32_t index, uint32_t x, uint32_t y) { return IsReadable(index, x, y); }

bool Memory::IsAvailable(uint32_t index, uint32_t x, uint32_t y) { return IsReadable(index, x, y); }

// The unsigned sum wraps: base 4294967295 with offset 2 addresses element 1.
int64_t Memory::Read(uint32_t base, uint32_t offset, uint32_t x, uint32_t y, const char* caller) {
  return Read(base + offset, x, y, caller);
}

void Memory::Write(uint32_t base, uint32_t offset, uint32_t x, uint32_t y, int64_t value, const char* caller) {
  Write(base + offset, x, y, value, caller);
}

bool Memory::IsReadable(uint32_t base, uint32_t offset, uint32_t x, uint32_t y) {
  return IsReadable(base + offset, x, y);
}

bool Memory::IsReadableDivergent(uint32_t base, uint32_t offset, uint32_t x, uint32_t y) {
  return IsReadableDivergent(base + offset, x, y);
}

bool Memory::IsAvailable(uint32_t base, uint32_t offset, uint32_t x, uint32_t y) {
  return IsAvailable(base + offset, x, y);
}

InaccessibleMemory& InaccessibleMemory::Get() {
  // The instance is never deleted, so references to it stay valid while static objects are
  // destroyed at exit.
  static InaccessibleMemory* const instance = new InaccessibleMemory();
  return *instance;
}

int64_t InaccessibleMemory::Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) {
  CHECK(false) << "Trying to read from inaccessible memory, index=" << index << ", x=" << x << ", y=" << y
               << " from " << caller;
  return 0;
}

void InaccessibleMemory::Write(uint32_t index, uint32_t x, uint32_t y, int64_t, const char* caller) {
  CHECK(false) << "Trying to write to inaccessible memory, index=" << index << ", x=" << x << ", y=" << y
               << " from " << caller;
}

bool InaccessibleMemory::IsReadable(uint32_t, uint32_t, uint32_t) { return false; }
