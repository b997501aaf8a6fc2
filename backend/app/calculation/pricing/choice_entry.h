#pragma once

#include <string_view>

namespace zelmo::calculation {

// One row of a fixed choice table (curve methods, calculation modes, formula types).
struct ChoiceEntry {
    std::string_view key;
    std::string_view label;
    std::string_view description;
};

}  // namespace zelmo::calculation
