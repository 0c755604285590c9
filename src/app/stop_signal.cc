#include "app/stop_signal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace vandrel {
namespace {

// The signals that end the process at once.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A shell's exit status for a process ended by signal n.
constexpr int kSignalStatusBase = 128;

// Ends the process on one of kEndingSignals; only async-signal-safe calls. The
// signal's default action is put back and the signal raised again, which ends the
// process by the signal. Process 1 of a PID namespace never gets a signal left at
// its default action, so the raise returns there, and the process ends with the
// status that names the signal.
extern "C" void end_by_signal(int signum) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signum, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signum);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signum);
  // The system call itself rather than _exit, which does the same: a sanitizer's
  // run-time intercepts _exit to run its end-of-process checks, which from inside a
  // signal handler may find the interrupted thread between starting a connection's
  // thread and detaching it, and would end the process with its own status.
  syscall(SYS_exit_group, kSignalStatusBase + signum);
}

// Gives kEndingSignals their handler and unblocks them, over whatever disposition
// and mask the parent passed on.
void take_ending_signals() {
  struct sigaction ending {};
  ending.sa_handler = end_by_signal;
  sigemptyset(&ending.sa_mask);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  for (const int signum : kEndingSignals) {
    sigaddset(&ending.sa_mask, signum);  // one end at a time
    sigaddset(&unblocked, signum);
  }
  for (const int signum : kEndingSignals) sigaction(signum, &ending, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

sigset_t signals_of(bool with_reopen) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGQUIT);
  if (with_reopen) sigaddset(&signals, SIGUSR1);
  return signals;
}

void block(bool with_reopen) {
  const sigset_t signals = signals_of(with_reopen);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

void block_stop_signal() {
  block(false);
  // Blocked, SIGQUIT waits for sigwait whatever its disposition; an ignored one (as
  // the parent may leave it) is put back to the default all the same, so that only
  // the mask decides, as POSIX leaves sigwait on an ignored signal unspecified.
  std::signal(SIGQUIT, SIG_DFL);
  take_ending_signals();
}

void block_reopen_signal() { block(true); }

void watch_stop_signal(std::shared_ptr<http::Drain> drain, std::function<void()> reopen) {
  std::thread([drain = std::move(drain), reopen = std::move(reopen)] {
    const sigset_t signals = signals_of(static_cast<bool>(reopen));
    bool first_stop = true;
    for (;;) {
      int taken = 0;
      while (sigwait(&signals, &taken) != 0) {
      }
      if (taken == SIGUSR1) {
        reopen();
      } else if (first_stop) {
        drain->begin();
        first_stop = false;
      } else {
        drain->cut();
      }
    }
  }).detach();
}

}  // namespace vandrel
