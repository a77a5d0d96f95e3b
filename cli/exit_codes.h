#pragma once

#include <string>
#include <vector>

namespace ff::cli {

// Exit codes, one per cause, the same for every command; kept stable for scripts. kExitCodes
// below says what each means and how it ranks; the help text is made from it, and docs/cli.md's
// table is tested against it.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitWriteFailed = 1,       // the device refused or broke off the write
    kExitUsage = 2,
    kExitNoDevice = 3,          // no supported device (matching --serial/--port) found in time
    kExitImageInvalid = 4,
    kExitImageRefused = 5,      // compatibility rules, or the payload does not fit the flash
    kExitPermission = 6,        // the device may not be opened by this user
    kExitBusy = 7,              // another program holds the device
    kExitNotIdentified = 8,     // no firmware version or serial number read; loader started
    kExitMismatch = 9,          // written, but came back with another firmware version
    kExitNotConfirmed = 10,     // written, but did not come back within the confirmation time-out
    kExitOutputFailed = 11,     // the log file or standard output could not be written
    kExitRecordFailed = 12,     // the record of a write could not be stored, or records not read
    kExitInterrupted = 130,     // stopped by the user before the work was done
};

struct ExitCodeEntry {
    ExitCode code;
    const char* summary;  // for the help text, in English
    // With several devices the run ends with the code of highest severity: a device that may
    // hold a broken or wrong image outranks one that was never touched, which outranks one
    // written but not confirmed, which outranks success.
    int severity;
};

inline constexpr ExitCodeEntry kExitCodes[] = {
    {kExitSuccess, "success", 0},
    {kExitWriteFailed, "a write failed", 120},
    {kExitUsage, "usage error", 20},
    {kExitNoDevice, "no supported device (records show: no such record)", 40},
    {kExitImageInvalid, "image invalid", 90},
    {kExitImageRefused, "image refused", 80},
    {kExitPermission, "permission denied", 60},
    {kExitBusy, "device busy", 50},
    {kExitNotIdentified, "device not identified", 70},
    {kExitMismatch, "written but running another version", 110},
    {kExitNotConfirmed, "written but not seen again", 30},
    {kExitOutputFailed, "output could not be written", 10},
    {kExitRecordFailed, "record could not be stored (or records could not be read)", 35},
    {kExitInterrupted, "interrupted, as every --loop run ends", 100},
};

// The severity of a code; an unknown code ranks above every known one, so it is never hidden.
int SeverityOf(int code);
// The code of highest severity; success for none.
int MostSevere(const std::vector<int>& codes);
// The codes from most to least severe.
std::vector<int> CodesBySeverity();
// "Exit codes: 0 success; 1 a write failed; ... With --all, the most severe of all devices: 1,
// 9, 130, ...".
std::string ExitCodesHelp();

}  // namespace ff::cli
