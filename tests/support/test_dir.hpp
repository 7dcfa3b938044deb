#pragma once
// A fresh directory under the system temp directory, removed with its contents.

#include "support/uuid.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vexa::test {

class TestDir {
public:
    TestDir() : path_(std::filesystem::temp_directory_path() / ("vexa-test-" + generate_uuid32())) {
        std::filesystem::create_directories(path_);
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The directory, or a path below it, as text.
    std::string str(const std::string& relative = {}) const {
        return relative.empty() ? path_.string() : (path_ / relative).string();
    }
    // Writes a file below the directory, creating its parents.
    void write(const std::string& relative, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// Whole files; parent directories are created on write.
inline void write_text(const std::filesystem::path& file, const std::string& text) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void TestDir::write(const std::string& relative, const std::string& text) const {
    write_text(path_ / relative, text);
}

}  // namespace vexa::test
