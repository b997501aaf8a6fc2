/*
 * Checks in memory, without rendering a PDF, what the position part of a document says and how its
 * cells are styled. The tests change a sample article or the options, call the pair and table
 * builders, and compare the result as flat strings made by pair_texts and row_texts. Tables need a
 * registered font first, then the styles made from it. Further tests cover which items count as
 * positions and the small text helpers.
 */
#include "app/rendering/pdf/position_tables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/records/document_options.h"

namespace zelmo::rendering::pdf {
namespace {

// The base article of the tests. Its empty adjustment label means that no adjustment line is
// expected unless a case sets one.
Json flyer() {
    return {{"item_kind", "article"}, {"product_id", 9},        {"item_number", "A-1"},
            {"name", "Flyer"},        {"quantity", 500},        {"unit_label", "Stück"},
            {"line_total", 1234.5},   {"adjustment_label", ""}, {"adjustment_amount", 0}};
}

// Joins a pair as "label / value value". A pair without values ends in "/" with no blank after it,
// which tells a missing value from an empty one: the unreadable adjustment expects "Zuschlag /".
std::vector<std::string> pair_texts(const std::vector<Pair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) {
        std::string text = p.label + " /";
        for (const auto& v : p.values) text += " " + v;
        out.push_back(text);
    }
    return out;
}

TEST(ClassicPairs, Table) {
    // The unit override is looked up under the position's index, here "0", and trimmed. A
    // generated description is dropped whatever its case, extra blanks or closing dots, but kept
    // once more text follows. Quantities show at most two decimals without trailing zeros: 1.333
    // gives 1.33 and 1.004 gives 1. A null quantity prints 0.00, while the number 0 prints 0.
    struct Case {
        const char* name;
        // Laid over flyer() key by key. An empty string in quantity lets the document's quantity
        // of 750 step in, and the empty unit there falls back to the row's own.
        Json row_changes;
        // The document's details. Their description parameters apply only if the row has no list
        // of its own; even an empty own list wins. Entries without a name or that are no map are
        // skipped.
        Json details;
        std::vector<std::string> pairs;
    } cases[] = {
        {"article",
         Json::object(),
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück"}},
        {"override",
         Json::object(),
         {{"pdf_quantity_unit_overrides", {{"0", "Ex."}}}},
         {"Produkt / A-1 · Flyer", "Auflage / 500 Ex."}},
        {"override of the quote",
         Json::object(),
         {{"quote_details", {{"pdf_quantity_unit_overrides", {{"0", " Bogen "}}}}}},
         {"Produkt / A-1 · Flyer", "Auflage / 500 Bogen"}},
        {"generated description",
         {{"description", "  aus  Kalkulationsparametern ERSTELLT..."}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück"}},
        {"generated one-off",
         {{"description", "Einmalig aus Kalkulationsparametern erstellt."}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück"}},
        {"description goes on",
         {{"description", "Aus Kalkulationsparametern erstellt. Format A4"}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Leistung / Aus Kalkulationsparametern erstellt. Format A4",
          "Auflage / 500 Stück"}},
        {"quantity 2.5",
         {{"quantity", 2.5}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 2.5 Stück"}},
        {"quantity 1.333",
         {{"quantity", 1.333}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 1.33 Stück"}},
        {"quantity 0",
         {{"quantity", 0}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 0 Stück"}},
        {"quantity 1.004",
         {{"quantity", 1.004}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 1 Stück"}},
        {"quantity as words",
         {{"quantity", " viele "}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / viele Stück"}},
        {"line adjustment",
         {{"adjustment_label", "Rabatt 10.00 %"}, {"adjustment_amount", -12.5}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück", "Rabatt 10.00 % / CHF -12.50"}},
        {"unreadable adjustment",
         {{"adjustment_label", "Zuschlag"}, {"adjustment_amount", "x"}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück", "Zuschlag /"}},
        {"no number, no name",
         {{"item_number", ""}, {"name", " "}},
         Json::object(),
         {"Produkt / Artikel", "Auflage / 500 Stück"}},
        {"document parameters",
         Json::object(),
         {{"description_parameters",
           Json::array(
               {{{"name", "Format"}, {"value", "A4"}}, {{"name", ""}, {"value", "x"}}, "no map"})}},
         {"Produkt / A-1 · Flyer", "Format / A4", "Auflage / 500 Stück"}},
        {"own empty parameter list",
         {{"description_parameters", Json::array()}},
         {{"description_parameters", Json::array({{{"name", "Format"}, {"value", "A4"}}})}},
         {"Produkt / A-1 · Flyer", "Auflage / 500 Stück"}},
        {"no quantity",
         {{"quantity", nullptr}},
         Json::object(),
         {"Produkt / A-1 · Flyer", "Auflage / 0.00 Stück"}},
        {"document quantity",
         {{"quantity", ""}},
         {{"quantity_position", {{"value", 750}, {"unit", ""}}}},
         {"Produkt / A-1 · Flyer", "Auflage / 750 Stück"}},
    };
    const Json options = core::default_document_options();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change leaks into the next.
        Json row = flyer();
        // Plain assignment keeps a null as a null. A JSON merge patch would remove the key
        // instead, and the "no quantity" case would test something else.
        for (auto it = c.row_changes.begin(); it != c.row_changes.end(); ++it)
            row[it.key()] = it.value();
        EXPECT_EQ(pair_texts(classic_item_pairs(row, "CHF", options, c.details, 0, true)), c.pairs);
    }
    Json adjusted = flyer();
    adjusted["adjustment_label"] = "Rabatt 10.00 %";
    adjusted["adjustment_amount"] = -12.5;
    // The same adjustment gives a third pair in the "line adjustment" case. It needs both the last
    // argument and the option: with either one off, only product and quantity remain.
    EXPECT_EQ(classic_item_pairs(adjusted, "CHF", options, Json::object(), 0, false).size(), 2u);
    Json off = options;
    off["show_line_adjustments_pdf"] = false;
    EXPECT_EQ(classic_item_pairs(adjusted, "CHF", off, Json::object(), 0, true).size(), 2u);
}

TEST(ClassicTable, CurrencyCellsAndSubtotals) {
    // CHF in capitals or small letters and an empty code all print as "Fr."; EUR stays as it is.
    EXPECT_EQ(classic_currency_label("CHF"), "Fr.");
    EXPECT_EQ(classic_currency_label("chf"), "Fr.");
    EXPECT_EQ(classic_currency_label(""), "Fr.");
    EXPECT_EQ(classic_currency_label("EUR"), "EUR");
    // The amount carries no currency, since the classic table puts the label in a cell of its own.
    EXPECT_EQ(classic_price_amount(1234.5, "CHF"), "1'234.50");
    EXPECT_EQ(classic_price_amount(-12.5, "EUR"), "-12.50");
    EXPECT_EQ(classic_price_amount(7, ""), "7.00");

    const DocumentFont font = register_font(nullptr, Json::object());
    const Styles s = styles(nullptr, font, Json::object());
    const Json options = core::default_document_options();
    auto table =
        priced_position_table(Json::array({flyer()}), "EUR", options, s, font, 11, Json::object());
    // A reference into the table, so it is valid only while table lives.
    auto& rows = table->rows();
    ASSERT_EQ(rows.size(), 3u);  // Produkt, Auflage, Subtotal
    // The first cell holds a paragraph, the currency and amount cells hold plain text; reading the
    // wrong member would miss the content.
    EXPECT_EQ(rows[2][0].paragraph->text().text, "Subtotal");
    EXPECT_EQ(rows[2][2].text, "EUR");
    EXPECT_EQ(rows[2][3].text, "1'234.50");
    // The rule above the subtotal is drawn over the amount; the cell in column 1 has none.
    EXPECT_DOUBLE_EQ(rows[2][3].style.line_above, 0.5);
    EXPECT_DOUBLE_EQ(rows[2][1].style.line_above, 0);
    EXPECT_DOUBLE_EQ(rows[2][3].style.pad_top, 3);
    EXPECT_EQ(rows[2][3].style.align, Align::right);

    // Without positions there is neither a subtotal nor a header, just one row with the note in
    // its second cell.
    auto empty = priced_position_table(Json::array(), "CHF", options, s, font, 11, Json::object());
    ASSERT_EQ(empty->rows().size(), 1u);
    EXPECT_EQ(empty->rows()[0][1].paragraph->text().text, "Keine Positionen");
}

// Writes a bar before each cell, so empty cells stay visible and the number of columns is checked
// too: "||a<b & c|fett||" is five cells, of which the first and the last two are empty. A
// paragraph goes before plain text, and its markup is already resolved.
std::vector<std::string> row_texts(Table& table) {
    std::vector<std::string> out;
    for (auto& row : table.rows()) {
        std::string text;
        for (auto& cell : row) {
            text += "|" + (cell.paragraph ? cell.paragraph->text().text : cell.text);
        }
        out.push_back(text);
    }
    return out;
}

// The printed number counts shown rows, while overrides go by the index in the full list. The
// article is the fourth item: it prints as position 1 but takes its unit from key "3".
TEST(PlainTables, NumberShownRowsAndKeepPositionIndexes) {
    const DocumentFont font = register_font(nullptr, Json::object());
    const Styles s = styles(nullptr, font, Json::object());
    Json options = core::default_document_options();
    // The defaults choose the classic layout; the five-column table has to be asked for.
    options["classic_position_layout"] = false;
    Json items = Json::array();
    for (int i = 0; i < 3; ++i)
        items.push_back({{"name", "Parameter"}, {"quantity", 1}, {"unit_label", "h"}});
    Json shown = flyer();
    shown["description_parameters"] =
        Json::array({{{"name", "a<b & c"}, {"value", "[b]fett[/b]"}}});
    items.push_back(shown);
    // Key "0" belongs to a hidden item. Its unit "nie" must not turn up until that item is shown.
    const Json details = {{"pdf_quantity_unit_overrides", {{"3", "Ex."}, {"0", "nie"}}}};

    auto priced = priced_position_table(items, "CHF", options, s, font, 11, details);
    // A parameter takes a row of its own under its article, with the name in the second column and
    // the value in the third. The name keeps "<" and "&" as literal characters, while the tags in
    // the value become formatting.
    EXPECT_EQ(row_texts(*priced),
              (std::vector<std::string>{"|Position|Artikel|Leistung|Menge|Total",
                                        "|1|Produkt|A-1 · Flyer|500 Ex.|CHF 1'234.50",
                                        "||a<b & c|fett||"}));
    // The markup of the value is bold, the name stays plain.
    EXPECT_EQ(priced->rows()[2][2].paragraph->text().spans.size(), 1u);
    EXPECT_TRUE(priced->rows()[0][0].style.bold);
    EXPECT_EQ(priced->rows()[1][0].style.align, Align::center);
    EXPECT_EQ(priced->rows()[1][3].style.align, Align::right);
    EXPECT_EQ(priced->rows()[1][2].style.align, Align::left);

    // Same rows as the priced table; only the last column differs, holding the given status
    // instead of the amount.
    auto status = grouped_status_table(items, "Geliefert", options, s, font, 11, details);
    EXPECT_EQ(
        row_texts(*status),
        (std::vector<std::string>{"|Position|Artikel|Leistung|Menge|Status",
                                  "|1|Produkt|A-1 · Flyer|500 Ex.|Geliefert", "||a<b & c|fett||"}));

    // Now the three plain items count as positions too. The first takes number 1, and as its index
    // is 0 it gets the unit "nie".
    options["show_direct_parameters_pdf"] = true;
    EXPECT_EQ(pdf_position_items(items, options).size(), 4u);
    auto all = grouped_status_table(items, "Offen", options, s, font, 11, details);
    EXPECT_EQ(row_texts(*all)[1], "|1|Produkt|Parameter|1 nie|Offen");
}

TEST(PlainTables, WithoutShownPositions) {
    const DocumentFont font = register_font(nullptr, Json::object());
    const Styles s = styles(nullptr, font, Json::object());
    Json options = core::default_document_options();
    // With the header on, an empty status table is the header alone, without the note.
    auto header_only =
        grouped_status_table(Json::array(), "Geliefert", options, s, font, 11, Json::object());
    EXPECT_EQ(row_texts(*header_only),
              (std::vector<std::string>{"|Position|Artikel|Leistung|Menge|Status"}));
    // With the header off, a row with the note takes its place and still carries the status in the
    // last cell.
    options["show_position_table_header"] = false;
    auto single =
        grouped_status_table(Json::array(), "Geliefert", options, s, font, 11, Json::object());
    EXPECT_EQ(row_texts(*single), (std::vector<std::string>{"||Keine Positionen|||Geliefert"}));
    // The priced table has no status to show, so the last cell of its note row stays empty.
    options["classic_position_layout"] = false;
    auto priced = priced_position_table(Json::array(), "CHF", options, s, font, 11, Json::object());
    EXPECT_EQ(row_texts(*priced), (std::vector<std::string>{"||Keine Positionen|||"}));
}

// An item counts by its kind or by a product id other than 0. The first passes by kind despite id
// 0, the second by id 4; the text "0" does not count as an id.
TEST(ShownPositions, ArticleKindOrArticleId) {
    const Json items = Json::array({{{"item_kind", "article"}, {"product_id", 0}},
                                    {{"product_id", 4}},
                                    {{"product_id", 0}},
                                    {{"name", "Information"}},
                                    {{"item_kind", "parameter"}, {"product_id", "0"}}});
    std::vector<std::size_t> indexes;
    // The index is the place in the full list, which the unit overrides rely on. With no options
    // given, plain parameters stay hidden.
    for (const auto& p : pdf_position_items(items, Json::object())) indexes.push_back(p.index);
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1}));
}

TEST(TextHelpers, DetailValidUntilAndSection) {
    const Json options = {{"payment_terms", "30 Tage netto"}, {"terms_text", ""}};
    // The document's own value goes first; an empty or null one falls back to the option of the
    // same key. Numbers come back as text.
    EXPECT_EQ(detail({{"payment_terms", "10 Tage"}}, options, "payment_terms"), "10 Tage");
    EXPECT_EQ(detail({{"payment_terms", ""}}, options, "payment_terms"), "30 Tage netto");
    EXPECT_EQ(detail({{"payment_terms", nullptr}}, options, "payment_terms"), "30 Tage netto");
    EXPECT_EQ(detail(Json::object(), options, "terms_text"), "");
    EXPECT_EQ(detail({{"x", 12}}, options, "x"), "12");
    // A leading ISO date is turned round and a time after it dropped. Other text passes unchanged,
    // and null gives an empty label.
    EXPECT_EQ(valid_until_label("2025-03-31"), "31.03.2025");
    EXPECT_EQ(valid_until_label("2025-03-31T10:00:00"), "31.03.2025");
    EXPECT_EQ(valid_until_label("Ende April"), "Ende April");
    EXPECT_EQ(valid_until_label(""), "");
    EXPECT_EQ(valid_until_label(nullptr), "");

    const DocumentFont font = register_font(nullptr, Json::object());
    const Styles s = styles(nullptr, font, Json::object());
    Story story;
    // Without text the section adds nothing at all, not even its title or the space.
    section(story, "Leer", "", s);
    EXPECT_TRUE(story.empty());
    section(story, "Inklusive", "[b]A[/b]\nB", s);
    ASSERT_EQ(story.size(), 3u);
    EXPECT_TRUE(story[0]->is_space());
    // The cast to a reference throws if the third entry is no paragraph, so a changed order fails
    // the test. The tags are gone from the text, but the line break stays.
    EXPECT_EQ(dynamic_cast<Paragraph&>(*story[2]).text().text, "A\nB");
}

}  // namespace
}  // namespace zelmo::rendering::pdf
