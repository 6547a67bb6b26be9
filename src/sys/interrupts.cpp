#include "sys/interrupts.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace yorlix::sys::interrupts {
namespace {

// Every signal whose default action ends the process and that another
// process or the terminal can send: SIGINT, SIGTERM, SIGHUP, a console
// reader gone away (SIGPIPE), and the ones a user, a supervisor or a
// resource limit sends less often (SIGQUIT is Ctrl-\ in a terminal, SIGXCPU
// and SIGXFSZ come with RLIMIT_CPU and RLIMIT_FSIZE); the real-time signals
// end a process too. Any of them would leave the token on disk. Those of a
// crash or a debugger (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS,
// SIGTRAP) are left to the system: after a crash no state can be trusted
// to clean up with, and a debugger expects their default actions.
constexpr std::array<int, 15> kNamedSignals = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT,
                                               SIGALRM, SIGUSR1, SIGUSR2,   SIGXCPU, SIGXFSZ,
                                               SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Calls `use` with every signal above. SIGRTMIN is a function call in the C
// library (it keeps the lowest real-time signals for itself).
template <class Use>
void ForEachSignal(Use&& use) {
  for (int sig : kNamedSignals) use(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) use(sig);
}

// Everything the handler reads. Plain buffers and lock-free atomics, so the
// handler touches no allocator and no lock.
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
char gCleanupDir[PATH_MAX];
char gCleanupFiles[kMaxCleanupFiles][PATH_MAX];
std::size_t gCleanupFileCount = 0;
std::atomic<bool> gCleanupArmed{false};
std::atomic<bool> gChildTracked{false};
std::atomic<pid_t> gChildPid{0};  // 0 while the tracked child is being started
std::atomic<int> gPending{0};
std::atomic<bool> gLineOpen{false};

// Written in normal code only, with the signals held.
bool gInstalled = false;
std::array<struct sigaction, NSIG> gPrevious;
std::array<bool, NSIG> gReplaced{};

sigset_t SignalSet() {
  sigset_t set;
  sigemptyset(&set);
  ForEachSignal([&set](int sig) { sigaddset(&set, sig); });
  return set;
}

// What the tracked child is sent when we get `sig`. kubectl, a Go program,
// ends on SIGINT, SIGTERM and SIGHUP, which it gets as they are, as from a
// terminal; on SIGQUIT it would dump its goroutines, and the others it
// ignores, so for those it is asked to end with SIGTERM.
int ForChild(int sig) { return sig == SIGINT || sig == SIGHUP ? sig : SIGTERM; }

void RemoveCleanupFiles() {
  if (!gCleanupArmed.load()) return;
  for (std::size_t i = 0; i < gCleanupFileCount; ++i) ::unlink(gCleanupFiles[i]);
  ::rmdir(gCleanupDir);
}

// One write, safe in a signal handler.
void EndOpenLine(int sig) {
  if (sig != SIGPIPE && gLineOpen.load()) (void)!::write(STDOUT_FILENO, "\n", 1);
}

void OnSignal(int sig) {
  if (sig != SIGPIPE && gChildTracked.load()) {
    const int savedErrno = errno;
    // The first signal decides how we end; the child gets every one, as it
    // would have from a terminal, in the form that ends it (ForChild).
    int none = 0;
    gPending.compare_exchange_strong(none, sig);
    if (const pid_t pid = gChildPid.load(); pid > 0) ::kill(pid, ForChild(sig));
    errno = savedErrno;
    return;
  }
  RemoveCleanupFiles();
  EndOpenLine(sig);
  // End the way the signal would have ended us without this handler. The
  // signal raised here is blocked while the handler runs; it ends us once
  // the handler returns and the mask it interrupted is back, so errno need
  // not be kept. That moment differs when the handler interrupted ppoll in
  // HeldSignals::Poll: returning restores the mask from before the ppoll,
  // in which the signals are held, so ppoll returns -1 first and the signal
  // ends us when the held signals are next let in (the next Poll or
  // ~HeldSignals), before the waiting code can do anything else with them.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Catches the signals while there is something to clean up or a child to
// stop, and gives them back their previous dispositions after. Called with
// the signals held.
void UpdateHandlers() {
  const bool wanted = gCleanupArmed.load() || gChildTracked.load() || gLineOpen.load();
  if (wanted == gInstalled) return;
  if (wanted) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // One handler at a time: a second signal waits until the first is done.
    action.sa_mask = SignalSet();
    ForEachSignal([&action](int sig) {
      ::sigaction(sig, nullptr, &gPrevious[sig]);
      gReplaced[sig] = gPrevious[sig].sa_handler != SIG_IGN;
      if (gReplaced[sig]) ::sigaction(sig, &action, nullptr);
    });
  } else {
    ForEachSignal([](int sig) {
      if (gReplaced[sig]) ::sigaction(sig, &gPrevious[sig], nullptr);
    });
  }
  gInstalled = wanted;
}

}  // namespace

