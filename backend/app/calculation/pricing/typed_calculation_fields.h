#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/core/records/models.h"
#include "app/core/web/http_error.h"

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
// held to the same bound, and NaN or an infinity (a number that overflows, 1e309) is
// refused as its text would be. What does not read, or lies beyond 1e12, throws
// HttpError 400 naming the field; nothing is changed then.
void read_typed_calculation_fields(nlohmann::ordered_json& source, const TypedFieldNames& names);

// The refusal of read_typed_calculation_fields: a 400 with the field's message, and the
// key of the source it was read from (calculation_duplicates_json for a number inside
// the groups), so a page can mark that field.
class TypedFieldRefusal : public core::HttpError {
  public:
    TypedFieldRefusal(std::string message, std::string field)
        : core::HttpError(400, std::move(message)), field_(std::move(field)) {}
    const std::string& field() const { return field_; }

  private:
    std::string field_;
};

}  // namespace zelmo::calculation
