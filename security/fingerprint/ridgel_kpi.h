// Key performance indicators of the fingerprint application's captures, enrolments and
// identifications, appended as tab-separated rows to a log under "/data/diag_logs" (under the path
// root) while the property "ridgel_kpi" is a non-zero number.
//
// The state is process-wide and touched only from the HAL worker thread.
#ifndef SECURITY_FINGERPRINT_RIDGEL_KPI_H_
#define SECURITY_FINGERPRINT_RIDGEL_KPI_H_

#include <stddef.h>
#include <stdint.h>

#include "security/fingerprint/ridgel_tac.h"

inline constexpr uint32_t kRidgelKpiStop = 0;
inline constexpr uint32_t kRidgelKpiStart = 1;
inline constexpr size_t kRidgelKpiRecordSize = 92;
inline constexpr uint32_t kRidgelKpiResultsSize = 4602;  // hardware id and 50 records
inline constexpr uint32_t kRidgelKpiMaxRecords = 50;
inline constexpr char kRidgelKpiDirectory[] = "/data/diag_logs";

// Starts recording when "ridgel_kpi" is on (and names the log file at the first such start).
void ridgel_tee_kpi_start(ridgel_tee* tee);
// Fetches the recorded results and appends them to the log; recording is then off until the next
// start.
void ridgel_tee_kpi_stop(ridgel_tee* tee);
// Sends KPI `command` with `data` of *size bytes (either may be null); on return *size is the smaller
// of itself and the length the application answered, and that many bytes are in `data`.
int ridgel_tee_kpi_ctrl(ridgel_tee* tee, uint32_t command, uint32_t* size, uint8_t* data);

// Appends `count` records (92 bytes each) of hardware `hwid` to `file_name` (under the path root),
// with the header first when the file is new or empty; at most 50.
void kpi_print_all_results(const char* file_name, uint16_t hwid, const uint8_t* records, uint32_t count);

// Replaces every character that is not a digit, an ASCII letter, '-', '.' or '_' with 'X'.
void ridgel_kpi_sanitize(char* text);

// For tests: the log file's name as composed (before the path root), the manifest tag, the level,
// and a reset of the process-wide state.
const char* ridgel_kpi_file_name();
const char* ridgel_kpi_manifest_tag();
int ridgel_kpi_level();
void ridgel_kpi_reset();

#endif  // SECURITY_FINGERPRINT_RIDGEL_KPI_H_
