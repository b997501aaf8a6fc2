#pragma once

#include <string>
#include <string_view>

namespace zelmo::core {

class Engine;

// How customers are matched by name or e-mail: match_key (so "MÜLLER ", "müller" and
// "mu\u0308ller" are one key, and so are "STRASSE" and "Straße").
std::string customer_match_key(std::string_view text);

// The stored key of a customer's name (column name_key): the keyed digest of its match
// key, marked with the match key's version. The name itself stays enciphered; a match by name reads
// only the rows of its key.
std::string customer_name_key(std::string_view name);

// Gives every customer row without a name key its key, in batches, and makes all keys
// anew when a sample of the stored ones does not fit the installed data key or the
// current match key. Run at
// start-up once the column exists; a second run changes nothing.
void refresh_customer_name_keys(Engine& engine);

}  // namespace zelmo::core
