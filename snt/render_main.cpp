// snt-render: snt render on its own (snt runs it), so that FluidSynth loads only here.
#include "snt/app.h"
#include "snt/commands.h"

int main(int argc, char** argv) {
  return snt::RunApp(argc, argv, {snt::AddRender});
}
