// WebKitGTK and the libraries under it keep process-wide state (the D-Bus connection, the JavaScript
// engine's heap, GTK's and Fontconfig's caches) that they never free at exit: programs that make a
// web view would otherwise fail the leak check on allocations that are not theirs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n";
}

// Those libraries are built without frame pointers: only the slow unwinder sees through them to
// the frames the suppressions name.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
