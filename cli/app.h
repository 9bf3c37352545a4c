// The pelloran command: the whole run from command line to exit status.
#ifndef PELLORAN_CLI_APP_H
#define PELLORAN_CLI_APP_H

#include <string>
#include <vector>

namespace pelloran {

// Runs the command with `arguments` (without the program name) and returns
// its exit status; every failure is one line on stderr starting "pelloran: ".
int RunCommand(const std::vector<std::string> &arguments);

}  // namespace pelloran

#endif  // PELLORAN_CLI_APP_H
