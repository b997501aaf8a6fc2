/*
 * Picks the default calculation mode from a parameter type by its lowercased text:
 * "Maschinenstunden" contains "stunde" and gives unit_price, "Material" gives total_price.
 */
#include "app/core/models/catalogue.h"

#include "app/core/text/utf8.h"

namespace zelmo::core {

std::string default_calculation_mode(std::string_view parameter_type) {
    const std::string type = ascii_lower(strip_whitespace(parameter_type));
    if (type == "arbeitszeit" || type == "betriebsmittel" ||
        type.find("stunde") != std::string::npos) {
        return "unit_price";
    }
    return "total_price";
}

}  // namespace zelmo::core
