/*
 * Adds arguments and environment changes to the running program from a protobuf file beside its
 * executable. LoadExecuteParameters finds the executable and hands its path to
 * LoadExecuteParametersFor, which checks and parses the file, changes the environment and finally
 * replaces the argument array. The new array lives in the loader, so the loader must outlive every
 * use of argv. The environment is shared by the whole process, so loading belongs before other
 * threads read it.
 */
#include "ipu/command/execute_parameters_io/execute_parameters_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logging.h"
#include "ipu/command/base/path.h"
#include "platform/path_root.h"
#include "system/oskel/manager/execute_parameters_io/execute_parameters.pb.h"

namespace {

constexpr char kFileName[] = "execute_parameters";

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A name setenv and unsetenv accept: not empty and without '='.
bool IsValidVariableName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

// One variable as it was before this file changed it.
struct SavedVariable {
  std::string name;
  bool was_set;
  std::string value;
};

// Copies the value, since a later setenv may invalidate getenv's pointer. was_set keeps an unset
// variable apart from an empty one.
SavedVariable Save(const std::string& name) {
  const char* value = getenv(name.c_str());
  return {name, value != nullptr, value != nullptr ? value : ""};
}

void Restore(const std::vector<SavedVariable>& saved) {
  // Goes backwards because a name can be saved twice. If A was "old", was set to "1" and then
  // removed, the entries are "old" and "1"; undoing the last first ends with "old".
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->was_set) {
      setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
}

}  // namespace

bool ExecuteParametersLoader::LoadExecuteParameters(char*** argv, int* argc) {
  if (argv == nullptr || argc == nullptr || *argc < 1 || *argv == nullptr) {
    LOG(FATAL) << "No command line arguments given, unable to load execute parameters.";
  }
  const std::string self_link = platform::PathUnderRoot("/proc/self/exe");
  char program_path[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the one added below.
  const ssize_t length = readlink(self_link.c_str(), program_path, sizeof(program_path) - 1);
  if (length <= 0) {
    LOG(ERROR) << "Cannot find the program's own path in " << self_link << ": "
               << base_logging::StrError(errno);
    return false;
  }
  program_path[length] = '\0';
  return LoadExecuteParametersFor(program_path, argv, argc);
}

bool ExecuteParametersLoader::LoadExecuteParametersFor(const std::string& program_path,
                                                       char*** argv, int* argc) {
  if (argv == nullptr || argc == nullptr || *argc < 1 || *argv == nullptr) {
    LOG(FATAL) << "No command line arguments given, unable to load execute parameters.";
  }
  // For "/vendor/bin/tool" this is "/vendor/bin/execute_parameters"; a program path without a
  // slash gives a name relative to the working directory.
  const std::string path = JoinPath(PathDirname(program_path), kFileName);

  ScopedFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    LOG(ERROR) << "Open failed:" << path;
    return false;
  }
  // The file decides the program's flags and environment: only its owner (root or the user the
  // program runs as) may be able to change it.
  struct stat status;
  // Asks about the open descriptor, not the path, so the file examined is the one parsed even if
  // the path is replaced meanwhile.
  if (fstat(file.get(), &status) != 0) {
    LOG(ERROR) << "Open failed:" << path;
    return false;
  }
  // Mode 0644 passes and 0664 does not, even for root's files.
  if ((status.st_uid != 0 && status.st_uid != geteuid()) ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG(ERROR) << "Ignoring " << path << ": owned by uid " << status.st_uid << " with mode "
               << std::oct << (status.st_mode & 07777)
               << "; it must belong to root or to the program's user and must not be writable by "
                  "group or others";
    return false;
  }

  tessarel::ExecuteParameters parameters;
  if (!parameters.ParseFromFileDescriptor(file.get())) {
    LOG(ERROR) << "ParseFromIstream failed:" << path;
    return false;
  }

  // Every change is checked before any is made, and undone if a later one fails, so that a
  // failure leaves the arguments and the environment as they were.
  for (const tessarel::SetEnv& entry : parameters.setenv()) {
    if (!IsValidVariableName(entry.name())) {
      LOG(ERROR) << "setenv failed:" << base_logging::StrError(EINVAL);
      return false;
    }
  }
  for (const std::string& name : parameters.unsetenv()) {
    if (!IsValidVariableName(name)) {
      LOG(ERROR) << "unsetenv failed:" << base_logging::StrError(EINVAL);
      return false;
    }
  }
  std::vector<SavedVariable> saved;
  for (const tessarel::SetEnv& entry : parameters.setenv()) {
    saved.push_back(Save(entry.name()));
    // Without overwrite an existing value stays and the call still succeeds.
    if (setenv(entry.name().c_str(), entry.value().c_str(), entry.overwrite() ? 1 : 0) != 0) {
      // Kept first, because the calls in Restore can change errno.
      const int error = errno;
      Restore(saved);
      LOG(ERROR) << "setenv failed:" << base_logging::StrError(error);
      return false;
    }
  }
  // Runs after the settings, so a name in both lists ends up unset.
  for (const std::string& name : parameters.unsetenv()) {
    saved.push_back(Save(name));
    if (unsetenv(name.c_str()) != 0) {
      const int error = errno;
      Restore(saved);
      LOG(ERROR) << "unsetenv failed:" << base_logging::StrError(error);
      return false;
    }
  }

  // Without file arguments argv keeps pointing to the caller's own array.
  if (parameters.arg_size() > 0) {
    // Copies of the old arguments, then the file's, each a string (an empty one stays "").
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(*argc + parameters.arg_size()));
    for (int i = 0; i < *argc; ++i) arguments.emplace_back((*argv)[i] != nullptr ? (*argv)[i] : "");
    for (const std::string& arg : parameters.arg()) arguments.push_back(arg);
    std::vector<char*> array;
    array.reserve(arguments.size() + 1);
    // Pointers are taken only once all strings are in place, as growing the vector could move
    // them. For an empty string this points at its terminator.
    for (std::string& argument : arguments) array.push_back(&argument[0]);
    array.push_back(nullptr);
    // Swapping vectors keeps their elements in place, so the pointers just gathered stay valid.
    // After an earlier load the old strings live on in the locals until this block ends.
    arguments_.swap(arguments);
    argument_array_.swap(array);
    *argc = static_cast<int>(arguments_.size());
    *argv = argument_array_.data();
  }
  return true;
}
