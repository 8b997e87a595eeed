// Calibration store of libkelm.
#include "sensors/kelm/kelm_cal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/path_root.h"
#include "sensors/kelm/kelm_log.h"

namespace {

// Both paths are passed through platform::PathUnderRoot before use, which lets the tests move them
// under a temporary root. Only cal.bin is read back, by kelm_cal_init; cal.txt is written and not
// parsed here.
constexpr char kCalBinPath[] = "/data/vendor/sensors/cal.bin";
constexpr char kCalTxtPath[] = "/data/vendor/sensors/cal.txt";

// Both files are replaced whole: the new content goes to a fresh file beside the old one, is flushed to
// the disk and renamed over it, so a crash or a failed write never leaves a cut file behind.
class Replacement {
 public:
  // The temporary name joins the final path, the process id and a counter, such as
  // cal.bin.tmp.812.0. It stays in the same folder because rename cannot move a file between file
  // systems. The counter is shared by all instances and atomic, so two threads of one process get
  // different names.
  Replacement(std::string final_path, mode_t mode) : final_path_(std::move(final_path)) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      temp_path_ = final_path_ + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
      do {
        // O_EXCL makes open fail on a name that already exists, a symbolic link included, so the
        // descriptor always belongs to a file created here. The mode is still reduced by the
        // process's umask.
        fd_ = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (fd_ < 0 && errno == EINTR);
      // Only a name already taken, for instance left by an earlier process with the same id, is
      // worth another number; other errors would repeat.
      if (fd_ < 0 && errno != EEXIST) break;
    }
    // With no file created, the path is cleared so that Abandon does not unlink a file that
    // belongs to someone else.
    if (fd_ < 0) temp_path_.clear();
  }
  // After a successful Commit there is neither a descriptor nor a temporary path left, so this
  // does nothing; on any other way out it removes the temporary file.
  ~Replacement() { Abandon(); }

  int fd() const { return fd_; }

  // Writes all of `data`; false (errno set) on a failure other than an interruption.
  bool WriteAll(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
      // write may take fewer bytes than asked. With a file size limit of 100 and 219 bytes to
      // write, the first call returns 100 and the next one fails, which is what reports the error.
      const ssize_t n = write(fd_, p, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  // Flushes the new file and renames it over the old one; false (errno set) when that fails, leaving the
  // old file.
  bool Commit() {
    // The data has to reach the disk before the rename; otherwise a power loss could leave the
    // final name pointing at a file whose content was never stored.
    if (fsync(fd_) != 0) return false;
    const int fd = fd_;
    // Cleared before close, so that a later Abandon cannot close the same number again after
    // another thread has been given it.
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return false;
    // rename swaps the name in one step and replaces a symbolic link itself, not its target. On
    // failure temp_path_ is still set, so Abandon can remove the file.
    if (rename(temp_path_.c_str(), final_path_.c_str()) != 0) return false;
    temp_path_.clear();
    const std::string folder = final_path_.substr(0, final_path_.rfind('/'));
    // Flushing the folder makes the rename itself durable. Its result is ignored because the new
    // file is already in place by then.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }

  // Takes the descriptor (for a stream that closes it).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  void Abandon() {
    // close and unlink may change errno, so the value of the failure that led here is put back. A
    // second call finds nothing to do, which allows an explicit call followed by the destructor.
    const int saved = errno;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) unlink(temp_path_.c_str());
    temp_path_.clear();
    errno = saved;
  }

 private:
  std::string final_path_;
  // Not empty exactly while there may be a temporary file to remove.
  std::string temp_path_;
  int fd_ = -1;
};

void WriteBinaryFile(const void* raw, unsigned int len) {
  Replacement file(platform::PathUnderRoot(kCalBinPath), 0600);
  if (file.fd() < 0) {
    KELM_LOGE("Failed to open cal (binary) file for writing: %s", strerror(errno));
    return;
  }
  // The order matters: after a failed write Commit is not reached, so the old file stays and errno
  // still describes the write.
  if (!file.WriteAll(raw, len) || !file.Commit()) {
    KELM_LOGE("Failed to write to cal (binary) file: %s", strerror(errno));
    file.Abandon();
  }
}

void WriteTextFile(const kelm_debug_cal_params_ind_msg_v01* params) {
  Replacement file(platform::PathUnderRoot(kCalTxtPath), 0666);
  if (file.fd() < 0) {
    KELM_LOGW("Failed to open cal (text) file: %s", strerror(errno));
    return;
  }
  // The stream gets a duplicate because fclose closes its descriptor, while Commit still needs one
  // to flush. Both refer to the same open file, so fsync covers what the stream wrote.
  const int fd = dup(file.fd());
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    if (fd >= 0) close(fd);
    KELM_LOGW("Failed to open cal (text) file: %s", strerror(errno));
    return;
  }
  kelm_cal_print_params(out, "accel", params->accel_valid, &params->accel);
  kelm_cal_print_params(out, "gyro", params->gyro_valid, &params->gyro);
  kelm_cal_print_params(out, "mag", params->mag_valid, &params->mag);
  // Read before fclose, after which the stream may not be used. fclose writes out what is still
  // buffered, so a full disk may show only in its result; both have to be good before Commit runs.
  const bool written = !ferror(out);
  const bool closed = fclose(out) == 0;
  if (!written || !closed || !file.Commit()) {
    KELM_LOGW("Failed to write cal (text) file: %s", strerror(errno));
    file.Abandon();
  }
}

