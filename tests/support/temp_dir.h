/*
 * Gives each test its own folder, named from the process id and the test's name, so that tests
 * running in separate processes do not share files. Tests put input files there by name and pass
 * the returned paths to the code under test.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace ff::testing_support {

// A fresh folder per test, removed afterwards.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ff-test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // Gives the owner full access again, since a test may have taken it away and the removal
        // has to list and empty the folder.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }
    std::string Write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const auto path = dir_ / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are written
        // out before the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    std::filesystem::path dir_;
};

}  // namespace ff::testing_support
