/*
 * Checks the amounts at the end of a document at three levels: the tax values, the label and
 * amount rows with the payable total, and the finished table. Each case lays its changes over the
 * default options and passes the same input to summary_rows and payable_total, so the printed
 * total and the amount to pay are held to the same figure.
 */
#include "app/rendering/pdf/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/records/document_options.h"

namespace zelmo::rendering::pdf {
namespace {

// One input with the rows it should print and the amount to pay.
struct SummaryCase {
    const char* name;
    // The net total, with any global adjustment already in it. In that case 500 - 50 = 450 is
    // passed as 450; the details only supply the two extra rows and are not deducted again.
    double total;
    Json details;
    Json options;  // over the built-in options
    std::vector<std::pair<std::string, std::string>> rows;
    double payable;
};

// Replaces single keys and leaves the other defaults alone; an empty argument changes nothing.
Json options_with(const Json& changes) {
    Json options = core::default_document_options();
    for (auto it = changes.begin(); it != changes.end(); ++it) options[it.key()] = it.value();
    return options;
}

// In binary 2.675 lies just below its decimal value, so it rounds to 2.67; 8.1 % of that is 0.216,
// printed as 0.22, and the total is 2.89. A rate of "7,7" is not readable as a number and falls
// back to 8.1, whereas a rate of 0 is valid and keeps its row. Hiding the tax row also hides the
// rounding row, yet the total still contains both: 100 + 8.10 - 0.03 = 108.07. With show_tax off,
// no tax is added at all.
TEST(Summary, RowsAndPayableTotal) {
    const SummaryCase cases[] = {
        {"plain",
         100,
         Json::object(),
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 8.1 %", "CHF 8.10"},
          {"Total inkl. MWST", "CHF 108.10"}},
         108.10},
        // The net total is rounded before the tax: the printed rows add up.
        {"three decimals",
         2.675,
         Json::object(),
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 2.67"},
          {"MWST 8.1 %", "CHF 0.22"},
          {"Total inkl. MWST", "CHF 2.89"}},
         2.89},
        {"own rate",
         100,
         {{"tax_rate", 7.7}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 7.7 %", "CHF 7.70"},
          {"Total inkl. MWST", "CHF 107.70"}},
         107.70},
        {"rate with a comma",
         100,
         {{"tax_rate", "7,7"}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 8.1 %", "CHF 8.10"},
          {"Total inkl. MWST", "CHF 108.10"}},
         108.10},
        {"not registered",
         1000,
         {{"tax_mode", "not_vat"}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 1'000.00"},
          {"MWST", "Nicht MWST-pflichtig. Preise ohne MWST-Ausweis."},
          {"Total", "CHF 1'000.00"}},
         1000},
        {"tax off",
         100,
         Json::object(),
         {{"show_tax", false}},
         {{"Zwischentotal exkl. MWST", "CHF 100.00"}, {"Total", "CHF 100.00"}},
         100},
        {"rounding",
         100,
         {{"rounding_adjustment_amount", -0.03}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 8.1 %", "CHF 8.10"},
          {"Rundungsausgleich", "CHF -0.03"},
          {"Total inkl. MWST", "CHF 108.07"}},
         108.07},
        {"global adjustment",
         450,
         {{"calculation_subtotal", 500},
          {"global_adjustment_amount", -50},
          {"global_adjustment_label", "Rabatt 10.00 %"}},
         Json::object(),
         {{"Zwischentotal Positionen", "CHF 500.00"},
          {"Rabatt 10.00 %", "CHF -50.00"},
          {"Zwischentotal exkl. MWST", "CHF 450.00"},
          {"MWST 8.1 %", "CHF 36.45"},
          {"Total inkl. MWST", "CHF 486.45"}},
         486.45},
        {"tax row off keeps the amounts",
         100,
         {{"rounding_adjustment_amount", -0.03}},
         {{"show_summary_tax_pdf", false}},
         {{"Zwischentotal exkl. MWST", "CHF 100.00"}, {"Total inkl. MWST", "CHF 108.07"}},
         108.07},
        {"adjustment of 0",
         100,
         {{"calculation_subtotal", 100}, {"global_adjustment_amount", 0}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 8.1 %", "CHF 8.10"},
          {"Total inkl. MWST", "CHF 108.10"}},
         108.10},
        {"unreadable adjustment drops both rows",
         100,
         {{"calculation_subtotal", "viel"}, {"global_adjustment_amount", -5}},
         Json::object(),
         {{"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 8.1 %", "CHF 8.10"},
          {"Total inkl. MWST", "CHF 108.10"}},
         108.10},
        {"label fallback and rate 0",
         100,
         {{"calculation_subtotal", 120}, {"global_adjustment_amount", -20}, {"tax_rate", 0}},
         Json::object(),
         {{"Zwischentotal Positionen", "CHF 120.00"},
          {"Anpassung Gesamtpreis", "CHF -20.00"},
          {"Zwischentotal exkl. MWST", "CHF 100.00"},
          {"MWST 0.0 %", "CHF 0.00"},
          {"Total inkl. MWST", "CHF 100.00"}},
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json options = options_with(c.options);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& r : summary_rows(c.total, "CHF", c.details, options)) {
            rows.emplace_back(r.label, r.amount);
        }
        EXPECT_EQ(rows, c.rows);
        // Compares with a tolerance of a few units in the last place, since sums such as 108.10 -
        // 0.03 are not exact in binary.
        EXPECT_DOUBLE_EQ(payable_total(c.total, c.details, options), c.payable);
    }
}

