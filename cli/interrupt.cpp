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

const char *SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a lost ssh session, unless the run was started to
  // outlive it (nohup), which leaves the signal ignored.
  struct sigaction hangup;
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() { return receivedSignal; }

void ThrowIfInterrupted() {
  const int signal = receivedSignal;
  if (signal == 0) return;
  throw CliError(std::string("interrupted by ") + SignalName(signal), kExitSignalBase + signal);
}

}  // namespace pelloran
