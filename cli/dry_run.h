#pragma once

#include <vector>

#include "cli/commands.h"
#include "device/discovery.h"
#include "device/session.h"

namespace ff::cli {

// flash --dry-run on the devices found: each one's dry run told as its result, with what a write
// would erase and write and how long it might take. The exit code is the one a write of them
// would have given up to its first erase; 0 where it would have begun erasing.
int RunDryRuns(Environment& env, const std::vector<ListedDevice>& devices, const ImageToWrite& image,
               const FlashOptions& options);

}  // namespace ff::cli
