// A folder of the tests' own under /tmp, removed with all it holds; a
// file's bytes read back as text, and a folder's names.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quarrix::test_support {

struct TempDir {
    std::filesystem::path path;
    // `tag` names the folder: /tmp/quarrix_{tag}_XXXXXX.
    explicit TempDir(const std::string& tag) {
        std::string tmpl = "/tmp/quarrix_" + tag + "_XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string contents(const std::filesystem::path& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quarrix::test_support
