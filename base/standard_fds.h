#pragma once
// A program started with standard input, output or error closed would hand those numbers to the
// next descriptor it opens (a signalfd read as standard input, a socket written as output). Call
// at the top of main, before anything opens a descriptor.

namespace tal::base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open.
void openStandardDescriptors();

}  // namespace tal::base
