// pelloran: erases shadowed overlay text from PNG images and videos.
#include <string>
#include <vector>

#include "cli/app.h"

int main(int argc, char **argv) {
  return pelloran::RunCommand(std::vector<std::string>(argv + 1, argv + argc));
}
