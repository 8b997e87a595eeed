#include "platform/fingerprint_sensor/sensor_control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kMaxRequest = 64;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PrivateDirectory(const std::string& directory) {
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool ParseNumber(const std::string& text, uint32_t* number) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

// One request and its answer over a fresh connection; false when the sensor cannot be reached.
bool Ask(const std::string& directory, const std::string& request, std::string* answer) {
  sockaddr_un address;
  if (!MakeAddress(directory + "/" + kFingerprintSensorSocketName, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[kMaxRequest];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer->assign(buffer, static_cast<size_t>(n));
      ok = true;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

std::string AnswerSensorControl(SimulatedFingerprintSensor* sensor, const std::string& request) {
  if (request == "lift") {
    sensor->LiftFinger();
    return "ok";
  }
  if (request == "state") {
    return std::to_string(sensor->Level()) + " " + std::to_string(sensor->Print());
  }
  if (request == "gesture") return std::to_string(sensor->TakeGesture());
  uint32_t value = 0;
  if (request.rfind("place ", 0) == 0 && ParseNumber(request.substr(6), &value)) {
    sensor->PlaceFinger(value);
    return "ok";
  }
  if (request.rfind("swipe ", 0) == 0 && ParseNumber(request.substr(6), &value)) {
    sensor->Swipe(value);
    return "ok";
  }
  return "error";
}

SensorControlServer::~SensorControlServer() { Stop(); }

bool SensorControlServer::Start(const std::string& directory) {
  if (thread_.joinable()) {
    errno = EBUSY;
    return false;
  }
  if (!PrivateDirectory(directory)) return false;
  sockaddr_un address;
  const std::string path = directory + "/" + kFingerprintSensorSocketName;
  if (!MakeAddress(path, &address)) return false;
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  unlink(path.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 8) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    const int saved = errno;
    close(listener_);
    listener_ = -1;
    unlink(path.c_str());
    errno = saved;
    return false;
  }
  path_ = path;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SensorControlServer::Stop() {
  if (!thread_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
  listener_ = wake_[0] = wake_[1] = -1;
  unlink(path_.c_str());
  path_.clear();
}

void SensorControlServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid()) {
      close(connection);
      continue;
    }
    // A client that connects and says nothing holds the sensor for at most a second.
    timeval timeout{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[kMaxRequest];
    for (;;) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), MSG_TRUNC);
      if (n <= 0) break;
      const std::string answer = static_cast<size_t>(n) > sizeof(buffer)
                                     ? std::string("error")
                                     : AnswerSensorControl(sensor_, std::string(buffer, static_cast<size_t>(n)));
      if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(connection);
  }
}

bool SensorControlPlace(const std::string& directory, uint32_t print) {
  std::string answer;
  return Ask(directory, "place " + std::to_string(print), &answer) && answer == "ok";
}

bool SensorControlLift(const std::string& directory) {
  std::string answer;
  return Ask(directory, "lift", &answer) && answer == "ok";
}

bool SensorControlState(const std::string& directory, SensorState* state) {
  std::string answer;
  if (!Ask(directory, "state", &answer)) return false;
  const size_t space = answer.find(' ');
  if (space != 1 || (answer[0] != '0' && answer[0] != '1')) return false;
  uint32_t print = 0;
  if (!ParseNumber(answer.substr(2), &print)) return false;
  state->level = answer[0] - '0';
  state->print = print;
  return true;
}

bool SensorControlSwipe(const std::string& directory, uint32_t gesture) {
  std::string answer;
  return Ask(directory, "swipe " + std::to_string(gesture), &answer) && answer == "ok";
}

bool SensorControlTakeGesture(const std::string& directory, uint32_t* gesture) {
  std::string answer;
  return Ask(directory, "gesture", &answer) && ParseNumber(answer, gesture);
}

}  // namespace platform
