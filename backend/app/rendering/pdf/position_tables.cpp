/*
 * Builds the position tables of a PDF, and a few texts around them, from JSON items, details and
 * options. pdf_position_items picks the rows to show and keeps their original index, which then
 * finds the unit override for each row. The rows become label and value texts, then cells, and at
 * the end a Table with column widths, page groups and styles. Most values are looked up in the row
 * first, then in the details, then in the details' quote_details. priced_position_table chooses
 * between the classic and the plain layout, while grouped_status_table uses the plain one with a
 * status in place of amounts.
 */
#include "app/rendering/pdf/position_tables.h"
#include "app/core/general/json_lookup.h"

#include "app/core/values/text/text_key.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/utf8.h"
#include "app/core/values/text/value_text.h"

namespace zelmo::rendering::pdf {

namespace {

// Takes the pointer of a member lookup directly, so a missing member reads as empty text.
std::string text_of(const Json* value) {
    return value == nullptr ? std::string() : core::value_text(*value);
}

std::string trimmed(std::string_view text) { return std::string(core::strip_whitespace(text)); }

// Static because quote_details returns a reference to it; a local object would be gone by the time
// the caller reads it.
const Json& empty_map() {
    static const Json map = Json::object();
    return map;
}

// Gives an empty object when the member is missing or no object, so callers can look up further
// members without a check. The reference otherwise points into `details` and lives only as long as
// that does.
const Json& quote_details(const Json& details) {
    const Json* q = core::json_member(details, "quote_details");
    return q != nullptr && q->is_object() ? *q : empty_map();
}

}  // namespace

// The result points into `items`, which must outlive it unchanged. The index counts all items, not
// just the shown ones: if item 0 is left out and item 1 is an article, the entry carries index 1
// and still matches the unit override stored under "1".
std::vector<ShownPosition> pdf_position_items(const Json& items, const Json& options) {
    std::vector<ShownPosition> shown;
    if (!items.is_array()) return shown;
    const Json* direct = core::json_member(options, "show_direct_parameters_pdf");
    const bool all = direct != nullptr && !direct->is_null() && core::safe_bool(*direct, false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& row = items[i];
        bool show = all;
        if (!show && row.is_object()) {
            const Json* kind = core::json_member(row, "item_kind");
            const Json* product = core::json_member(row, "product_id");
            // Without the option, a row shows when it is an article or has a real product id.
            // Unset, false and 0 are no id; an id that cannot be read as a number falls back to 1
            // and so counts as one.
            show =
                (kind != nullptr && kind->is_string() && kind->get<std::string>() == "article") ||
                (product != nullptr && !core::is_unset(product) &&
                 !(product->is_boolean() && !product->get<bool>()) &&
                 core::json_number(*product).value_or(1) != 0);
        }
        if (show) shown.push_back({i, &row});
    }
    return shown;
}

// The first object found is taken whole. Even an empty one in `details` hides the one in
// quote_details; the two are not merged.
Json quantity_unit_override_map(const Json& details) {
    const Json* own = core::json_member(details, "pdf_quantity_unit_overrides");
    if (own != nullptr && own->is_object()) return *own;
    const Json* quoted = core::json_member(quote_details(details), "pdf_quantity_unit_overrides");
    if (quoted != nullptr && quoted->is_object()) return *quoted;
    return Json::object();
}

namespace {

// Overrides are keyed by the item's index written as decimal text, such as "0" or "12". A null
// override counts as none and leaves the row's own unit_label in force.
std::string unit_of(const Json& overrides, std::size_t index, const Json& row) {
    std::string unit;
    const Json* o = core::json_member(overrides, std::to_string(index));
    if (o != nullptr && !o->is_null()) {
        unit = core::value_text(*o);
    } else {
        unit = text_of(core::json_member(row, "unit_label"));
    }
    // Composing comes before the cut, so a letter and its accent are already one character where
    // Unicode has one and the limit cannot part them.
    return std::string(core::utf8_truncate(core::to_nfc(trimmed(unit)), 40));
}

}  // namespace

std::string quantity_unit_override(const Json& details, std::size_t index, const Json& row) {
    return unit_of(quantity_unit_override_map(details), index, row);
}

// Works on a copy, leaving the stored row as it is. The copy's unit_label is already resolved, so
// later readers of that member get the override without knowing the index. A row that is no object
// becomes one holding just the unit.
Json item_with_quantity_unit(const Json& row, const Json& details, std::size_t index) {
    Json copy = row.is_object() ? row : Json::object();
    copy["unit_label"] = quantity_unit_override(details, index, row);
    return copy;
}

// A number without a name still gets the fallback name: "A1" alone gives "A1 · Artikel".
std::string article_title(const Json& row) {
    const std::string number = trimmed(text_of(core::json_member(row, "item_number")));
    std::string name = trimmed(text_of(core::json_member(row, "name")));
    if (name.empty()) name = "Artikel";
    return number.empty() ? name : number + " \u00b7 " + name;
}

// A unit passed in wins over the row's label, even when it is empty. A missing or unreadable
// quantity is written as 0, and trimming removes the blank left by an empty unit.
std::string quantity_text(const Json& row, const std::optional<std::string>& unit) {
    const Json* q = core::json_member(row, "quantity");
    const double quantity = q != nullptr ? core::json_number(*q).value_or(0) : 0;
    const std::string u = unit ? *unit : text_of(core::json_member(row, "unit_label"));
    return trimmed(core::money_text(quantity) + " " + u);
}

namespace {

std::string value_text_of_quantity(const Json& value) {
    if (auto n = core::json_number(value)) {
        // Whole numbers are written without decimals, so 500.0 gives "500". The bound limits the
        // text to 15 digits and a sign, well within the buffer.
        if (*n == std::floor(*n) && std::fabs(*n) < 1e15) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.0f", *n);
            return buffer;
        }
        // Other numbers are rounded like money and then lose their trailing zeros: "2.50" becomes
        // "2.5".
        std::string text = core::money_text(core::round_money(*n));
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        // A tiny negative such as -0.001 can round to "-0.00", which the steps above shorten to
        // "-0".
        if (text == "-0") text = "0";
        return text;
    }
    return trimmed(core::value_text(value));
}

std::string unit_or_piece(const Json* unit) {
    const std::string u = text_of(unit);
    return u.empty() ? "Stück" : u;
}

}  // namespace

