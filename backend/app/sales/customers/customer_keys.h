#pragma once

#include <string>
#include <string_view>

namespace zelmo::sales {

// How customers are matched by name or e-mail: stripped and lower-cased (Unicode, so
// "MÜLLER " and "müller" are one key).
std::string customer_match_key(std::string_view text);

}  // namespace zelmo::sales
