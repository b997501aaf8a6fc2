#pragma once

#include "app/core/records/customer_keys.h"

namespace zelmo::sales {

// How customers are matched by name or e-mail; the stored name key is made from it.
using core::customer_match_key;

}  // namespace zelmo::sales
