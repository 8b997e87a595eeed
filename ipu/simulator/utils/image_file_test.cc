/*
 * Tests the image loaders and savers by writing small files into a temporary folder, loading them
 * and comparing samples, geometry and logged errors. Input files are built by hand or through
 * libpng, so the byte layouts are checked independently of the savers. The fixture supplies the
 * folder and the log recorder, and Image frees whatever host memory a load left behind. Refusals
 * are tested mostly as tables of rows, each naming its case and the message it expects.
 */
#include "ipu/simulator/utils/image_file.h"
#include "ipu/simulator/utils/png_test_util.h"

#include <stdio.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/link/testing/log_recorder.h"
#include "ipu/profiler/profiler_test_util.h"
#include "ipu/simulator/utils/component_conversion.h"

namespace {

using ::png_testing::WritePng;

// A description that frees its host memory at the end of the test.
struct Image {
  // Starts as a 1 x 1 placeholder without host memory, for a loader to replace.
  Image() : d(DmaBufferLayout::Create(1, 1, 1, 8)) {}
  Image(int64_t width, int64_t height, int64_t planes, int64_t bits, BufferNumericType type)
      : d(DmaBufferLayout::Create(width, height, planes, bits)) {
    d.numeric_type_ = type;
    d.AllocateHostMemory();
  }
  ~Image() {
    // A refused load leaves the description without host memory, so the memory space decides
    // whether there is anything to free.
    if (d.memory_space_ == BUFFER_MEMORY_SPACE_HOST) d.FreeHostMemory();
  }
  uint64_t At(int64_t x, int64_t y, int64_t c) const { return BufferAccessor(&d).Read(x, y, c); }
  void Set(int64_t x, int64_t y, int64_t c, uint64_t v) { BufferAccessor(&d).Write(x, y, c, v); }
  BufferDescription d;
};

// Reads in binary mode so that sizes and bytes compare exactly. A file that cannot be opened gives
// an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next statement loads it. An existing file is replaced.
void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets its own folder and recorder, so neither files nor log lines carry over from one
// test to another. Within a test the lines add up until Clear is called.
class ImageFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.Path(name); }
  // An ERROR line that holds `part`.
  bool HasErrorWith(const std::string& part) const {
    // Matches a fragment, for messages whose remainder holds a path or other varying text. An
    // empty fragment would match any ERROR line.
    for (const auto& line : log_.Lines()) {
      if (line.severity == base_logging::ERROR && line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  profiler_test::TempDir dir_;
  oskel_testing::LogRecorder log_;
};

TEST_F(ImageFileTest, PngImages) {
  std::vector<uint16_t> rgb(4 * 2 * 3);
  // The largest sample is 23 * 9 = 207, so all of them are distinct and still fit 8 bits.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint16_t>(i * 9);
  WritePng(Path("rgb.png"), 4, 2, PNG_COLOR_TYPE_RGB, 8, rgb, 3);
  Image image;
  ASSERT_TRUE(LoadImage(Path("rgb.png"), &image.d));
  EXPECT_EQ(image.d.width_, 4);
  EXPECT_EQ(image.d.height_, 2);
  EXPECT_EQ(image.d.planes_, 3);
  EXPECT_EQ(image.d.bits_per_component_, 8);
  EXPECT_EQ(image.d.numeric_type_, BUFFER_NUMERIC_TYPE_UNORM);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The source is interleaved by pixel: channel 2 of pixel (1, 0) is entry (0 * 4 + 1) * 3 + 2
      // = 5, with the value 45.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(image.At(x, y, k), rgb[(y * 4 + x) * 3 + k]);
    }
  }

  // Most of these samples have two different bytes, so a byte-order mistake would show: 0x0102
  // would come back as 0x0201.
  std::vector<uint16_t> grey = {0x0102, 0xA0B0, 0xFFFF, 0x0000, 0x1234, 0x8001};
  WritePng(Path("grey16.png"), 3, 2, PNG_COLOR_TYPE_GRAY, 16, grey, 1);
  Image grey_image;
  ASSERT_TRUE(LoadPngImage(Path("grey16.png"), &grey_image.d));
  EXPECT_EQ(grey_image.d.bits_per_component_, 16);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(grey_image.At(i % 3, i / 3, 0), grey[i]);

  WritePng(Path("palette.png"), 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {3, 1}, 1);
  Image palette;
  ASSERT_TRUE(LoadPngImage(Path("palette.png"), &palette.d));
  EXPECT_EQ(palette.d.planes_, 1);
  // The palette indices 3 and 1 come back unchanged in a single plane; they are not expanded to
  // colours.
  EXPECT_EQ(palette.At(0, 0, 0), 3u);
  EXPECT_EQ(palette.At(1, 0, 0), 1u);
}

