// The route table is data: these tests hold it to the fixed order of positions and
// hold the assembled application to it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/assembly/route_positions.h"
#include "support/backend_server.h"

namespace zelmo::core::testing {
namespace {

// Position, method, path, handler name, owner: the table as it is fixed, one row a line.
constexpr std::string_view FIXED_TABLE =
    "1 GET /robots.txt robots_txt core/web\n"
    "2 GET /sitemap.xml sitemap_xml core/web\n"
    "3 GET /health/ health core/web\n"
    "4 GET /health health core/web\n"
    "5 GET /login login_form core/accounts\n"
    "6 POST /login login_submit core/accounts\n"
    "7 GET /register register core/accounts\n"
    "8 GET /auth/login keycloak_login core/accounts\n"
    "9 GET /auth/callback keycloak_callback core/accounts\n"
    "10 GET /account/return account_return core/accounts\n"
    "11 OPTIONS /account/session.json account_session_options core/accounts\n"
    "12 GET /account/session.json account_session_json core/accounts\n"
    "13 GET /local-logout local_logout core/accounts\n"
    "14 GET /logout logout core/accounts\n"
    "15 GET / landing core/general\n"
    "16 GET /setup desktop_setup core/general\n"
    "17 POST /setup save_desktop_setup core/general\n"
    "18 GET /dashboard dashboard core/general\n"
    "19 GET /categories categories_page calculation/catalogue\n"
    "20 GET /products products_page calculation/catalogue\n"
    "21 POST /settings/categories create_category calculation/catalogue\n"
    "22 POST /settings/subcategories create_subcategory calculation/catalogue\n"
    "23 POST /settings/categories/rename rename_category calculation/catalogue\n"
    "24 POST /settings/categories/delete delete_category calculation/catalogue\n"
    "25 POST /settings/categories/delete-selected delete_selected_categories "
    "calculation/catalogue\n"
    "26 POST /settings/categories/delete-all delete_all_categories calculation/catalogue\n"
    "27 POST /settings/subcategories/rename rename_subcategory calculation/catalogue\n"
    "28 POST /settings/subcategories/move move_subcategory calculation/catalogue\n"
    "29 POST /settings/subcategories/delete delete_subcategory calculation/catalogue\n"
    "30 POST /settings/subcategories/delete-selected delete_selected_subcategories "
    "calculation/catalogue\n"
    "31 POST /settings/subcategories/delete-category delete_subcategories_for_category "
    "calculation/catalogue\n"
    "32 POST /settings/subcategories/delete-all delete_all_subcategories calculation/catalogue\n"
    "33 GET /settings/subparameters subparameter_presets_page calculation/catalogue\n"
    "34 POST /settings/subparameters create_subparameter_preset calculation/catalogue\n"
    "35 POST /settings/subparameters/all/delete delete_all_subparameter_presets "
    "calculation/catalogue\n"
    "36 POST /settings/subparameters/{preset_id} update_subparameter_preset calculation/catalogue\n"
    "37 POST /settings/subparameters/{preset_id}/delete delete_subparameter_preset "
    "calculation/catalogue\n"
    "38 GET /descriptions description_parameters_page calculation/catalogue\n"
    "39 POST /descriptions create_description_parameter calculation/catalogue\n"
    "40 POST /descriptions/{description_id}/move move_description_parameter calculation/catalogue\n"
    "41 POST /descriptions/{description_id} update_description_parameter calculation/catalogue\n"
    "42 POST /descriptions/{description_id}/delete delete_description_parameter "
    "calculation/catalogue\n"
    "43 GET /settings/backups backups_page core/backup\n"
    "44 POST /settings/backups/create create_backup_route core/backup\n"
    "45 GET /settings/backups/{filename} download_backup core/backup\n"
    "46 POST /settings/backups/restore restore_backup_route core/backup\n"
    "47 GET /settings/about/open/{folder_name} open_about_folder core/general\n"
    "48 GET /settings/about about_zelmo core/general\n"
    "49 GET /settings settings calculation/catalogue\n"
    "50 POST /settings/parameters/delete-all delete_all_parameters calculation/catalogue\n"
    "51 GET /settings/history pricing_history_page calculation/history\n"
    "52 POST /settings/history/delete-old delete_old_pricing_history calculation/history\n"
    "53 POST /settings/history/{history_id}/restore restore_pricing_history calculation/history\n"
    "54 POST /settings/history/{history_id}/restore/{area_key} restore_pricing_history_area "
    "calculation/history\n"
    "55 GET /settings/pdf pdf_settings_page rendering\n"
    "56 POST /settings/pdf update_pdf_settings rendering\n"
    "57 POST /settings/pdf/logo/delete delete_logo rendering\n"
    "58 POST /settings/pdf/font/delete delete_custom_font rendering\n"
    "59 POST /settings/pdf/templates create_text_template rendering\n"
    "60 POST /settings/pdf/templates/{template_id} update_text_template rendering\n"
    "61 POST /settings/pdf/templates/{template_id}/delete delete_text_template rendering\n"
    "62 POST /settings/products create_product calculation/catalogue\n"
    "63 GET /settings/products/export export_products calculation/catalogue\n"
    "64 GET /settings/products/export.csv export_products_csv calculation/catalogue\n"
    "65 POST /settings/products/import import_products calculation/catalogue\n"
    "66 POST /settings/products/delete-all delete_all_products calculation/catalogue\n"
    "67 GET /settings/products/{product_id} product_detail calculation/catalogue\n"
    "68 POST /settings/products/{product_id} update_product calculation/catalogue\n"
    "69 POST /settings/products/{product_id}/parameters add_product_parameter "
    "calculation/catalogue\n"
    "70 POST /settings/products/{product_id}/parameters/{link_id} update_product_parameter "
    "calculation/catalogue\n"
    "71 POST /settings/products/{product_id}/parameters/{link_id}/delete delete_product_parameter "
    "calculation/catalogue\n"
    "72 POST /settings/products/{product_id}/tier-prices update_product_tier_prices "
    "calculation/catalogue\n"
    "73 POST /settings/products/{product_id}/delete delete_product calculation/catalogue\n"
    "74 POST /settings/parameters create_parameter calculation/catalogue\n"
    "75 GET /settings/parameters/{parameter_id} curve_editor calculation/catalogue\n"
    "76 POST /settings/parameters/{parameter_id} update_parameter calculation/catalogue\n"
    "77 GET /settings/export export_settings calculation/catalogue\n"
    "78 POST /settings/import import_settings calculation/catalogue\n"
    "79 POST /settings/parameters/{parameter_id}/points add_point calculation/catalogue\n"
    "80 POST /settings/parameters/{parameter_id}/points/{point_id} update_point "
    "calculation/catalogue\n"
    "81 POST /settings/parameters/{parameter_id}/points/{point_id}/delete delete_point "
    "calculation/catalogue\n"
    "82 POST /settings/parameters/{parameter_id}/delete delete_parameter calculation/catalogue\n"
    "83 POST /calculate/preview calculate_preview calculation/calculate\n"
    "84 POST /calculate/products save_calculation_as_product calculation/calculate\n"
    "85 GET /calculate calculate calculation/calculate\n"
    "86 POST /quotes create_quote sales/quotes\n"
    "87 GET /quotes/{quote_id}/recalculate recalculate_quote sales/quotes\n"
    "88 GET /quotes quotes sales/quotes\n"
    "89 GET /quotes/export.csv export_quotes_csv sales/search\n"
    "90 GET /quotes/{quote_id} quote_detail sales/quotes\n"
    "91 POST /quotes/{quote_id}/item-quantities update_quote_item_quantities sales/quotes\n"
    "92 POST /quotes/{quote_id}/details update_quote_details sales/quotes\n"
    "93 POST /documents/{document_type}/{document_id}/pdf-components update_pdf_component_display "
    "rendering\n"
    "94 POST /documents/{document_type}/{document_id}/pdf/refresh refresh_document_pdf rendering\n"
    "95 POST /quotes/{quote_id}/delete delete_quote sales/quotes\n"
    "96 POST /quotes/{quote_id}/pdf/refresh refresh_quote_pdf rendering\n"
    "97 GET /quotes/{quote_id}/pdf quote_pdf_preview rendering\n"
    "98 GET /quotes/{quote_id}/pdf/download quote_pdf_download rendering\n"
    "99 GET /quotes/{quote_id}/word quote_word_document rendering\n"
    "100 POST /quotes/{quote_id}/invoice create_invoice_from_quote sales/invoices\n"
    "101 POST /quotes/{quote_id}/delivery create_delivery_note sales/delivery_notes\n"
    "102 POST /delivery-notes/{note_id}/invoice create_invoice_from_delivery sales/delivery_notes\n"
    "103 GET /delivery-notes delivery_notes sales/delivery_notes\n"
    "104 GET /delivery-notes/{note_id} delivery_note_detail sales/delivery_notes\n"
    "105 POST /delivery-notes/{note_id}/delete delete_delivery_note sales/delivery_notes\n"
    "106 GET /delivery-notes/{note_id}/pdf delivery_pdf_preview rendering\n"
    "107 GET /delivery-notes/{note_id}/pdf/download delivery_pdf_download rendering\n"
    "108 GET /delivery-notes/{note_id}/word delivery_word_document rendering\n"
    "109 GET /customers customers_page sales/customers\n"
    "110 POST /customers create_customer sales/customers\n"
    "111 GET /customers/export export_customers sales/customers\n"
    "112 GET /customers/export.csv export_customers_csv sales/customers\n"
    "113 POST /customers/import import_customers sales/customers\n"
    "114 GET /customers/{customer_id} customer_detail sales/customers\n"
    "115 POST /customers/{customer_id} update_customer sales/customers\n"
    "116 POST /customers/{customer_id}/delete delete_customer sales/customers\n"
    "117 GET /document-presets document_presets_page sales/presets\n"
    "118 POST /document-presets create_document_preset sales/presets\n"
    "119 POST /document-presets/{preset_id} update_document_preset sales/presets\n"
    "120 POST /document-presets/{preset_id}/delete delete_document_preset sales/presets\n"
    "121 POST /quotes/{quote_id}/work-order create_work_order sales/work_orders\n"
    "122 GET /work-orders work_orders_page sales/work_orders\n"
    "123 GET /work-orders/export.csv export_work_orders_csv sales/search\n"
    "124 GET /work-orders/{order_id} work_order_detail sales/work_orders\n"
    "125 GET /work-orders/{order_id}/pdf work_order_pdf_preview rendering\n"
    "126 GET /work-orders/{order_id}/pdf/download work_order_pdf_download rendering\n"
    "127 GET /work-orders/{order_id}/word work_order_word_document rendering\n"
    "128 POST /work-orders/{order_id} update_work_order sales/work_orders\n"
    "129 POST /work-orders/{order_id}/delete delete_work_order sales/work_orders\n"
    "130 GET /invoices invoices_page sales/invoices\n"
    "131 GET /invoices/export.csv export_invoices_csv sales/search\n"
    "132 GET /invoices/{invoice_id} invoice_detail sales/invoices\n"
    "133 GET /invoices/{invoice_id}/pdf invoice_pdf_preview rendering\n"
    "134 GET /invoices/{invoice_id}/pdf/download invoice_pdf_download rendering\n"
    "135 GET /invoices/{invoice_id}/word invoice_word_document rendering\n"
    "136 POST /invoices/{invoice_id}/remaining-invoice create_remaining_invoice sales/invoices\n"
    "137 POST /invoices/{invoice_id}/payments add_invoice_payment sales/invoices\n"
    "138 POST /invoices/{invoice_id}/payments/{payment_id}/delete delete_invoice_payment "
    "sales/invoices\n"
    "139 POST /invoices/{invoice_id}/due-date update_invoice_due_date sales/invoices\n"
    "140 POST /invoices/{invoice_id}/status update_invoice_status sales/invoices\n"
    "141 POST /invoices/{invoice_id}/delete delete_invoice sales/invoices\n"
    "142 GET /search global_search sales/search\n"
    "143 GET /agb terms core/general\n"
    "144 GET /datenschutz privacy core/general\n";

// Cuts the fixed table into one string per row, without the line break, for both table tests. A
// row that is wrapped in the source still comes out whole, because the compiler joins adjacent
// literals. Row 25 is written in two pieces, but only the second ends in a line break, so it
// yields one string ending in "delete_selected_categories calculation/catalogue". A new wrapped
// row needs the space at the end of its first piece and no line break there, or it would split or
// run together.
std::vector<std::string> fixed_rows() {
    std::vector<std::string> rows;
    // The stream needs a std::string, so the view is copied first. The outer braces matter: with
    // round brackets this line would declare a function named in that takes a parameter called
    // FIXED_TABLE, and the loop below would not compile.
    std::istringstream in{std::string(FIXED_TABLE)};
    // std::getline drops the line break, and the break after the last row does not produce an
    // extra empty string. The number of strings is therefore the number of rows, which the size
    // check in the first test relies on. A blank line inside the literal would count as a row.
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

// Writes a table row in the same form as a line of the fixed table, so the two can be compared as
// plain text and a failure prints both in full. The separator is a single space and nothing
// follows the owner. For the third row this gives "3 GET /health/ health core/web".
std::string row_text(const RouteRow& row) {
    // The first operand has to be a std::string for the chain of plus signs to work, and
    // std::to_string provides it. The explicit conversions of the other fields are there because a
    // std::string does not take a string view through plus before C++26.
    return std::to_string(row.position) + " " + std::string(row.method) + " " +
           std::string(row.path) + " " + std::string(row.handler) + " " + std::string(row.owner);
}

// Compares the table with its written copy row by row, including the owner, which the assembled
// listing further down leaves out. Order matters because some literal paths are also covered by a
// pattern: GET /quotes/export.csv is at 89 and GET /quotes/{quote_id} at 90. Where rows are tried
// in order, swapping them would send the export to the detail page with "export.csv" as the id. A
// deliberate change to the table has to be made in the literal above as well.
TEST(RouteTableData, HoldsEveryPositionInItsFixedOrder) {
    const auto fixed = fixed_rows();
    // This check is fatal, unlike the ones in the loop: with different sizes the test ends here.
    // The loop runs to the size of the literal and uses the same index on ROUTE_TABLE, so a
    // shorter table would otherwise be read past its end.
    ASSERT_EQ(fixed.size(), zelmo::ROUTE_TABLE.size());
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        // A mismatch is recorded and the loop goes on, so one run lists all differing rows; two
        // swapped rows show up as two failures. The index starts at 0 while positions start at 1,
        // hence the added one: index 44 is reported as row 45. The position is part of the
        // compared text, so a row in the right place with a wrong number fails too.
        EXPECT_EQ(row_text(zelmo::ROUTE_TABLE[i]), fixed[i]) << "row " << i + 1;
    }
}

// The handlers built so far; every other row waits for its module.
const std::set<std::string> BUILT_HANDLERS = {"robots_txt",
                                              "sitemap_xml",
                                              "health",
                                              "login_form",
                                              "login_submit",
                                              "register",
                                              "keycloak_login",
                                              "keycloak_callback",
                                              "account_return",
                                              "account_session_options",
                                              "account_session_json",
                                              "local_logout",
                                              "logout",
                                              "landing",
                                              "desktop_setup",
                                              "save_desktop_setup",
                                              "dashboard",
                                              "categories_page",
                                              "products_page",
                                              "create_category",
                                              "create_subcategory",
                                              "rename_category",
                                              "delete_category",
                                              "delete_selected_categories",
                                              "delete_all_categories",
                                              "rename_subcategory",
                                              "move_subcategory",
                                              "delete_subcategory",
                                              "delete_selected_subcategories",
                                              "delete_subcategories_for_category",
                                              "delete_all_subcategories",
                                              "create_product",
                                              "delete_all_products",
                                              "product_detail",
                                              "update_product",
                                              "add_product_parameter",
                                              "update_product_parameter",
                                              "delete_product_parameter",
                                              "update_product_tier_prices",
                                              "delete_product",
                                              "subparameter_presets_page",
                                              "create_subparameter_preset",
                                              "delete_all_subparameter_presets",
                                              "update_subparameter_preset",
                                              "delete_subparameter_preset",
                                              "description_parameters_page",
                                              "create_description_parameter",
                                              "move_description_parameter",
                                              "update_description_parameter",
                                              "delete_description_parameter",
                                              "settings",
                                              "delete_all_parameters",
                                              "create_parameter",
                                              "curve_editor",
                                              "update_parameter",
                                              "add_point",
                                              "update_point",
                                              "delete_point",
                                              "delete_parameter",
                                              "backups_page",
                                              "create_backup_route",
                                              "download_backup",
                                              "restore_backup_route",
                                              "open_about_folder",
                                              "about_zelmo",
                                              "pricing_history_page",
                                              "delete_old_pricing_history",
                                              "restore_pricing_history",
                                              "restore_pricing_history_area",
                                              "export_products",
                                              "export_products_csv",
                                              "import_products",
                                              "export_settings",
                                              "import_settings",
                                              "create_quote",
                                              "recalculate_quote",
                                              "quotes",
                                              "quote_detail",
                                              "update_quote_item_quantities",
                                              "update_quote_details",
                                              "delete_quote",
                                              "terms",
                                              "privacy",
                                              "customers_page",
                                              "create_customer",
                                              "export_customers",
                                              "export_customers_csv",
                                              "import_customers",
                                              "customer_detail",
                                              "update_customer",
                                              "delete_customer",
                                              "document_presets_page",
                                              "create_document_preset",
                                              "update_document_preset",
                                              "delete_document_preset",
                                              "global_search",
                                              "export_quotes_csv",
                                              "export_work_orders_csv",
                                              "export_invoices_csv",
                                              "refresh_document_pdf",
                                              "refresh_quote_pdf",
                                              "quote_pdf_preview",
                                              "quote_pdf_download",
                                              "quote_word_document",
                                              "delivery_pdf_preview",
                                              "delivery_pdf_download",
                                              "delivery_word_document",
                                              "work_order_pdf_preview",
                                              "work_order_pdf_download",
                                              "work_order_word_document",
                                              "invoice_pdf_preview",
                                              "invoice_pdf_download",
                                              "invoice_word_document",
                                              "create_invoice_from_quote",
                                              "create_delivery_note",
                                              "create_invoice_from_delivery",
                                              "delivery_notes",
                                              "delivery_note_detail",
                                              "delete_delivery_note",
                                              "create_work_order",
                                              "work_orders_page",
                                              "work_order_detail",
                                              "update_work_order",
                                              "delete_work_order",
                                              "invoices_page",
                                              "invoice_detail",
                                              "create_remaining_invoice",
                                              "add_invoice_payment",
                                              "delete_invoice_payment",
                                              "update_invoice_due_date",
                                              "update_invoice_status",
                                              "delete_invoice",
                                              "calculate_preview",
                                              "save_calculation_as_product",
                                              "calculate",
                                              "pdf_settings_page",
                                              "update_pdf_settings",
                                              "delete_logo",
                                              "delete_custom_font",
                                              "create_text_template",
                                              "update_text_template",
                                              "delete_text_template",
                                              "update_pdf_component_display"};

// Starts the application and compares the routes it really registered with the fixed table,
// reduced to the names in BUILT_HANDLERS. The check works in both directions: a listed handler
// that the application does not register fails, and so does a registered one that is not listed.
// Whoever adds a handler therefore extends the set together with the table.
TEST(RouteTableData, TheAssembledTableIsTheFixedTableWithTheBuiltHandlers) {
    BackendServer server;
    // Both sides are built as "position method path handler" with single spaces. The two formats
    // have to stay identical, since the final check compares text and not fields.
    std::vector<std::string> expected;
    for (const auto& line : fixed_rows()) {
        // Splitting at white space is enough because no field of a row contains a space; the path
        // parameters are written as {quote_id} and the like. Each row gets a new stream, so the
        // end-of-input state of one row cannot spill over into the next.
        std::istringstream fields(line);
        std::string position, method, path, handler;
        // Only four of the five fields are read. The owner stays in the stream unread, because the
        // listing is compared without it. From "3 GET /health/ health core/web" the four values
        // are 3, GET, /health/ and health.
        fields >> position >> method >> path >> handler;
        // The filter goes by handler name and not by position, so one name can let several rows
        // through: "health" stands once in the set but admits positions 3 and 4. Rows keep their
        // original numbers when others are left out, so a gap in the built handlers would show as
        // a gap in the positions.
        if (BUILT_HANDLERS.contains(handler))
            expected.push_back(position + " " + method + " " + path + " " + handler);
    }
    std::vector<std::string> assembled;
    // The listing is taken from the running backend and copied in the order it comes, without
    // sorting. Sorting here would hide routes that were registered in the wrong order.
    for (const auto& route : server.backend().app->routes().listing()) {
        assembled.push_back(std::to_string(route.position) + " " + route.method + " " + route.path +
                            " " + route.name);
    }
    // Comparing whole vectors checks the count, the order and the text of the entries at once. A
    // route registered twice, one that is missing or one at a different place makes the vectors
    // unequal.
    EXPECT_EQ(assembled, expected);
}

// The path used here fits two rows that differ in method. Position 46 has it literally, but for
// POST; position 45 is GET /settings/backups/{filename}, which takes "restore" as the file name. A
// GET must therefore end in the download handler, and that handler finds no backup of this name.
TEST(RouteTableData, ARowWithoutAHandlerNeverMatches) {
    BackendServer server;
    // Position 45 is built: its path answers, also for a name the table places later.
    EXPECT_EQ(server.client().Get("/settings/backups/restore")->status, 404);
    // The status alone would not show who answered, since a path without any route can give a 404
    // as well. The German text, "Backup not found", ties the answer to the backup lookup. It is
    // compared exactly, so a change of wording in the handler has to be repeated here.
    EXPECT_EQ(server.client().Get("/settings/backups/restore")->body, "Backup nicht gefunden");
}

// Works on a small table of its own, without a server, and follows a binding from its name to the
// listed routes and to a match. The handlers are never run; the test looks only at what is
// registered, what is matched and what is refused.
TEST(RouteBindingsTest, BindsByNameAndRefusesNamesOutsideTheTable) {
    // The three rows cover the cases that matter: "first" appears twice, so one binding has to
    // serve two rows, and "second" stays unbound between them. Rows 1 and 2 share the path /a with
    // different methods, which the two checks on match below need. Static storage keeps the rows
    // alive for the whole run, whatever the tables hold on to.
    static constexpr RouteRow rows[] = {{1, "GET", "/a", "first", "test"},
                                        {2, "POST", "/a", "second", "test"},
                                        {3, "GET", "/b/{item_id}", "first", "test"}};
    auto answer = [](std::string text) {
        // The text is captured by copy because the handler outlives this call. A capture by
        // reference would point to a parameter that is gone once answer returns.
        return [text](RequestContext&) { return Response::text(text); };
    };
    RouteBindings bindings;
    bindings.bind("first", {answer("one")});
    // A second binding for a name is refused instead of replacing the first one, so two modules
    // cannot silently claim the same handler name.
    EXPECT_THROW(bindings.bind("first", {answer("again")}), std::logic_error);
    // A name without any handler is refused at once. The refused call must also leave no trace:
    // "empty" is not in the rows, so if it stayed among the bindings, add_bound_routes below would
    // throw as it does for "typo".
    EXPECT_THROW(bindings.bind("empty", {}), std::logic_error);

    RouteTable table;
    // Goes through the rows and registers those whose name is bound. An unbound row such as
    // "second" is skipped without an error, while a binding without a row is an error, as the end
    // of this test shows.
    add_bound_routes(table, rows, bindings);
    const auto listing = table.listing();
    // Fatal on purpose, because the next lines index the first two entries. The two entries are
    // rows 1 and 3, both served by the single binding of "first".
    ASSERT_EQ(listing.size(), 2u);  // "second" is not bound
    EXPECT_EQ(listing[0].position, 1);
    // The second entry is the row at position 3. The skipped row leaves no empty slot in the
    // listing, so an index in the listing is not the same as a position in the table.
    EXPECT_EQ(listing[1].path, "/b/{item_id}");
    // No route is returned although the rows contain POST /a, because that row was never
    // registered. The match still reports the path as known, since GET /a was, and this is what
    // separates a wrong method from an unknown path.
    EXPECT_EQ(table.match("POST", "/a").route, nullptr);
    EXPECT_TRUE(table.match("POST", "/a").path_matched);  // 405 beside the built GET

    // Binding an unknown name succeeds, as bind is given no rows to check it against. The mistake
    // comes to light only when the bindings meet the table.
    bindings.bind("typo", {answer("x")});
    // A fresh table keeps the last check to one cause. Registering into the first table again
    // would add its two routes a second time, and a throw could then not be put down to the
    // unknown name.
    RouteTable other;
    // The name "first" still fits its rows, so "typo" is the only thing that can be refused here.
    // A misspelt handler name thus stops the assembly instead of leaving a route quietly missing.
    EXPECT_THROW(add_bound_routes(other, rows, bindings), std::logic_error);
}

}  // namespace
}  // namespace zelmo::core::testing
