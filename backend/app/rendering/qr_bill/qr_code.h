#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;

// A QR code of the payload's UTF-8 bytes (8-bit mode, error correction M) with
// the Swiss cross in its middle.
namespace zelmo::rendering::qr_bill {

class SwissQrCode {
  public:
    // The modules measure size_mm square; the quiet zone around them is the
    // caller's to keep clear.
    explicit SwissQrCode(std::string_view payload, double size_mm = 46);

    int modules() const { return modules_; }
    double size_mm() const { return size_mm_; }
    // Draws the modules with their bottom-left corner at (left_mm, bottom_mm),
    // measured from the page's bottom-left corner, and the Swiss cross on them.
    void draw(cairo_t* cr, double left_mm, double bottom_mm) const;

  private:
    int modules_ = 0;
    std::vector<unsigned char> dark_;  // modules_ * modules_, row by row from the top
    double size_mm_;
};

}  // namespace zelmo::rendering::qr_bill
