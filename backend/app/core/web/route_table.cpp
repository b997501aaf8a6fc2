/*
 * Takes a request from its path to the typed values its handler reads. At assembly, modules bind
 * handlers by name, and add_bound_routes joins them with the fixed rows into the table, which add
 * checks and splits into segments. For a request, match picks the route and keeps the raw path
 * texts; validate then turns these and the declared fields into ParamValues or throws a 400. The
 * handler reads them through the RequestContext, whose services are made when first asked for.
 * Wrong declarations raise std::logic_error, wrong input raises HttpError.
 */
#include "app/core/web/route_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/core/values/form_readers.h"
#include "app/core/values/swiss_number.h"
#include "app/core/values/text/utf8.h"
#include "app/core/web/field_labels.h"
#include "app/core/web/http_error.h"
#include "app/core/web/number_fields.h"

namespace zelmo::core {

// --- ParamValues and RequestContext -------------------------------------------------

const ParamValues::Value& ParamValues::find(std::string_view name) const {
    // An optional parameter left out by the user is still stored, as monostate, so a name not
    // found here means that the handler asks for something its route doesn't declare.
    auto it = values_.find(name);
    if (it == values_.end()) throw std::logic_error("Parameter not declared: " + std::string(name));
    return it->second;
}

// Unlike the typed readers, this doesn't throw for an undeclared name. A text posted empty counts
// as a value, because convert stores it as an empty string.
bool ParamValues::has_value(std::string_view name) const {
    auto it = values_.find(name);
    return it != values_.end() && !std::holds_alternative<std::monostate>(it->second);
}

namespace {

// T must be exactly the stored alternative: nothing is converted, so asking for a double where an
// integer is stored throws.
template <typename T>
std::optional<T> optional_of(const ParamValues::Value& value, std::string_view name) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw std::logic_error("Parameter has another type: " + std::string(name));
}

}  // namespace

const std::string& ParamValues::text(std::string_view name) const {
    // The result is a reference, so an absent text needs an object that outlives the call; the
    // static one serves all calls.
    static const std::string empty;
    const auto& value = find(name);
    if (std::holds_alternative<std::monostate>(value)) return empty;
    if (const auto* v = std::get_if<std::string>(&value)) return *v;
    throw std::logic_error("Parameter is no text: " + std::string(name));
}

std::optional<std::int64_t> ParamValues::integer(std::string_view name) const {
    return optional_of<std::int64_t>(find(name), name);
}
std::optional<double> ParamValues::number(std::string_view name) const {
    return optional_of<double>(find(name), name);
}
std::optional<bool> ParamValues::flag(std::string_view name) const {
    return optional_of<bool>(find(name), name);
}

const std::vector<std::string>& ParamValues::list(std::string_view name) const {
    static const std::vector<std::string> empty;
    const auto& value = find(name);
    if (std::holds_alternative<std::monostate>(value)) return empty;
    if (const auto* v = std::get_if<std::vector<std::string>>(&value)) return *v;
    throw std::logic_error("Parameter is no list: " + std::string(name));
}

const UploadedFile* ParamValues::upload(std::string_view name) const {
    const auto& value = find(name);
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    if (const auto* v = std::get_if<const UploadedFile*>(&value)) return *v;
    throw std::logic_error("Parameter is no upload: " + std::string(name));
}

RequestServices& RequestContext::services() {
    // The factory receives this context and may read the request from it, but it must not call
    // services() itself: services_ is set only after it returns, so the call would start the
    // factory again. After take_services the pointer is null, and a further call would make new
    // services.
    if (!services_) {
        if (services_factory_ == nullptr || !*services_factory_) {
            throw std::logic_error("No request services registered");
        }
        services_ = (*services_factory_)(*this);
    }
    return *services_;
}

// --- declarations --------------------------------------------------------------------

