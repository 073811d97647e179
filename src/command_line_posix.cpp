// The command line on POSIX systems: the arguments as the system passes them.
#include "command_line.h"

namespace vek {

extern const char* const program_name = "vek_packer";

std::vector<command_argument> command_line(int argc, char** argv) {
    std::vector<command_argument> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back({argv[i], false, {argv[i]}});
    return arguments;
}

}  // namespace vek
