/*
 * Runs a server program as a child process and supplies the models, requests and exchanges that
 * drive it over the link. SetUp has to come before Start, since the log file and the child's
 * environment both point into the run folder it makes; the destructor undoes both. OcrModel fixes
 * the operand shapes, and OcrRequest and the pool size functions derive their numbers from them,
 * so a request fits the model it was built from. PrepareWithPools and ExecuteWithPool send these
 * through a Client and reduce the answer to a status and bytes.
 */
#include "ml/netrund/testing/netrund_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace tessarel_nn {
namespace testing {

NetrundChild::~NetrundChild() {
  // The guard matters because kill with -1 would signal every process the caller may signal.
  // Waiting for the child reaps it and ensures that it has stopped using the folder before that is
  // deleted.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (link_installed_) platform::oskelcomm::UninstallSimulatedLink();
  if (!run_dir_.empty()) {
    // rm does not follow symbolic links while recursing, so the proc entry goes as a link and the
    // machine's /proc stays untouched.
    const std::string command = "rm -rf '" + run_dir_ + "'";
    if (system(command.c_str()) != 0) perror("rm");
  }
}

bool NetrundChild::SetUp() {
  std::string pattern_path = platform_testing::TempPath("netrund_e2e.XXXXXX");
  // mkdtemp replaces the six X characters in place and therefore needs a writable buffer. run_dir_
  // is set only after it succeeds, so after a failure the destructor has nothing to delete.
  char* pattern = pattern_path.data();
  if (mkdtemp(pattern) == nullptr) return false;
  run_dir_ = pattern;
  platform::oskelcomm::InstallSimulatedLink(run_dir_);
  link_installed_ = true;
  // The program's path root is the run folder: the LPDDR attribute is absent there, the process
  // files are the machine's.
  return symlink("/proc", (run_dir_ + "/proc").c_str()) == 0;
}

// True means that the fork succeeded. A program that cannot be executed shows up later, as a child
// that exits with 127.
bool NetrundChild::Start(const char* program,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  log_path_ = run_dir_ + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // Descriptor 2 stays open across execv, so the program's standard error lands in the log.
    // Failures leave through _exit, which skips the exit handlers and buffered output copied from
    // the parent.
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
    setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
    // The LPDDR attribute and the other platform files under the run folder.
    setenv("VENDOR_PATH_ROOT", run_dir_.c_str(), 1);
    // Set last and with overwriting on, so an entry of the caller wins over the two variables
    // above.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--hwcfg=ignored"), nullptr};
    execv(program, argv);
    _exit(127);
  }
  return pid_ > 0;
}

std::string NetrundChild::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The product of the dimensions is the size in bytes because OcrModel's operands have one-byte
// elements. No dimensions gives 1, a zero dimension gives 0.
uint64_t Bytes(const Operand& operand) {
  uint64_t n = 1;
  for (uint32_t d : operand.dimensions()) n *= d;
  return n;
}

}  // namespace

ErrorStatus PrepareWithPools(Client* client, const Model& model,
                             const std::vector<std::vector<uint8_t>>& pools) {
  if (client->Send(PREPARE_MODEL, model) != 0) return GENERAL_FAILURE;
  ModelPoolRequest pool_request;
  pool_request.set_modelid(model.modelid());
  for (size_t i = 0; i < pools.size(); ++i) {
    const std::string bytes(pools[i].begin(), pools[i].end());
    // The payload id has to be the pool's index, and the pools go in ascending order, as the
    // protocol demands.
    if (client->Send(PREPARE_MODEL, pool_request, &bytes, static_cast<int32_t>(i)) != 0) {
      return GENERAL_FAILURE;
    }
  }
  PrepareModelResponse response;
  // Next takes the oldest queued message whatever its channel, so answers to earlier calls must
  // have been fetched before.
  if (!Decode(client->Next(), &response)) return GENERAL_FAILURE;
  return response.error();
}