ParamDecl query_param(std::string name, ParamType type, std::optional<std::string> default_text) {
    // A list is never required because no entries simply give an empty list; validate doesn't look
    // at a list's default either.
    bool required = !default_text && type != ParamType::text_list;
    return {std::move(name), ParamSource::query, type, required, std::move(default_text)};
}
ParamDecl query_optional(std::string name, ParamType type) {
    return {std::move(name), ParamSource::query, type, false, std::nullopt};
}
ParamDecl form_param(std::string name, ParamType type, std::optional<std::string> default_text) {
    bool required = !default_text && type != ParamType::text_list;
    return {std::move(name), ParamSource::form, type, required, std::move(default_text)};
}
ParamDecl form_optional(std::string name, ParamType type) {
    return {std::move(name), ParamSource::form, type, false, std::nullopt};
}
ParamDecl form_list(std::string name) {
    return {std::move(name), ParamSource::form, ParamType::text_list, false, std::nullopt};
}
ParamDecl name_param(std::string name, std::string label, std::optional<std::string> default_text) {
    return capped(form_param(std::move(name), ParamType::text, std::move(default_text)),
                  NAME_MAX_CHARS, std::move(label));
}
ParamDecl capped(ParamDecl decl, std::size_t max_chars, std::string label) {
    decl.max_chars = max_chars;
    // An empty label keeps the one already in the declaration, so a cap can be changed alone.
    if (!label.empty()) decl.label = std::move(label);
    return decl;
}
ParamDecl number_param(std::string name, std::string subject,
                       std::optional<std::string> default_text) {
    ParamDecl decl = form_param(std::move(name), ParamType::decimal, std::move(default_text));
    // The label opens a sentence here: refuse_missing appends " fehlt." to it, so it must be a
    // subject with its article, such as "Die Menge".
    decl.label = std::move(subject);
    return decl;
}
ParamDecl number_optional(std::string name, std::string subject) {
    ParamDecl decl = form_optional(std::move(name), ParamType::decimal);
    decl.label = std::move(subject);
    return decl;
}
ParamDecl upload_param(std::string name, bool required) {
    return {std::move(name), ParamSource::form, ParamType::upload, required, std::nullopt};
}

// --- table ---------------------------------------------------------------------------

