// Linked into the test programs that run the HEVC encoder: libx265 3.5 does not free a few of its
// per-row filter buffers when an encoder closes, which LeakSanitizer would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
