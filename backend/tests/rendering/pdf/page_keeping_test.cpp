#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/rendering/pdf/document.h"
#include "app/rendering/pdf/flowables.h"

// The page ends of kept and flowing groups, over generated shapes: the room left on
// page 1, the number of rows of a table and the height of the closing block.
namespace zelmo::rendering::pdf {
namespace {

// What was drawn on which page.
struct Log {
    int page = 1;
    std::vector<std::pair<std::string, int>> drawn;
    int page_of(const std::string& name) const {
        for (const auto& [n, p] : drawn) {
            if (n == name) return p;
        }
        return 0;
    }
};

class Probe final : public Flowable {
  public:
    Probe(std::string name, double height_mm, Log& log)
        : name_(std::move(name)), height_(height_mm * MM), log_(log) {}
    double wrap(RenderContext&, double) override { return height_; }
    void draw(RenderContext&, double, double, double) override {
        log_.drawn.push_back({name_, log_.page});
    }

  private:
    std::string name_;
    double height_;
    Log& log_;
};

// Rows of equal height that split between rows, as a position table does.
class Rows final : public Flowable {
  public:
    Rows(std::vector<std::string> names, double row_mm, Log& log)
        : names_(std::move(names)), row_(row_mm * MM), log_(log) {}
    double wrap(RenderContext&, double) override { return row_ * names_.size(); }
    void draw(RenderContext&, double, double, double) override {
        for (const auto& n : names_) log_.drawn.push_back({n, log_.page});
    }
    std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(
        RenderContext&, double, double height) override {
        const auto fit = static_cast<std::size_t>((height + 1e-6) / row_);
        if (fit == 0 || fit >= names_.size()) return std::nullopt;
        std::vector<std::string> first(names_.begin(), names_.begin() + fit);
        std::vector<std::string> rest(names_.begin() + fit, names_.end());
        return std::make_pair(std::make_unique<Rows>(first, row_ / MM, log_),
                              std::make_unique<Rows>(rest, row_ / MM, log_));
    }

  private:
    std::vector<std::string> names_;
    double row_;
    Log& log_;
};

constexpr double FRAME_MM = 297 - 36;
constexpr double ROW_MM = 12;

struct Shape {
    double room;     // mm of page 1 below the header
    int rows;        // positions of the table
    double closing;  // mm of the acceptance text before the signature
};

// A quote's body: the table flows and takes its last row along with the summary;
// the summary is kept with the acceptance and its signature lines.
Log render(const Shape& shape) {
    Log log;
    Story story;
    story.push_back(std::make_unique<Spacer>((FRAME_MM - shape.room) * MM));
    std::vector<std::string> names;
    for (int r = 1; r <= shape.rows; ++r) names.push_back("row " + std::to_string(r));
    Story signature;
    signature.push_back(std::make_unique<Probe>("signature", 20, log));
    Story acceptance;
    acceptance.push_back(std::make_unique<Probe>("acceptance", shape.closing, log));
    acceptance.push_back(std::make_unique<KeepTogether>(std::move(signature)));
    Story summary;
    summary.push_back(std::make_unique<Probe>("summary", 25, log));
    Story closing;
    closing.push_back(std::make_unique<KeepTogether>(std::move(summary)));
    closing.push_back(std::make_unique<KeepTogether>(std::move(acceptance)));
    Story chain;
    if (shape.rows > 0) chain.push_back(std::make_unique<Rows>(names, ROW_MM, log));
    chain.push_back(std::make_unique<Spacer>(8 * MM));
    chain.push_back(std::make_unique<KeepTogether>(std::move(closing)));
    story.push_back(std::make_unique<KeepTogether>(std::move(chain), true));
    PageFrame frame{18 * MM, 18 * MM, 18 * MM, 18 * MM};
    build_document(frame, std::move(story), nullptr,
                   [&log](cairo_t*, int page) { log.page = page; });
    return log;
}

TEST(PageKeeping, TableStartsWhereItStandsAndTheClosingNeverStandsAlone) {
    int shapes = 0;
    for (double room = 4; room <= FRAME_MM; room += 7) {
        for (int rows = 0; rows <= 40; ++rows) {
            for (double closing : {5.0, 40.0, 120.0, 200.0, 240.0, 400.0}) {
                const Shape shape{room, rows, closing};
                SCOPED_TRACE(testing::Message() << "room " << room << " mm, " << rows
                                                << " rows, acceptance " << closing << " mm");
                ++shapes;
                const Log log = render(shape);
                // Everything once, in its order.
                std::vector<std::string> expected;
                for (int r = 1; r <= rows; ++r) expected.push_back("row " + std::to_string(r));
                for (const char* n : {"summary", "acceptance", "signature"}) expected.push_back(n);
                ASSERT_EQ(log.drawn.size(), expected.size());
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    ASSERT_EQ(log.drawn[i].first, expected[i]);
                    if (i > 0) {
                        ASSERT_GE(log.drawn[i].second, log.drawn[i - 1].second);
                    }
                }
                // The first row stands on page 1 whenever it fits there.
                if (rows > 0 && ROW_MM <= room) {
                    EXPECT_EQ(log.page_of("row 1"), 1);
                }
                // Nothing moves on for nothing: no page is left without a row, unless
                // the table's only row would otherwise stand without the summary.
                const int summary = log.page_of("summary");
                const double kept = 25 + closing + 20;
                if (rows >= 2 && ROW_MM + 8 + kept <= FRAME_MM) {
                    EXPECT_EQ(log.page_of("row " + std::to_string(rows)), summary)
                        << "the summary opens a page without a position";
                }
                if (rows == 0 && room >= 8 + kept) {
                    EXPECT_EQ(summary, 1);
                }
                // The signature is never alone on its page.
                const int signature = log.page_of("signature");
                EXPECT_EQ(log.page_of("acceptance"), signature);
                if (kept <= FRAME_MM) {
                    EXPECT_EQ(summary, signature);
                }
                // Page 1 holds more than the header whenever it has a row's room.
                if (rows > 0 && ROW_MM <= room) {
                    EXPECT_EQ(log.drawn.front().second, 1);
                }
            }
        }
    }
    EXPECT_GT(shapes, 5000);
}

}  // namespace
}  // namespace zelmo::rendering::pdf