TEST(Summary, TaxValuesIgnoreTheShowSwitch) {
    // show_tax only affects the summary; the values themselves still carry the tax of 0.22 on
    // 2.67.
    const TaxValues v = tax_values(2.675, Json::object(), options_with({{"show_tax", false}}));
    EXPECT_EQ(v.mode, "vat_registered");
    EXPECT_DOUBLE_EQ(v.rate, 8.1);
    EXPECT_DOUBLE_EQ(v.subtotal, 2.67);
    EXPECT_DOUBLE_EQ(v.tax, 0.22);
    // A negative rate yields no tax, and a null rate in the options falls back to 8.1.
    EXPECT_DOUBLE_EQ(tax_values(100, {{"tax_rate", -2}}, Json::object()).tax, 0);
    EXPECT_DOUBLE_EQ(tax_values(100, Json::object(), {{"tax_rate", nullptr}}).rate, 8.1);
    // Unreadable text counts as no adjustment, and a readable amount is rounded to two decimals.
    EXPECT_DOUBLE_EQ(rounding_adjustment({{"rounding_adjustment_amount", "x"}}), 0);
    EXPECT_DOUBLE_EQ(rounding_adjustment({{"rounding_adjustment_amount", -0.034}}), -0.03);
}

TEST(Summary, TableRowsAndTheBoldLastRow) {
    const DocumentFont font = register_font(nullptr, Json::object());
    // Bold goes to whichever row comes last, even if that is the header. With the header and all
    // rows switched off, one row with an empty first cell remains, and it is not bold.
    struct Case {
        Json options;
        std::vector<std::string> first_cells;
        bool last_bold;
    } cases[] = {
        {Json::object(),
         {"Beschreibung", "Zwischentotal exkl. MWST", "MWST 8.1 %", "Total inkl. MWST"},
         true},
        {{{"show_summary_table_header", false},
          {"show_summary_subtotal_pdf", false},
          {"show_summary_tax_pdf", false},
          {"show_summary_total_pdf", false}},
         {""},
         false},
        {{{"show_summary_subtotal_pdf", false},
          {"show_summary_tax_pdf", false},
          {"show_summary_total_pdf", false}},
         {"Beschreibung"},
         true},
        {{{"show_summary_total_pdf", false}},
         {"Beschreibung", "Zwischentotal exkl. MWST", "MWST 8.1 %"},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        auto table = summary_table(100, "CHF", Json::object(), options_with(c.options), font, 11);
        std::vector<std::string> first;
        for (auto& row : table->rows()) first.push_back(row[0].text);
        EXPECT_EQ(first, c.first_cells);
        EXPECT_EQ(table->rows().back()[0].style.bold, c.last_bold);
        // The alignment is read from the first row, so it holds for the header as well as for the
        // empty row that replaces it.
        EXPECT_EQ(table->rows().front()[1].style.align, Align::right);
        EXPECT_EQ(table->rows().front()[0].style.align, Align::left);
    }
    auto table = summary_table(100, "CHF", Json::object(), options_with({}), font, 11);
    // The subtotal is not bold here because the total still follows it.
    EXPECT_FALSE(table->rows()[1][0].style.bold);
    // Widths are stored in the document's unit, so they are divided by MM; the small tolerance
    // absorbs the error of that conversion. Together the columns take 87 mm.
    EXPECT_NEAR(table->column_widths()[0] / MM, 62, 1e-9);
    EXPECT_NEAR(table->column_widths()[1] / MM, 25, 1e-9);
}

}  // namespace
}  // namespace zelmo::rendering::pdf
