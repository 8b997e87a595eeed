// The image files of the test front end and the host API's dumps: ".txt" (a list of numbers read
// into one row, and the text dump of a whole buffer), ".tmp" (a binary planar format with a 20-byte
// header) and ".png" (read through libpng). Loaders fill a host-memory BufferDescription that the
// caller frees with FreeHostMemory; every operation logs its failure at ERROR and returns false.
// Files written by earlier runs must stay readable: the byte layouts are fixed.
#ifndef IPU_SIMULATOR_UTILS_IMAGE_FILE_H_
#define IPU_SIMULATOR_UTILS_IMAGE_FILE_H_

#include <string>

#include "ipu/hal/buffer_description.h"

// By the path's last four characters: ".png" (more than four planes in `description`: a grey mosaic
// spread by UnpackPlaneMosaic), ".tmp" or ".txt" (which keeps the description's numeric type and
// width). Any other ending is refused on the standard error stream.
bool LoadImage(const std::string& path, BufferDescription* description);
// The PNG's width, height, channels (palette images: their indices) and bit depth (8 or 16), UNORM.
bool LoadPngImage(const std::string& path, BufferDescription* description);
// The ".tmp" file's geometry and samples (planes = frames x channels).
bool LoadTmpImage(const std::string& path, BufferDescription* description);
// The numbers of a ".txt" file as one row of the description's numeric type and width.
bool LoadTxtImage(const std::string& path, BufferDescription* description);
// Spreads a grey mosaic of n x n tiles (n = floor(sqrt(planes))) of the destination's size over the
// destination's planes (plane k from tile column k mod n, tile row k div n); with at most four planes
// the source's components are taken as they are.
bool UnpackPlaneMosaic(const BufferDescription& source, BufferDescription* destination);
// Writes a ".tmp" file of a host description (its folder is made first).
bool SaveTmpImage(const std::string& path, const BufferDescription& description);
// Writes the text dump of a host description: every value followed by ", ", no line breaks.
bool SaveTxtImage(const std::string& path, const BufferDescription& description);

#endif  // IPU_SIMULATOR_UTILS_IMAGE_FILE_H_
