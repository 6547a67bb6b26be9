// Linked in only when the C library we build against predates glibc 2.32
// (the release build, against Debian 11's). GCC 12's static libstdc++ reads
// this flag to skip atomic reference counting while a process has a single
// thread; the older C library does not have it. Always answering "not
// single-threaded" is correct and costs only the atomic operations. glibc
// never reads our copy, and on a newer system its own one is left aside.
extern "C" {
// The name and type are the C library's; the variable is written by no one.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cppcoreguidelines-avoid-non-const-global-variables)
char __libc_single_threaded = 0;
}
