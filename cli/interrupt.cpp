#include "cli/interrupt.h"

#include <signal.h>

#include <csignal>
#include <cstring>
#include <string>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

volatile std::sig_atomic_t receivedSignal = 0;

void NoteSignal(int signal) { receivedSignal = signal; }

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() { return receivedSignal; }

void ThrowIfInterrupted() {
  const int signal = receivedSignal;
  if (signal == 0) return;
  const char *name = signal == SIGINT ? "SIGINT" : (signal == SIGTERM ? "SIGTERM" : "a signal");
  throw CliError(std::string("interrupted by ") + name, kExitSignalBase + signal);
}

}  // namespace pelloran
