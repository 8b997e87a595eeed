/*
 * Switches KPI recording in the fingerprint application on and off and turns the block it returns
 * into rows of a tab-separated file. A start reads the property, makes sure a manifest tag and a
 * file name exist and sends the start command. A stop fetches the block, checks its length and
 * hands the records to the row writer. Both commands go through one control function, which owns
 * the shared buffer for the round trip. The level links the two: a stop does nothing unless an
 * earlier start left it non-zero.
 */
#include "security/fingerprint/ridgel_kpi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

constexpr size_t kFileNameSize = 4096;
constexpr size_t kManifestTagSize = 64;
// The 16 bytes before the text plus its 1024 bytes of room, so the last byte of the buffer is also
// the last byte of the text.
constexpr size_t kBuildInfoBufferSize = 1040;
constexpr uint32_t kBuildInfoCapacity = 1024;
constexpr size_t kBuildInfoTextOffset = 16;
constexpr size_t kCtrlDataOffset = 16;
constexpr char kManifestMarker[] = "Manifesttag=";
constexpr char kUnknownTag[] = "unknown";
constexpr char kHeader[] =
    "hwid\tplatform\thardware\tbuildtype\tusecase\tselected\tcoverage\tquality\tdecision\ttemplates\ttemplate\timgid\t"
    "cac-fsd\tcac-sub\tfallback\tfsd_total\tcac_total\tcapture\tenrol_identify\tidentify_at_enrol\ttotal\tfq\t"
    "fasttap_search\tfasttap_capture\tprogress\n";

// Record layout.
constexpr size_t kFq = 0;
constexpr size_t kFallback = 2;
// Each list is ten 16-bit values, 20 bytes: this one fills 4 to 23, the next 24 to 43, and
// kCapture follows at 44.
constexpr size_t kCacFsd = 4;
constexpr size_t kCacSub = 24;
constexpr int kListLength = 10;
constexpr size_t kCapture = 44;
constexpr size_t kEnrolIdentify = 46;
constexpr size_t kIdentifyAtEnrol = 48;
constexpr size_t kTotal = 50;
constexpr size_t kUsecase = 52;
constexpr size_t kSelected = 53;
constexpr size_t kProgress = 54;
constexpr size_t kDecision = 55;
constexpr size_t kCoverage = 56;
constexpr size_t kQuality = 57;
constexpr size_t kTemplates = 58;
constexpr size_t kTemplate = 59;
// Seven 32-bit values from here end at 64 + 28 = 92, the record size. Bytes 60 to 63 are not read.
constexpr size_t kTimeStamps = 64;

// Process-wide state, touched only from the HAL worker thread.
int kpi_level = 0;
// Empty means not composed yet. A start tests this and the tag below in the same way.
char kpi_file_name[kFileNameSize];
char manifest_tag[kManifestTagSize];
uint16_t kpi_hwid = 0;

// Low byte first, whatever the host's order: the bytes FD FF make 0xFFFD, which the cast turns
// into -3.
int16_t S16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
int S8(const uint8_t* p) { return static_cast<int8_t>(*p); }

