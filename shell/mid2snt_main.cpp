// The converter program (the current build). It works in the current directory and takes no
// arguments.
#include "shell/program.h"

int main(int argc, char** argv) {
  return shell::RunProgram("mid2snt", shell::CurrentBuild(), argc, argv);
}
