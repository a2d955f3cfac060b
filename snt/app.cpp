/*
 * Builds the command line of snt, runs the subcommand named on it and turns the outcome into an
 * exit status. RunApp has each AddCommand function register its subcommand on one CLI::App,
 * answers a bare call or an unknown name itself, and hands the rest to CLI11, which runs the
 * chosen subcommand's callback during the parse. A callback reports a non-zero status by throwing
 * CLI::RuntimeError. Registration must come first, since the usage text and the name lookup both
 * read the registered subcommands.
 */
#include "snt/app.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "snt/sntio.h"

#ifndef SNT_VERSION
// Must be a string literal: RunApp joins it to "snt " by literal concatenation.
#define SNT_VERSION "0.0.0"
#endif

namespace snt {

namespace {

// The commands snt knows.
std::vector<std::string> CommandNames(CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter makes CLI11 return all registered subcommands; the overload without an
  // argument returns those already parsed, which before app.parse is none.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

bool KnownCommand(CLI::App& app, const std::string& name) {
  for (const std::string& known : CommandNames(app))
    if (known == name) return true;
  return false;
}

// The edit distance of two short words.
size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: after round i, row[j] is the distance from the
  // first i characters of a to the first j of b. "chek" against "check" ends at 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The command a mistyped name most likely meant: the nearest within two edits, or one it
// begins; "" for none.
std::string NearestCommand(CLI::App& app, const std::string& name) {
  std::string best;
  // One more than the largest distance accepted. The strict comparison below keeps the earlier
  // registered command on a tie.
  size_t bestDistance = 3;
  for (const std::string& known : CommandNames(app)) {
    // A beginning counts as one edit, however much is left out: "conv" is three edits from
    // "convert" and would otherwise get no suggestion.
    size_t d = known.rfind(name, 0) == 0 ? 1 : Distance(name, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

// What a bare "snt" prints: the commands, a line each, each with its description up to the
// first line's end or an opening bracket.
void PrintUsage(CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const CLI::App* sub : app.get_subcommands({})) {
    std::string what = sub->get_description();
    // npos is the largest size_t, so the minimum picks whichever mark exists, and with neither the
    // whole description stays.
    what = what.substr(0, std::min(what.find('\n'), what.find(" (")));
    lines.emplace_back(sub->get_name(), what);
    width = std::max(width, sub->get_name().size());
  }
  std::fputs("usage: snt COMMAND [OPTIONS] ARGUMENTS...\n\n", stderr);
  for (const auto& [name, what] : lines)
    std::fprintf(stderr, "  %-*s  %s\n", static_cast<int>(width), name.c_str(), what.c_str());
  std::fputs("\nRun snt COMMAND --help for a command's arguments and options.\n", stderr);
}

}  // namespace

CLI::Validator Finite() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // strtod itself accepts "nan" and "inf", and turns an overflow such as 1e999 into
        // infinity, so a successful parse is not enough.
        if (end == text.c_str() || !std::isfinite(v)) return "must be a finite number: " + text;
        return {};
      },
      "FINITE");
}

std::string Wrapped(const std::string& text, size_t indent, size_t width) {
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the joining space. With indent 2, width 90 and 80 characters in line, a word of 7
    // makes exactly 90 and fits; one of 8 starts a new line.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

std::string CompliancyHelp() {
  const midifile::OptionInfo& o =
      midifile::Options()[static_cast<size_t>(midifile::Option::kCompliancy)];
  std::string out = "COMPLIANCY\n" + Wrapped(std::string(o.help), 2);
  // words and valueHelp are parallel: entry i of both describes the same setting.
  for (int i = 0; i < static_cast<int>(o.valueHelp.size()); ++i) {
    // The setting's name in the margin of its first line.
    const std::string_view name = o.words[static_cast<size_t>(i)];
    std::string words = Wrapped(std::string(o.valueHelp[static_cast<size_t>(i)]), 8);
    // Overwrites part of the 8-space indent, so the text does not shift. A four-letter name fills
    // offsets 2 to 5; one longer than six would run into the text.
    words.replace(2, name.size(), name);
    out += words;
  }
  return out;
}

CLI::Validator SettingOf(midifile::Option option) {
  const midifile::OptionInfo& info = midifile::Options()[static_cast<size_t>(option)];
  // The check runs later, inside app.parse, and refers to the table entry itself, which must still
  // exist then.
  return CLI::Validator(
      [&info](std::string& text) -> std::string {
        return midifile::ParseOptionValue(info, text)
                   ? ""
                   : "must be " + midifile::OptionValuesText(info) + ": " + text;
      },
      "SETTING");
}

int RunApp(int argc, char** argv, std::initializer_list<AddCommand> commands, const char* footer) {
  try {
    // Declared before app so that it is destroyed after it: callbacks may hold its address, as the
    // one of AddCheck does.
    Program program;
    CLI::App app{"snt: looks into, converts and repacks SONTRA event files", "snt"};
    app.set_version_flag("-V,--version", "snt " SNT_VERSION);
    app.require_subcommand(1);
    if (footer != nullptr) app.footer(footer);
    for (AddCommand add : commands) add(app, program);
    if (argc < 2) {
      PrintUsage(app);
      return 2;
    }
    // Anything starting with a dash is left to CLI11, so --help and --version work without a
    // command.
    if (argc > 1 && argv[1][0] != '-' && !KnownCommand(app, argv[1])) {
      std::fprintf(stderr, "snt: unknown command '%s'", Escaped(argv[1]).c_str());
      if (std::string near = NearestCommand(app, argv[1]); !near.empty())
        std::fprintf(stderr, "; did you mean '%s'?", near.c_str());
      std::fputs("\nRun with --help for the commands.\n", stderr);
      return 2;
    }
    try {
      // RuntimeError derives from ParseError, so its handler has to come first; otherwise a
      // subcommand's own status would be turned into the usage error 2.
      app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
      return e.get_exit_code();  // a subcommand's outcome, already reported
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cerr);  // --help, --version
      // A usage error is one line like every other message, and a hint.
      std::fprintf(stderr, "snt: %s\nRun with --help for more information.\n",
                   Escaped(e.what()).c_str());
      return 2;
    }
    // Reached when the subcommand threw nothing. Clearing errno keeps a value left by earlier work
    // from being taken for the flush's, and the flush brings out a write error, such as a full
    // disk, while the status can still change.
    errno = 0;
    std::fflush(stdout);
    program.CheckText();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snt: %s\n", Escaped(e.what()).c_str());
  } catch (...) {
    std::fputs("snt: unexpected failure\n", stderr);
  }
  // Both outer handlers fall through to here.
  return 1;
}

}  // namespace snt
