#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/rendering/pdf/layout.h"

// Logos: read their pixel size, shrink them to their printed width and keep the
// results of the last 24 logo and width pairs.
namespace zelmo::rendering::images {

// Starts the image library once; the program calls it before its threads start,
// every other user gets it on first use.
void init_image_library();

// Larger logos are left out of the page rather than decoded.
inline constexpr double MAX_LOGO_PIXELS = 40'000'000;

struct PixelSize {
    int width = 0;
    int height = 0;
};
bool within_pixel_limit(PixelSize size);
// From the image header alone; nothing for bytes that are no image.
std::optional<PixelSize> logo_pixel_size(std::string_view bytes);

// The bytes to embed for a logo drawn `target_width` pixels wide: the stored bytes
// when they are at most 15 % wider, else the image shrunk with Lanczos and encoded
// as PNG (with transparency) or JPEG. Any failure gives the stored bytes.
std::string optimized_logo_bytes(std::string_view bytes, long target_width);

// The decoded image to draw for the pair, through the cache; nothing when the
// logo does not decode or is too large.
std::shared_ptr<const pdf::RasterImage> logo_image(std::string_view bytes, long target_width);

inline constexpr std::size_t LOGO_CACHE_SIZE = 24;
std::size_t logo_cache_size();
bool logo_cache_contains(std::string_view bytes, long target_width);
void clear_logo_cache();

}  // namespace zelmo::rendering::images
