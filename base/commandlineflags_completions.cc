// Shell tab completion of flag names.
//
// The completion word selects flags by name prefix; trailing '?' characters widen the search
// (one: anywhere in the name, two: also in the file name, three: also in the help text) and a
// trailing '+' lifts the output limit. Matches are printed in groups by how close their file is to
// the program's own module and package.
#include <stdio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"

namespace base_flags {

// Turns one completion word into text on standard output for a shell. The word is cleaned into a
// token and search options, and the token is matched against the sorted listing from GetAllFlags.
// If the names of the matches share more text than was typed, that shared text alone is printed.
// Otherwise the matches are split by closeness to the program's own source file and printed group
// by group under a line budget. Groups hold indexes into that one listing, so the same unmodified
// vector has to be passed through every step.
std::string FLAGS_tab_completion_word;
int32_t FLAGS_tab_completion_columns = 80;

namespace {

// The three search switches are cumulative: a wider one is set together with the narrower ones.
// With all of them false, a flag matches by name prefix alone.
struct CompletionOptions {
  bool flag_name_substring_search = false;
  bool flag_location_substring_search = false;
  bool flag_description_substring_search = false;
  bool return_all_matching_flags = false;
};

// Matching flags are kept by index into the sorted listing, so every group keeps listing order.
typedef std::set<size_t> FlagGroup;

// CategorizeMatchingFlags puts each match into exactly one of these groups or into its separate
// set of others. The final count of printed flags can be compared with the number of matches
// because of this.
struct NotableFlags {
  FlagGroup perfect_match_flag;
  FlagGroup module_flags;
  FlagGroup package_flags;
  FlagGroup most_common_flags;  // no list of commonly used flags exists; stays empty
  FlagGroup subpackage_flags;
};

// Does not own its flag set: the pointer must stay valid until the group is printed.
struct OutputGroup {
  std::string header;
  std::string footer;
  const FlagGroup* flags;

