/*
 * Applies discounts and surcharges to calculated rows and to their sum, and refuses figures too
 * large to be held to the cent. Posted texts are normalised to a known kind and mode,
 * adjustment_amount turns them into a signed amount, and apply_price_adjustments adds it row by
 * row before the global adjustment works on the resulting subtotal. The limits are checked along
 * the way, so a refusal can name the part that is too large.
 */
#include "app/calculation/pricing/price_adjustments.h"

#include <cmath>
#include <utility>

#include "app/calculation/pricing/calculation_input.h"
#include "app/calculation/pricing/decimal_math.h"
#include "app/calculation/pricing/pricing.h"
#include "app/core/values/form_readers.h"
#include "app/core/values/formatters.h"
#include "app/core/values/text/value_text.h"
#include "app/core/web/posted_fields.h"

namespace zelmo::calculation {

// A missing or unknown text gives "none", which switches the adjustment off.
std::string adjustment_kind(const std::optional<std::string_view>& text) {
    const std::string kind = core::ascii_lower(core::strip_whitespace(text.value_or("none")));
    if (kind == "discount" || kind == "surcharge") return kind;
    return "none";
}

// Anything but "amount" counts as percent, also a missing or misspelt mode.
std::string adjustment_mode(const std::optional<std::string_view>& text) {
    const std::string mode = core::ascii_lower(core::strip_whitespace(text.value_or("percent")));
    if (mode == "amount") return mode;
    return "percent";
}

// The amount is signed: 10 percent off 200 gives -20. A NaN value fails value > 0 and gives 0, and
// a percentage of a negative base is raised to 0. A fixed discount may exceed the base here; the
// caller holds the results at 0.
double adjustment_amount(double base_total, std::string_view kind, std::string_view mode,
                         double value) {
    if (kind == "none" || !(value > 0)) return 0.0;
    double amount = checked_finite(mode == "percent" ? base_total * value / 100 : value);
    if (amount < 0) amount = 0.0;
    return kind == "discount" ? -amount : amount;
}

std::string adjustment_label(std::string_view kind, std::string_view mode, double value,
                             double amount, std::string_view currency) {
    // The amount test also catches the -0.0 that a discount raised to 0 returns, as the two
    // compare equal.
    if (kind == "none" || !(value > 0) || amount == 0.0) return "";
    std::string label = kind == "discount" ? "Rabatt " : "Zuschlag ";
    if (mode == "percent") {
        label += format_fixed(value, 2) + " %";
    } else {
        label += core::format_money(value, currency);
    }
    return label;
}

PriceAdjustment global_adjustment_from_source(const nlohmann::ordered_json& source) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!source.is_object()) return std::nullopt;
        const auto it = source.find(key);
        if (it == source.end() || it->is_null()) return std::nullopt;
        return core::value_text(*it);
    };
    PriceAdjustment adjustment;
    const auto kind = text_of("global_adjustment_kind");
    const auto mode = text_of("global_adjustment_mode");
    // The view points into the local string, which lives until the call is over; adjustment_kind
    // returns a string of its own.
    adjustment.kind = adjustment_kind(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
    adjustment.mode = adjustment_mode(mode ? std::optional<std::string_view>(*mode) : std::nullopt);
    // The value is read as form_float reads a posted field.
    core::FormData value_field;
    if (const auto value_text = text_of("global_adjustment_value")) {
        value_field.add("value", *value_text);
    }
    const double value = core::form_float(value_field, "value", 0.0);
    adjustment.value = value < 0 ? 0.0 : value;
    return adjustment;
}

namespace {

// An amount beyond MAX_CALCULATION_VALUE is no longer held to the cent by a double (and
// the product of two capped values reaches 1e24): the calculation is refused, naming the
// position, instead of storing an amount off by millions.
void refuse_amount_beyond_limit(double amount, std::string_view what, std::string_view name) {
    // Compares the size without the sign, so a large discount is refused as well, and NaN fails
    // the comparison too. An empty name selects the wording for totals.
    if (std::fabs(amount) <= MAX_CALCULATION_VALUE) return;
    if (name.empty()) refuse_total_over_limit(what);
    refuse_over_limit(what, name);
}

// Never returns an empty text, because an empty name would make refuse_amount_beyond_limit report
// a total instead of a row.
std::string row_name(const nlohmann::ordered_json& row) {
    const auto it = row.find("name");
    std::string name = it != row.end() ? core::value_text(*it) : std::string();
    return name.empty() ? std::string("ohne Namen") : name;
}

// The amounts of the row's components (an article's parameters), then its own: the
// refusal names the part that is too large.
void refuse_row_beyond_limit(const nlohmann::ordered_json& row, double line_total) {
    const std::string name = row_name(row);
    const auto components = row.find("components");
    if (components != row.end() && components->is_array()) {
        for (const auto& component : *components) {
            if (!component.is_object()) continue;
            const auto total = component.find("line_total");
            if (total == component.end()) continue;
            // The joined text closes one quotation and opens the next, as in Papier» in «Flyer, so
            // the outer marks have to come from the message.
            refuse_amount_beyond_limit(finite_or_zero(core::safe_number(*total, 0.0)), "Der Betrag",
                                       row_name(component) + "» in «" + name);
        }
    }
    refuse_amount_beyond_limit(line_total, "Der Betrag", name);
}

}  // namespace

