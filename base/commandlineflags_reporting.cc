// Help texts, the XML listing and the version report of the command-line flags.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/logging.h"

#ifndef BASE_BUILD_USER
// Answers the help, listing and version controls by printing to standard output and returning the
// exit status to end with. HandleHelpFlags picks the first control that is set, and the usage
// printers fetch the sorted flags from GetAllFlags, filter them by source file and format them
// with DescribeFlag. Completion uses DescribeFlag too, so its layout matters beyond this place.
// The build facts come from macros that a build may define, with the fallbacks here used
// otherwise; GetBuildInfo gathers them once for the version report and the package help.
#define BASE_BUILD_USER ""
#endif
#ifndef BASE_BUILD_HOST
#define BASE_BUILD_HOST ""
#endif
#ifndef BASE_BUILD_TARGET
#define BASE_BUILD_TARGET ""
#endif
#ifndef BASE_BUILD_REVISION
#define BASE_BUILD_REVISION ""
#endif
#ifndef BASE_BUILD_LABEL
#define BASE_BUILD_LABEL ""
#endif
#ifndef BASE_BUILD_TOOL
#define BASE_BUILD_TOOL ""
#endif
#ifndef BASE_BUILD_TARGET_PATH
#define BASE_BUILD_TARGET_PATH ""
#endif
#ifndef BASE_BUILD_LTO_TYPE
#define BASE_BUILD_LTO_TYPE "none"
#endif
#ifndef BASE_PACKAGE_VERSION
#define BASE_PACKAGE_VERSION ""
#endif
#ifndef BASE_VERSION_TEXT
#define BASE_VERSION_TEXT ""
#endif

