// Linked into the test programs that cut X connections while they open: Xlib frees nothing of a
// display whose open was abandoned half-way (x11_support.cpp), such as the default GC it was making
// when the connection broke, which LeakSanitizer would report at exit (its stack ends in XCreateGC:
// Xlib's frames have no frame pointers).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:XCreateGC\n";
}
