// Linked into the program in sanitizer builds only: libdbus, under the accessibility library, keeps
// a buffer of its bus connection's for the life of the process, libx265 3.5 does not free a few
// of its per-row filter buffers when an encoder closes, and Xlib frees nothing of a display whose
// open was abandoned half-way (platform/x11), such as the default GC it was making as the connection
// broke; LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libx265.so\nleak:XCreateGC\n";
}
// The program's standard error is part of what it answers: the sanitizer keeps quiet about it.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
