/*
 * Turns the arguments into a CommandLineOptions in one pass, with no error result. Each argument
 * is tried as a driver choice, then as an image file, then as an option word. The image test asks
 * the file system, so the outcome depends on which files exist at the time of the call.
 */
#include "app/command_line.h"

#include <algorithm>
#include <filesystem>

namespace ff {
namespace {

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values, so bytes above 127 must arrive as unsigned
    // char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsEraw(const std::string& path) {
    // With the error code, a failed lookup counts as "not an image" instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const std::filesystem::path p(path);
    return p.has_extension() && Lower(p.extension().string()) == ".eraw";
}

}  // namespace

CommandLineOptions ReadCommandLine(const std::vector<std::string>& args) {
    CommandLineOptions o;
    constexpr std::string_view kDriver = "--driver=";
    for (const std::string& arg : args) {
        if (arg == "--version") o.ShowVersion = true;
        if (arg == "--help") o.ShowHelp = true;
        // Searching from position 0 only makes this a prefix test. "--driver=sim" gives "sim",
        // "--driver=" sets an empty name, and a later driver argument replaces an earlier one.
        if (arg.rfind(kDriver, 0) == 0) {
            o.driver = arg.substr(kDriver.size());
            continue;
        }
        const bool marked = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
        const std::string stripped = marked ? arg.substr(1) : arg;
        // File names are case-sensitive here, so the path keeps its letter case. An absolute
        // path begins with "/": it is tried as given before the marker is taken off.
        if (marked && arg[0] == '/' && IsEraw(arg)) {
            o.ExternFirmware = true;
            o.image_path = arg;
        } else if (IsEraw(stripped)) {
            o.ExternFirmware = true;
            o.image_path = stripped;
        }
        // Only one marker was taken off: "-AutoWrite" becomes "autowrite" and matches, while
        // "--autowrite" becomes "-autowrite" and does not.
        const std::string word = Lower(stripped);
        if (word == "nomessages") o.NoMessages = true;
        if (word == "autowrite") o.AutoWrite = true;
        if (word == "externfirmware") o.ExternFirmware = true;
        if (word == "dontcheckversion") o.DontCheckVersion = true;
    }
    return o;
}

std::string CommandLineHelp() {
    return "Usage: flashfeeder [nomessages] [autowrite] [externfirmware] [dontcheckversion] [IMAGE.eraw]\n"
           "Writes firmware into a device attached through an FTDI bridge, in a window.\n"
           "\n"
           "  nomessages        tones and a large message line instead of message boxes\n"
           "  autowrite         start the write by itself once a device has been identified\n"
           "  externfirmware    write the image file named in the window\n"
           "  dontcheckversion  skip the loader generation rule\n"
           "  IMAGE.eraw        an existing image file, as externfirmware with that file\n"
           "  --driver=NAME     ftdi[:BAUD], sim or sim:SCENARIO.json\n"
           "  --version         print the version and end\n"
           "  --help            print this text and end\n"
           "\n"
           "Option words take an optional leading - or / and any letter case. See flashfeeder(1);\n"
           "for scripts and production lines, flashfeeder-cli(1).\n";
}

}  // namespace ff
