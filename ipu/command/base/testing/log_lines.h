// Test support: the standard-error lines of the command processor's logging.
#ifndef IPU_COMMAND_BASE_TESTING_LOG_LINES_H_
#define IPU_COMMAND_BASE_TESTING_LOG_LINES_H_

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace cmdrunner_testing {

// Escapes `text` for a POSIX extended regular expression.
inline std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A death-test pattern for one logged line: "<severity><MMDD> hh:mm:ss.uuuuuu <tid> <file>:<line>]
// <text>", the text matched exactly up to the end of the line.
inline std::string LogLinePattern(char severity, const std::string& file, const std::string& text) {
  return std::string(1, severity) +
         "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ " + EscapeRegex(file) +
         ":[0-9]+\\] " + EscapeRegex(text) + "\n";
}

// One standard-error line of a logged message, taken apart.
struct LogLine {
  char severity = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, microseconds = 0;
  std::string thread_field;  // the 7-wide thread id as written
  std::string file;
  int line = 0;
  std::string text;
};

// Every line of `output` in the log line form, in order (other lines are skipped).
inline std::vector<LogLine> ParseLogLines(const std::string& output) {
  std::vector<LogLine> lines;
  std::istringstream stream(output);
  std::string raw;
  while (std::getline(stream, raw)) {
    LogLine line;
    char severity = 0;
    int fields[7];
    int prefix_end = -1;
    // "<S><MM><DD> <hh>:<mm>:<ss>.<uuuuuu>", a blank, the 7-wide thread id and a blank.
    if (sscanf(raw.c_str(), "%c%2d%2d %2d:%2d:%2d.%6d%n", &severity, &fields[0], &fields[1],
               &fields[2], &fields[3], &fields[4], &fields[5], &prefix_end) != 7 ||
        prefix_end != 21 || std::string("IWEF").find(severity) == std::string::npos ||
        raw.size() < 31 || raw[21] != ' ' || raw[29] != ' ') {
      continue;
    }
    line.thread_field = raw.substr(22, 7);
    const size_t bracket = raw.find("] ", 30);
    const size_t colon = raw.rfind(':', bracket);
    if (bracket == std::string::npos || colon == std::string::npos || colon < 30) continue;
    line.severity = severity;
    line.month = fields[0];
    line.day = fields[1];
    line.hour = fields[2];
    line.minute = fields[3];
    line.second = fields[4];
    line.microseconds = fields[5];
    line.file = raw.substr(30, colon - 30);
    line.line = std::stoi(raw.substr(colon + 1, bracket - colon - 1));
    line.text = raw.substr(bracket + 2);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace cmdrunner_testing

#endif  // IPU_COMMAND_BASE_TESTING_LOG_LINES_H_
