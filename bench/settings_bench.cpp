// Settings benchmark: the cost of writing the settings file at close as the recent-file list
// grows. Written once at close, ten times the entries cost ten to twenty times the time; rewriting
// the file per entry would cost a hundred times.
//
//   settings_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"

namespace {

double SecondsToWrite(const std::filesystem::path& dir, int entries) {
    const auto path = dir / ("settings-" + std::to_string(entries) + ".ini");
    std::filesystem::remove(path);
    std::vector<std::string> files;
    for (int i = 0; i < entries; ++i) files.push_back("/images/station-7/firmware-" + std::to_string(i) + ".eraw");
    const auto start = std::chrono::steady_clock::now();
    if (const auto error = ff::WriteSettings(path, std::string("100,200"), files.front(), files)) {
        std::fprintf(stderr, "settings_bench: %s\n", error->c_str());
        std::exit(1);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::filesystem::remove(path);
    return took.count();
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "flashfeeder-settings-bench";
    std::filesystem::create_directories(dir);
    // Lists small enough to stay in the caches are cheaper per entry; both sizes here are not.
    SecondsToWrite(dir, 20000);  // warm-up
    const double small = SecondsToWrite(dir, 20000);
    const double large = SecondsToWrite(dir, 200000);
    std::filesystem::remove_all(dir);
    std::printf("settings write at close: 20000 recent files %.4f s, 200000 recent files %.4f s\n", small, large);
    std::printf("ratio 200000/20000: %.1f (one write at close: 10 to 20, the sorted key tables add a log factor; one rewrite per entry: about 100)\n", large / small);
    return 0;
}
