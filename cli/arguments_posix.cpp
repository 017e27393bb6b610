/*
 * Returns argv unchanged, one text per argument, program name first.
 */
#include "cli/arguments.h"

namespace veltr::cli {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace veltr::cli
