#pragma once

// Readers of posted fields; a name posted more than once counts with its last value. None
// of them throws (the value readers they build on: values/form_readers.*).

#include <string>
#include <string_view>

#include "app/core/web/form_data.h"

namespace zelmo::core {

// Not posted: the default, unchanged. Posted: cleaned (clean_posted_text) and trimmed (a
// field posted empty or as blanks gives the empty text).
std::string form_text(const FormData& form, std::string_view name,
                      std::string_view default_value = "");
// True for "1", "ja", "on", "yes" and "true" (trimmed, any case); false otherwise.
bool form_checkbox(const FormData& form, std::string_view name);
// Every "," read as ".", trimmed, read as a number; missing, empty or unreadable:
// the default. Apostrophes are not removed (1'000 gives the default).
double form_float(const FormData& form, std::string_view name, double default_value);

}  // namespace zelmo::core
