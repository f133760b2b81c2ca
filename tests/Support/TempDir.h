#pragma once
// A fresh folder under /tmp (or another folder), removed with everything in it
// when the object dies.

#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    // A fresh folder in `parent`.
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // `relative` under the folder; parent folders are created.
    std::string File(const std::string& relative) const;
    // Writes `content` to `relative` (parents created) and returns its path.
    std::string Write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

// The whole content of the file at `path` ("" when it cannot be read).
std::string ReadText(const std::string& path);
// The names in `folder` but "." and "..", sorted.
std::vector<std::string> FolderEntries(const std::string& folder);
