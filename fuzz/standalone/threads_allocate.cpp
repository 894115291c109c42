// For a target whose library keeps threads of its own (gRPC's executors and timers): they allocate
// and free between two inputs, which libFuzzer's check after each input takes for a leak of that
// input. Such a target runs without the leak check; the programs' own leaks show in the sanitized
// test suite (scripts/soak.sh --sanitize), which checks at each process's end.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
