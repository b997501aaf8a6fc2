#include "app/core/web/rendering_tables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelmo::core {
namespace {

// The profile flags and the built-in options are one table: same keys, values and order.
TEST(RenderingTables, ProfileFlagsAreTheDocumentOptionsDefaults) {
    const auto defaults = default_document_options();
    std::vector<std::string> flags_in_options;
    for (const auto& [key, value] : defaults.items()) {
        if (value.is_boolean()) flags_in_options.push_back(key);
    }
    std::vector<std::string> profile_flags;
    for (const auto& [key, value] : PDF_PROFILE_BOOL_FIELDS) {
        profile_flags.emplace_back(key);
        EXPECT_EQ(defaults.at(std::string(key)), value) << key;
    }
    EXPECT_EQ(profile_flags, flags_in_options);
    EXPECT_EQ(defaults.at("show_direct_parameters_pdf"), false);
}

}  // namespace
}  // namespace zelmo::core
