/*
 * Builds the settings of each OCR operation as a serialized protocol buffer and writes one file
 * per operation. The writer goes through the operation types in turn, takes a file name from
 * OcrOperationCpu and the bytes from the builder here, and stops at the first failure, leaving
 * files already written in place.
 */
#include "ml/ocr/cpu/testing/ocr_settings_files.h"

#include <cstdio>

namespace tessarel_nn {

using Type = OcrOperationCpu::OcrOperationType;

const char* OcrConvNetwork(Type type) {
  switch (type) {
    case Type::JA_RECOGNIZER:
      return "KernletJaConv";
    case Type::ZH_RECOGNIZER:
      return "KernletZhConv";
    // The script detector lands here too: it shares the Latin convolutional network and differs
    // only in its LSTM.
    default:
      return "KernletLatinConvQuant";
  }
}

const char* OcrLstmNetwork(Type type) {
  switch (type) {
    case Type::JA_RECOGNIZER:
      return "KernletJaLstm";
    case Type::ZH_RECOGNIZER:
      return "KernletZhLstm";
    case Type::SCRIPT_DETECTOR:
      return "KernletScriptLstm";
    default:
      return "KernletLatinLstmQuant";
  }
}

std::string OcrSettingsFileBytes(Type type) {
  if (type == Type::DETECTOR) {
    ocr::glyphon::TensorflowTextDetectorClientSettings settings;
    settings.set_model_name(kOcrDetectorNetwork);
    return settings.SerializeAsString();
  }
  ocr::glyphon::TensorflowLstmClientSettings lstm_client;
  lstm_client.set_conv_model_name(OcrConvNetwork(type));
  lstm_client.set_lstm_model_name(OcrLstmNetwork(type));
  if (type == Type::SCRIPT_DETECTOR) {
    ocr::glyphon::TensorTextClassifierSettings classifier;
    *classifier.mutable_lstm_client() = lstm_client;
    ocr::glyphon::ScriptDetectorSettings settings;
    settings.set_field_1("script_detector");
    // The classifier settings are nested as already serialized bytes, so a reader must parse
    // twice.
    settings.set_classifier_settings(classifier.SerializeAsString());
    return settings.SerializeAsString();
  }
  ocr::glyphon::TelvarLstmRecognizerSettings settings;
  // Any type other than Latin and Japanese that gets this far is labelled "zh".
  settings.set_field_2(type == Type::LATIN_RECOGNIZER ? "latin"
                       : type == Type::JA_RECOGNIZER  ? "ja"
                                                      : "zh");
  *settings.mutable_lstm_client() = lstm_client;
  return settings.SerializeAsString();
}

bool WriteOcrSettingsFiles(const std::string& dir) {
  // Relies on the enum's values running from 0 to 4 without gaps.
  for (int t = 0; t <= 4; ++t) {
    const Type type = static_cast<Type>(t);
    const std::string path = SettingsFilePath(OcrOperationCpu::SettingsFileName(type), dir);
    const std::string bytes = OcrSettingsFileBytes(type);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      if (f != nullptr) fclose(f);
      return false;
    }
    // Buffered bytes may reach the disk only on closing, so a write error can first show here.
    if (fclose(f) != 0) return false;
  }
  return true;
}

}  // namespace tessarel_nn
