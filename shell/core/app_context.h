#pragma once

namespace zelmo::shell {

// The shell's built-in identity; nothing of it is read at run time.
inline constexpr const char* PRODUCT_NAME = "ZELMO Zavovez";
inline constexpr const char* PRODUCT_VERSION = "1.0.13";
// Keys the single-instance guard.
inline constexpr const char* APPLICATION_IDENTIFIER = "ch.zelmo.zavovez";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* BACKEND_PROGRAM_NAME = "zelmo_backend";

}  // namespace zelmo::shell