AdjustedRows apply_price_adjustments(const nlohmann::ordered_json& rows,
                                     const std::map<long long, PriceAdjustment>& row_adjustments,
                                     const PriceAdjustment& global_adjustment,
                                     std::string_view currency) {
    // The explicit copy leaves the caller's rows untouched and, being a temporary, selects the
    // overload that consumes its rows; passing rows itself would call this function again.
    return apply_price_adjustments(nlohmann::ordered_json(rows), row_adjustments, global_adjustment,
                                   currency);
}

AdjustedRows apply_price_adjustments(nlohmann::ordered_json&& rows,
                                     const std::map<long long, PriceAdjustment>& row_adjustments,
                                     const PriceAdjustment& global_adjustment,
                                     std::string_view currency) {
    AdjustedRows result;
    DecimalSum subtotal;  // exact: a double sum of many rows loses cents near the limit
    static const PriceAdjustment none;
    if (rows.is_array()) {
        for (auto& source_row : rows) {
            nlohmann::ordered_json row = std::move(source_row);
            // An element that is no object becomes an empty row, so the result keeps the number
            // and order of the rows.
            if (!row.is_object()) row = nlohmann::ordered_json::object();
            const double base = finite_or_zero(
                core::safe_number(row.value("line_total", nlohmann::ordered_json()), 0.0));
            // Checked before the adjustment, so a discount cannot bring an oversized amount back
            // under the limit.
            refuse_row_beyond_limit(row, base);
            const long long parameter_id =
                core::safe_int(row.value("parameter_id", nlohmann::ordered_json())).value_or(0);
            const auto found = row_adjustments.find(parameter_id);
            const PriceAdjustment& adjustment =
                found != row_adjustments.end() ? found->second : none;
            const double amount =
                adjustment_amount(base, adjustment.kind, adjustment.mode, adjustment.value);
            // Keeps the amount before the adjustment, since line_total is overwritten below. The
            // base is read from line_total, so passing the result rows in again would adjust them
            // twice.
            row["base_line_total"] = base;
            row["adjustment_kind"] = adjustment.kind;
            row["adjustment_mode"] = adjustment.mode;
            row["adjustment_value"] = adjustment.value;
            row["adjustment_amount"] = amount;
            row["adjustment_label"] = adjustment_label(adjustment.kind, adjustment.mode,
                                                       adjustment.value, amount, currency);
            const double adjusted = checked_finite(base + amount);
            refuse_amount_beyond_limit(amount, "Der Rabatt oder Zuschlag", row_name(row));
            refuse_amount_beyond_limit(adjusted, "Der Betrag", row_name(row));
            // A fixed discount of 80 on 50 leaves 0, not -30, while adjustment_amount still holds
            // -80. The subtotal adds the value held at 0.
            row["line_total"] = adjusted < 0 ? 0.0 : adjusted;
            result.subtotal = checked_finite(subtotal.add(row["line_total"].get<double>()).value());
            refuse_amount_beyond_limit(result.subtotal, "Die Zwischensumme", "");
            result.rows.push_back(std::move(row));
        }
    }
    // Works on the sum after the row adjustments: rows of 180 and 50 give 230, and a surcharge of
    // 10 percent adds 23 for a total of 253.
    result.global_amount = adjustment_amount(result.subtotal, global_adjustment.kind,
                                             global_adjustment.mode, global_adjustment.value);
    refuse_amount_beyond_limit(result.global_amount, "Der Rabatt oder Zuschlag auf das Total", "");
    const double total =
        checked_finite(DecimalSum().add(result.subtotal).add(result.global_amount).value());
    refuse_amount_beyond_limit(total, "Das Total", "");
    result.total = total < 0 ? 0.0 : total;
    return result;
}

// Runs the same limits over finished figures without computing or changing them, rows first and
// totals last. Rows that are no objects are skipped.
void refuse_amounts_beyond_limit(const nlohmann::ordered_json& rows, double subtotal,
                                 double global_amount, double total) {
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            refuse_row_beyond_limit(row,
                                    finite_or_zero(core::safe_number(
                                        row.value("line_total", nlohmann::ordered_json()), 0.0)));
            refuse_amount_beyond_limit(
                finite_or_zero(core::safe_number(
                    row.value("adjustment_amount", nlohmann::ordered_json()), 0.0)),
                "Der Rabatt oder Zuschlag", row_name(row));
        }
    }
    refuse_amount_beyond_limit(subtotal, "Die Zwischensumme", "");
    refuse_amount_beyond_limit(global_amount, "Der Rabatt oder Zuschlag auf das Total", "");
    refuse_amount_beyond_limit(total, "Das Total", "");
}

}  // namespace zelmo::calculation