// Searches in order: the row's quantity_position, the row's quantity, the quantity_position of the
// details or of quote_details, and last the details' quantity. The first hit decides value and
// unit together. A row with quantity 500 and an empty unit_label gives "500 Stück". A null row
// starts the search at the details.
std::string quantity_position_text(const Json& details, const Json* row) {
    Json value;
    std::string unit;
    bool found = false;
    if (row != nullptr) {
        const Json* own = core::json_member(*row, "quantity_position");
        if (own != nullptr && own->is_object()) {
            const Json* v = core::json_member(*own, "value");
            // The row's own object ends the search even without a value, so neither the row's
            // quantity nor the details are asked.
            value = v != nullptr ? *v : Json("");
            unit = unit_or_piece(core::json_member(*own, "unit"));
            found = true;
        } else if (!core::is_unset(core::json_member(*row, "quantity"))) {
            value = *core::json_member(*row, "quantity");
            unit = unit_or_piece(core::json_member(*row, "unit_label"));
            found = true;
        }
    }
    if (!found) {
        const Json* map = core::json_member(details, "quantity_position");
        // quote_details is asked only when the details have no such object; one that is there but
        // has no value leads on to the details' quantity instead.
        if (map == nullptr || !map->is_object())
            map = core::json_member(quote_details(details), "quantity_position");
        if (map != nullptr && map->is_object() &&
            !core::is_unset(core::json_member(*map, "value"))) {
            value = *core::json_member(*map, "value");
            unit = unit_or_piece(core::json_member(*map, "unit"));
        } else if (!core::is_unset(core::json_member(details, "quantity"))) {
            value = *core::json_member(details, "quantity");
            unit = "Stück";
        } else {
            // Empty text tells position_quantity that nothing was found, so that it can fall back
            // to quantity_text.
            return {};
        }
    }
    return trimmed(value_text_of_quantity(value) + " " + trimmed(unit));
}

