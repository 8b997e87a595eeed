// Writes the settings files of the CPU OCR operations into the directory given as the argument.
#include <cstdio>

#include "ml/ocr/cpu/testing/ocr_settings_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <model directory>\n", argv[0]);
    return 2;
  }
  return tessarel_nn::WriteOcrSettingsFiles(argv[1]) ? 0 : 1;
}
