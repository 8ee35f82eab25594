// Fontconfig keeps its font cache for the life of the process and frees it only on FcFini, which
// Pango's shared font map never calls: programs that set text would otherwise fail the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
