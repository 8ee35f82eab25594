// Linked into the program in sanitizer builds only: libdbus, under the accessibility library, keeps
// a buffer of its bus connection's for the life of the process, and libx265 3.5 does not free a few
// of its per-row filter buffers when an encoder closes; LeakSanitizer would report both at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libx265.so\n";
}
// The program's standard error is part of what it answers: the sanitizer keeps quiet about it.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