std::string ExecuteWithPool(Client* client, const Request& request, const std::string& pool0,
                            ErrorStatus* status, absl::Duration timeout) {
  *status = GENERAL_FAILURE;
  if (client->Send(EXECUTE, request, &pool0, 0) != 0) return std::string();
  // Reads a single message, which suits a request with one output pool: its payload and the
  // RequestResponse come together. A failed request brings no payload, so the returned string is
  // empty.
  const Reply reply = client->Next(timeout);
  RequestResponse response;
  if (Decode(reply, &response)) *status = response.error();
  return reply.payload;
}

Model OcrModel(int64_t id, int32_t oem, uint32_t n, const std::vector<uint64_t>& pools) {
  const bool detector = oem == 10001 || oem == 2;
  // The IPU recognizers write 64 bytes per step and line, whatever the script.
  const bool ipu_recognizer = oem == 3 || oem == 17 || oem == 18;
  const uint32_t k = ipu_recognizer ? 64
                     : oem == 10002 ? 3667
                     : oem == 10003 ? 7083
                     : oem == 10004 ? 16
                                    : 304;
  // For a batch of 2 the detector gets {1}, {2, 256, 256} and {2, 16, 16, 7}. The last shape is
  // the output and the others are inputs; the loop below relies on that order.
  const std::vector<std::vector<uint32_t>> shapes =
      detector ? std::vector<std::vector<uint32_t>>{{1}, {n, 256, 256}, {n, 16, 16, 7}}
               : std::vector<std::vector<uint32_t>>{{1}, {1}, {n, 112, 24}, {28, n, k}};
  Model model;
  for (size_t i = 0; i < shapes.size(); ++i) {
    Operand* operand = model.add_operands();
    operand->set_type(TENSOR_OEM_BYTE);
    for (uint32_t d : shapes[i]) operand->add_dimensions(d);
    const bool output = i + 1 == shapes.size();
    operand->set_lifetime(output ? MODEL_OUTPUT : MODEL_INPUT);
    if (output) {
      model.add_outputindexes(static_cast<uint32_t>(i));
    } else {
      model.add_inputindexes(static_cast<uint32_t>(i));
    }
  }
  Operation* operation = model.add_operations();
  operation->set_oemmodel(oem);
  for (uint32_t index : model.inputindexes()) operation->add_inputs(index);
  for (uint32_t index : model.outputindexes()) operation->add_outputs(index);
  for (uint64_t size : pools) model.add_poolsizes(size);
  model.set_modelid(id);
  return model;
}

// A detector for 2 images needs 8 + 2 * 65536 = 131080 bytes.
uint64_t OcrInputPoolBytes(const Model& model) {
  return 8 + Bytes(model.operands(model.inputindexes(model.inputindexes_size() - 1)));
}

// Recognizer 10000 with 3 lines gives 28 * 3 * 304 = 25536 bytes.
uint64_t OcrOutputPoolBytes(const Model& model) {
  return Bytes(model.operands(model.outputindexes(0)));
}

Request OcrRequest(const Model& model) {
  Request request;
  for (int i = 0; i < model.inputindexes_size(); ++i) {
    RequestArgument* in = request.add_inputs();
    const bool last = i + 1 == model.inputindexes_size();
    in->mutable_location()->set_poolindex(0);
    // The inputs before the last are one byte each and share offset 0.
    in->mutable_location()->set_offset(last ? 8 : 0);
    in->mutable_location()->set_length(
        static_cast<uint32_t>(Bytes(model.operands(model.inputindexes(i)))));
  }
  RequestArgument* out = request.add_outputs();
  out->mutable_location()->set_poolindex(1);
  out->mutable_location()->set_offset(0);
  out->mutable_location()->set_length(static_cast<uint32_t>(OcrOutputPoolBytes(model)));
  // The order of these two sizes sets the pool indexes: 0 is the input and 1 the output, matching
  // the locations above.
  request.add_poolsizes(OcrInputPoolBytes(model));
  request.add_poolsizes(OcrOutputPoolBytes(model));
  request.add_inputpools(0);
  request.add_outputpools(1);
  request.set_modelid(model.modelid());
  return request;
}

}  // namespace testing
}  // namespace tessarel_nn
