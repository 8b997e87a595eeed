/*
 * Exercises data blobs, the application that holds them and the validators run on loaded blobs.
 * Blobs are built by hand, given a type, a shape, host memory, locations and parameters, then read
 * back through their accessors or their text form. A broken rule in the blob or application code
 * ends in a fatal check, which the tests match by source file and message text, so rewording such
 * a check means changing its expectation here. The validators instead return false and fill an
 * error string. The indexing tests depend on call order: blobs are added first and then indexed by
 * location, and a later addition makes the index stale.
 */
#include "ipu/compiler/mapping/compiled_application.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/hal/hardware_setup.h"

namespace {

using common::hardware::MemoryIdentifier;
using common::hardware::MemoryType;
using common::hardware::NodeIdentifier;
using common::software::DATA_TYPE_INT16;
using common::software::DATA_TYPE_UINT8;
using mapping::CompiledApplication;
using mapping::CompiledMemoryBlob;
using mapping::DataBlob;
using mapping::MemoryLocation;

// Passed to EXPECT_FATAL as the file the failing check lives in, so moving a check to another
// source file breaks these expectations even when its text stays the same.
constexpr char kFile[] = "compiled_application.cc";

// Gives the location of byte `offset` in one memory of the STP numbered `stp`. The last part of
// the memory identifier is held at 0, so two locations differ only by STP, memory type or offset.
MemoryLocation Stp(int32_t stp, MemoryType type, int32_t offset) {
  return MemoryLocation{MemoryIdentifier(common::hardware::STP_NODE, stp, type, 0), offset};
}

// Renders a value through its stream operator, so the text tests compare exactly what logs and
// check messages would print.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// An int16 blob of `entries` entries with host memory of `host_bytes` bytes (zeroed).
std::unique_ptr<DataBlob> Int16Blob(int32_t entries, int32_t host_bytes) {
  // The host size is independent of the entry count, which lets a test give a blob less memory
  // than its entries need.
  auto blob = std::make_unique<DataBlob>("weights.data", "weights");
  blob->set_data_type(DATA_TYPE_INT16);
  blob->SetDimensions(1);
  blob->SetExtent(0, entries);
  // The blob takes over the array. The trailing parentheses zero it, and tests rely on entries
  // they never wrote reading as 0.
  blob->SetHostMemory(new uint8_t[host_bytes](), host_bytes);
  return blob;
}

class CompiledApplicationTest : public ir_testing::FatalTextTest {};

TEST_F(CompiledApplicationTest, ParameterIndicesStayInsideTheBlob) {
  DataBlob scalar("s.data", "s");
  // A blob without dimensions still has one entry, so index 0 is its one valid parameter position.
  EXPECT_EQ(scalar.num_entries(), 1);
  scalar.AddParameter("p", 0);
  EXPECT_FATAL(scalar.AddParameter("q", 1), kFile, "Check failed: base_index < num_entries() (1 vs. 1) q");
  // The same name again: accepted at its index, refused at another.
  scalar.AddParameter("p", 0);
  // Adding a name again at its own index leaves a single entry in the list of names.
  EXPECT_EQ(scalar.GetParameterNames(), std::vector<std::string>{"p"});
  // Index 1 is also outside the scalar, but the message shows that the clash with the recorded
  // index is what gets reported for a known name.
  EXPECT_FATAL(scalar.AddParameter("p", 1), kFile,
               "Check failed: data_parameter_to_location_map_.at(parameter_name) == base_index (0 vs. 1) ");

  DataBlob block("b.data", "b");
  block.SetDimensions(3);
  block.SetExtent(0, 16);
  block.SetExtent(1, 16);
  block.SetExtent(2, 3);
  // 16 * 16 * 3 = 768, which makes 767 the last valid index. Two parameters may share that entry,
  // as the next lines show.
  EXPECT_EQ(block.num_entries(), 768);
  block.AddParameter("z", 767);
  block.AddParameter("a", 767);
  EXPECT_EQ(block.GetParameterName(767), "a");  // name order
  EXPECT_EQ(block.GetParameterLocation("z"), 767);
  // No parameter starts at entry 3. The lookup by index is fatal rather than returning an empty
  // name.
  EXPECT_FATAL(block.GetParameterName(3), kFile, "Unreachable code ");
  // The single-parameter lookup demands exactly one registered name, and this blob has two.
  EXPECT_FATAL(block.GetSingleParameterName(), kFile,
               "Check failed: data_parameter_to_location_map_.size() == 1 ");
  EXPECT_FATAL(block.GetParameterLocation("x"), kFile,
               "Check failed: iter != data_parameter_to_location_map_.end() ");
  EXPECT_FATAL(block.SetDimensions(5), kFile, "Check failed: num_dimensions <= kMaxDimensions (5 vs. 4) ");
  // Valid dimension indices end at the number of dimensions set, here 3, and not at the maximum of
  // 4.
  EXPECT_FATAL(block.SetExtent(3, 1), kFile, "Check failed: index < dimensions_ (3 vs. 3) ");
}

TEST_F(CompiledApplicationTest, Int16ParametersReadAndWriteTheirEntries) {
  std::unique_ptr<DataBlob> blob = Int16Blob(4, 8);
  blob->AddParameter("gain", 1);
  // The last argument is an offset from the parameter's base index: 1 + 2 gives entry 3.
  blob->UpdateParameter("gain", -2, 2);  // entry 3
  // This call takes the value first and then an absolute entry index, with no parameter involved,
  // so 7 lands in entry 0.
  blob->UpdateParameterInt16(7, 0);
  EXPECT_EQ(blob->ReadParameter("gain", 2), -2);
  // Offsets may be negative as long as the sum stays in the blob: 1 - 1 reaches entry 0, which was
  // written by index above.
  EXPECT_EQ(blob->ReadParameter("gain", -1), 7);
  EXPECT_EQ(blob->ReadParameter("gain", 0), 0);
  // Host memory is a plain array of 16-bit values in entry order, so entry 3 can be checked
  // without going through the accessors.
  const int16_t* entries = reinterpret_cast<const int16_t*>(blob->host_address());
  EXPECT_EQ(entries[3], -2);

  EXPECT_FATAL(blob->UpdateParameterInt16(1, 4), kFile, "Check failed: index < num_entries() ");
  EXPECT_FATAL(blob->UpdateParameter("other", 1, 0), kFile, "Check failed: HasParameter(parameter_name) ");
  EXPECT_FATAL(blob->ReadParameter("other", 0), kFile, "Check failed: HasParameter(parameter_name) ");
  // The data type is tested at each access. Changing it on a blob that already holds int16 values
  // therefore makes both the read and the write refuse.
  blob->set_data_type(DATA_TYPE_UINT8);
  EXPECT_FATAL(blob->ReadParameter("gain", 0), kFile,
               "Check failed: common::software::DATA_TYPE_INT16 == data_type_ ");
  EXPECT_FATAL(blob->UpdateParameterInt16(1, 0), kFile,
               "Check failed: common::software::DATA_TYPE_INT16 == data_type_ ");
}

TEST_F(CompiledApplicationTest, Int16AccessNeedsTheWholeEntryInHostMemory) {
  // Host sizes 7 and 6 bytes for a 4-entry blob: entry 3 lies (partly) outside, entry 2 inside.
  const std::string text =
      "Check failed: (int64_t{index} + 1) * common::software::GetDataTypeSizeInBytes(data_type_) <= "
      "host_size_in_bytes() ";
  for (int32_t host_bytes : {6, 7}) {
    std::unique_ptr<DataBlob> blob = Int16Blob(4, host_bytes);
    blob->AddParameter("p", 0);
    blob->UpdateParameterInt16(5, 2);
    EXPECT_EQ(blob->ReadParameter("p", 2), 5);
    // Entry 3 needs (3 + 1) * 2 = 8 bytes, more than 6 or 7. Entry 2 needs 6 bytes and passes with
    // both sizes. The limit is thus the end of the entry, not its first byte.
    EXPECT_FATAL(blob->UpdateParameterInt16(5, 3), kFile, text);
    EXPECT_FATAL(blob->ReadParameter("p", 3), kFile, text);
  }
  std::unique_ptr<DataBlob> blob = Int16Blob(4, 8);
  // A negative index would satisfy the end-of-entry limit, so it has a check of its own.
  EXPECT_FATAL(blob->UpdateParameterInt16(5, -1), kFile, "Check failed: index >= 0 ");
}

TEST_F(CompiledApplicationTest, HostMemoryOwnership) {
  std::unique_ptr<DataBlob> blob = Int16Blob(4, 8);
  EXPECT_TRUE(blob->owns_host_memory());
  blob->SetHostMemory(new uint8_t[16](), 16);  // the first copy is freed (the leak check sees it)
  EXPECT_EQ(blob->host_size_in_bytes(), 16);
  // A recorded size of 0 is accepted here, but the next replacement fails: the check looks at the
  // size of the memory already held, not at the new size of 2.
  blob->SetHostMemory(new uint8_t[1](), 0);
  EXPECT_FATAL(blob->SetHostMemory(new uint8_t[2](), 2), kFile, "Check failed: host_size_in_bytes_ > 0 ");
}

// A blob of another kind than data.
class OtherBlob : public CompiledMemoryBlob {
 public:
  // The overrides below do nothing because the tests use this class only for conversion and
  // printing.
  OtherBlob() : CompiledMemoryBlob("other") {}
  void UpdateParameter(const std::string&, int16_t, int32_t) override {}
  int16_t ReadParameter(const std::string&, int32_t) const override { return 0; }
  bool HasParameter(const std::string&) const override { return false; }
  std::vector<std::string> GetParameterNames() const override { return {}; }
};

TEST_F(CompiledApplicationTest, OnlyDataBlobsConvertAndPrint) {
  OtherBlob other;
  EXPECT_FALSE(other.IsDataBlob());
  EXPECT_FATAL(other.ToDataBlob(), kFile, "Check failed: data_blob ");
  // The cast selects the stream operator of the base class, which handles data blobs and is fatal
  // for another kind.
  EXPECT_FATAL(Text(static_cast<const CompiledMemoryBlob&>(other)), kFile, "Unreachable code ");
  DataBlob data("d", "d");
  // The conversion returns the same object, not a copy.
  EXPECT_EQ(static_cast<CompiledMemoryBlob&>(data).ToDataBlob(), &data);
}

TEST_F(CompiledApplicationTest, IpuParamsSuffixAtItsBoundary) {
  // The name must end in the whole suffix, dot included. The suffix alone counts, while a name
  // missing the dot or the last letter, or going on after the suffix, does not.
  const struct {
    const char* buffer_name;
    bool params;
  } kCases[] = {
      {".ipu_params", true},       {"k.ipu_params", true}, {".ipu_param", false},
      {"k.ipu_param", false},      {"ipu_params", false},  {"k.ipu_params.x", false},
  };
  for (const auto& c : kCases) {
    // Only the second constructor argument, the buffer name, varies here, so the answer depends on
    // it and not on the blob's own name.
    EXPECT_EQ(DataBlob("n", c.buffer_name).IsIpuParamsBlob(), c.params) << c.buffer_name;
  }
}

TEST_F(CompiledApplicationTest, TextForms) {
  // The text prints the two flags in the order in which they are initialized, followed by the
  // size.
  EXPECT_EQ(Text(ParameterInfo{DATA_TYPE_INT16, true, false, 0}), "[int16:early 1:scalar 0:size 0]");
  EXPECT_EQ(Text(ParameterInfo{DATA_TYPE_UINT8, false, true, 3}), "[uint8:early 0:scalar 1:size 3]");

  DataBlob blob("weights.data", "weights");
  blob.set_data_type(DATA_TYPE_INT16);
  // The parts are blob name, buffer name, kind, data type, host address, host size and then the
  // locations. Without host memory the address prints as null, and the closing colon stays even
  // when there are no locations.
  EXPECT_EQ(Text(static_cast<const CompiledMemoryBlob&>(blob)), "[weights.data:weights:data:int16:null:size 0:]");
  blob.AddLocation(Stp(1, common::hardware::STP_SCALAR_DATA_MEMORY, 24));
  blob.AddLocation(Stp(2, common::hardware::STP_SCALAR_DATA_MEMORY, 24));
  EXPECT_EQ(Text(static_cast<const CompiledMemoryBlob&>(blob)),
            "[weights.data:weights:data:int16:null:size 0:stp1[stp_scalar][24]:stp2[stp_scalar][24]:]");
  // The blob frees this array; the test keeps the pointer only to build the expected text.
  uint8_t* host = new uint8_t[4]();
  blob.SetHostMemory(host, 4);
  std::ostringstream address;
  // The address differs from run to run, so it is printed the same way here. Without the cast the
  // stream would take a uint8_t pointer for a character string.
  address << static_cast<const void*>(host);
  EXPECT_EQ(Text(static_cast<const CompiledMemoryBlob&>(blob)),
            "[weights.data:weights:data:int16:" + address.str() +
                ":size 4:stp1[stp_scalar][24]:stp2[stp_scalar][24]:]");
}

TEST_F(CompiledApplicationTest, LocationsAreDistinctAndOfOneMemory) {
  DataBlob blob("b.data", "b");
  blob.AddLocation(Stp(1, common::hardware::STP_SCALAR_DATA_MEMORY, 8));
  // One STP may not hold the blob twice at the same offset. The message names both locations.
  EXPECT_FATAL(blob.AddLocation(Stp(1, common::hardware::STP_SCALAR_DATA_MEMORY, 8)), kFile,
               "Check failed: location != l (stp1[stp_scalar][8] vs. stp1[stp_scalar][8]) ");
  // Copies may sit on different STPs, but they have to be in the same type of memory.
  EXPECT_FATAL(blob.AddLocation(Stp(2, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 8)), kFile,
               "Check failed: location.memory_identifier.type == l.memory_identifier.type ");
}

// An application of one int16 blob of 4 entries per entry of `specs`: its name, locations and parameters (at 0).
struct BlobSpec {
  const char* name;
  std::vector<MemoryLocation> locations;
  std::vector<const char*> parameters;
};

// Blobs are added in the order of `specs`, which fixes their ids. Each raw blob is handed over to
// the application, and the helper keeps no pointer to it.
std::unique_ptr<CompiledApplication> MakeApplication(const std::vector<BlobSpec>& specs) {
  auto application = std::make_unique<CompiledApplication>(1);
  for (const BlobSpec& spec : specs) {
    // The blob's name gets the suffix .data while its buffer name stays as given, so the tests
    // look for names such as c.data.
    auto* blob = new DataBlob(std::string(spec.name) + ".data", spec.name);
    blob->set_data_type(DATA_TYPE_INT16);
    blob->SetDimensions(1);
    blob->SetExtent(0, 4);
    for (const MemoryLocation& l : spec.locations) blob->AddLocation(l);
    for (const char* p : spec.parameters) blob->AddParameter(p, 0);
    application->AddDataBlob(blob);
  }
  return application;
}

TEST_F(CompiledApplicationTest, BlobsByIdAndByParameter) {
  const MemoryType kScalar = common::hardware::STP_SCALAR_DATA_MEMORY;
  std::unique_ptr<CompiledApplication> app = MakeApplication({
      {"a", {Stp(2, kScalar, 0)}, {"x"}},
      {"b", {Stp(1, kScalar, 0), Stp(3, kScalar, 0)}, {"y"}},
      {"c", {Stp(3, kScalar, 2)}, {"y", "x"}},
      {"d", {Stp(3, kScalar, 4)}, {"x"}},
  });
  // Ids count up from 0 in the order of insertion.
  for (int32_t id = 0; id < 4; ++id) EXPECT_EQ(app->GetDataBlob(id)->id(), id);
  EXPECT_EQ(app->GetDataBlob(2)->name(), "c.data");
  EXPECT_FATAL(app->GetDataBlob(4), kFile, "Check failed: it != data_blob_by_id_map_.end() ");
  // The result keeps insertion order, so b comes before c although c also holds x.
  std::vector<CompiledMemoryBlob*> with_y = app->GetBlobsWithParameter("y");
  ASSERT_EQ(with_y.size(), 2u);
  EXPECT_EQ(with_y[0]->name(), "b.data");
  EXPECT_EQ(with_y[1]->name(), "c.data");

  const NodeIdentifier stp3{common::hardware::STP_NODE, 3};
  // b is on STP 3 but lacks x; c is the first with both.
  EXPECT_EQ(app->FindBlob(stp3, "x")->name(), "c.data");
  EXPECT_EQ(app->FindBlob(stp3, "y")->name(), "b.data");
  // STP 1 holds only b, which has y but not x. A search without a match returns null instead of
  // stopping.
  EXPECT_EQ(app->FindBlob({common::hardware::STP_NODE, 1}, "x"), nullptr);
  // The node type has to match as well as the number: STP 3 holds y, LBP 3 does not.
  EXPECT_EQ(app->FindBlob({common::hardware::LBP_NODE, 3}, "y"), nullptr);

  app->AddParameter("x", ParameterInfo{DATA_TYPE_INT16, true, true, 0});
  EXPECT_EQ(app->GetParameterInfo("x"), (ParameterInfo{DATA_TYPE_INT16, true, true, 0}));
  EXPECT_FATAL(app->AddParameter("x", ParameterInfo{}), kFile, "Check failed: !HasParameter(parameter_name) ");
  // Blobs b and c contain y, yet it has no entry here: the application's parameter table is filled
  // by its own AddParameter and not from the blobs.
  EXPECT_FATAL(app->GetParameterInfo("y"), kFile, "Check failed: HasParameter(parameter_name) ");
}

TEST_F(CompiledApplicationTest, IndexingByLocation) {
  const MemoryType kScalar = common::hardware::STP_SCALAR_DATA_MEMORY;
  const MemoryType kConst = common::hardware::STP_SCALAR_CONSTANT_MEMORY;
  const MemoryType kBroadcast = common::hardware::STP_VECTOR_BROADCAST_MEMORY;
  // The blob at offset 40 is added before the one at offset 8, so insertion order alone would give
  // the wrong list. The lut sits on three STPs but must appear once among the vector blobs, and
  // the shared constants have a different offset on STP 1 than on the others.
  std::unique_ptr<CompiledApplication> app = MakeApplication({
      {"high", {Stp(1, kScalar, 40)}, {}},
      {"lut", {Stp(1, kBroadcast, 0), Stp(2, kBroadcast, 0), Stp(3, kBroadcast, 0)}, {}},
      {"low", {Stp(1, kScalar, 8)}, {}},
      {"shared", {Stp(1, kConst, 40), Stp(2, kConst, 0), Stp(3, kConst, 0)}, {}},
  });
  EXPECT_FALSE(app->blobs_indexed());
  // Twice: the second indexing rebuilds the lists instead of appending to them.
  for (int pass = 0; pass < 2; ++pass) {
    app->IndexBlobsByLocation(4);
    EXPECT_TRUE(app->blobs_indexed());
    ASSERT_EQ(app->vector_memory_blobs().size(), 1u);
    EXPECT_EQ(app->vector_memory_blobs()[0]->name(), "lut.data");
    std::vector<std::string> stp1;
    // Each placement pairs a blob with its location on the STP asked for, which is how one shared
    // blob can show offset 40 here and 0 elsewhere.
    for (const auto& placement : app->GetStpScalarConstants(1)) {
      stp1.push_back(Text(placement.second) + " " + placement.first->name());
    }
    // By offset; equal offsets keep insertion order.
    EXPECT_EQ(stp1, (std::vector<std::string>{"stp1[stp_scalar][8] low.data", "stp1[stp_scalar][40] high.data",
                                              "stp1[stp_const][40] shared.data"}));
    for (int32_t stp : {2, 3}) {
      ASSERT_EQ(app->GetStpScalarConstants(stp).size(), 1u);
      EXPECT_EQ(app->GetStpScalarConstants(stp)[0].first->name(), "shared.data");
    }
    EXPECT_TRUE(app->HasStpScalarConstants(3));
    // Four STPs were allowed and nothing is placed on the fourth, so the query answers false.
    EXPECT_FALSE(app->HasStpScalarConstants(4));
  }
  // The table ends at STP 3, the highest one with a blob. Fetching the list of STP 4 is therefore
  // fatal, and callers should ask HasStpScalarConstants first.
  EXPECT_FATAL(app->GetStpScalarConstants(4), kFile,
               "Check failed: stp_id <= static_cast<int64_t>(stp_scalar_constants_.size()) ");
  // STP numbers start at 1; 0 is refused even by the query.
  EXPECT_FATAL(app->HasStpScalarConstants(0), kFile, "Check failed: stp_id >= 1 ");
  EXPECT_FATAL(app->IndexBlobsByLocation(2), kFile, "Check failed: stp_id <= num_stps (3 vs. 2) ");

  // AddLocation accepts STP 0, and the number is refused only when the blobs are indexed.
  std::unique_ptr<CompiledApplication> bad = MakeApplication({{"zero", {Stp(0, kScalar, 0)}, {}}});
  EXPECT_FATAL(bad->IndexBlobsByLocation(4), kFile, "Check failed: stp_id >= 1 (0 vs. 1) ");
  // Adding a blob drops the indexed state, so IndexBlobsByLocation has to run again before the
  // lists are used.
  app->AddDataBlob(new DataBlob("late.data", "late"));
  EXPECT_FALSE(app->blobs_indexed());
}

// The checks an application recreated from a file goes through before use.
TEST_F(CompiledApplicationTest, LoaderChecksRefuseBadBlobs) {
  std::string error;
  // The dimension count must be 0 to 4 and equal the number of extents. Extents may be 0 but not
  // negative, and the entry count must stay below 2^31: 65536 * 32768 is exactly 2^31 and fails.
  // The last case fails although its product is 0, so a huge extent is refused on its own account.
  const struct {
    int64_t dimensions;
    std::vector<int64_t> extents;
    bool ok;
  } kShapes[] = {
      {0, {}, true},
      {4, {2, 2, 2, 2}, true},
      {1, {0}, true},
      {3, {1024, 1024, 2047}, true},  // 2^31 - 2^21: fits
      {5, {1, 1, 1, 1, 1}, false},
      {-1, {}, false},
      {2, {1}, false},
      {1, {-1}, false},
      {2, {65536, 32768}, false},  // 2^31
      {1, {int64_t{1} << 40}, false},
      {3, {0, int64_t{1} << 40, 1}, false},
  };
  for (const auto& c : kShapes) {
    EXPECT_EQ(mapping::ValidateBlobShape(c.dimensions, c.extents, &error), c.ok) << c.dimensions << " " << error;
  }
  EXPECT_TRUE(mapping::ValidateBlobDataType(common::software::DATA_TYPE_FLOAT32, &error));
  // The validator takes a 64-bit integer, so a raw number can be refused before it is turned into
  // the enum.
  for (int64_t type : {0, 9, -1}) EXPECT_FALSE(mapping::ValidateBlobDataType(type, &error)) << type;

  IpuDescription desc;
  desc.num_stps = 2;
  desc.stp_desc.scalar_memory_entries_ = 64;  // 128 bytes
  desc.stp_desc.const_memory_entries_ = 32;   // 64 bytes
  desc.stp_desc.private_memory_entries_ = 4;
  desc.stp_desc.simd_width_ = 16;
  desc.stp_desc.simd_height_ = 16;  // 4 x 256 x 2 bytes
  const MemoryType kScalar = common::hardware::STP_SCALAR_DATA_MEMORY;
  // Offsets are in bytes and must lie from 0 up to the memory's size less one: 126 fits in 128
  // bytes of scalar memory, 63 in 64 bytes of constants and 2047 in 4 * 256 * 2 = 2048 bytes of
  // vector memory, which also bounds the broadcast case. STPs run from 1 to 2. The last two rows
  // repeat the rules of AddLocation, distinct locations of one memory type, which there would be
  // fatal.
  const struct {
    std::vector<MemoryLocation> locations;
    bool ok;
  } kLocations[] = {
      {{Stp(1, kScalar, 0), Stp(2, kScalar, 126)}, true},
      {{Stp(1, common::hardware::STP_VECTOR_MEMORY, 2047)}, true},
      {{Stp(2, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 63)}, true},
      {{Stp(3, kScalar, 0)}, false},
      {{Stp(0, kScalar, 0)}, false},
      {{Stp(1, kScalar, 128)}, false},
      {{Stp(1, kScalar, -2)}, false},
      {{Stp(1, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 64)}, false},
      {{Stp(1, common::hardware::STP_VECTOR_BROADCAST_MEMORY, 2048)}, false},
      {{Stp(1, common::hardware::STP_INSTRUCTION_MEMORY, 0)}, false},
      {{Stp(1, static_cast<MemoryType>(11), 0)}, false},
      {{MemoryLocation{MemoryIdentifier(common::hardware::LBP_NODE, 1, common::hardware::LBP_MEMORY, 0), 0}},
       false},
      {{Stp(1, kScalar, 0), Stp(1, kScalar, 0)}, false},
      {{Stp(1, kScalar, 0), Stp(2, common::hardware::STP_SCALAR_CONSTANT_MEMORY, 0)}, false},
  };
  for (const auto& c : kLocations) {
    // Cleared for each case, because the next check wants the error text to be empty exactly when
    // the locations pass.
    error.clear();
    EXPECT_EQ(mapping::ValidateBlobLocations(c.locations, desc, &error), c.ok) << Text(c.locations[0]);
    EXPECT_EQ(error.empty(), c.ok) << error;
  }

  DataBlob blob("b.data", "b");
  blob.set_data_type(DATA_TYPE_INT16);
  blob.SetDimensions(1);
  blob.SetExtent(0, 3);
  blob.AddParameter("p", 2);
  // Naming a parameter again at its recorded index passes and another index fails, as with
  // AddParameter, but the caller gets an answer instead of a fatal stop.
  EXPECT_TRUE(mapping::ValidateBlobParameter(blob, "p", 2, &error));
  EXPECT_TRUE(mapping::ValidateBlobParameter(blob, "q", 0, &error));
  EXPECT_FALSE(mapping::ValidateBlobParameter(blob, "p", 1, &error));
  EXPECT_FALSE(mapping::ValidateBlobParameter(blob, "q", 3, &error));
  EXPECT_FALSE(mapping::ValidateBlobParameter(blob, "q", -1, &error));

  // Three entries of 2 bytes need 6 bytes, so 5 are too few.
  EXPECT_TRUE(mapping::ValidateHostMemorySize(blob, 6, &error));
  EXPECT_FALSE(mapping::ValidateHostMemorySize(blob, 5, &error));
  EXPECT_EQ(error, "host memory of 5 bytes for blob b.data of 6 bytes");
  // A size far above the need is refused too, which keeps a corrupt size field from being accepted
  // as ample memory.
  EXPECT_FALSE(mapping::ValidateHostMemorySize(blob, int64_t{1} << 32, &error));
  // The same 6 bytes that passed as int16 fail once the type is unknown, since no entry size can
  // be derived.
  blob.set_data_type(common::software::DATA_TYPE_UNKNOWN);
  EXPECT_FALSE(mapping::ValidateHostMemorySize(blob, 6, &error));
}

}  // namespace