HeldSignals::HeldSignals() {
  const sigset_t set = SignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void HeldSignals::LetIn() const { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void HeldSignals::HoldAgain() const {
  const sigset_t set = SignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int HeldSignals::Poll(pollfd* fds, nfds_t count, int timeoutMs) const {
  timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  return ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &previous_);
}

void ResetAtStart() {
  const sigset_t set = SignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGCHLD, &byDefault, nullptr);
}

void RegisterCleanup(const std::string& dir, const std::vector<std::string>& files) {
  const HeldSignals held;
  std::snprintf(gCleanupDir, sizeof gCleanupDir, "%s", dir.c_str());
  gCleanupFileCount = std::min(files.size(), kMaxCleanupFiles);
  for (std::size_t i = 0; i < gCleanupFileCount; ++i) {
    std::snprintf(gCleanupFiles[i], sizeof gCleanupFiles[i], "%s", files[i].c_str());
  }
  gCleanupArmed.store(true);
  UpdateHandlers();
}

void UnregisterCleanup() {
  const HeldSignals held;
  gCleanupArmed.store(false);
  UpdateHandlers();
}

bool ChildStarting() {
  const HeldSignals held;
  if (gChildTracked.load()) return false;
  gChildPid.store(0);
  gChildTracked.store(true);
  UpdateHandlers();
  return true;
}

void ChildStarted(pid_t pid) {
  const HeldSignals held;
  if (pid <= 0) {
    gChildTracked.store(false);
    UpdateHandlers();
    if (const int sig = gPending.load()) EndBySignal(sig);
    return;
  }
  gChildPid.store(pid);
  // A signal that came while the child was being spawned is its due too.
  if (const int sig = gPending.load()) ::kill(pid, ForChild(sig));
}

void ChildEnded(pid_t pid) {
  const HeldSignals held;
  if (!gChildTracked.load() || gChildPid.load() != pid) return;
  gChildTracked.store(false);
  gChildPid.store(0);
  UpdateHandlers();
  // Its waiter checks for a signal before it reaps; this is the safety net
  // that never lets a signal that was taken over go unanswered.
  if (const int sig = gPending.load()) EndBySignal(sig);
}

void SetLineOpen(bool open) {
  const HeldSignals held;
  gLineOpen.store(open);
  UpdateHandlers();
}

int PendingSignal() { return gPending.load(); }

void EndBySignal(int sig) {
  const HeldSignals held;
  RemoveCleanupFiles();
  EndOpenLine(sig);
  ::signal(sig, SIG_DFL);
  // Sent while held, the signal waits until it alone is let in again, and
  // then ends the process with its default action.
  ::kill(::getpid(), sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached unless the signal cannot end a process at all.
  ::_exit(128 + sig);
}

}  // namespace yorlix::sys::interrupts