// A character column: the application's byte when it is printable, else '?', so that a tab, a
// newline or a NUL cannot break the row apart.
char Printable(uint8_t c) { return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?'; }

// The digits at the start of `text` (after blanks and a sign) as a number; 0 when there are none.
int DecimalPrefix(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// Cuts the text between the marker and the next colon out of the build information:
// "Manifesttag=a/b c:rest" is stored as "aXbXc". A missing buffer or a negative code stores
// "unknown", which keeps later starts from asking again. A positive code, or text without marker
// and colon, leaves the tag empty, so the next start asks once more.
void GetManifestTag(ridgel_tee* tee) {
  static const char kName[] = "get_manifest_tag";
  ridgel_tac_shared* shared = ridgel_command_buffer(kBuildInfoBufferSize, RIDGEL_GROUP_ENGINEERING, kRidgelEngineeringBuildInfo);
  if (shared == nullptr) {
    snprintf(manifest_tag, sizeof(manifest_tag), "%s", kUnknownTag);
    return;
  }
  ridgel_write_u32(shared->addr + kRidgelPayloadOffset, kBuildInfoCapacity);
  const int result = ridgel_tac_transfer(tee->tac, shared);
  const int32_t response = ridgel_response(shared);
  if (result != 0) {
    TAC_LOGE("%s, ridgel_tac_transfer failed %d.", kName, result);
    if (result < 0) snprintf(manifest_tag, sizeof(manifest_tag), "%s", kUnknownTag);
  } else if (response != 0) {
    TAC_LOGE("%s, get_build_info ta cmd failed %d.", kName, response);
    if (response < 0) snprintf(manifest_tag, sizeof(manifest_tag), "%s", kUnknownTag);
  } else {
    // The text is the application's: it ends at the end of its buffer whatever was written.
    shared->addr[kBuildInfoBufferSize - 1] = '\0';
    const char* text = reinterpret_cast<const char*>(shared->addr + kBuildInfoTextOffset);
    const char* marker = strstr(text, kManifestMarker);
    const char* colon = marker != nullptr ? strchr(marker + strlen(kManifestMarker), ':') : nullptr;
    if (colon != nullptr) {
      const char* tag = marker + strlen(kManifestMarker);
      // One byte stays free for the terminator: 80 characters before the colon are cut to 63, and
      // index 63 takes the NUL.
      const size_t length = std::min<size_t>(static_cast<size_t>(colon - tag), kManifestTagSize - 1);
      memcpy(manifest_tag, tag, length);
      manifest_tag[length] = '\0';
      ridgel_kpi_sanitize(manifest_tag);
    }
  }
  ridgel_tac_free_shared(shared);
}

// A property's value for the file name, with the same filter as the manifest tag so that it cannot
// move the file out of its folder.
void FileNameProperty(const char* key, const char* default_value, char (&value)[PROPERTY_VALUE_MAX]) {
  property_get(key, value, default_value);
  ridgel_kpi_sanitize(value);
}

// The tag is part of the name, so it has to be settled before this runs. With no properties set
// and an empty tag the result is "/data/diag_logs/oddc_NA_20200102030405_na_##.csv", the time
// being UTC.
void ComposeFileName() {
  char serial[PROPERTY_VALUE_MAX];
  char platform_name[PROPERTY_VALUE_MAX];
  FileNameProperty("ro.boot.serialno", "NA", serial);
  FileNameProperty("ro.board.platform", "na", platform_name);
  const time_t now = ridgel_clock().WallTime();
  struct tm utc = {};
  gmtime_r(&now, &utc);
  snprintf(kpi_file_name, sizeof(kpi_file_name), "%s/oddc_%s%s_%04d%02d%02d%02d%02d%02d_%s_#%s#.csv",
           kRidgelKpiDirectory, "", serial, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec, platform_name, manifest_tag);
}

// A list of up to ten values ending at the first -1: "v1;v2;..." then a tab ("-" for an empty list).
// Returns the sum of the values written.
int WriteList(FILE* file, const uint8_t* list) {
  int sum = 0;
  const char* prefix = "";
  for (int i = 0; i < kListLength; ++i) {
    const int value = S16(list + 2 * i);
    // For 5, 7, -1, 9 the row gets "5;7" and the sum is 12; what follows the mark is not looked
    // at. A list without a mark ends at the tenth value.
    if (value == -1) break;
    fprintf(file, "%s%d", prefix, value);
    prefix = ";";
    sum += value;
  }
  // The first entry is read again because a sum of 0 cannot tell an empty list from one that holds
  // zeros.
  fprintf(file, "%s\t", S16(list) == -1 ? "-" : "");
  return sum;
}

// Up to three differences a - b, each written only when the one before was and its own `a` is
// non-zero; "-" when the first `a` is 0.
void WriteDifferences(FILE* file, const uint32_t (&a)[3], const uint32_t (&b)[3]) {
  const char* prefix = "";
  for (int i = 0; i < 3 && a[i] != 0; ++i) {
    // The subtraction is unsigned and wraps: 5 - 10 is written as 4294967291.
    fprintf(file, "%s%u", prefix, a[i] - b[i]);
    prefix = ";";
  }
  fprintf(file, "%s\t", a[0] == 0 ? "-" : "");
}

// One row; false when the group of eight numbers could not be written.
bool WriteRow(FILE* file, uint16_t hwid, const uint8_t* r) {
  static const char* const kProperties[] = {"ro.board.platform", "ro.boot.hardware", "ro.build.type"};
  bool ok = fprintf(file, "0x%04x\t", hwid) >= 0;
  for (int i = 0; i < 3 && ok; ++i) {
    char value[PROPERTY_VALUE_MAX];
    property_get(kProperties[i], value, "n/a");
    ok = fprintf(file, "%s\t", value) >= 0 || i == 2;
  }
  fprintf(file, "%c\t%c\t%d\t%d\t%d\t%d\t%d\t%s\t", Printable(r[kUsecase]), Printable(r[kSelected]),
          S8(r + kCoverage), S8(r + kQuality), S8(r + kDecision), S8(r + kTemplates), S8(r + kTemplate), "img.id");
  // The lists come before their totals in the row, so both calls must run first, in this order,
  // and their sums are kept for the next group of columns.
  const int fsd_total = WriteList(file, r + kCacFsd);
  const int cac_total = WriteList(file, r + kCacSub);
  if (fprintf(file, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", S16(r + kFallback), fsd_total, cac_total, S16(r + kCapture),
              S16(r + kEnrolIdentify), S16(r + kIdentifyAtEnrol), S16(r + kTotal), S16(r + kFq)) < 0) {
    return false;
  }
  uint32_t t[7];
  for (int i = 0; i < 7; ++i) t[i] = ridgel_read_u32(r + kTimeStamps + 4 * i);
  // Stamps 100, 150, 300, 400, 170, 320, 405 give 50;130;80 here (150-100, 300-170, 400-320) and
  // 20;20;5 on the next line (170-150, 320-300, 405-400).
  WriteDifferences(file, {t[1], t[2], t[3]}, {t[0], t[4], t[5]});
  WriteDifferences(file, {t[4], t[5], t[6]}, {t[1], t[2], t[3]});
  fprintf(file, "%d\n", S8(r + kProgress));
  return true;
}

}  // namespace

// Works in place and keeps the length, so a full buffer stays within its bounds. "../../etc"
// becomes "..X..Xetc": dots survive, but no separator does.
void ridgel_kpi_sanitize(char* text) {
  for (char* c = text; *c != '\0'; ++c) {
    const bool kept = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '-' ||
                      *c == '.' || *c == '_';
    if (!kept) *c = 'X';
  }
}

// Returns -1 without a buffer, the transport's code when the transfer fails, otherwise the
// application's response. The answer is copied out even when that response is non-zero; after a
// failed transfer `size` and `data` are unchanged.
int ridgel_tee_kpi_ctrl(ridgel_tee* tee, uint32_t command, uint32_t* size, uint8_t* data) {
  const uint32_t length = size != nullptr ? *size : 0;
  // Widened before the addition, so that where size_t has 64 bits a length near the 32-bit limit
  // cannot wrap into a small buffer.
  ridgel_tac_shared* shared = ridgel_command_buffer(size_t{length} + kCtrlDataOffset, RIDGEL_GROUP_ENGINEERING, command);
  if (shared == nullptr) {
    TAC_LOGE("%s: could not allocate shared buffer", __func__);
    return -1;
  }
  ridgel_write_u32(shared->addr + kRidgelPayloadOffset, length);
  if (data != nullptr && length != 0) memcpy(shared->addr + kCtrlDataOffset, data, length);
  int result = ridgel_tac_transfer(tee->tac, shared);
  if (result != 0) {
    TAC_LOGE("%s: ridgel_tac_transfer() -> %d", __func__, result);
  } else {
    if (size != nullptr && data != nullptr) {
      // The answered length is the application's: never more than the room asked for.
      *size = std::min(*size, ridgel_read_u32(shared->addr + kRidgelPayloadOffset));
      memcpy(data, shared->addr + kCtrlDataOffset, *size);
    }
    result = ridgel_response(shared);
  }
  ridgel_tac_free_shared(shared);
  return result;
}

void ridgel_tee_kpi_start(ridgel_tee* tee) {
  char value[PROPERTY_VALUE_MAX];
  property_get("ridgel_kpi", value, "0");
  // "abc" and "0x5" both read as 0 and leave recording off, since base 10 stops at the first
  // character that is no digit.
  kpi_level = DecimalPrefix(value);
  if (kpi_level == 0) {
    // Forgetting the name makes the next start that is on compose a new one, with a new time. The
    // tag is kept.
    kpi_file_name[0] = '\0';
    return;
  }
  // Tag first, since the name contains it. A name already composed stays as it is even if the tag
  // only arrives at a later start.
  if (manifest_tag[0] == '\0') GetManifestTag(tee);
  if (kpi_file_name[0] == '\0') ComposeFileName();
  const int result = ridgel_tee_kpi_ctrl(tee, kRidgelKpiStart, nullptr, nullptr);
  if (result != 0) TAC_LOGE("%s: ridgel_tee_kpi_ctrl failed with error: %d", __func__, result);
}

// The level goes off only after a block of valid length. On the failure paths it stays on, so a
// later stop asks again.
void ridgel_tee_kpi_stop(ridgel_tee* tee) {
  if (kpi_level == 0) return;
  auto* results = static_cast<uint8_t*>(malloc(kRidgelKpiResultsSize));
  if (results == nullptr) {
    TAC_LOGE("%s: failed to allocate kpi_results", __func__);
    return;
  }
  uint32_t size = kRidgelKpiResultsSize;
  const int result = ridgel_tee_kpi_ctrl(tee, kRidgelKpiStop, &size, results);
  if (result != 0) {
    TAC_LOGE("%s: ridgel_tee_kpi_ctrl failed with error: %d", __func__, result);
    free(results);
    return;
  }
  // Without even the hardware id the block is short of a whole number of records too.
  const uint32_t records_size = size >= 2 ? size - 2 : size;
  // 95 bytes leave 93, one more than a record, and are refused; 2 bytes leave 0 and pass as a
  // block without records, for which no file is opened.
  if (size < 2 || records_size % kRidgelKpiRecordSize != 0) {
    TAC_LOGE("%s: size mismatch, expected multiple of %zu, got %u", __func__, kRidgelKpiRecordSize, records_size);
    free(results);
    return;
  }
  kpi_hwid = static_cast<uint16_t>(results[0] | results[1] << 8);
  const uint32_t count = records_size / kRidgelKpiRecordSize;
  if (count > 0) kpi_print_all_results(kpi_file_name, kpi_hwid, results + 2, count);
  kpi_level = 0;
  free(results);
}

void kpi_print_all_results(const char* file_name, uint16_t hwid, const uint8_t* records, uint32_t count) {
  if (count > kRidgelKpiMaxRecords) {
    TAC_LOGE("%s: count too high ", __func__);
    return;
  }
  const std::string path = platform::PathUnderRoot(file_name);
  FILE* file = fopen(path.c_str(), "ae");
  if (file == nullptr) {
    TAC_LOGE("%s: open error '%s'", __func__, file_name);
    return;
  }
  struct stat status;
  // Append mode keeps earlier rows, so the size decides about the header: a second stop with the
  // same name adds rows only.
  if (fstat(fileno(file), &status) != 0 || status.st_size <= 0) fputs(kHeader, file);
  for (uint32_t i = 0; i < count; ++i) {
    if (!WriteRow(file, hwid, records + i * kRidgelKpiRecordSize)) {
      TAC_LOGE("%s: write error", __func__);
      break;
    }
  }
  fclose(file);
  // Sets the mode explicitly, because the one given at creation depends on the process's umask.
  chmod(path.c_str(), 0644);
}

const char* ridgel_kpi_file_name() { return kpi_file_name; }
const char* ridgel_kpi_manifest_tag() { return manifest_tag; }
int ridgel_kpi_level() { return kpi_level; }

// With both strings empty, the next start that is on fetches the tag and composes the name anew.
void ridgel_kpi_reset() {
  kpi_level = 0;
  kpi_file_name[0] = '\0';
  manifest_tag[0] = '\0';
  kpi_hwid = 0;
}