  int SizeInLines() const {
    // The extra one stands for the underline below the header. Five flags with a header and a
    // footer take 8 lines: header, underline, five flags, footer.
    int lines = static_cast<int>(flags->size()) + 1;
    if (!header.empty()) ++lines;
    if (!footer.empty()) ++lines;
    return lines;
  }
};

void CanonicalizeCursorWord(const std::string& cursor_word, std::string* token,
                            CompletionOptions* options) {
  *token = cursor_word;
  // An empty word has no first character to look at, and the options keep their defaults.
  if (token->empty()) return;
  if ((*token)[0] == '"') token->erase(0, 1);
  while (!token->empty() && (*token)[0] == '-') token->erase(0, 1);
  int question_marks = 0;
  int plusses = 0;
  while (!token->empty()) {
    const char last = token->back();
    if (last == '?' && question_marks < 3) {
      ++question_marks;
    } else if (last == '+' && plusses < 1) {
      ++plusses;
    } else {
      break;
    }
    token->pop_back();
  }
  options->flag_description_substring_search = question_marks >= 3;
  options->flag_location_substring_search = question_marks >= 2;
  options->flag_name_substring_search = question_marks >= 1;
  options->return_all_matching_flags = plusses > 0;
}

// Collects the indexes of matching flags and, in the same pass, narrows the common prefix of their
// names. An empty token is a prefix of any name, so it selects the whole listing.
void FindMatchingFlags(const std::vector<FlagDescription>& flags, const CompletionOptions& options,
                       const std::string& token, FlagGroup* matches,
                       std::string* longest_common_prefix) {
  bool first_match = true;
  for (size_t i = 0; i < flags.size(); ++i) {
    const FlagDescription& flag = flags[i];
    // Comparing from position 0 is valid even if the name is shorter than the token; the
    // comparison is then simply unequal.
    const bool matched =
        flag.name.compare(0, token.size(), token) == 0 ||
        (options.flag_name_substring_search && flag.name.find(token) != std::string::npos) ||
        (options.flag_location_substring_search &&
         flag.filename.find(token) != std::string::npos) ||
        (options.flag_description_substring_search &&
         flag.description.find(token) != std::string::npos);
    if (!matched) continue;
    matches->insert(i);
    if (first_match) {
      first_match = false;
      *longest_common_prefix = flag.name;
      continue;
    }
    // Once the common prefix is empty it stays empty, but the loop must go on because the
    // remaining matches still have to be collected.
    if (longest_common_prefix->empty() || flag.name.empty()) {
      longest_common_prefix->clear();
      continue;
    }
    size_t length = 0;
    while (length < longest_common_prefix->size() && length < flag.name.size() &&
           (*longest_common_prefix)[length] == flag.name[length]) {
      ++length;
    }
    // Keeps the part shared so far: "log_dir" followed by "log_level" leaves "log_".
    longest_common_prefix->erase(length);
  }
}

// Guesses the program's main source file from its base name, taking the first flag in listing
// order whose file fits. For a program "tool", a flag from "net/tool_main.cc" gives that file as
// the module and "net" as the package. Both results stay empty when no file fits.
void FindModuleAndPackageDir(const std::vector<FlagDescription>& flags, std::string* module,
                             std::string* package_dir) {
  module->clear();
  package_dir->clear();
  const std::string name = std::string("/") + ProgramBaseName();
  const std::vector<std::string> suffixes = {name + ".",      name + "-main.",     name + "_main.",
                                             name + "-test.", name + "_test.",     name + "-unittest.",
                                             name + "_unittest."};
  for (const FlagDescription& flag : flags) {
    for (const std::string& suffix : suffixes) {
      if (flag.filename.find(suffix) == std::string::npos) continue;
      *module = flag.filename;
      const size_t slash = flag.filename.rfind('/');
      *package_dir = flag.filename.substr(0, slash == std::string::npos ? 0 : slash);
      return;
    }
  }
}

void CategorizeMatchingFlags(const std::vector<FlagDescription>& flags, const FlagGroup& matches,
                             const std::string& token, const std::string& module,
                             const std::string& package_dir, NotableFlags* notable,
                             FlagGroup* others) {
  // The order of the tests is the priority: an exact name wins over the module, the module over
  // the package, and the package over its subfolders.
  for (size_t index : matches) {
    const FlagDescription& flag = flags[index];
    size_t position = std::string::npos;
    if (!package_dir.empty()) position = flag.filename.find(package_dir);
    size_t slash = std::string::npos;
    if (position != std::string::npos) {
      // The search starts after the slash that follows the package folder. With the package "net",
      // "net/a.cc" has no further slash and belongs to the package, while "net/sub/b.cc" has one
      // and belongs to a subpackage.
      slash = flag.filename.find('/', position + package_dir.size() + 1);
    }
    if (flag.name == token) {
      notable->perfect_match_flag.insert(index);
    } else if (!module.empty() && flag.filename == module) {
      notable->module_flags.insert(index);
    } else if (position != std::string::npos && slash == std::string::npos) {
      notable->package_flags.insert(index);
    } else if (position != std::string::npos) {
      notable->subpackage_flags.insert(index);
    } else {
      others->insert(index);
    }
  }
}

std::string ShortFlagLine(const std::string& indent, const FlagDescription& flag) {
  const char* quote = flag.type == "string" ? "'" : "";
  const std::string prefix =
      indent + "--" + flag.name + " [" + quote + flag.default_value + quote + "] ";
  // What is left of the terminal line after the name and default. With a 30-character prefix and
  // 80 columns, 50 remain, so a 60-character help text is cut to 47 characters plus "...".
  const int remainder = FLAGS_tab_completion_columns - static_cast<int>(prefix.size());
  std::string suffix;
  if (remainder > 0) {
    if (static_cast<int>(flag.description.size()) > remainder) {
      // The clamp to zero matters because a negative length cast to size_t would become huge and
      // keep the whole text.
      suffix = flag.description.substr(0, static_cast<size_t>(std::max(remainder - 3, 0))) + "...";
    } else {
      suffix = flag.description;
    }
  }
  return prefix + suffix;
}

void ReplaceFirst(std::string* text, const std::string& from, const std::string& to) {
  const size_t position = text->find(from);
  if (position != std::string::npos) text->replace(position, from.size(), to);
}

// Reshapes the text of DescribeFlag for completion, so it depends on that function's layout: the
// name after a single dash, then the "type:" and "default:" pieces.
std::string LongFlagLine(const std::string& indent, const FlagDescription& flag) {
  std::string description = DescribeFlag(flag);
  ReplaceFirst(&description, "-" + flag.name, "--" + flag.name);
  ReplaceFirst(&description, " type:", "\n    type:");
  ReplaceFirst(&description, " default:", "\n    default:");
  std::string output = indent + " Details for '--" + flag.name + "':\n" + description +
                       "    defined: " + flag.filename;
  // When DescribeFlag had already wrapped before a piece, the replacements above leave a line of
  // five blanks. The seven characters matched here are that line with both of its newlines, and
  // they shrink to one newline.
  for (size_t found = output.find("\n     \n"); found != std::string::npos;
       found = output.find("\n     \n")) {
    output.replace(found, 7, "\n");
  }
  // Each newline becomes the blanks up to the next multiple of the width.
  const int width = FLAGS_tab_completion_columns > 0 ? FLAGS_tab_completion_columns : 1;
  for (size_t found = output.find('\n'); found != std::string::npos; found = output.find('\n')) {
    // Earlier newlines are already gone, so the offset modulo the width is the screen column. At
    // offset 25 and width 80, 55 blanks follow and the next text starts at offset 80. The entry
    // stays one output line and looks broken only on a terminal of that width.
    const int missing = width - static_cast<int>(found % static_cast<size_t>(width));
    output.replace(found, 1, std::string(static_cast<size_t>(missing), ' '));
  }
  return output;
}

// Outputs one group within the remaining line budget.
void OutputSingleGroup(const std::vector<FlagDescription>& flags, const OutputGroup& group,
                 const std::string& indent, bool long_format, int* remaining_lines,
                 size_t* flags_output, std::vector<std::string>* lines) {
  if (group.flags->empty()) return;
  if (!group.header.empty()) {
    // The header and its underline are printed together or not at all. Giving up here also leaves
    // the group's flags uncounted, which later shows as hidden flags.
    if (*remaining_lines < 2) return;
    *remaining_lines -= 2;
    lines->push_back(indent + group.header);
    lines->push_back(indent + std::string(group.header.size(), '-'));
  }
  for (auto it = group.flags->begin(); it != group.flags->end() && *remaining_lines > 0; ++it) {
    // A flag costs one line of the budget even in the long format, whose newlines have been
    // replaced by blanks.
    --*remaining_lines;
    ++*flags_output;
    lines->push_back(long_format ? LongFlagLine(indent, flags[*it])
                                 : ShortFlagLine(indent, flags[*it]));
  }
  if (!group.footer.empty()) {
    if (*remaining_lines < 1) return;
    --*remaining_lines;
    lines->push_back(indent + group.footer);
  }
}

std::vector<std::string> FinalizeCompletionOutput(const std::vector<FlagDescription>& flags,
                                                  const FlagGroup& matches,
                                                  const CompletionOptions& options,
                                                  const NotableFlags& notable,
                                                  const FlagGroup& others) {
  const int max_lines = options.return_all_matching_flags ? 999999 : 98;
  // The array order is both the print order and the priority for the line budget. The first entry
  // has no header, because the long format brings its own heading.
  const OutputGroup candidates[] = {
      {"", "==========", &notable.perfect_match_flag},
      {"-* Matching module flags *-", "===========================", &notable.module_flags},
      {"-* Matching package flags *-", "============================", &notable.package_flags},
      {"-* Commonly used flags *-", "=========================", &notable.most_common_flags},
      {"-* Matching sub-package flags *-", "================================",
       &notable.subpackage_flags},
      {"-* Other flags *-", "", &others},
  };
  std::vector<const OutputGroup*> chosen;
  int lines_so_far = 0;
  for (const OutputGroup& group : candidates) {
    // A group is chosen while the earlier ones leave room, even if it does not fit whole. With 40
    // package flags (43 lines) and 200 others, the second group is still chosen and gets the
    // remaining 55 lines: two for its header and 53 flags.
    if (lines_so_far >= max_lines || group.flags->empty()) continue;
    lines_so_far += group.SizeInLines();
    chosen.push_back(&group);
  }

  std::vector<std::string> lines;
  int remaining_lines = max_lines;
  size_t flags_output = 0;
  // Details are shown just for an exact name match, which can only be in the first group; the
  // groups after it use short lines.
  bool long_format = !chosen.empty() && chosen[0] == &candidates[0];
  // Indentation falls by one per group, so three groups get 2, 1 and 0 blanks. A plain byte-wise
  // sort of the lines therefore keeps the groups in order, as a blank sorts before '-' and '='.
  int indent = static_cast<int>(chosen.size()) - 1;
  for (const OutputGroup* group : chosen) {
    OutputSingleGroup(flags, *group, std::string(static_cast<size_t>(indent), ' '), long_format,
                &remaining_lines, &flags_output, &lines);
    long_format = false;
    --indent;
  }
  // This closing line is outside the budget. In byte order '~' comes after the blanks, dashes and
  // equals signs that start the other lines, so it stays last.
  lines.push_back(flags_output == matches.size() ? "~" : "~ (Remaining flags hidden) ~");
  return lines;
}

void PrintFlagCompletionInfo() {
  std::string token;
  CompletionOptions options;
  CanonicalizeCursorWord(FLAGS_tab_completion_word, &token, &options);

  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  FlagGroup matches;
  std::string longest_common_prefix;
  FindMatchingFlags(flags, options, token, &matches, &longest_common_prefix);
  // Prints the longer prefix with no newline and without a listing. If "ver" matches just
  // "verbose", the output is "--verbose"; a token that is already the full common prefix goes on
  // to the listing.
  if (longest_common_prefix.size() > token.size()) {
    fprintf(stdout, "--%s", longest_common_prefix.c_str());
    return;
  }
  if (matches.empty()) {
    if (VLOG_IS_ON(1)) {
      base_logging::VerboseLogMessage("base/commandlineflags_completions.cc", 237, 1).stream()
          << "There were no matching flags, returning nothing.";
    }
    return;
  }
  std::string module;
  std::string package_dir;
  FindModuleAndPackageDir(flags, &module, &package_dir);
  NotableFlags notable;
  FlagGroup others;
  CategorizeMatchingFlags(flags, matches, token, module, package_dir, &notable, &others);
  for (const std::string& line : FinalizeCompletionOutput(flags, matches, options, notable, others)) {
    fprintf(stdout, "%s\n", line.c_str());
  }
}

}  // namespace

// FlagsExit does not return, so a non-empty word ends the process even when nothing matched.
void HandleCompletionRequest() {
  if (FLAGS_tab_completion_word.empty()) return;
  PrintFlagCompletionInfo();
  FlagsExit(0);
}

}  // namespace base_flags
