#pragma once

#include <string>

namespace zelmo::shell {

// The system's message for an error code, then " (os error <code>)".
std::string system_error_text(int code);

}  // namespace zelmo::shell
