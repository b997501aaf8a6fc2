#include "app/calculation/history/snapshot_rows.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/calculation_queries.h"
#include "app/core/crypto/digest.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_versions.h"
#include "app/core/values/time_text.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

json optional_id(const std::optional<RecordId>& id) { return id ? json(*id) : json(nullptr); }

template <class R>
std::vector<R> records_of(DbSession& session, const User& user, StateAt at) {
    return at ? owner_records_at<R>(session, user.id, *at) : owner_records<R>(session, user.id);
}

template <class R, class Item>
json rows_of(DbSession& session, const User& user, StateAt at, Item item) {
    json rows = json::array();
    for (const auto& record : records_of<R>(session, user, at)) rows.push_back(item(record));
    return rows;
}

json product_item(const CalculationProduct& product,
                  const std::map<RecordId, const CalculationParameter*>& parameters) {
    json links = json::array();
    auto sorted = product.parameter_links;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& link : sorted) {
        const auto it = parameters.find(link.parameter_id);
        const CalculationParameter* parameter = it == parameters.end() ? nullptr : it->second;
        links.push_back({{"id", link.id},
                         {"parameter_id", link.parameter_id},
                         {"parameter_name", parameter ? parameter->name : ""},
                         {"parameter_category", parameter ? parameter->category : ""},
                         {"parameter_type", parameter ? parameter->parameter_type : ""},
                         {"quantity_factor", link.quantity_factor},
                         {"created_at", snapshot_record_time(link.created_at)}});
    }
    return {{"id", product.id},
            {"item_number", product.item_number},
            {"name", product.name},
            {"description", product.description},
            {"unit_label", product.unit_label},
            {"price_source", product.price_source},
            {"tier_prices", product.tier_prices},
            {"base_quantity", product.base_quantity},
            {"is_active", product.is_active},
            {"created_at", snapshot_record_time(product.created_at)},
            {"parameter_links", std::move(links)}};
}

json customer_item(const Customer& c) {
    return {{"id", c.id},
            {"name", c.name},
            {"address", c.address},
            {"contact", c.contact},
            {"email", c.email},
            {"phone", c.phone},
            {"notes", c.notes},
            {"is_active", c.is_active},
            {"created_at", snapshot_record_time(c.created_at)}};
}

json quote_item(const Quote& q) {
    return {{"id", q.id},
            {"customer_id", optional_id(q.customer_id)},
            {"number", q.number},
            {"customer", q.customer},
            {"title", q.title},
            {"quantity", q.quantity},
            {"currency", q.currency},
            {"items", q.items},
            {"total", q.total},
            {"status", q.status},
            {"details", q.details},
            {"created_at", snapshot_record_time(q.created_at)}};
}

json delivery_note_item(const DeliveryNote& d) {
    return {{"id", d.id},
            {"quote_id", optional_id(d.quote_id)},
            {"number", d.number},
            {"customer", d.customer},
            {"title", d.title},
            {"details", d.details},
            {"created_at", snapshot_record_time(d.created_at)}};
}

json invoice_item(const Invoice& i) {
    return {{"id", i.id},
            {"quote_id", optional_id(i.quote_id)},
            {"delivery_note_id", optional_id(i.delivery_note_id)},
            {"customer_id", optional_id(i.customer_id)},
            {"number", i.number},
            {"customer", i.customer},
            {"title", i.title},
            {"status", i.status},
            {"total", i.total},
            {"currency", i.currency},
            {"details", i.details},
            {"created_at", snapshot_record_time(i.created_at)}};
}

json work_order_item(const WorkOrder& w) {
    return {{"id", w.id},
            {"quote_id", optional_id(w.quote_id)},
            {"customer_id", optional_id(w.customer_id)},
            {"number", w.number},
            {"customer", w.customer},
            {"title", w.title},
            {"status", w.status},
            {"details", w.details},
            {"created_at", snapshot_record_time(w.created_at)}};
}

json document_preset_item(const DocumentPreset& d) {
    return {{"id", d.id},
            {"name", d.name},
            {"options", d.options},
            {"is_active", d.is_active},
            {"created_at", snapshot_record_time(d.created_at)}};
}

json text_template_item(const TextTemplate& t) {
    return {{"id", t.id},
            {"name", t.name},
            {"body", t.body},
            {"is_active", t.is_active},
            {"created_at", snapshot_record_time(t.created_at)}};
}