TEST_F(ImageFileTest, AMosaicSpreadsOverManyPlanes) {
  std::vector<uint16_t> mosaic(12 * 12);
  for (int y = 0; y < 12; ++y) {
    // Each sample encodes its own position, so a wrong tile offset gives a wrong value. The
    // largest is 11 + 16 * 11 = 187, which fits 8 bits.
    for (int x = 0; x < 12; ++x) mosaic[y * 12 + x] = static_cast<uint16_t>(x + 16 * y);
  }
  WritePng(Path("mosaic.png"), 12, 12, PNG_COLOR_TYPE_GRAY, 8, mosaic, 1);
  Image planes;
  // The description asks for nine 4 x 4 planes; a count above four is what sends LoadImage down
  // the mosaic route.
  planes.d = BufferDescription(DmaBufferLayout::Create(4, 4, 9, 8));
  planes.d.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
  ASSERT_TRUE(LoadImage(Path("mosaic.png"), &planes.d));
  EXPECT_EQ(planes.d.planes_, 9);
  // The PNG itself loads as UNORM, so UINT here shows that the caller's type survives the
  // unpacking.
  EXPECT_EQ(planes.d.numeric_type_, BUFFER_NUMERIC_TYPE_UINT);
  EXPECT_EQ(planes.At(0, 0, 4), static_cast<uint64_t>(4 + 16 * 4));  // plane 4: the tile at (4, 4)
  // Plane 8 is tile column 2, row 2, with its origin at (8, 8); its pixel (3, 1) is mosaic pixel
  // (11, 9), or 11 + 16 * 9 = 155.
  EXPECT_EQ(planes.At(3, 1, 8), static_cast<uint64_t>(8 + 3 + 16 * (8 + 1)));

  // A mosaic too small for its tiles is refused.
  Image too_many;
  too_many.d = BufferDescription(DmaBufferLayout::Create(8, 8, 9, 8));
  // Nine 8 x 8 tiles need 8 * 3 = 24 pixels each way, but the mosaic has 12.
  EXPECT_FALSE(LoadImage(Path("mosaic.png"), &too_many.d));
}