// The saved indication's members from `accel` on are copied to the same places of the push request.
static_assert(sizeof(kelm_debug_cal_params_ind_msg_v01) == sizeof(kelm_debug_push_saved_cal_params_req_msg_v01) &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, accel) ==
                      offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, accel) &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, mag) ==
                      offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, mag),
              "push request and calibration indication layouts");

}  // namespace

extern "C" {

// A section that is not valid ends after two lines, so `p` is read only for a nonzero flag. The %f
// format gives six decimals: 0.5 becomes 0.500000.
void kelm_cal_print_params(FILE* file, const char* name, uint8_t valid, const cal_params* p) {
  fprintf(file, "%s:\n", name);
  fprintf(file, "  valid: %s\n", valid ? "true" : "false");
  if (!valid) return;
  fprintf(file, "  offset: [%f, %f, %f]\n", p->offset[0], p->offset[1], p->offset[2]);
  fprintf(file, "  offset_temp_celsius: %f\n", p->offset_temp_celsius);
  fprintf(file, "  temp_sensitivity: [%f, %f, %f]\n", p->temp_sensitivity[0], p->temp_sensitivity[1],
          p->temp_sensitivity[2]);
  fprintf(file, "  temp_intercept: [%f, %f, %f]\n", p->temp_intercept[0], p->temp_intercept[1],
          p->temp_intercept[2]);
  fprintf(file, "  scale_factor: [%f, %f, %f]\n", p->scale_factor[0], p->scale_factor[1], p->scale_factor[2]);
  fprintf(file, "  cross_axis: [%f, %f, %f]\n", p->cross_axis[0], p->cross_axis[1], p->cross_axis[2]);
  fprintf(file, "  offset_source: %u\n", static_cast<unsigned>(p->offset_source));
  fprintf(file, "  offset_temp_celsius_source: %u\n", static_cast<unsigned>(p->offset_temp_celsius_source));
  fprintf(file, "  temp_sensitivity_source: %u\n", static_cast<unsigned>(p->temp_sensitivity_source));
  fprintf(file, "  temp_intercept_source: %u\n", static_cast<unsigned>(p->temp_intercept_source));
  fprintf(file, "  scale_factor_source: %u\n", static_cast<unsigned>(p->scale_factor_source));
  fprintf(file, "  cross_axis_source: %u\n", static_cast<unsigned>(p->cross_axis_source));
}

// The two files are written independently: a failure of the binary one is logged and the text one
// is still tried.
void kelm_cal_update_params(const void* raw, unsigned int len, const kelm_debug_cal_params_ind_msg_v01* params) {
  WriteBinaryFile(raw, len);
  WriteTextFile(params);
}

// Frees the record that kelm_cal_init allocated, also when the transport reports an error, as it
// does when the client is released before the answer comes.
void kelm_cal_push_saved_params_resp_cb(qmi_client_type /*client*/, unsigned int /*msg_id*/, void* resp_c_struct,
                                        unsigned int /*resp_c_struct_len*/, void* /*resp_cb_data*/,
                                        qmi_client_error_type transp_err) {
  if (transp_err != QMI_NO_ERR) KELM_LOGE("Error sending calibration data: %d", transp_err);
  free(resp_c_struct);
}

void kelm_cal_init(qmi_client_type client) {
  // Allocated on the heap because the answer arrives after this function has returned. Without it
  // nothing is sent.
  auto* resp = static_cast<kelm_debug_push_saved_cal_params_resp_msg_v01*>(
      calloc(1, sizeof(kelm_debug_push_saved_cal_params_resp_msg_v01)));
  if (resp == nullptr) return;
  kelm_debug_push_saved_cal_params_req_msg_v01 req;
  // All zero means "no saved parameters", so each failure below only has to log or fall through to
  // the send at the end.
  memset(&req, 0, sizeof(req));

  const std::string path = platform::PathUnderRoot(kCalBinPath);
  struct stat st;
  int rc;
  do {
    // lstat describes a link itself, so a link in place of the file passes this step and is
    // refused by the open below.
    rc = lstat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    KELM_LOGW("Couldn't stat saved cal params file: %s", strerror(errno));
  } else {
    const size_t size = static_cast<size_t>(st.st_size);
    // malloc(0) may return null, which would look like a lack of memory; an empty file therefore
    // gets one byte and goes to the decoder with length 0.
    auto* buf = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (buf == nullptr) {
      KELM_LOGW("Couldn't allocate memory to read cal params (needed %zu bytes)", size);
    } else {
      int fd;
      // No symbolic link is followed, also one swapped in after the status was taken.
      do {
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        KELM_LOGE("Couldn't open cal params file for read: %s", strerror(errno));
      } else {
        size_t done = 0;
        while (done < size) {
          const ssize_t n = read(fd, buf + done, size - done);
          // End of file and errors both stop the loop. The content is then shorter than the size
          // from lstat and is skipped without a log line, as happens with a folder in the file's
          // place.
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        if (done == size) {
          kelm_debug_cal_params_ind_msg_v01 ind;
          memset(&ind, 0, sizeof(ind));
          // The decoder takes a 32-bit length, so a larger size is held at UINT32_MAX instead of
          // wrapping; 4294967296 would otherwise become 0.
          const int32_t err = qmi_idl_message_decode(kelm_debug_get_service_object_v01(), QMI_IDL_INDICATION,
                                                     KELM_DEBUG_CAL_PARAMS_IND_V01, buf,
                                                     size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size),
                                                     &ind, sizeof(ind));
          if (err != QMI_NO_ERR) {
            KELM_LOGW("Couldn't decode saved calibration params: %d", err);
          } else {
            // Set only once decoding has succeeded, so a damaged file is never announced as saved
            // parameters.
            req.saved_params_available = 1;
            req.accel_valid = ind.accel_valid;
            // One copy takes everything from `accel` to the end, including the gyro and mag flags.
            // accel_valid is assigned separately because it lies before that block at a different
            // offset in each struct; the static_assert above guards the rest of the layout.
            memcpy(&req.accel, &ind.accel, sizeof(ind) - offsetof(kelm_debug_cal_params_ind_msg_v01, accel));
          }
        }
        close(fd);
      }
      free(buf);
    }
  }

  const qmi_client_error_type err =
      qmi_client_send_msg_async(client, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &req, sizeof(req), resp,
                                sizeof(*resp), kelm_cal_push_saved_params_resp_cb, nullptr, nullptr);
  // A refused send leaves the response record with this function; after an accepted one the
  // callback frees it.
  if (err != QMI_NO_ERR) {
    KELM_LOGW("Error sending calibration data: %d", err);
    free(resp);
  }
}

}  // extern "C"
