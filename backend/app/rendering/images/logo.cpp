/*
 * Turns logo bytes into a premultiplied raster for the PDF, shrunk towards a target width. A
 * request goes through the image cache, the size check, the shrinking and the decoding, and the
 * result is stored for the next render. PNG is decoded by cairo and its size read straight from
 * the header; other formats go through libvips. Sizes and finished images sit in two separate
 * lists, each with its own mutex and trimmed from the least recently used end. Unreadable or
 * oversized logos give a null image and a warning, while a failed shrink hands back the original
 * bytes.
 */
#include "app/rendering/images/logo.h"

#include <cairo.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>

#include "app/core/platform/logging.h"

namespace zelmo::rendering::images {

// May be called any number of times. A failed start also counts as done for call_once, so it is
// not tried again.
void init_image_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("zelmo") != 0) return;
        // The logo cache keeps what is worth keeping; vips' own cache would only hold memory.
        vips_cache_set_max(0);
        vips_concurrency_set(1);
    });
}

// Multiplied as doubles because the product can exceed an int: 50000 by 50000 is 2.5 billion.
bool within_pixel_limit(PixelSize size) {
    return static_cast<double>(size.width) * static_cast<double>(size.height) <= MAX_LOGO_PIXELS;
}

namespace {

// Owns one reference to a VipsImage and releases it on destruction. Move-only, so a reference is
// never released twice.
struct Image {
    VipsImage* image = nullptr;
    Image() = default;
    explicit Image(VipsImage* i) : image(i) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& o) noexcept : image(std::exchange(o.image, nullptr)) {}
    // The swap leaves the old image in the source, which releases it when it dies. In decode that
    // is the end of the assignment; the new image keeps its own reference to the input it was
    // built from.
    Image& operator=(Image&& o) noexcept {
        std::swap(image, o.image);
        return *this;
    }
    ~Image() {
        if (image != nullptr) g_object_unref(image);
    }
    explicit operator bool() const { return image != nullptr; }
};

// Only the header is read here; pixels are decoded when an operation needs them.
Image open_image(std::string_view bytes) {
    init_image_library();
    if (bytes.empty()) return {};
    // vips does not copy the buffer, so the bytes must outlive the image and everything derived
    // from it. Sequential access allows one pass over the pixels from top to bottom.
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                  VIPS_ACCESS_SEQUENTIAL, nullptr);
    // vips collects error texts in a global buffer; clearing it after each handled failure keeps
    // them from piling up.
    if (image == nullptr) vips_error_clear();
    return Image(image);
}

bool too_large(const Image& image) {
    return !within_pixel_limit(
        {vips_image_get_width(image.image), vips_image_get_height(image.image)});
}

