#include "snt/app.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "snt/sntio.h"

#ifndef SNT_VERSION
#define SNT_VERSION "0.0.0"
#endif

namespace snt {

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
  EndCleanlyOnSignals();
  try {
    CLI::App app{"snt: looks into, converts and repacks SONTRA event files", "snt"};
    app.set_version_flag("-V,--version", "snt " SNT_VERSION);
    app.require_subcommand(1);
    if (footer != nullptr) app.footer(footer);
    for (AddCommand add : commands) add(app);
    try {
      app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
      return e.get_exit_code();  // a subcommand's outcome, already reported
    } catch (const CLI::ParseError& e) {
      int status = app.exit(e, std::cout, std::cerr);
      return status == 0 ? 0 : 2;
    }
    errno = 0;
    std::fflush(stdout);
    if (std::ferror(stdout)) {
      // The write that failed set errno (EPIPE, ENOSPC, EFBIG), unless something since did.
      std::fprintf(stderr, "snt: standard output: cannot write%s%s\n", errno ? ": " : "",
                   errno ? std::strerror(errno) : "");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snt: %s\n", e.what());
  } catch (...) {
    std::fputs("snt: unexpected failure\n", stderr);
  }
  return 1;
}

}  // namespace snt
