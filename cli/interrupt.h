// Ctrl-C, SIGTERM and a hang-up: the handlers only note the signal; the work loops poll
// it and unwind, so a temporary output file is always removed.
#ifndef PELLORAN_CLI_INTERRUPT_H
#define PELLORAN_CLI_INTERRUPT_H

namespace pelloran {

// Installs the handlers (without SA_RESTART, so a blocked read or write
// returns at once) and ignores SIGPIPE, whose failed writes are reported.
void InstallInterruptHandlers();

// The signal received, or 0.
int InterruptSignal();

// Throws CliError with exit status 128 + signal when a signal arrived.
void ThrowIfInterrupted();

}  // namespace pelloran

#endif  // PELLORAN_CLI_INTERRUPT_H
