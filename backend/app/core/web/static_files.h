#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/web/response.h"

namespace zelmo::core {

// The files of the static folder under /static/..., one by one.
class StaticFiles {
  public:
    // Throws std::runtime_error when the folder does not exist.
    explicit StaticFiles(std::filesystem::path folder);

    // True for the paths this layer owns: "/static/" and a further segment, and
    // "/favicon.ico" (the icon below /static/icons/).
    static bool owns(std::string_view path);
    // The file's answer, or 404 for a missing file or a path leaving the folder.
    Response serve(std::string_view path) const;

  private:
    std::filesystem::path folder_;
};

std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace zelmo::core
