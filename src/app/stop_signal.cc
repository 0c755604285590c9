#include "app/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace vandrel {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGQUIT);
  return signals;
}

}  // namespace

void block_stop_signal() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watch_stop_signal(std::shared_ptr<http::Drain> drain) {
  std::thread([drain = std::move(drain)] {
    const sigset_t signals = stop_signals();
    for (bool first = true;; first = false) {
      int taken = 0;
      while (sigwait(&signals, &taken) != 0) {
      }
      if (first) {
        drain->begin();
      } else {
        drain->cut();
      }
    }
  }).detach();
}

}  // namespace vandrel
