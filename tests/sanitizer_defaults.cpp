// Linked into the program only in the sanitizer build. The black-box tests
// start the program with an environment of their own, so the sanitizers'
// settings travel inside the binary: every report ends the run with a status
// no test expects, and leaks are checked at exit.

extern "C" const char* __asan_default_options() {
  return "exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1:"
         "detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:exitcode=86:print_stacktrace=1";
}

extern "C" const char* __lsan_default_options() { return "exitcode=86"; }
