// The earlier build of the converter. It works in the current directory and takes no
// arguments.
#include "shell/program.h"

int main() {
  return shell::RunProgram("sontra", true);
}
