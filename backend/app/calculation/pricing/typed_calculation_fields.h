#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"

namespace zelmo::calculation {

// Names for the refusals: a parameter's or an article's name by its id (empty when
// unknown). Called only when a field is refused.
struct TypedFieldNames {
    std::function<std::string(core::RecordId)> parameter;
    std::function<std::string(core::RecordId)> article;
};

// Reads every number the calculate page's fields carry, as the user typed it, once at
// the edge (the posted form of a quote, the preview's object, the page's query): the
// quantities, factors, formula and information inputs, the global adjustment, the base
// quantity, and the same fields inside the calculation groups. A text reads by the
// Swiss rule ("1'000", "2,5") and is replaced by its plain decimal text, so every later
// reader (and the stored calculation) sees the number the user meant; a JSON number is
// held to the same bound. What does not read, or lies beyond 1e12, throws HttpError 400
// naming the field; nothing is changed then.
void read_typed_calculation_fields(nlohmann::ordered_json& source, const TypedFieldNames& names);

}  // namespace zelmo::calculation