std::vector<std::string_view> split_path(std::string_view path) {
    // The segments are views into path, so its text must outlive them. Empty segments are kept:
    // "/a/" gives {"a", ""} and therefore doesn't match the route "/a".
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

namespace {

bool is_parameter(std::string_view segment) {
    // More than two characters, so "{}" without a name is no parameter and add refuses it.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string_view parameter_name(std::string_view segment) {
    return segment.substr(1, segment.size() - 2);
}

// This suffix alone decides that a path value is a whole number: "quote_id" is read as one, while
// "_id" by itself stays text.
bool is_id_name(std::string_view name) { return name.size() > 3 && name.ends_with("_id"); }

std::optional<std::int64_t> read_integer(std::string_view text) {
    std::string_view v = trim_ascii(text);
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The whole text must be used up: "12a" stops at the "a" and gives no value. A number beyond
    // 64 bits reports an error and gives none either, instead of a cut-off value.
    if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return value;
}

std::optional<bool> read_flag(std::string_view text) {
    const std::string t = ascii_lower(trim_ascii(text));
    if (t == "true" || t == "1" || t == "on" || t == "yes" || t == "ja") return true;
    if (t == "false" || t == "0" || t == "off" || t == "no" || t == "nein") return false;
    // An unknown word is neither true nor false; convert turns it into a refusal, where
    // form_checkbox would read it as false.
    return std::nullopt;
}

// Each text completes "erwartet wird …" in refuse_invalid, so it has to fit that sentence.
const char* type_label(ParamType type) {
    switch (type) {
        case ParamType::integer:
            return "eine ganze Zahl";
        case ParamType::decimal:
        case ParamType::money:
            return "eine Zahl (zum Beispiel 0,45 oder 1'000.50)";
        case ParamType::boolean:
            return "ja oder nein";
        case ParamType::upload:
            return "eine Datei";
        default:
            return "ein Text";
    }
}

// Refusals name a field by its German label, never by its internal name.
[[noreturn]] void refuse_missing(const ParamDecl& decl) {
    const std::string label = refusal_label(decl.label, decl.name);
    // A number's label is the subject of a sentence ("Die Menge des Punktes").
    if (decl.type == ParamType::decimal || decl.type == ParamType::money)
        throw HttpError(400, label + " fehlt.");
    throw HttpError(400, "Angabe fehlt: " + label);
}

// Being noreturn lets convert end with this call without returning a value.
[[noreturn]] void refuse_invalid(const std::string& label, ParamType type) {
    throw HttpError(400,
                    "Ungültiger Wert für «" + label + "»: erwartet wird " + type_label(type) + ".");
}

void check_length(std::string_view text, std::size_t max_chars, const std::string& label,
                  const std::string& name) {
    // Every code point takes at least one byte, so a short text needs no count.
    if (text.size() <= max_chars || utf8_length(text) <= max_chars) return;
    throw HttpError(400, refusal_label(label, name) + " ist zu lang.");
}

std::string cleaned_text(const ParamDecl& decl, const std::string& raw) {
    // The cap applies to the cleaned text, which is also what the handler gets.
    std::string text = clean_posted_text(raw);
    check_length(text, decl.max_chars, decl.label, decl.name);
    return text;
}

// Covers the posted fields that validate doesn't convert, so a handler that reads the form itself
// is still held to a length. It only measures: the form keeps its raw values.
void check_undeclared_fields(const Route& route, const FormData& form) {
    for (const auto& field : form.fields()) {
        std::size_t max_chars = route.form_text_max_chars;
        std::string_view label;
        // An own cap is looked up first, so it also holds for a field that is declared as well;
        // such a field must then meet both limits.
        auto cap = std::find_if(route.text_caps.begin(), route.text_caps.end(),
                                [&](const TextCap& c) { return c.field == field.name; });
        if (cap != route.text_caps.end()) {
            max_chars = cap->max_chars;
            label = cap->label;
        } else if (std::any_of(route.params.begin(), route.params.end(), [&](const ParamDecl& d) {
                       return d.source == ParamSource::form && d.name == field.name;
                   })) {
            continue;  // checked with its declaration
        }
        // Zero means no cap. A value whose raw bytes already fit is passed without the cost of
        // cleaning it.
        if (max_chars == 0 || field.value.size() <= max_chars) continue;
        check_length(clean_posted_text(field.value), max_chars, std::string(label), field.name);
    }
}

// Converts one posted value into values; an empty value of a non-text type counts as
// absent (false).
bool convert(const ParamDecl& decl, const std::string& raw, ParamValues& values) {
    // An empty text is a value, so a text field posted empty neither takes its default nor counts
    // as missing. Lists and uploads never get here; validate handles them first.
    if (decl.type == ParamType::text) {
        values.set(decl.name, cleaned_text(decl, raw));
        return true;
    }
    // Number and yes/no fields left blank come as empty text; false lets validate go on to the
    // default or to "missing".
    if (trim_ascii(raw).empty()) return false;
    if (decl.type == ParamType::integer) {
        if (auto v = read_integer(raw)) return values.set(decl.name, *v), true;
    } else if (decl.type == ParamType::decimal || decl.type == ParamType::money) {
        // Typed as people write it here, and never beyond what prices stay exact for.
        const std::string subject = refusal_label(decl.label, decl.name);
        if (auto v = typed_number(raw, NumberField{subject}))
            return values.set(decl.name, *v), true;
        return false;
    } else if (decl.type == ParamType::boolean) {
        if (auto v = read_flag(raw)) return values.set(decl.name, *v), true;
    }
    // Reached when a whole number or a yes/no value was posted but can't be read. A default isn't
    // used then, so a typing error is reported rather than replaced.
    refuse_invalid(refusal_label(decl.label, decl.name), decl.type);
}

}  // namespace

// All checks come before the insertion, so a refused route leaves the table as it was. Two
// positions may hold the same method and path; match then takes the lower one.
void RouteTable::add(int position, Route route) {
    if (routes_.contains(position)) {
        throw std::logic_error("Route position taken: " + std::to_string(position));
    }
    if (route.path.empty() || route.path.front() != '/' || !route.handler) {
        throw std::logic_error("Malformed route: " + route.path);
    }
    // A kind set by the route wins; otherwise the path decides, so later readers find a kind on
    // each stored route.
    if (!route.kind) route.kind = route_kind_of_path(route.path);
    Entry entry;
    for (auto segment : split_path(route.path)) {
        // A brace is allowed only around a whole segment: "{id}" passes, "x{id}" throws instead of
        // being compared as literal text.
        if (segment.find_first_of("{}") != std::string_view::npos && !is_parameter(segment)) {
            throw std::logic_error("Malformed route: " + route.path);
        }
        // Copied into strings of its own, because the views point into route.path, which is moved
        // away below.
        entry.segments.emplace_back(segment);
    }
    entry.route = std::move(route);
    routes_.emplace(position, std::move(entry));
}

std::vector<RouteTable::Listed> RouteTable::listing() const {
    // The map is ordered by position, so the rows come out ascending whatever the order of adding.
    std::vector<Listed> rows;
    for (const auto& [position, entry] : routes_) {
        rows.push_back({position, entry.route.method, entry.route.path, entry.route.name});
    }
    return rows;
}

void RouteBindings::bind(std::string name, RouteBinding binding) {
    if (!binding.handler) throw std::logic_error("Empty handler bound: " + name);
    // A second binding throws instead of replacing the first, so two modules can't silently claim
    // the same handler name.
    if (bindings_.contains(name)) throw std::logic_error("Handler bound twice: " + name);
    bindings_.emplace(std::move(name), std::move(binding));
}

const RouteBinding* RouteBindings::find(std::string_view name) const {
    auto it = bindings_.find(name);
    return it == bindings_.end() ? nullptr : &it->second;
}

std::vector<std::string> RouteBindings::names() const {
    std::vector<std::string> names;
    for (const auto& [name, binding] : bindings_) names.push_back(name);
    return names;
}

void add_bound_routes(RouteTable& routes, std::span<const RouteRow> rows,
                      const RouteBindings& bindings) {
    // Checked for all bindings before the first route is added, so a mistyped name stops the
    // assembly with the table still untouched.
    for (const auto& name : bindings.names()) {
        bool listed = std::any_of(rows.begin(), rows.end(),
                                  [&](const RouteRow& row) { return row.handler == name; });
        if (!listed) throw std::logic_error("Handler bound to no route: " + name);
    }
    for (const auto& row : rows) {
        const RouteBinding* binding = bindings.find(row.handler);
        if (binding == nullptr) continue;
        routes.add(row.position,
                   Route{std::string(row.method), std::string(row.path), std::string(row.handler),
                         binding->handler, binding->params, binding->body_limit,
                         binding->upload_limits, binding->text_caps, binding->form_text_max_chars,
                         binding->read_only || binding->without_transaction,
                         binding->without_transaction});
    }
}

// Goes through the routes by ascending position, so a literal path such as "/x/new" must stand
// before "/x/{name}" to be reached. The returned route points into the table, which must outlive
// the result.
RouteMatch RouteTable::match(std::string_view method, std::string_view path) const {
    RouteMatch result;
    if (path.empty() || path.front() != '/') return result;
    auto segments = split_path(path);
    for (const auto& [position, entry] : routes_) {
        if (entry.segments.size() != segments.size()) continue;
        // Fresh for each route, so values of a route that fits only in part don't leak into the
        // next.
        std::map<std::string, std::string> values;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            const auto& pattern = entry.segments[i];
            if (is_parameter(pattern)) {
                // A parameter needs some text: "/x/" doesn't match "/x/{name}".
                fits = !segments[i].empty();
                if (fits) values.emplace(parameter_name(pattern), segments[i]);
            } else {
                fits = pattern == segments[i];
            }
        }
        if (!fits) continue;
        // The search goes on when just the method differs, since a later route may have the same
        // path with the right one. If none does, this flag stays set and tells a wrong method from
        // an unknown path.
        result.path_matched = true;
        if (entry.route.method == method) {
            result.route = &entry.route;
            result.path_values = std::move(values);
            return result;
        }
    }
    return result;
}

