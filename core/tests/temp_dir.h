// A folder of the tests' own under /tmp, removed with all it holds, and a
// file's bytes read back as text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace quarrix::test_support
