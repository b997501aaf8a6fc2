#pragma once

#include <thread>

namespace zelmo::rendering::pdf {

// Parses the document fonts and warms Pango, HarfBuzz and cairo with one small quote
// PDF on a thread of its own, so the first PDF a user asks for finds them ready. Only
// the first call in a process starts it (the parsed fonts are the process's); later
// calls give an empty thread. The caller joins it before the process ends.
std::jthread start_font_warmup();

}  // namespace zelmo::rendering::pdf
