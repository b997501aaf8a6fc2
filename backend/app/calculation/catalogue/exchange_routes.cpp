/*
 * Serves the catalogue as a download and takes it back as an upload. An upload is decoded, its
 * format tag is turned into a history label, and then a snapshot, the import and the commit follow
 * in one session. The settings import first checks whether the file would change anything and may
 * stop there. Errors in the file arrive as ImportError and leave as HTTP 400 with the same text.
 */
#include <nlohmann/json.hpp>

#include "app/calculation/catalogue/catalogue_exchange.h"
#include "app/calculation/catalogue/exchange_pages.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/calculation/history/history_writers.h"
#include "app/core/accounts/current_user.h"
#include "app/core/accounts/request_services.h"
#include "app/core/web/http_error.h"
#include "app/core/web/page_helpers.h"

namespace zelmo::calculation {

using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// The label of the history entry follows the file's tag; its snapshot always holds
// the whole catalogue, since any file may change categories, parameters and articles.
std::string_view import_label(const json& catalogue) {
    const auto it = catalogue.find("format");
    // The type is checked first because get<std::string> throws json's own error on a number or an
    // object, which the handlers do not turn into a 400.
    const std::string tag = it != catalogue.end() && it->is_string() ? it->get<std::string>() : "";
    if (tag == CATALOG_FORMAT) return "Vor Katalog-Import";
    if (tag == PRICING_FORMAT) return "Vor Parameter-Import";
    if (tag == PRODUCTS_FORMAT) return "Vor Artikel-Import";
    throw HttpError(400, "Import-Datei passt nicht zu Zelmo Zavovez.");
}

// Missing, null, false, 0, "", [] and {} all count as nothing to import; the text "0" or a list
// with one entry does not.
bool missing_or_false_like(const json& catalogue, std::string_view key) {
    const auto it = catalogue.find(key);
    if (it == catalogue.end() || it->is_null()) return true;
    if (it->is_boolean()) return !it->get<bool>();
    if (it->is_number()) return it->get<double>() == 0.0;
    if (it->is_string() || it->is_array() || it->is_object()) return it->empty();
    return false;
}

json uploaded_catalogue(RequestContext& ctx) {
    const UploadedFile* upload = ctx.params.upload("import_file");
    if (upload == nullptr) throw HttpError(400, "Import-Datei fehlt.");
    try {
        return decode_catalog_upload(upload->content);
    } catch (const ImportError& error) {
        throw HttpError(400, error.what());
    }
}

void import_with_history(RequestContext& ctx, const User& user, const json& catalogue,
                         std::string_view label) {
    DbSession& session = request_db(ctx);
    try {
        // The snapshot comes before the import so that it holds the catalogue as it was. Both are
        // committed together below; a refused import throws before the commit is reached.
        create_pricing_history_snapshot(session, user, label, "catalog", "import");
        import_catalog_payload(session, user, catalogue);
    } catch (const ImportError& error) {
        throw HttpError(400, error.what());
    }
    clear_parameter_index_cache(user.id);
    session.commit();
}

Response catalogue_download(RequestContext& ctx) {
    const User& user = current_user(ctx);
    Response response;
    response.content_type = "application/json";
    response.body = catalog_export_text(request_db(ctx), user);
    response.set_header("Content-Disposition", attachment_disposition(CATALOG_FILENAME));
    return response;
}

Response export_products_csv(RequestContext& ctx) {
    const User& user = current_user(ctx);
    return csv_download_response(PRODUCTS_CSV_FILENAME, PRODUCTS_CSV_HEADINGS,
                                 products_csv_rows(request_db(ctx), user));
}

Response import_settings(RequestContext& ctx) {
    const User& user = current_user(ctx);
    const json catalogue = uploaded_catalogue(ctx);
    // Taken before anything is written, so a file with an unknown tag is refused without leaving a
    // history entry.
    const std::string_view label = import_label(catalogue);
    std::vector<ParameterSpec> specs;
    try {
        specs = catalog_parameter_specs(catalogue);
    } catch (const ImportError& error) {
        throw HttpError(400, error.what());
    }
    // A file with "categories": [], no "products" and parameters equal to the stored ones ends
    // here, without snapshot or commit. One listed category is enough to go on to the import. The
    // comparison stands last because it needs the database, and the two cheap checks can spare it.
    if (missing_or_false_like(catalogue, "categories") &&
        missing_or_false_like(catalogue, "products") &&
        catalog_parameters_match_existing(request_db(ctx), user, specs))
        return Response::redirect("/settings?import_status=unchanged");
    import_with_history(ctx, user, catalogue, label);
    return Response::redirect("/settings?import_status=success");
}

// Unlike the settings import this makes no comparison, so uploading the same file twice adds a
// second history entry.
Response import_products(RequestContext& ctx) {
    const User& user = current_user(ctx);
    const json catalogue = uploaded_catalogue(ctx);
    import_with_history(ctx, user, catalogue, import_label(catalogue));
    return Response::redirect("/products?import_status=success");
}

RouteBinding import_binding(Handler handler) {
    const std::string too_large(CATALOG_TOO_LARGE);
    // The whole body may be 1 MiB (1048576 bytes) larger than the file, which leaves room for the
    // multipart boundaries and headers: a file of exactly the permitted size is not refused by the
    // body limit. Both limits answer with the same text and status 400.
    return {std::move(handler),
            {upload_param("import_file", true)},
            BodyLimit{MAX_CATALOG_IMPORT_BYTES + 1024 * 1024, 400, too_large},
            {UploadLimit{"import_file", MAX_CATALOG_IMPORT_BYTES, too_large, 400}}};
}

}  // namespace

void bind_exchange_routes(RouteBindings& bindings) {
    // Both exports hand out the same complete catalogue under the same file name.
    bindings.bind("export_settings", {catalogue_download});
    bindings.bind("export_products", {catalogue_download});
    bindings.bind("export_products_csv", {export_products_csv});
    bindings.bind("import_settings", import_binding(import_settings));
    bindings.bind("import_products", import_binding(import_products));
}

}  // namespace zelmo::calculation