TEST_F(ImageFileTest, TmpFilesRoundTripAndKeepTheirLayout) {
  // 2 frames x 3 channels: channel 1, frame 1 lands in plane 4.
  std::string file(20, '\0');
  // Width 2, height 1, 2 frames, 3 channels and type code 4, which stands for 16-bit unsigned
  // samples.
  const int32_t header[5] = {2, 1, 2, 3, 4};
  std::memcpy(&file[0], header, sizeof(header));
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < 2; ++f) {
      for (int x = 0; x < 2; ++x) {
        // The value spells out its origin: 1101 is channel 1, frame 1, x = 1.
        const uint16_t v = static_cast<uint16_t>(1000 * c + 100 * f + x);
        file.append(reinterpret_cast<const char*>(&v), 2);
      }
    }
  }
  WriteAll(Path("six.tmp"), file + "trailing bytes are ignored");
  Image loaded;
  ASSERT_TRUE(LoadImage(Path("six.tmp"), &loaded.d));
  EXPECT_EQ(loaded.d.planes_, 6);
  EXPECT_EQ(loaded.d.numeric_type_, BUFFER_NUMERIC_TYPE_UINT);
  EXPECT_EQ(loaded.At(1, 0, 4), 1101u);
  // Plane 3 is channel 0 of frame 1, as 0 + 3 * 1 = 3, and its first sample is 100.
  EXPECT_EQ(loaded.At(0, 0, 3), 100u);

  // A 10-bit UNORM buffer is written with type code 4 and reads back as 16-bit UINT.
  Image ten(3, 2, 1, 10, BUFFER_NUMERIC_TYPE_UNORM);
  // The values run from 1023 down to 523, so each needs both bytes of its sample.
  for (int i = 0; i < 6; ++i) ten.Set(i % 3, i / 3, 0, static_cast<uint64_t>(1023 - 100 * i));
  // The folders in this path are not made beforehand, so this also covers their creation by
  // SaveTmpImage.
  ASSERT_TRUE(SaveTmpImage(Path("sub/dir/ten.tmp"), ten.d));
  const std::string written = ReadAll(Path("sub/dir/ten.tmp"));
  // The 20-byte header plus 3 * 2 samples of 2 bytes, as 10 bits round up to 2 bytes.
  ASSERT_EQ(written.size(), 20u + 12u);
  int32_t fields[5];
  std::memcpy(fields, written.data(), sizeof(fields));
  EXPECT_EQ(fields[0], 3);
  EXPECT_EQ(fields[2], 1);
  EXPECT_EQ(fields[4], 4);
  Image back;
  ASSERT_TRUE(LoadTmpImage(Path("sub/dir/ten.tmp"), &back.d));
  EXPECT_EQ(back.d.bits_per_component_, 16);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back.At(i % 3, i / 3, 0), static_cast<uint64_t>(1023 - 100 * i));

  // Signed and float type codes; a double file cannot be saved back.
  Image sint(1, 1, 1, 8, BUFFER_NUMERIC_TYPE_SNORM);
  ASSERT_TRUE(SaveTmpImage(Path("s.tmp"), sint.d));
  std::memcpy(fields, ReadAll(Path("s.tmp")).data(), sizeof(fields));
  // One signed byte per sample gives code 3, for SNORM as for SINT.
  EXPECT_EQ(fields[4], 3);
  std::string doubles(20, '\0');
  const int32_t double_header[5] = {1, 1, 1, 1, 1};
  std::memcpy(&doubles[0], double_header, sizeof(double_header));
  const double one = 1.5;
  doubles.append(reinterpret_cast<const char*>(&one), 8);
  WriteAll(Path("d.tmp"), doubles);
  Image wide;
  ASSERT_TRUE(LoadTmpImage(Path("d.tmp"), &wide.d));
  EXPECT_EQ(wide.d.bits_per_component_, 64);
  EXPECT_EQ(wide.d.numeric_type_, BUFFER_NUMERIC_TYPE_FLOAT);
  // A double takes 8 bytes and the saver accepts only 4-byte floats. The expected message speaks
  // of fp16 because both refusals share one text.
  EXPECT_FALSE(SaveTmpImage(Path("d2.tmp"), wide.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Tmp doesn't support fp16 when saving " + Path("d2.tmp")));
}

TEST_F(ImageFileTest, BadTmpFilesAreRefused) {
  // Builds just the 20 header bytes; rows that need sample data append it.
  auto header = [](int32_t w, int32_t h, int32_t f, int32_t c, int32_t t) {
    std::string bytes(20, '\0');
    const int32_t fields[5] = {w, h, f, c, t};
    std::memcpy(&bytes[0], fields, sizeof(fields));
    return bytes;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::string line;
  };
  // The short body holds 15 bytes where 4 * 4 samples of 1 byte need 16. In the last row 2^30 *
  // 2^30 * 16 is 2^64, which would wrap to 0 and seem to fit any file, so the bounds on the
  // partial products have to catch it.
  const Row rows[] = {
      {"short header", std::string(12, '\0'), "Failed to read TMP header"},
      {"type code 8", header(1, 1, 1, 1, 8), "Invalid type code 8"},
      {"short body", header(4, 4, 1, 1, 2) + std::string(15, 'x'), "Read from TMP file failed"},
      {"negative width", header(-1, 4, 1, 1, 2), ""},
      {"zero frames", header(4, 4, 0, 1, 2), ""},
      {"sizes whose product overflows", header(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 7), ""},
      {"sizes whose 64-bit product wraps to 0", header(0x40000000, 0x40000000, 16, 1, 2),
       "TMP file " + Path("bad.tmp") + " has an unusable size 1073741824 x 1073741824 x 16 x 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(Path("bad.tmp"), row.bytes);
    Image image;
    EXPECT_FALSE(LoadTmpImage(Path("bad.tmp"), &image.d));
    // Rows without a line check only that the load is refused.
    if (!row.line.empty()) { EXPECT_TRUE(log_.Has(base_logging::ERROR, row.line)); }
  }
  Image none;
  EXPECT_FALSE(LoadTmpImage(Path("missing.tmp"), &none.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Failed to open file " + Path("missing.tmp")));
}

TEST_F(ImageFileTest, TextFilesInAndOut) {
  struct Row {
    const char* name;
    std::string text;
    BufferNumericType type;
    int64_t bits;
    std::vector<uint64_t> values;  // empty: refused with `line`
    std::string line;
  };
  // Float rows expect bit patterns: 0.7 is 1.4 * 2^-1, whose fraction 0.4 * 1024 = 409.6 is cut to
  // 409, giving 0x3999 where rounding would give 0x399A. The row for -128 expects 0x80, the value
  // cut to its 8 bits.
  const Row rows[] = {
      {"separators", "1, 2,3\n4", BUFFER_NUMERIC_TYPE_UINT, 8, {1, 2, 3, 4}, ""},
      {"leading white space", "  7\t8 ,\n", BUFFER_NUMERIC_TYPE_UNORM, 16, {7, 8}, ""},
      {"semicolon", "1;2", BUFFER_NUMERIC_TYPE_UINT, 8, {}, "Invalid contents in text file "},
      {"out of range", "256", BUFFER_NUMERIC_TYPE_UINT, 8, {}, "Value out of range: 256, filename="},
      {"signed low end", "-128", BUFFER_NUMERIC_TYPE_SINT, 8, {0x80}, ""},
      {"signed high end", "128", BUFFER_NUMERIC_TYPE_SINT, 8, {}, ", type=signed8"},
      {"half truncated", "0.7", BUFFER_NUMERIC_TYPE_FLOAT, 16, {0x3999}, ""},
      {"single", "-2.5", BUFFER_NUMERIC_TYPE_FLOAT, 32, {0xC0200000}, ""},
      {"float of 8 bits", "1", BUFFER_NUMERIC_TYPE_FLOAT, 8, {}, "Unreachable code"},
      {"integers above 32 bits", "1", BUFFER_NUMERIC_TYPE_UINT, 64, {}, "num_bits <= 32"},
      {"nothing", "", BUFFER_NUMERIC_TYPE_UINT, 8, {}, "Invalid contents in text file "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(Path("in.txt"), row.text);
    Image image;
    // Setting the two fields directly is enough, as the text loader takes only type and bit width
    // from the description and builds the geometry itself.
    image.d.numeric_type_ = row.type;
    image.d.bits_per_component_ = row.bits;
    const bool ok = LoadImage(Path("in.txt"), &image.d);
    if (row.values.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(HasErrorWith(row.line)) << row.line;
      // Several rows expect the same message, so a line left from an earlier row could let a later
      // one pass wrongly.
      log_.Clear();
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(image.d.numeric_type_, row.type);
    // All numbers land in one row, whatever line breaks the text had, so the width is their count.
    ASSERT_EQ(image.d.width_, static_cast<int64_t>(row.values.size()));
    for (size_t i = 0; i < row.values.size(); ++i) EXPECT_EQ(image.At(static_cast<int64_t>(i), 0, 0), row.values[i]);
  }

  Image sint(2, 1, 1, 8, BUFFER_NUMERIC_TYPE_SINT);
  sint.Set(0, 0, 0, 0xFF);
  sint.Set(1, 0, 0, 5);
  ASSERT_TRUE(SaveTxtImage(Path("out.txt"), sint.d));
  // 0xFF is dumped as -1, which shows the sign extension; the separator also follows the last
  // value.
  EXPECT_EQ(ReadAll(Path("out.txt")), "-1, 5, ");
  Image half(2, 1, 1, 16, BUFFER_NUMERIC_TYPE_FLOAT);
  // 0x3C00 is 1.0 and 0x7C00 is infinity in half precision.
  half.Set(0, 0, 0, 0x3C00);
  half.Set(1, 0, 0, 0x7C00);
  ASSERT_TRUE(SaveTxtImage(Path("half.txt"), half.d));
  EXPECT_EQ(ReadAll(Path("half.txt")), "1, inf, ");
  Image unknown(1, 1, 1, 8, BUFFER_NUMERIC_TYPE_VOID);
  EXPECT_FALSE(SaveTxtImage(Path("void.txt"), unknown.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Unsupported numeric_type in buffer: 0"));
}

TEST_F(ImageFileTest, EndingsAndBadPngs) {
  Image image;
  EXPECT_FALSE(LoadImage(Path("x.PNG"), &image.d));
  // Three characters are too few for an ending, so the path is refused even though its text names
  // a format.
  EXPECT_FALSE(LoadImage("png", &image.d));
  // These three bytes start like a PNG signature, but the header check needs eight and fails on
  // the short read.
  WriteAll(Path("short.png"), "\x89PN");
  EXPECT_FALSE(LoadPngImage(Path("short.png"), &image.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "File ended before end of header"));
  // Long enough for the eight-byte read, so here the signature comparison does the refusing.
  WriteAll(Path("text.png"), "not a png file at all");
  EXPECT_FALSE(LoadPngImage(Path("text.png"), &image.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "File " + Path("text.png") + " is not recognized as a PNG file"));
  // A real PNG cut in the middle of its data: libpng's error ends the load.
  std::vector<uint16_t> samples(64 * 64, 7);
  WritePng(Path("whole.png"), 64, 64, PNG_COLOR_TYPE_GRAY, 8, samples, 1);
  const std::string whole = ReadAll(Path("whole.png"));
  WriteAll(Path("cut.png"), whole.substr(0, 60));
  EXPECT_FALSE(LoadPngImage(Path("cut.png"), &image.d));
  // Either message is accepted, as the text depends on whether libpng fails before or after the
  // buffer is allocated.
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Error during read_image") ||
              log_.Has(base_logging::ERROR, "Error during init_io"));
  // The error branch must leave no host memory behind; otherwise Image would try to free it a
  // second time.
  EXPECT_EQ(image.d.memory_space_, BUFFER_MEMORY_SPACE_NONE);
  // Bit depths below 8 are refused: a buffer cannot hold fewer than 8 bits per component.
  {
    // Written with direct libpng calls to get a valid PNG whose only obstacle is its bit depth.
    FILE* file = fopen(Path("one-bit.png").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    // Eight pixels of 1 bit in one row, so the whole image is the single byte written below.
    png_set_IHDR(png, info, 8, 1, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    uint8_t row = 0xA5;
    png_write_row(png, &row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered bytes, so the load that follows sees the complete file.
    fclose(file);
  }
  EXPECT_FALSE(LoadPngImage(Path("one-bit.png"), &image.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "PNG bit depth 1 is below the 8 bits a buffer can hold"));
  EXPECT_FALSE(LoadPngImage(Path("missing.png"), &image.d));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "File " + Path("missing.png") + " could not be opened for reading"));
}

}  // namespace
