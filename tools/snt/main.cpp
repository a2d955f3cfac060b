// snt: looks into, converts and repacks SONTRA event files.
//
//   snt info FILE.snt...     snt dump FILE.snt     snt pack IN OUT     snt unpack IN OUT
//   snt midi IN.snt OUT.mid  snt convert ...
//   snt roll IN OUT.png
//   snt render IN OUT.wav
//
// Exit status: 0 success, 1 a file failed (each reported on stderr as "snt: NAME: reason"),
// 2 a usage error.
#include <cstdio>
#include <exception>
#include <iostream>

#include "tools/snt/commands.h"
#include "tools/snt/sntio.h"

#ifndef SNT_VERSION
#define SNT_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  snt::EndCleanlyOnSignals();
  try {
    CLI::App app{"snt: looks into, converts and repacks SONTRA event files", "snt"};
    app.set_version_flag("-V,--version", "snt " SNT_VERSION);
    app.require_subcommand(1);
    snt::AddInfo(app);
    snt::AddDump(app);
    snt::AddPack(app);
    snt::AddMidi(app);
    snt::AddConvert(app);
    snt::AddVerify(app);
    snt::AddRoll(app);
    snt::AddRender(app);
    try {
      app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
      return e.get_exit_code();  // a subcommand's outcome, already reported
    } catch (const CLI::ParseError& e) {
      int status = app.exit(e, std::cout, std::cerr);
      return status == 0 ? 0 : 2;
    }
    std::fflush(stdout);
    if (std::ferror(stdout)) {
      std::fputs("snt: standard output: cannot write\n", stderr);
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
