/*
 * Drives a white balance algorithm one scripted frame at a time and keeps what each call produced.
 * Run turns the frame's input into a synthetic Bayer grid, host metadata and input and output
 * lists, hands over faces first when there are some, then calls AWBProcess and stores its outputs,
 * metadata traffic and new logs in a FrameRecord. The stats-config size carries over between
 * calls, so frames must be run in stream order.
 */
#include "platform/camera/scenario_driver.h"

#include <cstring>

namespace camera_host {

ExposureWords SteadyExposure(uint32_t expIndex, float luxIndex, uint32_t maxExpIndex, uint32_t luma) {
  ExposureWords w{};
  // Floats go in as raw bits, since the words are integers; words not set here stay 0.
  std::memcpy(&w[0], &luxIndex, 4);
  w[1] = 1;
  const float gain = 1.0f;
  std::memcpy(&w[5], &gain, 4);
  w[6] = expIndex;
  w[7] = maxExpIndex;
  w[8] = luma;
  w[9] = luma;
  return w;
}

float FrameRecord::Gain(int c) const {
  float g = 0.0f;
  // No bounds check: `c` counts floats from the start of output 1 and must lie inside its buffer.
  std::memcpy(&g, outputs[1].data.data() + 4 * c, 4);
  return g;
}

uint32_t FrameRecord::U32(uint32_t type, size_t word) const {
  uint32_t v = 0;
  std::memcpy(&v, outputs[type].data.data() + 4 * word, 4);
  return v;
}

ScenarioDriver::ScenarioDriver(CameraHost* host, ChiAWBAlgorithm* algo, uint32_t cameraId)
    : host_(host), algo_(algo), cameraId_(cameraId) {}

const FrameRecord& ScenarioDriver::Run(const FrameInput& frame) {
  grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>(frame.shape);
  grid_->Fill(frame.scene);
  stats_ = grid_->grid();
  stats_.bitDepthNotTaken = frame.bitDepthNotTaken;
  StatsBayerGrid& stats = stats_;
  for (const ScriptedTag& t : frame.tags) host_->metadata().Set(t.tag, t.requestId, t.kind, t.data);
  uint32_t spectralTag = 0;
  if (frame.withSpectral &&
      host_->vendorTags().Location("com.vellor.orbel.experimental2018", "3a.spectral_data", &spectralTag)) {
    const SpectralSample& s = frame.spectral;
    std::vector<uint8_t> data(kChiSpectralSampleBytes, 0);
    data[0] = s.status;
    const float f[8] = {s.r, s.g, s.b, s.uv, s.ir, s.clear, s.expTime, s.gain};
    // Eight floats fill bytes 4 to 35, which is why the frequency starts at 36.
    std::memcpy(data.data() + 4, f, sizeof(f));
    std::memcpy(data.data() + 36, &s.frequency, 4);
    std::memcpy(data.data() + 40, &s.confidence, 4);
    // Filed under the preceding request: the sample for frame 10 goes to request 9.
    host_->metadata().Set(spectralTag, frame.requestId - 1, kChiMetadataRequest, data);
  }

  uint64_t requestId = frame.requestId;
  CHISTATSHANDLE handle = host_->Handle(cameraId_);
  ExposureWords exposure = frame.exposure;
  ChiCameraInfo info = frame.cameraInfo;
  std::vector<ChiAlgoListEntry> inputs;
  // An input switched off is left out of the list, not passed as null. Entries point at locals, so
  // they hold only during this call.
  if (frame.withRequestId) inputs.push_back({&requestId, sizeof(requestId), 0});
  if (frame.withStats) inputs.push_back({&stats, sizeof(stats), 1});
  if (frame.withExposure) inputs.push_back({exposure.data(), kChiAecInfoBytes, 2});
  if (frame.withHandle) inputs.push_back({&handle, sizeof(handle), 5});
  if (frame.withCameraInfo) inputs.push_back({&info, sizeof(info), 6});
  ChiAlgoList inputList{inputs.data(), static_cast<uint32_t>(inputs.size()), 0};

  FrameRecord record;
  record.requestId = requestId;
  std::array<ChiAlgoOutputEntry, kOutputTypes> entries{};
  for (uint32_t t = 0; t < kOutputTypes; ++t) {
    record.outputs[t].data.assign(kOutputBufferBytes[t], 0);
    if (t == 4) {
      // A marker rather than zero, so cells the algorithm left alone differ from cells it set to
      // 0.
      for (uint32_t c = 0; c < 64; ++c) std::memcpy(record.outputs[t].data.data() + 4 * c, &kUntouchedMapCell, 4);
    }
    entries[t] = {record.outputs[t].data.data(), kOutputBufferBytes[t], 0, t, 0};
  }
  // A negative size in the input means the last nonzero size the algorithm reported.
  entries[5].writtenSize =
      frame.statsConfigWrittenSize >= 0 ? static_cast<uint32_t>(frame.statsConfigWrittenSize) : statsConfigWritten_;
  ChiAlgoOutputList outputList{entries.data(), kOutputTypes, 0};

  // Taken before the face call, so the record includes that call's logs but none from earlier
  // frames.
  const size_t logsBefore = host_->logs().size();
  host_->metadata().ClearRecords();
  if (frame.withFaces) {
    // A count word, then kChiFaceWords per face; an empty face list still sends a count of 0.
    std::vector<uint32_t> words(1 + kChiFaceWords * frame.faces.size(), 0);
    words[0] = static_cast<uint32_t>(frame.faces.size());
    for (size_t i = 0; i < frame.faces.size(); ++i) {
      const FaceBox& f = frame.faces[i];
      const uint32_t face[5] = {f.x, f.y, f.width, f.height, f.value};
      std::memcpy(&words[1 + kChiFaceWords * i], face, sizeof(face));
    }
    ChiAlgoListEntry entry{words.data(), static_cast<uint32_t>(4 * words.size()), 11};
    ChiAlgoList list{&entry, 1, 0};
    record.faceResult = algo_->AWBSetParam(algo_, &list);
  }
  record.result = algo_->AWBProcess(algo_, &inputList, &outputList);
  // The algorithm reports sizes in the entries, so they are copied back to the record.
  for (uint32_t t = 0; t < kOutputTypes; ++t) record.outputs[t].writtenSize = entries[t].writtenSize;
  if (entries[5].writtenSize != 0) statsConfigWritten_ = entries[5].writtenSize;
  record.published = host_->metadata().published();
  record.reads = host_->metadata().reads();
  record.logs.assign(host_->logs().begin() + static_cast<std::ptrdiff_t>(logsBefore), host_->logs().end());
  frames_.push_back(std::move(record));
  return frames_.back();
}

}  // namespace camera_host
