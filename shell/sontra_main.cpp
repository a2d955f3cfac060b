// The earlier build of the converter. It works in the current directory and takes no
// arguments.
#include "shell/program.h"

int main(int argc, char** argv) {
  return shell::RunProgram("sontra", shell::EarlierBuild(), argc, argv);
}
