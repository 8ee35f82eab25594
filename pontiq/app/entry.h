#pragma once
// The helper's process entry: the command line, the one-shot restore, the library check, then the
// controller. Shared by the program and by its test builds on the library double.

namespace pontiq::app {

// Never returns for a run; returns the exit status otherwise.
int helperMain(int argc, char** argv);

}  // namespace pontiq::app
