// The fixture of the file layer's and the temporary archive's unit tests: a scratch folder of
// the test's own, and the files in it.
#ifndef VEK_TESTS_SCRATCH_FOLDER_TEST_H
#define VEK_TESTS_SCRATCH_FOLDER_TEST_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "file_access.h"
#include "scratch.h"

namespace fs = std::filesystem;

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_scratch_folder();
        here_ = vek::open_folder((folder / "").string());
    }
    void TearDown() override {
        here_ = vek::folder();
        remove_scratch_folder(folder);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }
    // The scratch folder, opened once, as a run opens the listing's folder.
    const vek::folder& here() const { return here_; }
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(fs::u8path(file), std::ios::binary) << bytes;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(fs::u8path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }
    fs::path folder;

private:
    vek::folder here_;
};

#endif
