// Client library of the secure execution environment's communication interface: starts trusted
// applications with a shared buffer, sends them commands through it and shuts them down.
//
// Here the secure world is simulated (see secure_world.h): either in this process, once a test has
// installed a SecureWorld, or in the `trusted_appd` process reached over a Unix-domain socket in the
// run directory named by VENDOR_TA_RUN_DIR (default "/tmp/ta-<uid>"); the shared buffer is then a
// memfd that both processes map.
//
// Every call returns 0 on success and a nonzero result with errno set on failure.
#ifndef PLATFORM_TRUSTED_APP_QSEECOM_H_
#define PLATFORM_TRUSTED_APP_QSEECOM_H_

#include <cstdint>

extern "C" {

// One application session. The first member is the address of the shared buffer the library
// allocated for the session (page-aligned, zero-filled, as large as asked at start).
struct QSEECom_handle {
  unsigned char* ion_sbuffer;
  void* session;  // the library's own
};

// ION buffers a modified command hands over: the simulated physical address of each buffer is
// written as a little-endian u32 at `cmd_buf_offset` of the request before the application sees
// it. Entries whose fd is 0 or negative are unused.
struct QSEECom_ion_fd_data {
  int32_t fd;
  uint32_t cmd_buf_offset;
};
#define QSEECOM_MAX_ION_FD 4
struct QSEECom_ion_fd_info {
  struct QSEECom_ion_fd_data data[QSEECOM_MAX_ION_FD];
};

// Starts application `fname` from folder `path` with a shared buffer of `sb_size` bytes; on success
// *handle points to the session. On failure *handle is left as it is, unless a test scripted the
// secure world to hand out a handle anyway (one of no session, on which every call fails).
int QSEECom_start_app(struct QSEECom_handle** handle, const char* path, const char* fname,
                      uint32_t sb_size);
// Shuts the application down and frees the session; *handle becomes null.
int QSEECom_shutdown_app(struct QSEECom_handle** handle);
// Sends the request [send_buf, send_buf + sbuf_len) and lets the application answer into
// [resp_buf, resp_buf + rbuf_len). Both regions must lie in the session's shared buffer.
int QSEECom_send_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                     void* resp_buf, uint32_t rbuf_len);
// As QSEECom_send_cmd, with the ION buffers of `ifd_data` mapped for the application.
int QSEECom_send_modified_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                              void* resp_buf, uint32_t rbuf_len,
                              struct QSEECom_ion_fd_info* ifd_data);

}  // extern "C"

#endif  // PLATFORM_TRUSTED_APP_QSEECOM_H_
