/*
 * Checks that prices and records served from memory always equal what the database holds. The
 * first group sends previews over HTTP and changes rows between them; the second calls the loading
 * functions directly and compares them with the record store's own reading. Kept data is tied to a
 * catalogue stamp, which a caller reads in the session it then loads with. Hit counters and
 * recorded SQL statements show whether a result came from memory, since a right price alone would
 * not. The kept data, its counters and the data key belong to the whole process, so tests clear or
 * restore what they depend on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calculation/calculate/priced_curves.h"
#include "app/calculation/calculate/priced_parameters.h"
#include "app/calculation/catalogue/calculation_queries.h"
#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/crypto/field_encryption.h"
#include "app/core/db/schema_upkeep.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "calculation/catalogue/calculation_db.h"
#include "calculation/catalogue/catalogue_server.h"
#include "calculation/catalogue/record_reads.h"

namespace zelmo::calculation::testing {
namespace {

using json = nlohmann::ordered_json;
using core::CalculationParameter;
using core::CurvePoint;

// The kept curves of the preview against the live rows: after each change, through the
// curve editor, the record store or the database itself, the next preview prices anew.
class PricedCurvesServer : public CatalogueServer {
  protected:
    // Sends the request as the given user, so the same body can be priced for either owner.
    // Without an answer the result is null, after the failure has been recorded.
    json preview(const core::User& user, const json& body) {
        auto client = server_->same_origin_client();
        auto answer = client.Post("/calculate/preview", as(user), body.dump(), "application/json");
        EXPECT_TRUE(answer);
        if (!answer) return json();
        EXPECT_EQ(answer->status, 200) << answer->body;
        return json::parse(answer->body);
    }

    // The result is dereferenced unchecked, so the id has to be stored.
    CalculationParameter stored(core::RecordId id) { return *record<CalculationParameter>(id); }

    // Compares quantities exactly, which suits the whole numbers these curves use. If none
    // matches, the test is marked failed and the returned point is an empty one that belongs to no
    // row.
    CurvePoint point_at(core::RecordId parameter_id, double x) {
        for (const auto& point : stored(parameter_id).points)
            if (point.x_value == x) return point;
        ADD_FAILURE() << "no point at " << x;
        return {};
    }

    std::string points_path(core::RecordId id) {
        return "/settings/parameters/" + std::to_string(id) + "/points";
    }

    // Asks the engine for the table's name, because hand-written SQL must address the table as the
    // engine does, while the record layout knows only the plain name.
    std::string points_table() {
        core::DbSession session = server_->db();
        return session.engine().table(core::record_table<CurvePoint>().name);
    }

    // Changes rows without passing through the record store, so nothing in the store's own save
    // path can tell the kept curves about it. The commit makes the change visible to the next
    // preview's session.
    void sql(const std::string& statement, const core::NamedValues& values) {
        core::DbSession session = server_->db();
        session.execute(statement, values);
        session.commit();
    }
};

TEST_P(PricedCurvesServer, EveryChangeOfAPointOrItsParameterIsPricedByTheNextPreview) {
    // Where no server exists for the dialect there is nothing to test, and the test ends without a
    // failure.
    if (!server_) return;
    const auto wood = parameter(anna_, "Holz", {{10, 100}, {20, 150}});
    const std::string id = std::to_string(wood.id);
    const json body = {{"quantity_" + id, "15"}};
    const std::string points = points_table();

    struct Step {
        std::string label;
        std::function<void()> change;
        double total;
    };
    // The steps build on each other and cannot be reordered. At quantity 15 the curve (10, 100) to
    // (20, 150) gives 125, and raising the second price to 250 gives 175. A new point exactly at
    // 15 gives its own 300, and deleting it returns to 175.
    const std::vector<Step> steps = {
        {"unverändert", [] {}, 125.0},
        {"Preis eines Punkts im Kurveneditor",
         [&] {
             // Looks the point up when the step runs and not when the list is built, so the id and
             // values are those the earlier steps left.
             const auto point = point_at(wood.id, 20);
             post(anna_, points_path(wood.id) + "/" + std::to_string(point.id),
                  {{"x_value", "20"}, {"y_value", "250"}});
         },
         175.0},
        {"Punkt hinzugefügt",
         [&] {
             post(anna_, points_path(wood.id), {{"x_value", "15"}, {"y_value", "300"}});
         },
         300.0},
        {"Punkt gelöscht",
         [&] {
             const auto point = point_at(wood.id, 15);
             post(anna_, points_path(wood.id) + "/" + std::to_string(point.id) + "/delete");
         },
         175.0},
        {"Menge eines Punkts über die Datensätze",
         [&] {
             // Moving the first point from 10 to 14 gives 100 + 150 / 6 = 125, the same total as
             // at the start. The step before it gives 175, so an outdated curve would still be
             // noticed.
             auto p = stored(wood.id);
             for (auto& point : p.points)
                 if (point.x_value == 10) point.x_value = 14;
             save(p, anna_);
         },
         // (14, 100) .. (20, 250) at 15.
         125.0},
        {"Kurvenmethode des Parameters",
         [&] {
             // Only the parameter changes here, not its points. With step_previous, quantity 15
             // takes the price at 14, which is 100.
             auto p = stored(wood.id);
             p.curve_method = "step_previous";
             save(p, anna_);
         },
         100.0},
        {"Zeile mit dem Token eines anderen Punkts",
         [&] {
             const auto low = point_at(wood.id, 14);
             const auto high = point_at(wood.id, 20);
             core::DbSession session = server_->db();
             // Copies the encrypted value of the point at 20 into the row of the point at 14. It
             // decrypts to 250 there too, so the test can change a price in plain SQL without
             // encrypting anything itself. The step method still applies and gives 250.
             const auto token = session.query_one(
                 "SELECT y_encrypted FROM " + points + " WHERE id = :id", {{"id", high.id}});
             session.execute("UPDATE " + points + " SET y_encrypted = :y WHERE id = :id",
                             {{"y", *token->text(0)}, {"id", low.id}});
             session.commit();
         },
         250.0},
        {"Punkt einem anderen Parameter gegeben",
         [&] {
             // The receiving parameter belongs to the same owner and is not in the request. The
             // point therefore has to vanish from this curve without being deleted.
             const auto other = parameter(anna_, "Leer", {});
             const auto high = point_at(wood.id, 20);
             sql("UPDATE " + points + " SET parameter_id = :p WHERE id = :id",
                 {{"p", other.id}, {"id", high.id}});
         },
         // One point (14, 250) left: total price, proportional from the origin.
         250.0 * 15.0 / 14.0},
    };
    for (const auto& step : steps) {
        step.change();
        // Taken after the change and before both previews. The first preview may have to read the
        // rows again, so the hit is expected by the end of the second.
        const auto before = priced_curve_stats();
        const json answer = preview(anna_, body);
        ASSERT_EQ(answer["items"].size(), 1u) << step.label;
        EXPECT_DOUBLE_EQ(answer["total"].get<double>(), step.total) << step.label;
        // The same preview again is served from the kept curve, at the same price.
        const json again = preview(anna_, body);
        EXPECT_DOUBLE_EQ(again["total"].get<double>(), step.total) << step.label;
        EXPECT_GT(priced_curve_stats().hits, before.hits) << step.label;
    }

    // The curve is still kept at this point, so the empty answer shows that an inactive parameter
    // is left out whatever is in memory.
    auto p = stored(wood.id);
    p.is_active = false;
    save(p, anna_);
    EXPECT_TRUE(preview(anna_, body)["items"].empty());
}

TEST_P(PricedCurvesServer, AnotherOwnerNeverGetsTheKeptPoints) {
    if (!server_) return;
    const auto anna_wood = parameter(anna_, "Holz", {{10, 100}, {20, 150}});
    const auto beat_wood = parameter(beat_, "Holz", {{10, 40}, {20, 60}});
    const json anna_body = {{"quantity_" + std::to_string(anna_wood.id), "15"}};
    // Priced twice so that the curve is in memory before the other owner asks for it; otherwise
    // the check below would only test the database query.
    ASSERT_DOUBLE_EQ(preview(anna_, anna_body)["total"].get<double>(), 125.0);
    ASSERT_DOUBLE_EQ(preview(anna_, anna_body)["total"].get<double>(), 125.0);

    // Anna's id in Beat's calculation prices nothing; his own parameter his own curve.
    EXPECT_TRUE(preview(beat_, anna_body)["items"].empty());
    // His own curve gives 50, halfway between 40 and 60. Had the foreign id been priced as well,
    // there would be two items and a total of 175.
    const json both = {{"quantity_" + std::to_string(anna_wood.id), "15"},
                       {"quantity_" + std::to_string(beat_wood.id), "15"}};
    const json answer = preview(beat_, both);
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["parameter_id"], beat_wood.id);
    EXPECT_DOUBLE_EQ(answer["total"].get<double>(), 50.0);
}

// What another process commits: a second engine on the same database changes the points
// and parameters with plain SQL. The owner's next preview prices what it committed; a
// change rolled back, or another owner's, leaves the kept rows in use without reading them
// (on SQLite, where one process serves the file, any commit of the process moves the stamp).
TEST_P(PricedCurvesServer, WhatAnotherEngineCommitsIsPricedAndWhatItRollsBackIsNot) {
    if (!server_) return;
    const auto wood = parameter(anna_, "Holz", {{10, 100}, {20, 150}});
    const auto spare = parameter(anna_, "Vorrat", {{20, 200}});
    const auto pine = parameter(beat_, "Föhre", {{30, 90}, {40, 120}});
    const auto low = point_at(wood.id, 10);
    const auto high = point_at(wood.id, 20);
    const auto spare_point = point_at(spare.id, 20);
    const bool sqlite = GetParam() == core::Dialect::sqlite;

    // A separate engine has its own connections and shares no session with the server, so the
    // server can learn of these changes only from the database.
    auto elsewhere = core::Engine::create(server_->backend().database);
    const std::string points = elsewhere->table(core::record_table<CurvePoint>().name);
    const std::string parameters =
        elsewhere->table(core::record_table<CalculationParameter>().name);
    // What one owner's next preview prices, whether it reads the rows (any committed change
    // does on SQLite) and whether the one after is served from what was kept.
    struct Seen {
        double total;
        bool changed = false;
        bool kept = true;
    };
    // sql is empty for the step that changes nothing. The two Seen values are what each owner's
    // preview shows after the step, whether or not the step touched that owner's rows.
    struct Step {
        std::string label;
        std::string sql;
        core::NamedValues params;
        bool committed;
        Seen anna;
        Seen beat;
    };
    // Copies one point's encrypted price to another. Inserting a copied row below works the same
    // way, so no statement here needs the data key.
    const std::string set_y = "UPDATE " + points + " SET y_encrypted = (SELECT y_encrypted FROM " +
                              points + " WHERE id = :from) WHERE id = :id";
    const std::string move = "UPDATE " + points + " SET parameter_id = :p WHERE id = :id";
    const std::string remove = "DELETE FROM " + points + " WHERE id = :id";
    const std::string copy = "INSERT INTO " + points +
                             " (parameter_id, x_encrypted, y_encrypted, note_encrypted, "
                             "created_at) SELECT :p, x_encrypted, y_encrypted, note_encrypted, "
                             "created_at FROM " +
                             points + " WHERE id = :id";
    const std::string activate = "UPDATE " + parameters + " SET is_active = :a WHERE id = :id";
    // Prices are for quantity 15 and follow from all earlier steps. Equal prices of 150 at both
    // points give 150; with (10, 150) alone it is 225. The other owner starts at 90 * 15 / 30 =
    // 45, gets 150 * 15 / 20 = 112.5 from the moved point, and returns to 45 once it is deleted.
    // The inserted copy (20, 200) then gives 175 between 150 and 200.
    const std::vector<Step> steps = {
        {"unverändert", "", {}, false, {125.0}, {45.0}},
        {"y mit dem Token eines anderen Punkts",
         set_y,
         {{"from", high.id}, {"id", low.id}},
         true,
         {150.0, true},
         {45.0}},
        // (10, 150) is left to Anna, proportional from the origin; Beat's curve starts at 20.
        {"Punkt an einen Parameter eines anderen Inhabers",
         move,
         {{"p", pine.id}, {"id", high.id}},
         true,
         {225.0, true},
         {112.5, true}},
        {"Punkt gelöscht und zurückgenommen", remove, {{"id", low.id}}, false, {225.0}, {112.5}},
        {"Punkt gelöscht", remove, {{"id", high.id}}, true, {225.0}, {45.0, true}},
        {"Punkt eingefügt",
         copy,
         {{"p", wood.id}, {"id", spare_point.id}},
         true,
         {175.0, true},
         {45.0}},
        // An id that is not among the owner's active parameters is looked up each time.
        {"Parameter abgeschaltet",
         activate,
         {{"a", false}, {"id", wood.id}},
         true,
         {0.0, true, false},
         {45.0}},
        {"Parameter wieder eingeschaltet",
         activate,
         {{"a", true}, {"id", wood.id}},
         true,
         {175.0, true},
         {45.0}},
    };
    struct Owner {
        const core::User& user;
        json body;
    };
    const std::vector<Owner> owners = {{anna_, {{"quantity_" + std::to_string(wood.id), "15"}}},
                                       {beat_, {{"quantity_" + std::to_string(pine.id), "15"}}}};
    // Fills the kept rows for both owners first, so the opening step without a change can expect
    // no reads at all.
    for (const Owner& owner : owners) preview(owner.user, owner.body);

    RecordReads reads;
    // The statements that read the priced parameters' rows or their points.
    const auto catalogue_reads = [&] {
        return reads.statements_with("x_encrypted") +
               reads.statements_with("is_active = :active AND id IN (");
    };
    for (const Step& step : steps) {
        if (!step.sql.empty()) {
            // The session ends with this block, before the previews open their own.
            core::DbSession session = elsewhere->session(core::Intent::write);
            // Exactly one row has to be hit. A statement that matched nothing would let the step
            // pass without having changed anything.
            EXPECT_EQ(session.execute(step.sql, step.params), 1) << step.label;
            if (step.committed) {
                session.commit();
            } else {
                session.rollback();
            }
        }
        for (std::size_t i = 0; i < owners.size(); ++i) {
            const std::string label = step.label + ", " + owners[i].user.username;
            const Seen& seen = i == 0 ? step.anna : step.beat;
            // The counts are cleared before each preview, so they belong to that preview alone and
            // not to the change or to the other owner.
            reads.clear();
            EXPECT_DOUBLE_EQ(preview(owners[i].user, owners[i].body)["total"].get<double>(),
                             seen.total)
                << label;
            // Compares in both directions: a missing read after a relevant change fails, and so
            // does an unneeded read after a change that was rolled back or concerns the other
            // owner. On SQLite a committed step counts as a change for both owners.
            EXPECT_EQ(catalogue_reads() > 0, seen.changed || (sqlite && step.committed))
                << label << ": rows read";
            reads.clear();
            EXPECT_DOUBLE_EQ(preview(owners[i].user, owners[i].body)["total"].get<double>(),
                             seen.total)
                << label << ", behalten";
            // The second preview finds nothing new and should read no rows. The switched-off
            // parameter is the exception, because its id is searched for again each time.
            EXPECT_EQ(catalogue_reads() == 0, seen.kept) << label << ", behalten";
        }
    }
}

ZELMO_CATALOGUE_DIALECTS(PricedCurvesServer);

// The kept curves read exactly what the record store reads, cold and warm, and go with the
// data key: under another key the stored tokens read as nothing, as they do for the store.
class PricedCurvesDb : public CalculationDb {
  protected:
    using Points = std::vector<std::tuple<core::RecordId, double, double>>;

    // Reduces each point to id, quantity and price in the order loaded, so a comparison also
    // notices points that are right but in another order.
    static Points points_of(const CalculationParameter& parameter) {
        Points out;
        for (const auto& point : parameter.points)
            out.emplace_back(point.id, point.x_value, point.y_value);
        return out;
    }

    // Works on its own copies, so the caller's parameters stay as they were and can be loaded
    // again by the other path. Pointers into the vector are taken after it has its final size and
    // stay valid because nothing is added later.
    std::vector<CalculationParameter> loaded(bool kept_curves,
                                             std::vector<CalculationParameter> parameters) {
        auto session = engine_->session();
        std::vector<CalculationParameter*> chosen;
        for (auto& parameter : parameters) chosen.push_back(&parameter);
        if (kept_curves) {
            // The stamp is read in the same session as the points. One from another session could
            // describe a different state than the rows it is then kept with.
            load_priced_curves(session, user_.id, chosen, core::catalogue_stamp(session, user_.id));
        } else {
            core::load_curve_points(session, user_.id, chosen);
        }
        return parameters;
    }

    // Both paths start from the same input, so points a path leaves alone appear on both sides as
    // they came. Calling this once and then again checks first the reading and then the kept
    // result.
    void expect_same_as_the_store(const std::vector<CalculationParameter>& parameters,
                                  const std::string& label) {
        const auto expected = loaded(false, parameters);
        const auto actual = loaded(true, parameters);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            EXPECT_EQ(points_of(actual[i]), points_of(expected[i]))
                << label << ": " << expected[i].name;
    }

    // The parameter is stored first without points and saved again with them. The returned record
    // is the stored one, so its id can be used for loading.
    CalculationParameter with_points(const std::string& name,
                                     std::vector<std::pair<double, double>> points,
                                     core::RecordId owner = 0) {
        auto parameter = add_parameter(name, "Material", {}, "calculation", owner);
        for (const auto& [x, y] : points) {
            CurvePoint point;
            point.x_value = x;
            point.y_value = y;
            parameter.points.push_back(point);
        }
        return save(parameter);
    }
};

TEST_P(PricedCurvesDb, ReadsWhatTheRecordStoreReadsAndGoesWithTheKey) {
    if (!engine_) return;
    // Earlier tests in the process may have left curves with the same ids, which would turn the
    // cold comparison into a warm one.
    clear_priced_curves();
    const auto other = add_user("other");
    // The list covers an empty curve, points saved out of order, two points at the same quantity
    // and a single point. The last one belongs to another user.
    std::vector<CalculationParameter> parameters = {
        with_points("Ohne Punkte", {}),
        with_points("Ungeordnet", {{40, 3}, {10, 1}, {20, 2}}),
        with_points("Gleiche Menge", {{10, 5}, {10, 7}, {5, 1}}),
        with_points("Einer", {{1, 0.5}}),
        with_points("Fremd", {{1, 99}}, other.id),
    };
    // A copy with points but an id that no row has. It comes back as the store would leave it, and
    // its empty result is kept as well.
    auto unstored = parameters[1];
    unstored.id = 999999;
    parameters.push_back(unstored);
    expect_same_as_the_store(parameters, "kalt");
    const auto before = priced_curve_stats();
    expect_same_as_the_store(parameters, "behalten");
    // Every one of the owner's curves, the empty ones and the unstored id's too.
    EXPECT_EQ(priced_curve_stats().hits - before.hits, 5u);
    // Another owner's parameter is left as it came: its points are never read.
    auto foreign = parameters;
    // Emptied first, because its points came along from saving and would look as if they had been
    // loaded.
    foreign[4].points.clear();
    EXPECT_TRUE(loaded(true, foreign)[4].points.empty());

    // Another key: every token reads as nothing, for the store and for the kept curves.
    core::install_data_key("ein ganz anderer Schlüssel");
    expect_same_as_the_store(parameters, "anderer Schlüssel");
    const auto under_other_key = loaded(true, parameters);
    // The row is still there, so the curve keeps its one point; only its values read as 0.
    // Changing the key does not remove points.
    ASSERT_EQ(under_other_key[3].points.size(), 1u);
    EXPECT_EQ(under_other_key[3].points[0].x_value, 0.0);
    EXPECT_EQ(under_other_key[3].points[0].y_value, 0.0);
    core::install_data_key(core::testing::TEST_KEY_TEXT);
    expect_same_as_the_store(parameters, "zurück");
    // The zeros read under the other key must not survive its return. The stored tokens were never
    // changed, so the old price of 0.5 is readable again.
    EXPECT_EQ(std::get<2>(points_of(loaded(true, parameters)[3]).at(0)), 0.5);
}

// The kept parameters are the ones parameter_rows_by_ids reads, in the order of the ids,
// with repeats, without another owner's or an inactive one, under any key.
TEST_P(PricedCurvesDb, KeptParametersAreTheOnesTheIndexReads) {
    if (!engine_) return;
    clear_priced_parameters();
    const auto other = add_user("other");
    // Gives several fields values of their own, so the comparison of whole records would notice a
    // kept copy that loses one of them.
    auto unit = add_parameter("Zuschnitt", "Arbeitszeit", "Holz");
    unit.calculation_unit = 0.5;
    unit.count_partial_unit = false;
    unit.decimal_places = 3;
    unit.formula_config = {{"parent_width", 46}};
    unit = save(unit);
    const auto plain = add_parameter("Blech", "Material");
    auto inactive = add_parameter("Alt", "Material");
    inactive.is_active = false;
    inactive = save(inactive);
    const auto foreign = add_parameter("Fremd", "Material", {}, "calculation", other.id);
    // One id comes twice, and the inactive, the foreign and the unknown one have to drop out. What
    // remains is the plain parameter followed by the other one twice, three rows in all.
    const std::vector<core::RecordId> ids = {plain.id, unit.id,    inactive.id,
                                             unit.id,  foreign.id, 999999};

    const auto read = [&](bool kept) {
        auto session = engine_->session();
        // The points are left out of the reference reading, since the kept parameters are records
        // without their curves.
        return kept ? priced_parameter_rows(session, user_, ids,
                                            core::catalogue_stamp(session, user_.id))
                    : parameter_rows_by_ids(session, user_, ids, ParameterPoints::left_out);
    };
    const auto expected = read(false);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(read(true), expected) << "kalt";
    const auto before = priced_parameter_stats();
    EXPECT_EQ(read(true), expected) << "behalten";
    // Three rows are returned but only two parameters differ, so a repeated id counts as one hit.
    EXPECT_EQ(priced_parameter_stats().hits - before.hits, 2u);

    auto renamed = unit;
    renamed.name = "Zuschnitt neu";
    save(renamed);
    // The rename goes through a normal save and nothing is cleared by hand, so the changed stamp
    // alone has to retire the kept name.
    EXPECT_EQ(read(true), read(false)) << "umbenannt";
    EXPECT_EQ(read(true)[1].name, "Zuschnitt neu");

    core::install_data_key("ein ganz anderer Schlüssel");
    EXPECT_EQ(read(true), read(false)) << "anderer Schlüssel";
    // An unreadable name becomes the word Parameter. The row itself stays, so both readings still
    // agree on the number and order of rows.
    EXPECT_EQ(read(true)[0].name, "Parameter");
    core::install_data_key(core::testing::TEST_KEY_TEXT);
    EXPECT_EQ(read(true), read(false)) << "zurück";
}

// The stamp stands for what a transaction read: a commit after a reading transaction
// began, and a transaction's own changes (rolled back, or changed again after pricing), never
// pass for what the next transaction finds stored.
TEST_P(PricedCurvesDb, TheNextTransactionPricesWhatIsCommittedWhateverTheEarlierOnesSaw) {
    if (!engine_) return;
    clear_priced_curves();
    const auto wood = with_points("Holz", {{10, 100}, {20, 150}});
    const std::string points = engine_->table(core::record_table<CurvePoint>().name);
    // Opens a session of its own, so it returns the committed parameter and not the uncommitted
    // changes of the session being tested.
    const auto stored_wood = [&] {
        auto session = engine_->session();
        return *core::find_record<CalculationParameter>(session, wood.id);
    };
    // The second point's y as the session prices it.
    const auto priced_y = [&](core::DbSession& session) {
        // Points are removed before loading, so the price can only come from the load. An
        // unexpected number of points gives -1, which matches none of the expected prices.
        auto parameter = stored_wood();
        parameter.points.clear();
        load_priced_curves(session, user_.id, {&parameter},
                           core::catalogue_stamp(session, user_.id));
        return parameter.points.size() == 2 ? parameter.points[1].y_value : -1.0;
    };
    // Starts from the committed record and saves into the given session without committing, so
    // each case decides for itself whether the change lasts.
    const auto change_y = [&](core::DbSession& session, double y) {
        auto parameter = stored_wood();
        parameter.points[1].y_value = y;
        core::save_record(session, parameter);
    };

    struct Case {
        std::string label;
        std::function<void()> run;
        double committed_y;
    };
    const std::vector<Case> cases = {
        {"Commit nach dem Beginn einer lesenden Transaktion",
         [&] {
             auto reader = engine_->session();
             // This query makes the reader's transaction actually begin before the writer commits.
             // Without it the reader might first touch the database afterwards, and the case would
             // test nothing.
             reader.query("SELECT COUNT(*) FROM " + points);
             auto writer = engine_->session(core::Intent::write);
             change_y(writer, 200);
             writer.commit();
             const double y = priced_y(reader);
             // Either price is right for this reader, depending on whether its transaction still
             // sees the old state. What matters is that an old price seen here is not kept for the
             // next transaction.
             EXPECT_TRUE(y == 150.0 || y == 200.0) << y;
         },
         200.0},
        {"eigene Änderung zurückgenommen",
         [&] {
             auto writer = engine_->session(core::Intent::write);
             change_y(writer, 300);
             // A transaction sees its own uncommitted price. After the rollback that price never
             // existed for others, so the next one has to find the 200 left by the case before.
             EXPECT_EQ(priced_y(writer), 300.0);
             writer.rollback();
         },
         200.0},
        {"eigene Änderung bewertet und danach weiter geändert",
         [&] {
             auto writer = engine_->session(core::Intent::write);
             change_y(writer, 400);
             EXPECT_EQ(priced_y(writer), 400.0);
             // Changes the price once more after it was read in this transaction. If the 400 had
             // been kept under the stamp that the commit leaves, the next preview would serve it
             // in place of 500.
             change_y(writer, 500);
             writer.commit();
         },
         500.0},
    };
    for (const Case& c : cases) {
        // Loads the committed curve before the case runs, so there is a kept entry that could
        // wrongly be served afterwards.
        expect_same_as_the_store({stored_wood()}, c.label + ", vorher");
        c.run();
        auto session = engine_->session();
        EXPECT_EQ(priced_y(session), c.committed_y) << c.label;
        session.close();
        expect_same_as_the_store({stored_wood()}, c.label);
    }
}

// Another database served in the same process, with the same ids, never gets the kept curves.
TEST_P(PricedCurvesDb, AnotherDatabaseWithTheSameIdsNeverGetsTheKeptCurves) {
    if (!engine_) return;
    clear_priced_curves();
    // The settings differ from the fixture's only in what this name selects, so both databases are
    // of the same dialect and live side by side in one process.
    auto settings = *core::testing::dialect_test_settings(GetParam(), dir_.path(), "zweite");
    auto other = core::Engine::create(settings);
    core::StartupSettings startup;
    startup.desktop_mode = false;
    core::startup_event(*other, settings, startup);
    core::User other_user;
    other_user.username = "owner";
    other_user.password_hash = "x";
    auto parameter = add_parameter("Holz", "Material");
    {
        auto session = other->session(core::Intent::write);
        core::save_record(session, other_user);
        auto copy = parameter;
        // With id 0 the record is inserted as new, and the second database gives out its own
        // number. The owner id is carried over from the original and fits because the user ids are
        // equal too.
        copy.id = 0;
        copy.points = {CurvePoint{.x_value = 1, .y_value = 2}};
        core::save_record(session, copy);
        session.commit();
        // The test says something only if both ids really coincide; with different ids the curves
        // could not be confused in the first place.
        ASSERT_EQ(other_user.id, user_.id);
        ASSERT_EQ(copy.id, parameter.id);
    }
    parameter.points = {CurvePoint{.x_value = 10, .y_value = 20}};
    parameter = save(parameter);
    const auto priced_y = [&](core::Engine& engine) {
        auto copy = parameter;
        copy.points.clear();
        auto session = engine.session();
        load_priced_curves(session, user_.id, {&copy}, core::catalogue_stamp(session, user_.id));
        return copy.points.at(0).y_value;
    };
    // Fills the kept curve from the first database, asks the second, then asks the first again.
    // The last call shows that the second curve did not take the place of the first.
    EXPECT_EQ(priced_y(*engine_), 20.0);
    EXPECT_EQ(priced_y(*other), 2.0);
    EXPECT_EQ(priced_y(*engine_), 20.0);
}

// Readers pricing while a writer commits never keep a curve older than its last commit.
TEST_P(PricedCurvesDb, ReadersBesideAWriterNeverKeepACurveOlderThanItsLastCommit) {
    if (!engine_) return;
    clear_priced_curves();
    auto wood = with_points("Holz", {{10, 100}, {20, 150}});
    const auto priced_y = [&](CalculationParameter parameter) {
        parameter.points.clear();
        auto session = engine_->session();
        load_priced_curves(session, user_.id, {&parameter},
                           core::catalogue_stamp(session, user_.id));
        return parameter.points.size() == 2 ? parameter.points[1].y_value : -1.0;
    };
    // Each round writes a price of its own, from 151 to 190, so a curve left over from an earlier
    // round cannot pass for the current one. Many rounds are needed because the harmful order of
    // reading and committing depends on thread timing.
    for (int round = 1; round <= 40; ++round) {
        std::atomic<bool> written{false};
        std::vector<std::thread> readers;
        // Each reader gets its own copy of the parameter, taken before the writer changes it, so
        // the threads share only the flag and the code under test.
        for (int i = 0; i < 3; ++i)
            readers.emplace_back([&, parameter = wood] {
                while (!written.load()) priced_y(parameter);
            });
        wood.points[1].y_value = 150.0 + round;
        wood = save(wood);
        // Set only after the save has committed, so the readers price before, during and shortly
        // after the commit.
        written = true;
        for (auto& reader : readers) reader.join();
        // All readers have ended by now. If one of them had kept the old points under the new
        // stamp, this call would return the previous round's price.
        ASSERT_EQ(priced_y(wood), 150.0 + round) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricedCurvesDb,
                         ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql),
                         [](const auto& info) {
                             // Names each instance after its dialect, so a failure shows the
                             // database it happened on.
                             return std::string(core::dialect_name(info.param));
                         });

// A database from before the points were marked: until its next start the points are read
// for every preview; the start makes their trigger once, and from then on a change of a
// point made elsewhere marks the owner. PostgreSQL only, where other processes commit.
class PricedCurvesElsewhere : public PricedCurvesDb {};

TEST_P(PricedCurvesElsewhere, WithoutThePointsTriggerEveryCurveIsReadUntilTheNextStart) {
    if (!engine_) return;
    clear_priced_curves();
    const std::string points = engine_->table(core::CURVE_POINTS_TABLE);
    const std::string trigger =
        std::string(core::CURVE_POINTS_TABLE) + std::string(core::CATALOGUE_CHANGE_TRIGGER_SUFFIX);
    // Returns the trigger's xmin, the transaction that wrote its catalogue row, or an empty text
    // if there is no such trigger. A trigger dropped and made again would have another xmin, so
    // comparing the text tells kept from remade.
    const auto trigger_row = [&] {
        auto session = engine_->session();
        const auto row = session.query_one(
            "SELECT xmin::text FROM pg_trigger WHERE tgname = :name AND tgrelid = "
            "to_regclass(:t)",
            {{"name", trigger}, {"t", points}});
        return row ? row->text(0).value_or("") : std::string();
    };
    // The fixture's database has to have the trigger to begin with, or removing it below would
    // prove nothing.
    ASSERT_NE(trigger_row(), "");
    {
        auto session = engine_->session(core::Intent::write);
        session.execute("DROP TRIGGER " + trigger + " ON " + points);
        session.commit();
    }
    const auto wood = with_points("Holz", {{10, 100}, {20, 150}});
    // The statements that read points for one preview's curves, which are the stored ones.
    const auto points_read = [&](const std::string& label) {
        RecordReads reads;
        const auto kept = loaded(true, {wood});
        // Counted before the comparison with the store, because that reading also selects
        // x_encrypted and would raise the number.
        const std::size_t statements = reads.statements_with("x_encrypted");
        EXPECT_EQ(points_of(kept.at(0)), points_of(loaded(false, {wood}).at(0))) << label;
        return statements;
    };
    // Plain SQL on the points goes around the record store, so only a trigger in the database can
    // mark the owner as changed. At least one row has to be affected, or the step would be empty.
    const auto elsewhere = [&](const std::string& statement) {
        auto session = engine_->session(core::Intent::write);
        EXPECT_GT(session.execute(statement, {{"p", wood.id}}), 0) << statement;
        session.commit();
    };
    EXPECT_EQ(points_read("ohne Trigger"), 1u);
    // Nothing has changed since the line before, and still the points are read. Without the
    // trigger an unchanged stamp is no proof of unchanged points.
    EXPECT_EQ(points_read("ohne Trigger, unverändert"), 1u);
    // Both points get one of their tokens, as another process could write them.
    elsewhere("UPDATE " + points + " SET y_encrypted = (SELECT MAX(y_encrypted) FROM " + points +
              " WHERE parameter_id = :p)");
    EXPECT_EQ(points_read("ohne Trigger, geändert"), 1u);

    core::StartupSettings startup;
    startup.desktop_mode = false;
    // Runs the normal start on the existing database, which has to add the missing trigger and
    // leave the stored points alone.
    core::startup_event(*engine_, settings_, startup);
    const std::string made = trigger_row();
    ASSERT_NE(made, "");
    // The first preview after the start still reads once, since nothing usable was kept before;
    // the next one needs no statement.
    EXPECT_EQ(points_read("mit Trigger"), 1u);
    EXPECT_EQ(points_read("mit Trigger, unverändert"), 0u);
    core::startup_event(*engine_, settings_, startup);
    EXPECT_EQ(trigger_row(), made) << "a second start made the trigger again";
    elsewhere("DELETE FROM " + points + " WHERE id = (SELECT MIN(id) FROM " + points +
              " WHERE parameter_id = :p)");
    // The deletion by plain SQL is now noticed: one reading fetches the remaining point, and after
    // that the curve is served from memory again.
    EXPECT_EQ(points_read("mit Trigger, gelöscht"), 1u);
    EXPECT_EQ(points_read("mit Trigger, unverändert"), 0u);
    // Confirms that the curve served without a reading is the shortened one and not the earlier
    // pair of points.
    EXPECT_EQ(loaded(true, {wood}).at(0).points.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricedCurvesElsewhere,
                         ::testing::Values(core::Dialect::postgresql), [](const auto& info) {
                             return std::string(core::dialect_name(info.param));
                         });

}  // namespace
}  // namespace zelmo::calculation::testing
