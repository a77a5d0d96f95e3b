#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ff {

struct CommandLineOptions {
    bool NoMessages = false;
    bool AutoWrite = false;
    bool ExternFirmware = false;
    bool DontCheckVersion = false;
    std::optional<std::string> image_path;  // the last ".eraw" file named, letter case kept
    std::optional<std::string> driver;      // --driver=NAME[:ARG]
    // --version and --help print and end the program before any window or display is needed.
    bool ShowVersion = false;
    bool ShowHelp = false;
};

// Reads the arguments (without the program's name). Option words and the extension match in any
// letter case, after one leading "/" or "-" is removed; anything else is ignored silently.
CommandLineOptions ReadCommandLine(const std::vector<std::string>& args);

// What --help prints: the option words and where the manual is.
std::string CommandLineHelp();

}  // namespace ff