// Takes over a buffer allocated by vips and frees it after copying.
std::string take_buffer(void* data, std::size_t size) {
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// FF D8 is the start-of-image marker, and the third FF opens the marker that follows.
bool is_jpeg(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
           static_cast<unsigned char>(bytes[1]) == 0xd8 &&
           static_cast<unsigned char>(bytes[2]) == 0xff;
}

bool is_png(std::string_view bytes) {
    return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

// The size in the IHDR chunk, read without decoding anything.
std::optional<PixelSize> png_header_size(std::string_view bytes) {
    // After the 8 signature bytes come the chunk length, the chunk type at 12, the width at 16 and
    // the height at 20, hence the 24 bytes needed. The numbers are big-endian: 00 00 01 2C reads
    // as 300.
    if (!is_png(bytes) || bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    auto number = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const std::uint32_t width = number(16);
    const std::uint32_t height = number(20);
    // PNG allows sizes from 1 to 2^31 - 1, which is also what fits the int fields.
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
    return PixelSize{static_cast<int>(width), static_cast<int>(height)};
}

// PNG through cairo's own reader: already premultiplied ARGB32, and no image library
// start-up on a render's first logo.
std::shared_ptr<pdf::RasterImage> decode_png(std::string_view bytes) {
    struct Reader {
        std::string_view data;
        std::size_t at = 0;
    } reader{bytes};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* out, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            // at never passes the size, so the subtraction cannot wrap. A truncated file ends in a
            // read error that cairo records in the surface.
            if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(out, r->data.data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    std::shared_ptr<pdf::RasterImage> out;
    // cairo hands back a surface object even on failure, so the status decides, and the surface is
    // destroyed either way.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        out = std::make_shared<pdf::RasterImage>();
        out->width = cairo_image_surface_get_width(surface);
        out->height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        out->stride = out->width * 4;
        out->pixels.resize(static_cast<std::size_t>(out->stride) * out->height);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const bool opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;
        for (int y = 0; y < out->height; ++y) {
            // Copied row by row because cairo chooses its own stride, while the raster's rows are
            // packed at four bytes per pixel.
            std::memcpy(&out->pixels[static_cast<std::size_t>(y) * out->stride],
                        data + static_cast<std::size_t>(y) * stride, out->stride);
            if (opaque) {
                for (int x = 0; x < out->width; ++x) {
                    // cairo leaves the top byte of RGB24 pixels undefined. It is set to opaque
                    // here, since the raster is read as ARGB32; on little-endian machines that is
                    // byte 3.
                    out->pixels[static_cast<std::size_t>(y) * out->stride + x * 4 + 3] = 0xff;
                }
            }
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

// The image as cairo's premultiplied ARGB32.
std::shared_ptr<pdf::RasterImage> decode(std::string_view bytes) {
    if (is_png(bytes)) {
        const auto size = png_header_size(bytes);
        // Checked on the header alone, before cairo allocates memory for the full picture.
        if (!size || !within_pixel_limit(*size)) return nullptr;
        return decode_png(bytes);
    }
    Image image = open_image(bytes);
    if (!image || too_large(image)) return nullptr;
    VipsImage* srgb = nullptr;
    if (vips_colourspace(image.image, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    Image rgb(srgb);
    // An opaque fourth band is added so that the loop below can read alpha from s[3].
    if (!vips_image_hasalpha(rgb.image)) {
        VipsImage* with_alpha = nullptr;
        if (vips_bandjoin_const1(rgb.image, &with_alpha, 255.0, nullptr) != 0) {
            vips_error_clear();
            return nullptr;
        }
        rgb = Image(with_alpha);
    }
    VipsImage* bytes_image = nullptr;
    if (vips_cast_uchar(rgb.image, &bytes_image, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    Image rgba(bytes_image);
    std::size_t size = 0;
    // vips operations are lazy, so the pixels are computed here, and damaged image data may show
    // up only at this point.
    void* memory = vips_image_write_to_memory(rgba.image, &size);
    if (memory == nullptr) {
        vips_error_clear();
        return nullptr;
    }
    auto out = std::make_shared<pdf::RasterImage>();
    out->width = vips_image_get_width(rgba.image);
    out->height = vips_image_get_height(rgba.image);
    out->stride = out->width * 4;
    out->pixels.resize(static_cast<std::size_t>(out->stride) * out->height);
    const auto* src = static_cast<const unsigned char*>(memory);
    const int bands = vips_image_get_bands(rgba.image);
    for (std::size_t p = 0; p < static_cast<std::size_t>(out->width) * out->height; ++p) {
        const unsigned char* s = src + p * bands;
        const unsigned a = s[3];
        // Premultiplies with rounding: 200 at alpha 128 gives (25600 + 127) / 255 = 100, and at
        // alpha 255 each value stays as it is.
        auto pre = [a](unsigned v) { return static_cast<unsigned char>((v * a + 127) / 255); };
        const std::uint32_t pixel = (a << 24) | (pre(s[0]) << 16) | (pre(s[1]) << 8) | pre(s[2]);
        std::memcpy(&out->pixels[p * 4], &pixel, 4);
    }
    g_free(memory);
    // These are the bytes passed to decode, so after shrinking they are the re-encoded JPEG and
    // match the raster's dimensions.
    if (is_jpeg(bytes)) out->jpeg = std::string(bytes);
    return out;
}

}  // namespace

namespace {

// An empty size is remembered as well, so an unreadable logo is not opened again while its entry
// lasts.
struct SizeEntry {
    std::size_t hash;
    std::string bytes;
    std::optional<PixelSize> size;
};
std::mutex size_mutex;
std::list<SizeEntry> sizes;  // most recently used first

}  // namespace

// Every page asks for the size of the same logo; the header is read once.
std::optional<PixelSize> logo_pixel_size(std::string_view bytes) {
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    {
        std::lock_guard lock(size_mutex);
        for (auto it = sizes.begin(); it != sizes.end(); ++it) {
            if (it->hash == hash && it->bytes == bytes) {
                // splice relinks the node without copying the logo bytes, and the entry is then at
                // the front.
                sizes.splice(sizes.begin(), sizes, it);
                return sizes.front().size;
            }
        }
    }
    // The header parse comes first because it answers for PNG without starting vips.
    std::optional<PixelSize> size = png_header_size(bytes);
    if (!size) {
        Image image = open_image(bytes);
        if (image) {
            size = PixelSize{vips_image_get_width(image.image), vips_image_get_height(image.image)};
        }
    }
    std::lock_guard lock(size_mutex);
    sizes.push_front({hash, std::string(bytes), size});
    while (sizes.size() > LOGO_CACHE_SIZE) sizes.pop_back();
    return size;
}

// Returns the input unchanged when it is small enough, unreadable, too large or fails in any step,
// so the caller always gets bytes back. The tolerance avoids re-encoding for a small gain: with a
// target of 400 a logo 450 wide stays, one 900 wide is shrunk.
std::string optimized_logo_bytes(std::string_view bytes, long target_width) {
    const std::string stored(bytes);
    const long target = std::clamp(target_width, 200L, 1200L);
    // Small enough already: no need to open the image at all.
    if (const auto size = png_header_size(bytes);
        size && size->width <= 1.15 * static_cast<double>(target)) {
        return stored;
    }
    Image image = open_image(bytes);
    if (!image || too_large(image)) return stored;
    const int width = vips_image_get_width(image.image);
    const int height = vips_image_get_height(image.image);
    if (width <= 1.15 * static_cast<double>(target)) return stored;
    // The second term caps the height at 2400. For 1000 by 9000 and a target of 400 the factors
    // are 0.4 and about 0.267, so the height decides and the result is about 267 by 2400.
    const double scale = std::min(static_cast<double>(target) / width, 2400.0 / height);
    VipsImage* resized = nullptr;
    if (vips_resize(image.image, &resized, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
        vips_error_clear();
        return stored;
    }
    Image shrunk(resized);
    void* data = nullptr;
    std::size_t size = 0;
    const int bands = vips_image_get_bands(shrunk.image);
    // JPEG has no alpha channel, so images with alpha are saved as PNG and the others as JPEG.
    if (vips_image_hasalpha(shrunk.image)) {
        // Grey with alpha stays as it is; everything else becomes RGBA.
        Image converted;
        VipsImage* target_image = shrunk.image;
        if (bands != 2) {
            VipsImage* srgb = nullptr;
            if (vips_colourspace(shrunk.image, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
                vips_error_clear();
                return stored;
            }
            converted = Image(srgb);
            // Only borrowed: converted owns the image and has to stay alive until the save is
            // done.
            target_image = srgb;
        }
        if (vips_pngsave_buffer(target_image, &data, &size, "compression", 7, nullptr) != 0) {
            vips_error_clear();
            return stored;
        }
    } else {
        VipsImage* srgb = nullptr;
        if (vips_colourspace(shrunk.image, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
            vips_error_clear();
            return stored;
        }
        Image rgb(srgb);
        if (vips_jpegsave_buffer(rgb.image, &data, &size, "Q", 88, "optimize_coding", TRUE,
                                 nullptr) != 0) {
            vips_error_clear();
            return stored;
        }
    }
    return take_buffer(data, size);
}

namespace {

struct CacheEntry {
    std::size_t hash;
    std::string bytes;
    long target;
    std::shared_ptr<const pdf::RasterImage> image;
};

std::mutex cache_mutex;
std::list<CacheEntry> cache;  // most recently used first

}  // namespace

std::shared_ptr<const pdf::RasterImage> logo_image(std::string_view bytes, long target_width) {
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    {
        std::lock_guard lock(cache_mutex);
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            // The hash rejects most entries cheaply and the byte comparison settles collisions.
            // The width is compared as requested, before any clamping, so 100 and 200 make
            // separate entries although both shrink to 200.
            if (it->hash == hash && it->target == target_width && it->bytes == bytes) {
                cache.splice(cache.begin(), cache, it);
                return cache.front().image;
            }
        }
    }
    // Shrinking runs outside the lock; two renders may make the same entry.
    const auto size = logo_pixel_size(bytes);
    if (!size) {
        core::logger("pdf")->warn("Logo lässt sich nicht lesen und fehlt im PDF.");
        return nullptr;
    }
    if (!within_pixel_limit(*size)) {
        core::logger("pdf")->warn("Logo mit {}×{} Pixeln ist zu gross und fehlt im PDF.",
                                  size->width, size->height);
        return nullptr;
    }
    std::shared_ptr<const pdf::RasterImage> image =
        decode(optimized_logo_bytes(bytes, target_width));
    // Failures are not cached, so the next call tries and warns again.
    if (!image) {
        core::logger("pdf")->warn("Logo lässt sich nicht dekodieren und fehlt im PDF.");
        return nullptr;
    }
    std::lock_guard lock(cache_mutex);
    // Another render may have stored the same logo in the meantime. Returning its image lets both
    // share one raster and keeps a second copy out of the list.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->hash == hash && it->target == target_width && it->bytes == bytes) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().image;
        }
    }
    cache.push_front({hash, std::string(bytes), target_width, image});
    while (cache.size() > LOGO_CACHE_SIZE) cache.pop_back();
    return image;
}

std::size_t logo_cache_size() {
    std::lock_guard lock(cache_mutex);
    return cache.size();
}

// Leaves the order alone, so asking does not keep an entry from being dropped.
bool logo_cache_contains(std::string_view bytes, long target_width) {
    std::lock_guard lock(cache_mutex);
    for (const auto& entry : cache) {
        if (entry.target == target_width && entry.bytes == bytes) return true;
    }
    return false;
}

// Images already handed out live on through their shared_ptr. The list of sizes is not cleared.
void clear_logo_cache() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

}  // namespace zelmo::rendering::images
