// cmdrunner_client: sends command batches to ipu_cmdrunner over the link and prints the statuses.
//
//   cmdrunner_client [--port=13] [--timeout_ms=20000] SCRIPT
//
// SCRIPT (a file, or "-" for standard input) holds batches separated by blank lines; lines that
// start with '#' are comments. Each batch is an ipu.CommandMessages in protobuf text form. Its first
// line may be "payload <n>": the batch then carries n bytes (byte i is (7 i + 1) mod 256) as its
// payload, the data of a BUFFER_WRITE. "$H0", "$H1", ... stand for the handles that the earlier
// BUFFER_ALLOC statuses returned, in order. After a batch that ends with CTRL_FLUSH_STATUSES the
// client waits for the statuses and prints them, with the size of the payload that came back and
// whether it equals the last payload sent.
//
// The link is the simulated one in OSKELCOMM_RUN_DIR unless the machine has the real device. Exit
// status: 0 when every flush was answered, 1 otherwise, 2 for a bad command line or script.
#include <stdio.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "google/protobuf/text_format.h"
#include "ipu/command/processor/client/command_client.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

struct ScriptBatch {
  std::string text;
  size_t payload_size = 0;
  bool has_payload = false;
};

bool ReadScript(std::istream& in, std::vector<ScriptBatch>* batches) {
  ScriptBatch current;
  std::string line;
  auto finish = [&]() {
    if (!current.text.empty() || current.has_payload) batches->push_back(current);
    current = ScriptBatch();
  };
  while (std::getline(in, line)) {
    absl::string_view view = absl::StripAsciiWhitespace(line);
    if (absl::StartsWith(view, "#")) continue;
    if (view.empty()) {
      finish();
      continue;
    }
    if (current.text.empty() && !current.has_payload && absl::ConsumePrefix(&view, "payload ")) {
      uint64_t size;
      if (!absl::SimpleAtoi(view, &size)) {
        std::cerr << "bad payload line: " << line << "\n";
        return false;
      }
      current.payload_size = size;
      current.has_payload = true;
      continue;
    }
    current.text += line + "\n";
  }
  finish();
  return true;
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((7 * i + 1) & 0xff);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t port = 13;
  int64_t timeout_ms = 20000;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    absl::string_view argument = argv[i];
    if (absl::ConsumePrefix(&argument, "--port=")) {
      if (!absl::SimpleAtoi(argument, &port)) return 2;
    } else if (absl::ConsumePrefix(&argument, "--timeout_ms=")) {
      if (!absl::SimpleAtoi(argument, &timeout_ms)) return 2;
    } else if (script_path.empty()) {
      script_path = argv[i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--port=13] [--timeout_ms=20000] SCRIPT\n";
      return 2;
    }
  }
  if (script_path.empty()) {
    std::cerr << "usage: " << argv[0] << " [--port=13] [--timeout_ms=20000] SCRIPT\n";
    return 2;
  }
  std::vector<ScriptBatch> batches;
  if (script_path == "-") {
    if (!ReadScript(std::cin, &batches)) return 2;
  } else {
    std::ifstream file(script_path);
    if (!file) {
      std::cerr << "cannot read " << script_path << "\n";
      return 2;
    }
    if (!ReadScript(file, &batches)) return 2;
  }

  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  std::unique_ptr<ipu_client::CommandClient> client =
      ipu_client::CommandClient::Connect(port, absl::Milliseconds(timeout_ms));
  if (client == nullptr) {
    std::cerr << "no command processor on port " << port << "\n";
    return 1;
  }
  std::cout << "connected to port " << port << "\n";

  std::vector<int32_t> handles;
  std::string last_payload;
  int failures = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    std::string text = batches[b].text;
    for (size_t h = handles.size(); h-- > 0;) {
      text = absl::StrReplaceAll(text, {{"$H" + std::to_string(h), std::to_string(handles[h])}});
    }
    ipu::CommandMessages batch;
    if (!google::protobuf::TextFormat::ParseFromString(text, &batch)) {
      std::cerr << "batch " << b + 1 << " does not parse:\n" << text;
      return 2;
    }
    std::string payload;
    if (batches[b].has_payload) {
      payload = PatternBytes(batches[b].payload_size);
      last_payload = payload;
    }
    std::cout << "== batch " << b + 1 << ": queue " << batch.q_id() << ", " << batch.cmds_size()
              << " commands";
    if (batches[b].has_payload) std::cout << ", payload of " << payload.size() << " bytes";
    std::cout << "\n";
    for (const ipu::CommandMessage& cmd : batch.cmds()) {
      std::cout << "   " << cmd.cmd_id() << " " << ipu::CommandMessage::Type_Name(cmd.type()) << "\n";
    }
    const int sent = client->Send(batch, batches[b].has_payload ? &payload : nullptr);
    if (sent != 0) {
      std::cerr << "send failed: " << sent << "\n";
      return 1;
    }
    if (batch.cmds_size() == 0 ||
        batch.cmds(batch.cmds_size() - 1).type() != ipu::CommandMessage::CTRL_FLUSH_STATUSES) {
      continue;
    }
    ipu_client::Reply reply;
    if (!client->WaitForReply(&reply, absl::Milliseconds(timeout_ms))) {
      std::cout << "no statuses came back\n";
      ++failures;
      continue;
    }
    std::cout << "-- statuses of queue " << reply.statuses.q_id() << ":\n";
    std::istringstream lines(ipu_client::FormatStatuses(reply.statuses));
    for (std::string line; std::getline(lines, line);) std::cout << "   " << line << "\n";
    for (const ipu::CommandStatusMessage& status : reply.statuses.statuses()) {
      if (status.has_buf_alloc()) handles.push_back(status.buf_alloc().handle());
    }
    if (reply.has_payload) {
      std::cout << "-- read payload: " << reply.payload.size() << " bytes, "
                << (reply.payload == last_payload ? "equal to" : "different from")
                << " the last payload sent\n";
    }
  }
  client->Close();
  return failures == 0 ? 0 : 1;
}
