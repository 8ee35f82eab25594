// Linked into test programs that read other applications over AT-SPI. On a loaded machine libdbus,
// under the accessibility library, still holds calls that went unanswered in time when the program
// ends (their pending-call records, never freed); LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