// The first array found wins, from the row, the details or quote_details. An empty array in the
// row counts as found and so suppresses the parameters of the details.
std::vector<std::pair<std::string, std::string>> description_parameter_rows(const Json& details,
                                                                            const Json* row) {
    const Json* source =
        row != nullptr ? core::json_member(*row, "description_parameters") : nullptr;
    if (source == nullptr || !source->is_array()) {
        source = core::json_member(details, "description_parameters");
        if (source == nullptr || !source->is_array()) {
            source = core::json_member(quote_details(details), "description_parameters");
        }
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (source == nullptr || !source->is_array()) return rows;
    for (const Json& entry : *source) {
        if (!entry.is_object()) continue;
        std::string name = trimmed(text_of(core::json_member(entry, "name")));
        std::string value = trimmed(text_of(core::json_member(entry, "value")));
        // A parameter needs both a name and a value after trimming; half-filled entries are left
        // out.
        if (!name.empty() && !value.empty()) rows.emplace_back(std::move(name), std::move(value));
    }
    return rows;
}

// classic_item_pairs drops a description that is only this generated sentence. The texts are
// compared through match_key and without final dots, so the literals here must stay in the form
// match_key produces.
bool is_generated_calculation_description(std::string_view description) {
    std::string text = core::match_key(description);
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text == "aus kalkulationsparametern erstellt" ||
           text == "einmalig aus kalkulationsparametern erstellt";
}

// A missing or unreadable total counts as 0.
double line_total(const Json& row) {
    const Json* total = core::json_member(row, "line_total");
    return total != nullptr ? core::json_number(*total).value_or(0) : 0;
}

// `display` should come from item_with_quantity_unit, because both ways of writing the quantity
// read the unit from its unit_label.
std::string position_quantity(const Json& details, const Json& display) {
    std::string text = quantity_position_text(details, &display);
    return text.empty() ? quantity_text(display) : text;
}

// The order of the pairs is the order of the printed rows: product, parameters, description,
// quantity, adjustment. The product pair is added unconditionally, so the result has at least one
// entry.
std::vector<Pair> classic_item_pairs(const Json& row, std::string_view currency,
                                     const Json& options, const Json& details, std::size_t index,
                                     bool show_prices) {
    const Json display = item_with_quantity_unit(row, details, index);
    std::vector<Pair> pairs;
    pairs.push_back({"Produkt", {article_title(display)}});
    for (auto& [name, value] : description_parameter_rows(details, &row)) {
        pairs.push_back({name, {value}});
    }
    const std::string description = trimmed(text_of(core::json_member(display, "description")));
    if (!description.empty() && !is_generated_calculation_description(description)) {
        pairs.push_back({"Leistung", {description}});
    }
    const std::string quantity = position_quantity(details, display);
    if (!quantity.empty()) pairs.push_back({"Auflage", {quantity}});
    const std::string label = text_of(core::json_member(row, "adjustment_label"));
    if (show_prices && option_on(options, "show_line_adjustments_pdf") && !label.empty()) {
        // The label is enough for a row; when the amount is missing or unreadable, the pair stays
        // without values.
        Pair pair{label, {}};
        const Json* amount = core::json_member(row, "adjustment_amount");
        if (amount != nullptr) {
            if (auto n = core::json_number(*amount)) pair.values.push_back(money(*n, currency));
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// The upper-case copy serves the comparison only: "chf" gives "Fr.", while "eur" is returned as
// written. The cast to unsigned char is needed because toupper is undefined for negative values.
std::string classic_currency_label(std::string_view currency) {
    std::string upper(currency);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return currency.empty() || upper == "CHF" ? "Fr." : std::string(currency);
}

// The classic table has a column of its own for the currency, so a leading code is cut off: "EUR
// 12.50" becomes "12.50". An amount that does not start with the code and a blank stays whole.
std::string classic_price_amount(double amount, std::string_view currency) {
    const std::string text = money(amount, currency);
    const std::string prefix = std::string(currency) + " ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

namespace {

Cell text_cell(std::string text) {
    Cell cell;
    cell.text = std::move(text);
    return cell;
}

// The text is read as markup. Callers pass values from the data through paragraph_text or
// rich_paragraph_text first and hand over only fixed words directly.
Cell paragraph_cell(const std::string& markup, const ParagraphStyle& style) {
    Cell cell;
    cell.paragraph = std::make_unique<Paragraph>(markup, style);
    return cell;
}

// The one row of a table without positions; `last` fills a fifth column where the table
// has one (the status, or nothing).
Row no_positions_row(const Styles& styles, const std::optional<std::string>& last) {
    Row row;
    row.push_back(text_cell(""));
    row.push_back(paragraph_cell("Keine Positionen", styles.body));
    row.push_back(text_cell(""));
    row.push_back(text_cell(""));
    if (last) row.push_back(text_cell(*last));
    return row;
}

// Each position gives one row per pair and a closing subtotal row. `subtotal_rows` runs parallel
// to `rows` and must grow with it, since the styling loop reads both by the same index.
std::unique_ptr<Table> classic_table(const Json& items, std::string_view currency,
                                     const Json& options, const Styles& styles,
                                     const DocumentFont& font, double size, const Json& details) {
    std::vector<Row> rows;
    std::vector<bool> subtotal_rows;
    std::vector<bool> group_starts;  // a position's rows stay on one page
    for (const ShownPosition& position : pdf_position_items(items, options)) {
        group_starts.push_back(true);
        for (const Pair& pair :
             classic_item_pairs(*position.row, currency, options, details, position.index, true)) {
            std::string values;
            for (std::size_t i = 0; i < pair.values.size(); ++i) {
                if (i > 0) values += '\n';
                values += pair.values[i];
            }
            Row row;
            row.push_back(paragraph_cell(paragraph_text(pair.label), styles.body));
            row.push_back(paragraph_cell(rich_paragraph_text(values), styles.body));
            row.push_back(text_cell(""));
            row.push_back(text_cell(""));
            rows.push_back(std::move(row));
            subtotal_rows.push_back(false);
            group_starts.push_back(false);
        }
        // The loop notes a "false" for the row after each pair, which is one too many. With two
        // pairs the list is true, false, false; this leaves true, false, and the subtotal adds its
        // own false, making three entries for three rows.
        group_starts.pop_back();
        Row subtotal;
        subtotal.push_back(paragraph_cell("Subtotal", styles.body));
        subtotal.push_back(text_cell(""));
        subtotal.push_back(text_cell(classic_currency_label(currency)));
        subtotal.push_back(text_cell(classic_price_amount(line_total(*position.row), currency)));
        subtotal.back().amount = true;
        rows.push_back(std::move(subtotal));
        subtotal_rows.push_back(true);
        group_starts.push_back(false);
    }
    if (rows.empty()) {
        rows.push_back(no_positions_row(styles, std::nullopt));
        subtotal_rows.push_back(false);
    }
    // The option changes the text colour only; the line above a subtotal keeps the fixed ink
    // colour.
    const Color text = pdf_hex_color(options, "table_text_color", "#15201d");
    const Color ink = *parse_hex_color("#15201d");
    // Styles are set once all rows exist, so the row for an empty table gets them too.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            CellStyle& s = rows[r][c].style;
            s.size = size;
            s.color = text;
            s.pad_left = 0;
            s.pad_right = 4;
            s.pad_top = 0;
            s.pad_bottom = 0;
            s.align = c >= 2 ? Align::right : Align::left;
            // Only the currency and amount cells carry the line, with padding to keep the text off
            // it; label and value columns stay open.
            if (subtotal_rows[r] && c >= 2) {
                s.line_above = 0.5;
                s.line_above_color = ink;
                s.pad_top = 3;
            }
        }
    }
    auto table = std::make_unique<Table>(
        std::move(rows), scaled_column_widths({32, 118, 14, 32}, content_width_mm(options)),
        &font.fonts());
    table->set_groups(std::move(group_starts));
    // Column 3 holds the amounts and column 1 the values.
    table->fit_amounts(3, 1);
    return table;
}

// The plain layout; with a status text in place of the amounts.
std::unique_ptr<Table> plain_table(const Json& items, std::string_view currency,
                                   const std::optional<std::string>& status, const Json& options,
                                   const Styles& styles, const DocumentFont& font, double size,
                                   const Json& details) {
    // The header row counts in three places that must agree: its own group start, the number of
    // header rows given to the Table, and the table style.
    const bool header = option_on(options, "show_position_table_header");
    std::vector<Row> rows;
    std::vector<bool> group_starts;  // a position's rows stay on one page
    if (header) {
        group_starts.push_back(true);
        Row row;
        for (const char* title : {"Position", "Artikel", "Leistung", "Menge"})
            row.push_back(text_cell(title));
        row.push_back(text_cell(status ? "Status" : "Total"));
        rows.push_back(std::move(row));
    }
    int number = 0;
    for (const ShownPosition& position : pdf_position_items(items, options)) {
        const Json display = item_with_quantity_unit(*position.row, details, position.index);
        Row row;
        // Numbers run over the shown positions from 1, unlike position.index: if item 0 is hidden,
        // item 1 is printed as position 1.
        row.push_back(text_cell(std::to_string(++number)));
        row.push_back(paragraph_cell("Produkt", styles.body));
        row.push_back(paragraph_cell(paragraph_text(article_title(display)), styles.body));
        row.push_back(text_cell(position_quantity(details, display)));
        row.push_back(text_cell(status ? *status : money(line_total(*position.row), currency)));
        row.back().amount = !status;
        rows.push_back(std::move(row));
        group_starts.push_back(true);
        // Parameter rows continue the position's group. A position with two parameters adds true,
        // false, false, so a new group begins only at the next position.
        for (auto& [name, value] : description_parameter_rows(details, position.row)) {
            Row parameter;
            parameter.push_back(text_cell(""));
            parameter.push_back(paragraph_cell(paragraph_text(name), styles.body));
            parameter.push_back(paragraph_cell(rich_paragraph_text(value), styles.body));
            parameter.push_back(text_cell(""));
            parameter.push_back(text_cell(""));
            rows.push_back(std::move(parameter));
            group_starts.push_back(false);
        }
    }
    if (rows.empty()) rows.push_back(no_positions_row(styles, status.value_or("")));
    auto table = std::make_unique<Table>(
        std::move(rows), scaled_column_widths({14, 32, 84, 24, 30}, content_width_mm(options)),
        &font.fonts(), header ? 1 : 0);
    table->set_groups(std::move(group_starts));
    // With a status the last column holds no amounts, so there is nothing to fit.
    if (!status) table->fit_amounts(4, 2);
    apply_table_style(*table, options, size, {3, true, header});
    return table;
}

}  // namespace

std::unique_ptr<Table> priced_position_table(const Json& items, std::string_view currency,
                                             const Json& options, const Styles& styles,
                                             const DocumentFont& font, double table_size,
                                             const Json& details) {
    // The classic layout draws its own lines and has no header row, so show_position_table_header
    // matters only for the plain one.
    if (option_on(options, "classic_position_layout")) {
        return classic_table(items, currency, options, styles, font, table_size, details);
    }
    return plain_table(items, currency, std::nullopt, options, styles, font, table_size, details);
}

std::unique_ptr<Table> grouped_status_table(const Json& items, std::string_view status,
                                            const Json& options, const Styles& styles,
                                            const DocumentFont& font, double table_size,
                                            const Json& details) {
    // Uses the plain layout whatever classic_position_layout says. The currency merely fills the
    // parameter: with a status set, plain_table formats no amounts.
    return plain_table(items, "CHF", std::string(status), options, styles, font, table_size,
                       details);
}

// An empty body adds nothing at all, so no heading or gap is left standing alone.
void section(Story& story, std::string_view title, std::string_view body, const Styles& styles) {
    if (body.empty()) return;
    story.push_back(std::make_unique<Spacer>(6 * MM));
    story.push_back(std::make_unique<Paragraph>(paragraph_text(title), styles.heading));
    story.push_back(std::make_unique<Paragraph>(rich_paragraph_text(body), styles.body));
}

// A value set in the details wins; the option of the same name is the default.
std::string detail(const Json& details, const Json& options, std::string_view key) {
    const Json* own = core::json_member(details, key);
    if (!core::is_unset(own)) return core::value_text(*own);
    const Json* option = core::json_member(options, key);
    return option == nullptr ? std::string() : core::value_text(*option);
}

std::string valid_until_label(const Json& value) {
    if (core::is_unset(&value)) return {};
    const std::string text = core::value_text(value);
    if (auto time = core::restore_datetime_text(text)) {
        // Floor goes back to the start of the day, also for times before 1970, where a plain cast
        // would round towards zero into the next day. No time zone is applied here: 5 March 2024,
        // 14:30 gives "05.03.2024".
        const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*time));
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04d", static_cast<unsigned>(day.day()),
                      static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
        return buffer;
    }
    // Text that cannot be read as a date is shown as it was entered.
    return text;
}

}  // namespace zelmo::rendering::pdf
