// What a signal that would end us does while we hold a file with secrets or
// run a child program: an interrupt (SIGINT), termination (SIGTERM), hang-up
// (SIGHUP), a console reader that went away (SIGPIPE), and every other
// signal whose default action ends a process and that someone can send
// (SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time ones). The signals of a crash
// or a debugger (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP)
// are left to the system.
//
// Ending at once would leave the file behind, and a kubectl child would run
// on and change the cluster after we are gone. So while a cleanup file is
// registered or a child runs, these signals are caught:
// - while a child runs, any of them but SIGPIPE is passed on to it and
//   recorded (SIGINT and SIGHUP as they are, the others as SIGTERM, which is
//   what makes kubectl end at once); the code waiting for the child notices
//   (PendingSignal), gives it a grace (TimeLimit, subprocess.h) to end
//   before SIGKILL, reaps it and calls EndBySignal with the signal we got;
// - otherwise, and always for SIGPIPE, the handler removes the cleanup
//   files and their directory and ends the process by the signal at once.
// The rest of the time the signals keep the dispositions they had, and a
// signal that was ignored (nohup) stays ignored throughout. The child stays
// in our process group, so a terminal's Ctrl-C reaches it directly as well.
// Children start with the dispositions exec gives them: ours caught go back
// to their defaults, ignored ones stay ignored.
//
// One child at a time and one directory with a few files: the program runs
// its children one after the other and writes its manifest into a single
// private directory (PrivateDir, private_dir.h).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace yorlix::sys::interrupts {

// Lets the signals above in, for this thread and every thread and child
// started after it: a supervisor that starts us with them blocked must still
// be able to stop us. Their dispositions are left as they are, so a signal
// we were started ignoring stays ignored. SIGCHLD alone goes back to its
// default action: while it is ignored the kernel reaps our children itself,
// and the wait for a kubectl that did its work would fail (ECHILD). Called
// first thing by the front end.
void ResetAtStart();

// The most files one registration can name.
inline constexpr std::size_t kMaxCleanupFiles = 4;

// `files` inside `dir` are removed, then `dir`, when a signal ends the
// process. Files beyond kMaxCleanupFiles are not registered.
void RegisterCleanup(const std::string& dir, const std::vector<std::string>& files);
void UnregisterCleanup();

// Around the start of a child: ChildStarting before it is spawned (a signal
// that comes meanwhile is held for it), ChildStarted with its pid after, or
// with -1 when it could not be started. False when another child is already
// tracked; that child alone then gets the signals.
bool ChildStarting();
void ChildStarted(pid_t pid);
// Right after the tracked child was reaped, with the signals held since
// before the reaping (HeldSignals), so that the handler never passes a
// signal to a pid that another process may have been given since.
void ChildEnded(pid_t pid);

// Marks a line of ours on standard output as begun but not ended (a row of
// progress dots). While one is open the signals above are caught as well,
// and ending by one of them first writes the line feed, so that whatever
// the terminal shows next starts on a line of its own. SIGPIPE writes
// nothing: no one reads any more.
void SetLineOpen(bool open);

// The signal passed on to the tracked child, 0 when none came.
int PendingSignal();

// Removes the cleanup files and their directory and ends the process by `sig`,
// with the signal's default action so our parent sees how we ended.
[[noreturn]] void EndBySignal(int sig);

// Holds the signals above back in the calling thread for its lifetime, so
// that a wait loop checks PendingSignal and then sleeps in Poll without a
// signal slipping in between: Poll lets them in only while it sleeps. A
// thread started meanwhile inherits them blocked, so it never takes one.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // poll() that also wakes, with -1, when one of the signals was handled.
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) const;

  // Runs `wait` with the signals let in as they were before, for a wait that
  // cannot take a signal mask of its own (libcurl's). Whatever the signals do
  // then happens in this thread: threads started while they were held have
  // them blocked.
  template <class Wait>
  auto LetInDuring(Wait&& wait) const {
    LetIn();
    auto result = wait();
    HoldAgain();
    return result;
  }

 private:
  void LetIn() const;
  void HoldAgain() const;

  sigset_t previous_;
};

}  // namespace yorlix::sys::interrupts
