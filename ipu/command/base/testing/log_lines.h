// Test support: the standard-error lines of the command processor's logging.
#ifndef IPU_COMMAND_BASE_TESTING_LOG_LINES_H_
#define IPU_COMMAND_BASE_TESTING_LOG_LINES_H_

#include <regex>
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
  static const std::regex kLine(
      "^([IWEF])([0-9]{2})([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{6}) ( *[0-9]+) "
      "([^ :]+):([0-9]+)\\] (.*)$");
  std::vector<LogLine> lines;
  std::istringstream stream(output);
  std::string raw;
  while (std::getline(stream, raw)) {
    std::smatch m;
    if (!std::regex_match(raw, m, kLine)) continue;
    LogLine line;
    line.severity = m[1].str()[0];
    line.month = std::stoi(m[2]);
    line.day = std::stoi(m[3]);
    line.hour = std::stoi(m[4]);
    line.minute = std::stoi(m[5]);
    line.second = std::stoi(m[6]);
    line.microseconds = std::stoi(m[7]);
    line.thread_field = m[8];
    line.file = m[9];
    line.line = std::stoi(m[10]);
    line.text = m[11];
    lines.push_back(line);
  }
  return lines;
}

}  // namespace cmdrunner_testing

#endif  // IPU_COMMAND_BASE_TESTING_LOG_LINES_H_
