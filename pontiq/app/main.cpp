// talvane-pontiq: links a computer to a room box; driven by its parent over standard input and
// standard output.
#include "pontiq/app/entry.h"

int main(int argc, char** argv) {
  return pontiq::app::helperMain(argc, argv);
}
