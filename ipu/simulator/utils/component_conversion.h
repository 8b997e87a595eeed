// Conversion of raw component values between buffer formats, the whole-image copy with conversion,
// and the accessor that binds a buffer description to the byte copies its component reader and
// writer need. A raw component value holds the component's bits zero-extended; a FLOAT component's
// raw value is its half or single bit pattern.
#ifndef IPU_SIMULATOR_UTILS_COMPONENT_CONVERSION_H_
#define IPU_SIMULATOR_UTILS_COMPONENT_CONVERSION_H_

#include <cstdint>

#include "ipu/hal/buffer_description.h"

// `raw` of `source`'s numeric type and width in `destination`'s, into `*converted`. A pair the
// conversion table does not allow ("Invalid conversion from S to D"), a VOID source ("Buffer numeric
// type should be known here") or a float width other than 16 or 32 ("Unreachable code") is logged at
// ERROR and gives false.
bool ConvertComponentValue(const BufferDescription& source, const BufferDescription& destination, uint64_t raw,
                           uint64_t* converted);

// Fills `destination` from `source` (both in host memory): a byte copy when the two have the same
// format, else component by component over the common width, height and component count, converted
// where width or numeric type differ. False (after the conversion's ERROR line) when a component
// cannot be converted; components already written stay written.
bool ReformatImage(const BufferDescription& source, const BufferDescription& destination);

// Reads and writes raw components of a host description through its component reader and writer.
// The description is not owned and must outlive the accessor.
class BufferAccessor {
 public:
  explicit BufferAccessor(const BufferDescription* description) : description_(description) {}
  uint64_t Read(int64_t x, int64_t y, int64_t component) const;
  // A packed encoding's writer reads the pixel group first.
  void Write(int64_t x, int64_t y, int64_t component, uint64_t value) const;

 private:
  const BufferDescription* description_;
};

#endif  // IPU_SIMULATOR_UTILS_COMPONENT_CONVERSION_H_
