#pragma once

#include <string>
#include <vector>

namespace veltr::cli {

// The program's arguments as UTF-8 texts, as the user typed them. On Windows they are read from
// the wide command line: the arguments main is given there are in the system's code page, which
// cannot hold every character and turns the rest into lookalikes or "?" (a user text would reach
// the device other than typed). Elsewhere they are argv as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace veltr::cli
