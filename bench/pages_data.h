/*
 * Writes through the caller's session and leaves the commit to the caller, so an uncommitted fill
 * is lost. Parameters are saved first, and the ids of the earliest ones become the keys of the
 * returned JSON; the quotes follow and do not refer to them. Field values come from the loop
 * counters, so each fill repeats the same ones.
 */
#pragma once

// The data of the page benchmarks, filled through the record services for one user:
// 10,000 parameters with 20 curve points each and 10,000 quotes. Gives the body of a
// calculate preview that prices the first 50 parameters.
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/db/engine.h"
#include "app/core/records/record_store.h"

namespace zelmo::bench {

constexpr int PAGE_PARAMETERS = 10000;
constexpr int PAGE_POINTS = 20;
constexpr int PAGE_QUOTES = 10000;
constexpr int PAGE_PREVIEWED = 50;

inline std::string fill_page_data(core::DbSession& session, const core::User& user) {
    using json = nlohmann::ordered_json;
    json source = json::object();
    const char* methods[] = {"linear", "step_previous", "nearest", "exponential"};
    for (int i = 0; i < PAGE_PARAMETERS; ++i) {
        core::CalculationParameter p;
        p.owner_id = user.id;
        p.name = "Parameter " + std::to_string(i);
        p.parameter_type = i % 3 ? "Material" : "Arbeitszeit";
        p.category = "Kategorie " + std::to_string(i % 25);
        p.curve_method = methods[i % 4];
        p.color = "#285f8f";
        for (int k = 1; k <= PAGE_POINTS; ++k) {
            // Points run in ascending x from (10, 54.5) to (200, 140).
            core::CurvePoint point;
            point.x_value = k * 10.0;
            point.y_value = 50.0 + k * 4.5;
            p.points.push_back(point);
        }
        core::save_record(session, p);
        // The id is read after the save. Quantities are sent as strings, "5" for the first
        // parameter up to "54" for the fiftieth.
        if (i < PAGE_PREVIEWED) source["quantity_" + std::to_string(p.id)] = std::to_string(5 + i);
    }
    for (int i = 0; i < PAGE_QUOTES; ++i) {
        core::Quote quote;
        quote.owner_id = user.id;
        quote.number = "OF-2026-" + std::to_string(10000 + i);
        // 400 customers share the quotes, 25 each.
        quote.customer = "Kunde " + std::to_string(i % 400);
        quote.title = "Offerte " + std::to_string(i);
        quote.total = 100.0 + i;
        quote.items = json::array(
            {{{"name", "Blech"}, {"quantity", 2}, {"unit_price", 12.5}, {"line_total", 25.0}}});
        core::save_record(session, quote);
    }
    return source.dump();
}

}  // namespace zelmo::bench
