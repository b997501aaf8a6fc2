#pragma once

// A fresh folder of its own for each benchmark run, below TMPDIR (else /tmp), made with
// mkdtemp, so two runs at the same time never share or overwrite a file; removed with
// its contents at the end.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace zelmo::bench {

class BenchTempDir {
  public:
    explicit BenchTempDir(std::string_view name) {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string pattern = (base / ("zelmo-" + std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed below " + base.string());
        path_ = pattern;
    }
    ~BenchTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchTempDir(const BenchTempDir&) = delete;
    BenchTempDir& operator=(const BenchTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace zelmo::bench