// Path values are stored first, so a declared parameter with the same name replaces one.
ParamValues RouteTable::validate(const Route& route, const RouteMatch& match,
                                 const Request& request) {
    ParamValues values;
    for (const auto& [name, raw] : match.path_values) {
        if (is_id_name(name)) {
            auto id = read_integer(raw);
            // read_integer trims its text, so blanks and tabs are refused here: " 7" must not
            // become a second address for 7.
            if (!id || raw.find_first_of(" \t") != std::string::npos)
                refuse_invalid("Nummer in der Adresse", ParamType::integer);
            values.set(name, *id);
        } else {
            values.set(name, raw);
        }
    }
    for (const auto& decl : route.params) {
        const FormData& source = decl.source == ParamSource::query ? request.query : request.form;
        if (decl.type == ParamType::text_list) {
            std::vector<std::string> texts;
            for (const auto& raw : source.get_all(decl.name))
                texts.push_back(cleaned_text(decl, raw));
            values.set(decl.name, std::move(texts));
            continue;
        }
        if (decl.type == ParamType::upload) {
            const UploadedFile* file = request.file(decl.name);
            if (file == nullptr && decl.required) refuse_missing(decl);
            // An absent file is stored as monostate, not as a null pointer, so that has_value
            // gives false. A present one points into the request, which must outlive the values.
            values.set(decl.name,
                       file == nullptr ? ParamValues::Value() : ParamValues::Value(file));
            continue;
        }
        auto raw = source.get(decl.name);
        // A field can yield no value although it was posted. For an integer with default "1", both
        // a missing field and a blank one end at 1, "5" gives 5, and "x" throws inside convert.
        if (raw && convert(decl, *raw, values)) continue;
        if (decl.default_text && convert(decl, *decl.default_text, values)) continue;
        if (decl.required) refuse_missing(decl);
        // Records the absence, so the typed readers return no value instead of throwing for an
        // undeclared name.
        values.set(decl.name, std::monostate());
    }
    // Runs last, so a refusal of a declared field is reported before one of an undeclared field.
    check_undeclared_fields(route, request.form);
    return values;
}

}  // namespace zelmo::core