json pdf_settings_item(const PdfSettings& s) {
    return {{"id", s.id},
            {"logo_filename", s.logo_filename},
            {"logo_mime", s.logo_mime},
            {"logo_data", base64_encode(s.logo_data)},
            {"logo_position", s.logo_position},
            {"logo_width_mm", s.logo_width_mm},
            {"font_family", s.font_family},
            {"custom_font_filename", s.custom_font_filename},
            {"custom_font_data", base64_encode(s.custom_font_data)},
            {"title_size", s.title_size},
            {"heading_size", s.heading_size},
            {"body_size", s.body_size},
            {"table_size", s.table_size},
            {"document_options", merged_document_options(s.document_options)},
            {"quote_template_id", optional_id(s.quote_template_id)},
            {"created_at", snapshot_record_time(s.created_at)}};
}

}  // namespace

std::string snapshot_created_at() {
    return time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ", ClockZone::utc);
}

std::string snapshot_record_time(const std::optional<DateTime>& time) {
    if (!time) return "";
    return time_text(*time, "%Y-%m-%dT%H:%M:%S", ClockZone::utc);
}

json category_snapshot_item(const CalculationCategory& c) {
    return {{"id", c.id},
            {"name", c.name},
            {"is_active", c.is_active},
            {"created_at", snapshot_record_time(c.created_at)}};
}

json subcategory_snapshot_item(const CalculationSubcategory& s) {
    return {{"id", s.id},
            {"category", s.category},
            {"name", s.name},
            {"is_active", s.is_active},
            {"created_at", snapshot_record_time(s.created_at)}};
}

json parameter_snapshot_item(const CalculationParameter& p) {
    auto sorted = p.points;
    std::sort(sorted.begin(), sorted.end(),
              [](const CurvePoint& a, const CurvePoint& b) { return a.id < b.id; });
    json points = json::array();
    for (const auto& point : sorted)
        points.push_back({{"x", point.x_value},
                          {"y", point.y_value},
                          {"note", point.note},
                          {"created_at", snapshot_record_time(point.created_at)}});
    return {{"id", p.id},
            {"name", p.name},
            {"type", p.parameter_type},
            {"category", p.category},
            {"unit_label", p.unit_label},
            {"value_label", p.value_label},
            {"curve_method", p.curve_method},
            {"calculation_mode", p.calculation_mode},
            {"decimal_places", p.decimal_places},
            {"calculation_unit", p.calculation_unit},
            {"count_partial_unit", p.count_partial_unit},
            {"formula_type", p.formula_type},
            {"formula_config", p.formula_config},
            {"subparameters", p.subparameters},
            {"parameter_role", p.parameter_role},
            {"information_value", p.information_value},
            {"linked_parameter_id", optional_id(p.linked_parameter_id)},
            {"color", p.color},
            {"is_active", p.is_active},
            {"created_at", snapshot_record_time(p.created_at)},
            {"points", std::move(points)}};
}

json all_category_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<CalculationCategory>(session, user, at, category_snapshot_item);
}

json all_subcategory_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<CalculationSubcategory>(session, user, at, subcategory_snapshot_item);
}

json all_parameter_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<CalculationParameter>(session, user, at, parameter_snapshot_item);
}

json product_rows(const std::vector<CalculationProduct>& products,
                  const std::vector<CalculationParameter>& parameters) {
    std::map<RecordId, const CalculationParameter*> by_id;
    for (const auto& parameter : parameters) by_id[parameter.id] = &parameter;
    json rows = json::array();
    for (const auto& product : products) rows.push_back(product_item(product, by_id));
    return rows;
}

json all_product_rows(DbSession& session, const User& user, StateAt at) {
    const auto products = records_of<CalculationProduct>(session, user, at);
    std::vector<RecordId> linked;
    for (const auto& product : products)
        for (const auto& link : product.parameter_links) linked.push_back(link.parameter_id);
    std::sort(linked.begin(), linked.end());
    linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
    std::vector<CalculationParameter> parameters;
    if (!linked.empty() && !at) parameters = parameters_with_ids(session, user.id, linked);
    if (!linked.empty() && at)
        for (auto& parameter : owner_records_at<CalculationParameter>(session, user.id, *at))
            if (std::binary_search(linked.begin(), linked.end(), parameter.id))
                parameters.push_back(std::move(parameter));
    return product_rows(products, parameters);
}

