#include "app/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace vandrel {
namespace {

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

void block_stop_signal() { block(false); }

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
