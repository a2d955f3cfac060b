#include "snt/app.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "snt/sntio.h"

#ifndef SNT_VERSION
#define SNT_VERSION "0.0.0"
#endif

namespace snt {

namespace {

// The commands snt knows: its own and the programs it runs for render and roll.
std::vector<std::string> CommandNames(CLI::App& app) {
  std::vector<std::string> names = {"render", "roll"};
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
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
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
  size_t bestDistance = 3;
  for (const std::string& known : CommandNames(app)) {
    size_t d = known.rfind(name, 0) == 0 ? 1 : Distance(name, known);
    if (d < bestDistance) {
      bestDistance = d;
      best = known;
    }
  }
  return best;
}

}  // namespace

CLI::Validator Finite() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || !std::isfinite(v)) return "must be a finite number: " + text;
        return {};
      },
      "FINITE");
}

int RunApp(int argc, char** argv, std::initializer_list<AddCommand> commands, const char* footer) {
  try {
    Program program;
    CLI::App app{"snt: looks into, converts and repacks SONTRA event files", "snt"};
    app.set_version_flag("-V,--version", "snt " SNT_VERSION);
    app.require_subcommand(1);
    if (footer != nullptr) app.footer(footer);
    for (AddCommand add : commands) add(app, program);
    if (argc > 1 && argv[1][0] != '-' && !KnownCommand(app, argv[1])) {
      std::fprintf(stderr, "snt: unknown command '%s'", argv[1]);
      if (std::string near = NearestCommand(app, argv[1]); !near.empty())
        std::fprintf(stderr, "; did you mean '%s'?", near.c_str());
      std::fputs("\nRun with --help for the commands.\n", stderr);
      return 2;
    }
    try {
      app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
      return e.get_exit_code();  // a subcommand's outcome, already reported
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cerr);  // --help, --version
      // A usage error is one line like every other message, and a hint.
      std::fprintf(stderr, "snt: %s\nRun with --help for more information.\n", e.what());
      return 2;
    }
    errno = 0;
    std::fflush(stdout);
    program.CheckText();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snt: %s\n", e.what());
  } catch (...) {
    std::fputs("snt: unexpected failure\n", stderr);
  }
  return 1;
}

}  // namespace snt
