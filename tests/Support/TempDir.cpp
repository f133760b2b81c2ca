/*
 * Makes a uniquely named directory under a parent (the system temporary folder by default) and
 * removes it with all its contents when destroyed, ignoring errors. Free helpers read a whole file
 * and list a folder.
 */
#include "Support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
    std::string pattern = (std::filesystem::path(parent) / "nimbra-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then holds the made path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& relative) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    // Missing parent folders are created, so the returned path can be opened for writing.
    std::filesystem::create_directories(full.parent_path());
    return full.string();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing folder sets error and gives an empty list; names are sorted so results do not
    // depend on directory order.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    std::string full = File(relative);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
}