namespace base_flags {

bool FLAGS_helpshort = false;
bool FLAGS_helpfull = false;
std::string FLAGS_helpon;
std::string FLAGS_helpmatch;
bool FLAGS_helppackage = false;
bool FLAGS_help = false;
bool FLAGS_helpxml = false;
bool FLAGS_version = false;
bool FLAGS_only_check_args = false;

// The header's extern declaration gives this const array external linkage, so flag definitions
// elsewhere can use it as their help text. The listings compare it by content, not by address.
const char kStrippedFlagHelp[] = "\001\002\003\004 (unknown) \004\003\002\001";

namespace {

// The wrapping tests use "less than", so a wrapped line holds at most 79 characters.
constexpr int kLineLength = 80;

// The folder part of a flag's source file ("" without a slash), by which flags are grouped.
std::string FlagFileFolder(const std::string& filename) {
  const size_t slash = filename.rfind('/');
  return filename.substr(0, slash == std::string::npos ? 0 : slash);
}

std::string FlagFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Appends one piece of a flag description on the current line, or on a new indented one.
void AddPiece(const std::string& piece, std::string* text, int* column) {
  // A piece is never split. At column 60, "type: bool" still fits (60 + 10 + 1 = 71); at column 70
  // the sum is 81, so it moves to a new line and ends at column 16.
  const int length = static_cast<int>(piece.size());
  if (*column + length + 1 < kLineLength) {
    *text += " ";
    *column += 1;
  } else {
    *text += "\n      ";
    *column = 6;
  }
  *text += piece;
  *column += length;
}

std::string ValuePiece(const FlagDescription& flag, const char* label, const std::string& value) {
  // Quotes make an empty string value visible in the output.
  if (flag.type == "string") return std::string(label) + ": \"" + value + "\"";
  return std::string(label) + ": " + value;
}

// True when at least one substring or prefix fits. Two empty lists match nothing, so a caller that
// means "all flags" has to test for that itself, as PrintUsageMatching does.
bool FileMatches(const std::string& filename, const std::vector<std::string>& substrings,
                 const std::vector<std::string>& prefixes) {
  for (const std::string& substring : substrings) {
    if (filename.find(substring) != std::string::npos) return true;
    // "/foo" also matches a file name that starts with "foo".
    if (!substring.empty() && substring[0] == '/' &&
        filename.compare(0, substring.size() - 1, substring, 1, std::string::npos) == 0) {
      return true;
    }
  }
  for (const std::string& prefix : prefixes) {
    if (filename.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The leading slash and the closing dot pin down the whole file name: for a program "tool",
// "net/tool.cc" fits and "net/toolbox.cc" does not.
std::vector<std::string> ProgramFilePatterns() {
  const std::string name = std::string("/") + ProgramBaseName();
  return {name + ".", name + "-main.", name + "_main."};
}

// Escapes the two characters that start markup inside element text. Working character by character
// keeps the inserted '&' from being escaped again. Quotes are left alone, so the result does not
// suit attribute values.
std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string XmlElement(const char* tag, const std::string& text) {
  return std::string("<") + tag + ">" + XmlText(text) + "</" + tag + ">";
}

// The package help: the prefixes of the packages that hold the program's own files.
int PrintPackageUsage() {
  std::vector<std::string> prefixes;
  const std::string& target = GetBuildInfo().build_target;
  if (target.compare(0, 2, "//") == 0) {
    // Cuts the package out of the build target: "//net/tools:tool" gives "net/tools/". A target
    // without a colon adds no prefix.
    const size_t colon = target.find(':');
    if (colon != std::string::npos) prefixes.push_back(target.substr(2, colon - 2) + "/");
  }
  const std::vector<std::string> patterns = ProgramFilePatterns();
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  std::string last_package;
  for (const FlagDescription& flag : flags) {
    if (!FileMatches(flag.filename, patterns, {})) continue;
    const std::string package = FlagFileFolder(flag.filename);
    // Drops repeats that directly follow each other. A prefix that still appears twice does no
    // harm, since FileMatches stops at the first hit.
    if (package.empty() || package == last_package) continue;
    VLOG(7) << "Found package: " << package;
    // The closing slash keeps "net/" from matching files under "network/".
    prefixes.push_back(package + "/");
    last_package = package;
  }
  // Without this test, an empty prefix list would reach PrintUsageMatching and print all flags
  // instead of none.
  if (prefixes.empty()) {
    base_logging::LogMessage("base/commandlineflags_reporting.cc", 504, base_logging::WARNING)
            .stream()
        << "Unable to find a package for file=" << ProgramBaseName();
  } else {
    PrintUsageMatching(ProgramBaseName(), {}, prefixes);
  }
  fprintf(stdout, "\nTry --helpfull to get a list of all flags.\n");
  return 1;
}

}  // namespace

// Builds "-name (help)" and wraps it, then appends the type, the default and, for a modified flag,
// the current value. Newlines in the help text are kept as line breaks, and follow-on lines are
// indented by six blanks. The result ends with a newline.
std::string DescribeFlag(const FlagDescription& flag) {
  const std::string main_part = "    -" + flag.name + " (" + flag.description + ")";
  // Points into main_part and moves forward as text is consumed, so that string must stay
  // unchanged until the loop ends.
  const char* rest = main_part.c_str();
  std::string text;
  int column = 0;
  while (true) {
    const char* newline = strchr(rest, '\n');
    const int left = static_cast<int>(strlen(rest));
    if (newline == nullptr && column + left < kLineLength) {
      text += rest;
      column += left;
      break;
    }
    // A newline within reach ends the line there. One further away is ignored for now, and the
    // line is first broken at a blank.
    if (newline != nullptr && newline - rest < kLineLength - column) {
      const int n = static_cast<int>(newline - rest);
      text.append(rest, static_cast<size_t>(n));
      rest += n + 1;
    } else {
      // Break at the last white space that keeps the line below 80 columns.
      int blank = kLineLength - column - 1;
      while (blank > 0 && !isspace(static_cast<unsigned char>(rest[blank]))) --blank;
      // There is no blank to break at, so the rest goes out unbroken. Setting the column to the
      // full width forces the next piece onto a new line.
      if (blank <= 0) {
        text += rest;
        column = kLineLength;
        break;
      }
      text.append(rest, static_cast<size_t>(blank));
      column += blank;
      while (isspace(static_cast<unsigned char>(rest[blank]))) ++blank;
      // The white space at the break is skipped, because the new line brings its own indentation.
      rest += blank;
    }
    if (*rest == '\0') break;
    text += "\n      ";
    column = 6;
  }
  if (!flag.type.empty()) AddPiece("type: " + flag.type, &text, &column);
  AddPiece(ValuePiece(flag, "default", flag.default_value), &text, &column);
  if (!flag.is_default) AddPiece(ValuePiece(flag, "currently", flag.current_value), &text, &column);
  text += "\n";
  return text;
}

// Prints a heading whenever the file changes, which gives one heading per file because GetAllFlags
// sorts by file name. Two extra newlines separate folders.
void PrintUsageMatching(const char* program_name, const std::vector<std::string>& substrings,
                        const std::vector<std::string>& prefixes) {
  fprintf(stdout, "%s: %s\n", FlagFileName(program_name).c_str(), UsageText());
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  const bool restricted = !substrings.empty() || !prefixes.empty();
  std::string last_filename;
  bool first_directory = true;
  bool found_match = false;
  for (const FlagDescription& flag : flags) {
    if (restricted && !FileMatches(flag.filename, substrings, prefixes)) continue;
    // Skipped before found_match is set, so a restriction that hits nothing but such flags still
    // counts as no match.
    if (flag.description == kStrippedFlagHelp) continue;
    found_match = true;
    if (flag.filename != last_filename) {
      if (FlagFileFolder(flag.filename) != FlagFileFolder(last_filename)) {
        // The first folder gets no separating blank lines in front of it.
        if (!first_directory) fprintf(stdout, "\n\n");
        first_directory = false;
      }
      fprintf(stdout, "\n  Flags from %s:\n", flag.filename.c_str());
      last_filename = flag.filename;
    }
    // The text is passed as an argument, not as the format, because help texts and values may
    // contain '%'.
    fprintf(stdout, "%s", DescribeFlag(flag).c_str());
  }
  // The hint is tied to substrings; a search by package prefixes alone ends without it.
  if (!found_match && !substrings.empty()) {
    fprintf(stdout, "\n  No modules matched: use -helpfull\n");
  }
}

void PrintUsageRestricted(const char* program_name, const char* restriction) {
  std::vector<std::string> substrings;
  // Null and empty text both leave the list empty, which means no restriction. An empty substring
  // would otherwise be found in any file name.
  if (restriction != nullptr && *restriction != '\0') substrings.push_back(restriction);
  PrintUsageMatching(program_name, substrings, {});
}

void PrintXmlUsage() {
  fprintf(stdout, "<?xml version=\"1.0\"?>\n");
  fprintf(stdout, "<AllFlags>\n");
  fprintf(stdout, "<program>%s</program>\n", XmlText(ProgramBaseName()).c_str());
  fprintf(stdout, "<usage>%s</usage>\n", XmlText(UsageText()).c_str());
  std::vector<FlagDescription> flags;
  GetAllFlags(&flags);
  for (const FlagDescription& flag : flags) {
    // XML output leaves out flags with removed help, just as the plain listing does.
    if (flag.description == kStrippedFlagHelp) continue;
    const std::string line = "<flag>" + XmlElement("file", flag.filename) +
                             XmlElement("name", flag.name) +
                             XmlElement("meaning", flag.description) +
                             XmlElement("default", flag.default_value) +
                             XmlElement("current", flag.current_value) +
                             XmlElement("type", flag.type) + "</flag>";
    fprintf(stdout, "%s\n", line.c_str());
  }
  fprintf(stdout, "</AllFlags>\n");
}

const BuildInfo& GetBuildInfo() {
  // Built on the first call; the language makes this initialisation happen once even with several
  // threads. The object is never deleted, so the returned reference stays valid until the process
  // ends, also during the destruction of static objects.
  static const BuildInfo* info = [] {
    auto* build = new BuildInfo;
    build->build_user = BASE_BUILD_USER;
    build->build_host = BASE_BUILD_HOST;
    build->build_target = BASE_BUILD_TARGET;
    build->source_revision = BASE_BUILD_REVISION;
    build->build_label = BASE_BUILD_LABEL;
    build->build_tool = BASE_BUILD_TOOL;
    build->build_target_path = BASE_BUILD_TARGET_PATH;
    build->verifiable = false;
    build->pgo_type = "none";
    build->lto_type = BASE_BUILD_LTO_TYPE;
    build->package_version = BASE_PACKAGE_VERSION;
    return build;
  }();
  return *info;
}

const char* VersionText() { return BASE_VERSION_TEXT; }

// Values that the build did not supply print as empty text after their label; the package version
// alone has a separate wording for that case.
void PrintVersion() {
  const BuildInfo& build = GetBuildInfo();
  fprintf(stdout, "%s\n", ProgramBaseName());
  fprintf(stdout, "Version: %s\n", VersionText());
  fprintf(stdout, "Built by %s on %s\n", build.build_user.c_str(), build.build_host.c_str());
  fprintf(stdout, "Build target: %s\n", build.build_target.c_str());
  fprintf(stdout, "Source revision: %s\n", build.source_revision.c_str());
  fprintf(stdout, "Build label: %s\n", build.build_label.c_str());
  fprintf(stdout, "Build tool: %s\n", build.build_tool.c_str());
  fprintf(stdout, "Build target path: %s\n", build.build_target_path.c_str());
  fprintf(stdout, "Verifiable build: %s\n", build.verifiable ? "yes" : "no");
  fprintf(stdout, "Profile-guided optimisation: %s\n", build.pgo_type.c_str());
  fprintf(stdout, "Link-time optimisation: %s\n", build.lto_type.c_str());
  if (build.package_version.empty()) {
    fprintf(stdout, "No package version\n");
  } else {
    fprintf(stdout, "Package version: %s\n", build.package_version.c_str());
  }
}

// The order of the tests decides when several controls are set: completion comes first and may end
// the process, then the help forms, the XML listing and the version. Help and listings give status
// 1, the version report gives 0.
int HandleHelpFlags() {
  HandleCompletionRequest();
  const std::vector<std::string> patterns = ProgramFilePatterns();
  if (FLAGS_helpshort) {
    PrintUsageMatching(ProgramBaseName(), patterns, {});
    return 1;
  }
  if (FLAGS_helpfull) {
    PrintUsageRestricted(ProgramBaseName(), "");
    return 1;
  }
  if (!FLAGS_helpon.empty()) {
    // The slash and dot ask for one file by its base name: "tool" becomes "/tool.", which fits
    // "net/tool.cc" but not "net/tool_main.cc". FLAGS_helpmatch below is used as it stands and may
    // hit any part of the path.
    const std::string restriction = "/" + FLAGS_helpon + ".";
    PrintUsageRestricted(ProgramBaseName(), restriction.c_str());
    return 1;
  }
  if (!FLAGS_helpmatch.empty()) {
    PrintUsageRestricted(ProgramBaseName(), FLAGS_helpmatch.c_str());
    return 1;
  }
  if (FLAGS_help || FLAGS_helppackage) return PrintPackageUsage();
  if (FLAGS_helpxml) {
    PrintXmlUsage();
    return 1;
  }
  if (FLAGS_version) {
    PrintVersion();
    return 0;
  }
  // With FLAGS_only_check_args, status 0 tells the caller to end successfully; -1 means that no
  // control was set and the program may go on.
  return FLAGS_only_check_args ? 0 : -1;
}

}  // namespace base_flags