json all_customer_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<Customer>(session, user, at, customer_item);
}

json all_quote_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<Quote>(session, user, at, quote_item);
}

json all_delivery_note_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<DeliveryNote>(session, user, at, delivery_note_item);
}

json all_invoice_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<Invoice>(session, user, at, invoice_item);
}

json all_work_order_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<WorkOrder>(session, user, at, work_order_item);
}

json all_document_preset_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<DocumentPreset>(session, user, at, document_preset_item);
}

json all_text_template_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<TextTemplate>(session, user, at, text_template_item);
}

json all_pdf_settings_rows(DbSession& session, const User& user, StateAt at) {
    return rows_of<PdfSettings>(session, user, at, pdf_settings_item);
}

json snapshot_list(DbSession& session, const User& user, std::string_view key, StateAt at) {
    if (key == "categories") return all_category_rows(session, user, at);
    if (key == "subcategories") return all_subcategory_rows(session, user, at);
    if (key == "parameters") return all_parameter_rows(session, user, at);
    if (key == "products") return all_product_rows(session, user, at);
    if (key == "customers") return all_customer_rows(session, user, at);
    if (key == "quotes") return all_quote_rows(session, user, at);
    if (key == "delivery_notes") return all_delivery_note_rows(session, user, at);
    if (key == "invoices") return all_invoice_rows(session, user, at);
    if (key == "work_orders") return all_work_order_rows(session, user, at);
    if (key == "document_presets") return all_document_preset_rows(session, user, at);
    if (key == "text_templates") return all_text_template_rows(session, user, at);
    if (key == "pdf_settings") return all_pdf_settings_rows(session, user, at);
    throw std::invalid_argument("Unbekannte Liste des Verlaufs.");
}

namespace {

template <class R, class Item>
json rows_from(const std::vector<R>& records, Item item) {
    json rows = json::array();
    for (const auto& record : records) rows.push_back(item(record));
    return rows;
}

}  // namespace

StoredLists read_stored_lists(DbSession& session, RecordId owner) {
    StoredLists stored;
    stored.categories = owner_records<CalculationCategory>(session, owner);
    stored.subcategories = owner_records<CalculationSubcategory>(session, owner);
    stored.parameters = owner_records<CalculationParameter>(session, owner);
    stored.products = owner_records<CalculationProduct>(session, owner);
    stored.customers = owner_records<Customer>(session, owner);
    stored.quotes = owner_records<Quote>(session, owner);
    stored.delivery_notes = owner_records<DeliveryNote>(session, owner);
    stored.invoices = owner_records<Invoice>(session, owner);
    stored.work_orders = owner_records<WorkOrder>(session, owner);
    stored.document_presets = owner_records<DocumentPreset>(session, owner);
    stored.text_templates = owner_records<TextTemplate>(session, owner);
    stored.pdf_settings = owner_records<PdfSettings>(session, owner);
    return stored;
}

json snapshot_list(const StoredLists& stored, std::string_view key) {
    if (key == "categories") return rows_from(stored.categories, category_snapshot_item);
    if (key == "subcategories") return rows_from(stored.subcategories, subcategory_snapshot_item);
    if (key == "parameters") return rows_from(stored.parameters, parameter_snapshot_item);
    if (key == "products") return product_rows(stored.products, stored.parameters);
    if (key == "customers") return rows_from(stored.customers, customer_item);
    if (key == "quotes") return rows_from(stored.quotes, quote_item);
    if (key == "delivery_notes") return rows_from(stored.delivery_notes, delivery_note_item);
    if (key == "invoices") return rows_from(stored.invoices, invoice_item);
    if (key == "work_orders") return rows_from(stored.work_orders, work_order_item);
    if (key == "document_presets") return rows_from(stored.document_presets, document_preset_item);
    if (key == "text_templates") return rows_from(stored.text_templates, text_template_item);
    if (key == "pdf_settings") return rows_from(stored.pdf_settings, pdf_settings_item);
    throw std::invalid_argument("Unbekannte Liste des Verlaufs.");
}

}  // namespace zelmo::calculation
