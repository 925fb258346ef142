// Under ThreadSanitizer: the UDT library (not built with TSan) hands its
// receive buffer between its own threads with unlocked indices; races whose
// frames lie inside libudt are the library's, not ours, and are suppressed,
// as is its use of a global mutex that its static destructor already
// destroyed while its garbage-collector thread still runs at exit.
// Our code's races are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:libudt.so\nmutex:libudt.so\n"; }
