// The version store of the change history checked against full copies. Random
// sequences of changes to every record kind (single saves and bulk statements), history
// entries of every kind, restores (whole, by area, by scope) and delete-old run through
// the services. Every area entry is also copied whole at the moment it is written, the
// way entries were stored before versions were kept (the reference). Whenever an entry
// is restored, and for every entry at the end, the lists the version store gives back
// must equal that copy row for row, in the same order and form. The undo of a restore (its
// reverse entry restored) gives back exactly the lists before it.
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "app/calculation/history/history_areas.h"
#include "app/calculation/history/history_queries.h"
#include "app/calculation/history/history_writers.h"
#include "app/calculation/history/restores.h"
#include "app/calculation/history/scoped_snapshots.h"
#include "app/calculation/pricing/formula_config.h"
#include "app/core/records/document_options.h"
#include "app/core/records/record_versions.h"
#include "calculation/catalogue/calculation_db.h"

using namespace zelmo;
using namespace zelmo::calculation;
using namespace zelmo::calculation::testing;
using namespace zelmo::core;
using json = nlohmann::ordered_json;

namespace {

// At 300 steps the restore branch of run() is drawn about 66 times (22 of 100), well above the
// minimum counts checked at its end; fewer steps would need lower minimums.
constexpr int OPERATIONS = 300;

// The fixed default makes a plain run repeatable; the environment variable replaces it to try
// another sequence or replay a failed one. The text is read as decimal, and text without a number
// gives 0, which is a usable seed too.
std::uint32_t model_seed() {
    if (const char* text = std::getenv("ZELMO_HISTORY_MODEL_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return 20261216u;
}

// The reference: the entry's lists as a full copy holds them (head time left out).
// A reverse entry also holds the dependent lists it names.
json reference_copy(const json& all_lists, std::string_view area, const json& head = {}) {
    json copy = json::object();
    // An area that find_history_area does not know, such as the one for all lists, leaves found
    // null, and then no list is filtered out below.
    const HistoryArea* found = find_history_area(area);
    const std::vector<std::string> dependent = entry_dependent_lists(head);
    for (const auto& [key, value] : all_lists.items()) {
        if (key == "created_at") continue;
        // With an area found, a key stays if it is format, version, one of the area's own lists or
        // one of the dependent lists named by the head. The rest are dropped.
        if (found && key != "format" && key != "version" &&
            std::find(found->snapshot_keys.begin(), found->snapshot_keys.end(), key) ==
                found->snapshot_keys.end() &&
            std::find(dependent.begin(), dependent.end(), key) == dependent.end())
            continue;
        copy[key] = value;
        // Objects of ordered_json are equal only if their keys come in the same order, so
        // dependent_lists has to be put in right after version, and history_area last.
        if (key == "version" && !dependent.empty())
            copy["dependent_lists"] = head["dependent_lists"];
    }
    copy["history_area"] = std::string(area);
    return copy;
}

// Takes its argument by value, so the caller's lists keep their time. Two payloads of the same
// state would otherwise differ by the moment each was built.
json without_time(json snapshot) {
    snapshot.erase("created_at");
    return snapshot;
}

// The changes here set a parameter's link to any id, which has no foreign key: a restore
// clears one whose parameter is gone.
json without_gone_links(json snapshot) {
    // The ids are collected before any link is looked at, because a link may name a parameter that
    // comes later in the list.
    std::set<json> ids;
    for (const auto& row : snapshot["parameters"]) ids.insert(row["id"]);
    for (auto& row : snapshot["parameters"])
        if (!row["linked_parameter_id"].is_null() && !ids.contains(row["linked_parameter_id"]))
            row["linked_parameter_id"] = nullptr;
    return without_time(std::move(snapshot));
}

// Drives the history services with random steps and keeps, per entry id, the full copy its lists
// must equal. A copy is first put in references_pending_ and moves to references_ only after its
// session has committed, so a rolled back entry leaves none behind. The base class supplies the
// engine and the main owner; other_ is a second owner whose records must stay untouched by the
// first one's steps.
class HistoryModel : public CalculationDb {
  protected:
    void SetUp() override {
        CalculationDb::SetUp();
        // A fatal failure or a skip in the base set-up returns only from that call, so it has to
        // be checked before the database is used here.
        if (HasFatalFailure() || IsSkipped()) return;
        other_ = add_user("other");
        // Seeding waits until set-up because a derived suite sets seed_ in its constructor, which
        // runs after this class's members are initialised.
        random_.seed(seed_);
    }

    // Gives an index from 0 to n - 1. n must be at least 1: for 0 the unsigned n - 1 would wrap to
    // the largest value.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    // pick(100) gives 0 to 99, so chance(15) holds for 0 to 14, which is 15 cases in 100.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    // Gives 0.00 to 999.99 in steps of a hundredth: a draw of 12345 becomes 123.45.
    double amount() { return static_cast<double>(pick(100000)) / 100.0; }
    // Eight words with 40 numbers make 320 texts, few enough that names repeat among records. The
    // umlauts and accents carry text beyond ASCII through the version store.
    std::string word() {
        static const std::vector<std::string> words{"Blech", "Papier", "Karton", "Druck",
                                                    "Falz",  "Müller", "Zürich", "Genève"};
        return words[pick(words.size())] + " " + std::to_string(pick(40));
    }

    // The order by id matters for repeatability: pick() chooses by position, and without a fixed
    // order the same seed could choose other records.
    template <class R>
    std::vector<R> all_of(DbSession& session, RecordId owner) {
        return find_records<R>(session, "owner_id = :o ORDER BY id", {{"o", owner}});
    }
    // Gives nothing when the owner has no record of the kind, which also keeps pick() from being
    // called with 0.
    template <class R>
    std::optional<R> any(DbSession& session, RecordId owner) {
        auto records = all_of<R>(session, owner);
        if (records.empty()) return std::nullopt;
        return records[pick(records.size())];
    }
    // Gives no id in 15 of 100 cases even when there are records, so that empty links occur as
    // well as set ones.
    template <class R>
    std::optional<RecordId> any_id(DbSession& session, RecordId owner) {
        auto record = any<R>(session, owner);
        if (!record || chance(15)) return std::nullopt;
        return record->id;
    }

    // Makes none to three points. The x values are whole numbers from 0 to 99, drawn
    // independently, so they are neither sorted nor necessarily distinct.
    std::vector<CurvePoint> points() {
        std::vector<CurvePoint> out;
        for (std::size_t i = 0, n = pick(4); i < n; ++i)
            out.push_back(CurvePoint{
                .x_value = static_cast<double>(pick(100)), .y_value = amount(), .note = word()});
        return out;
    }

    // Creates, changes or deletes one record of a random kind (or runs a bulk statement).
    void change_something(DbSession& session, RecordId owner) {
        // Kinds 0 to 11 are the record kinds of the switch below; 12 falls to its default, the
        // statements over many rows. Each kind is equally likely.
        const std::size_t kind = pick(13);
        const std::size_t what = pick(3);  // 0 create, 1 change, 2 delete
        // Shared end of most cases: it deletes the record, or lets the case's change fill it in
        // and saves it. The record is a copy, so nothing is stored before save_record.
        auto keep = [&](auto record, auto change) {
            using R = std::decay_t<decltype(record)>;
            if (what == 2) {
                // Links to a quote or delivery note are cleared before the row goes, so that no
                // other document is left pointing at it. The type test is made at compile time, as
                // this lambda is instantiated for each record type.
                if constexpr (std::is_same_v<R, Quote>)
                    clear_links_to_quote(session, owner, record.id);
                if constexpr (std::is_same_v<R, DeliveryNote>)
                    clear_links_to_delivery_note(session, owner, record.id);
                delete_record<R>(session, record.id);
                return;
            }
            // A create drops the record that was picked and starts from an empty one, without its
            // id, so the picked record stays as it is stored. The owner has to be set again for
            // the same reason.
            if (what == 0) {
                record = R{};
                record.owner_id = owner;
            }
            change(record);
            save_record(session, record);
        };
        // When the owner has no record of the kind yet, a drawn change works on a fresh record and
        // so becomes a create.
        auto existing_or_new = [&](auto record) {
            using R = std::decay_t<decltype(*record)>;
            if (record) return *record;
            R fresh;
            fresh.owner_id = owner;
            return fresh;
        };
        switch (kind) {
            case 0:
                return keep(existing_or_new(any<CalculationCategory>(session, owner)),
                            [&](auto& r) {
                                r.name = word();
                                r.is_active = chance(80);
                            });
            case 1:
                return keep(existing_or_new(any<CalculationSubcategory>(session, owner)),
                            [&](auto& r) {
                                r.category = word();
                                r.name = word();
                                r.is_active = chance(80);
                            });
            case 2:
                return keep(existing_or_new(any<CalculationParameter>(session, owner)),
                            [&](CalculationParameter& r) {
                                r.name = word();
                                r.parameter_type = chance(50) ? "Material" : "Arbeitszeit";
                                r.category = word();
                                r.color = chance(50) ? "#176b4d" : "#285f8f";
                                r.unit_label = chance(50) ? "Bogen" : "Stunde";
                                r.formula_config = clean_formula_config("direct");
                                // Any parameter of the owner may be drawn, this one included. If
                                // the linked one is deleted later the id stays here, which is the
                                // case without_gone_links allows for.
                                r.linked_parameter_id =
                                    any_id<CalculationParameter>(session, owner);
                                r.is_active = chance(85);
                                // In 60 of 100 cases the whole list of points is replaced,
                                // possibly by an empty one. Otherwise just the first point's y
                                // value changes, so a single child row differs while its
                                // neighbours stay the same.
                                if (chance(60))
                                    r.points = points();
                                else if (!r.points.empty())
                                    r.points.front().y_value = amount();
                            });
            case 3:
                return keep(existing_or_new(any<CalculationProduct>(session, owner)),
                            [&](CalculationProduct& r) {
                                r.name = word();
                                r.description = word();
                                r.tier_prices = json::array(
                                    {{{"min_quantity", 1.0}, {"unit_price", amount()}}});
                                r.is_active = chance(85);
                                // Otherwise the links stay as they were and only the product's own
                                // fields change. A replacement holds none to two links, and the
                                // same parameter can be drawn for both.
                                if (chance(60)) {
                                    r.parameter_links.clear();
                                    for (std::size_t i = 0, n = pick(3); i < n; ++i)
                                        if (auto p = any_id<CalculationParameter>(session, owner))
                                            r.parameter_links.push_back(CalculationProductParameter{
                                                .owner_id = owner,
                                                .parameter_id = *p,
                                                .quantity_factor = amount()});
                                }
                            });
            case 4:
                return keep(existing_or_new(any<Customer>(session, owner)), [&](Customer& r) {
                    r.name = word();
                    r.email = chance(50) ? "info@druck.ch" : "";
                    r.phone = word();
                    r.is_active = chance(85);
                });
            case 5:
                return keep(existing_or_new(any<Quote>(session, owner)), [&](Quote& r) {
                    // A number is given once and kept through later changes. The quote, delivery
                    // note, invoice and work order cases share one counter, which is not set back
                    // after a rollback, so no number is handed out twice in a run.
                    if (r.number.empty()) r.number = "OFF-" + std::to_string(++numbers_);
                    r.customer_id = any_id<Customer>(session, owner);
                    r.customer = word();
                    r.items = json::array({{{"name", word()}, {"total", amount()}}});
                    r.total = amount();
                    r.status = chance(50) ? "Entwurf" : "Angenommen";
                    r.details = {{"subject", word()}};
                });
            case 6:
                return keep(existing_or_new(any<DeliveryNote>(session, owner)),
                            [&](DeliveryNote& r) {
                                if (r.number.empty()) r.number = "LS-" + std::to_string(++numbers_);
                                r.quote_id = any_id<Quote>(session, owner);
                                r.title = word();
                            });
            case 7:
                return keep(existing_or_new(any<Invoice>(session, owner)), [&](Invoice& r) {
                    if (r.number.empty()) r.number = "RE-" + std::to_string(++numbers_);
                    // Quote, delivery note and customer are drawn independently, so they need not
                    // belong together; a restore has to bring back such combinations as well.
                    r.quote_id = any_id<Quote>(session, owner);
                    r.delivery_note_id = any_id<DeliveryNote>(session, owner);
                    r.customer_id = any_id<Customer>(session, owner);
                    r.total = amount();
                    r.details = {{"payments", json::array({{{"amount", amount()}}})}};
                });
            case 8:
                return keep(existing_or_new(any<WorkOrder>(session, owner)), [&](WorkOrder& r) {
                    if (r.number.empty()) r.number = "AUF-" + std::to_string(++numbers_);
                    r.quote_id = any_id<Quote>(session, owner);
                    r.customer_id = any_id<Customer>(session, owner);
                    r.status = chance(50) ? "Offen" : "Erledigt";
                });
            case 9:
                return keep(existing_or_new(any<DocumentPreset>(session, owner)),
                            [&](DocumentPreset& r) {
                                r.name = word();
                                r.options = merged_document_options({{"payment_terms", word()}});
                                r.is_active = chance(85);
                            });
            case 10:
                return keep(existing_or_new(any<TextTemplate>(session, owner)),
                            [&](TextTemplate& r) {
                                r.name = word();
                                r.body = word();
                                r.is_active = chance(85);
                            });
            case 11: {
                // This kind does not go through keep because an owner gets at most one settings
                // record here: if there is one, a drawn create changes it instead of adding a
                // second.
                auto settings = any<PdfSettings>(session, owner);
                if (!settings && what == 2) return;
                PdfSettings s = settings ? *settings : PdfSettings{.owner_id = owner};
                if (settings && what == 2) return delete_record<PdfSettings>(session, s.id);
                s.body_size = static_cast<double>(8 + pick(6));
                // Half of the logos are raw bytes that are not valid UTF-8, so the value must come
                // back from a version as bytes and not as text. The others are empty.
                s.logo_data = chance(50) ? std::string("\x89PNG\x01", 5) : std::string();
                s.quote_template_id = any_id<TextTemplate>(session, owner);
                s.document_options = merged_document_options({{"tax_rate", amount()}});
                save_record(session, s);
                return;
            }
            default: {
                // Single statements over many rows.
                if (what == 0) {
                    if (auto quote = any<Quote>(session, owner))
                        clear_links_to_quote(session, owner, quote->id);
                } else if (what == 1) {
                    // Removes the points of a parameter without saving the parameter itself, so
                    // the parameter's list changes through its child rows alone.
                    if (auto parameter = any<CalculationParameter>(session, owner))
                        delete_parameter_points(session, parameter->id);
                } else {
                    // Changes every parameter of the owner in one statement, past save_record. The
                    // lists given back later are right only if such a change reaches the version
                    // store too.
                    session.execute(
                        "UPDATE " +
                            session.engine().table(record_table<CalculationParameter>().name) +
                            " SET color = :c WHERE owner_id = :o",
                        {{"c", std::string(chance(50) ? "#8f2850" : "#176b4d")}, {"o", owner}});
                }
                return;
            }
        }
    }

    json all_lists(DbSession& session, const User& user) {
        return pricing_snapshot_payload(session, user, HISTORY_AREA_ALL);
    }

    // lists_before must have been read before the restore began, since that is the state a reverse
    // entry stands for. An entry without a change number holds its rows itself, so there is
    // nothing to compare. The entry's own head is passed on because it names the dependent lists
    // the copy must keep.
    void remember_if_versioned(DbSession& session, const PricingHistory& entry,
                               const json& lists_before) {
        if (!history_change_number(session, user_.id, entry.id)) return;
        references_pending_[entry.id] =
            reference_copy(lists_before, entry.snapshot.value("history_area", ""), entry.snapshot);
    }

    // Takes the highest id, not the latest time, as entries written within one moment could share
    // a time. There must be at least one entry, because front() is called on the result.
    PricingHistory newest_entry(DbSession& session) {
        return find_records<PricingHistory>(session, "owner_id = :o ORDER BY id DESC LIMIT 1",
                                            {{"o", user_.id}})
            .front();
    }

    // The lists the version store gives back for the entry equal its full copy.
    void expect_reference(DbSession& session, const PricingHistory& entry) {
        // Entries without a reference, such as those that hold their own rows, are passed over and
        // do not count as compared.
        const auto it = references_.find(entry.id);
        if (it == references_.end()) return;
        const json snapshot = history_entry_snapshot(session, user_, entry);
        // The assertion leaves only this function, so callers check HasFatalFailure() before they
        // go on.
        ASSERT_EQ(without_time(snapshot), it->second)
            << "entry " << entry.id << " (" << entry.label << ")";
        ++compared_;
    }

    // One change batch as the handlers do it: maybe an entry first, then the changes.
    void changes(bool commit) {
        auto session = engine_->session(Intent::write);
        // Ten equal cases: 0 writes an entry of all lists, 1 to 4 one of a random area, 5 to 8 the
        // document, parameter, PDF settings and category entries, and 9 none. Cases 5 to 7 also
        // write none when the owner has no such record.
        const std::size_t entry_kind = pick(10);
        if (entry_kind < 5) {
            std::string area(HISTORY_AREA_ALL);
            if (entry_kind > 0) area = HISTORY_AREAS[pick(HISTORY_AREAS.size())].key;
            // Read before the entry is written and before anything changes, so the reference owes
            // nothing to the version store it is used to check.
            const json before = all_lists(session, user_);
            auto entry = create_pricing_history_snapshot(session, user_, "Vor Änderung", area);
            references_pending_[entry.id] = reference_copy(before, area);
        } else if (entry_kind == 5) {
            if (auto quote = any<Quote>(session, user_.id)) {
                HistoryDocument document;
                // The document only points at the quote, which therefore has to outlive the call
                // that writes the entry.
                document.quote = &*quote;
                create_document_history_snapshot(session, user_, "Vor Offerte löschen: x", "quote",
                                                 document, "manual", quote->id, true);
                // The entry comes first, while the quote and the links to it are still there;
                // after these two calls neither could be recorded.
                clear_links_to_quote(session, user_.id, quote->id);
                delete_record<Quote>(session, quote->id);
            }
        } else if (entry_kind == 6) {
            if (auto parameter = any<CalculationParameter>(session, user_.id))
                create_parameter_history_snapshot(session, user_, "Vor Parameter bearbeiten: x",
                                                  *parameter);
        } else if (entry_kind == 7) {
            if (auto settings = any<PdfSettings>(session, user_.id))
                create_pdf_settings_history_snapshot(session, user_, "Vor PDF-Layout ändern",
                                                     *settings, "manual", chance(50), false);
        } else if (entry_kind == 8) {
            create_category_assignment_history_snapshot(
                session, user_, "Vor Kategorie umbenennen: x", std::vector<std::string>{word()});
        }
        // One to three changes follow in the same transaction as the entry, so the entry must give
        // back the lists from before them although all are committed together.
        for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) change_something(session, user_.id);
        // Without a commit the session ends in a rollback, and the pending copy must go with it:
        // its entry does not exist, and its id may be given to a later one.
        if (commit) {
            session.commit();
            references_.merge(references_pending_);
        }
        references_pending_.clear();
    }

    // The reference of a list restore: every stored record of the owner deleted, then
    // the lists written whole, as restores did before they compared rows. Rolled back;
    // none when that refuses the lists.
    std::optional<json> rewritten_whole(const PricingHistory& entry, const std::string& area) {
        auto session = engine_->session(Intent::write);
        try {
            // The entry passed in must already hold its lists as history_entry_snapshot gives
            // them. For an area they are completed by area_restore_lists; otherwise the snapshot
            // is the whole set.
            const json lists = find_history_area(area)
                                   ? area_restore_lists(session, user_, entry.snapshot, area)
                                   : entry.snapshot;
            auto wipe = [&](std::string_view table) {
                session.execute(
                    "DELETE FROM " + session.engine().table(table) + " WHERE owner_id = :o",
                    {{"o", user_.id}});
            };
            // Lists without customers leave the document tables alone. Otherwise the tables go in
            // the order of their links: invoices before the delivery notes, quotes and customers
            // they name, and PDF settings before the text templates.
            if (lists.contains("customers"))
                for (auto table :
                     {record_table<Invoice>().name, record_table<WorkOrder>().name,
                      record_table<DeliveryNote>().name, record_table<Quote>().name,
                      record_table<PdfSettings>().name, record_table<DocumentPreset>().name,
                      record_table<TextTemplate>().name, record_table<Customer>().name})
                    wipe(table);
            // The links between products and parameters go first, as they refer to both tables
            // emptied after them.
            wipe(record_table<CalculationProductParameter>().name);
            wipe(record_table<CalculationProduct>().name);
            // Points are found through the parameter they belong to and not by an owner, so they
            // must be deleted while the parameters are still there.
            session.execute("DELETE FROM " +
                                session.engine().table(record_table<CurvePoint>().name) +
                                " WHERE parameter_id IN (SELECT id FROM " +
                                session.engine().table(record_table<CalculationParameter>().name) +
                                " WHERE owner_id = :o)",
                            {{"o", user_.id}});
            for (auto table : {record_table<CalculationParameter>().name,
                               record_table<CalculationSubcategory>().name,
                               record_table<CalculationCategory>().name})
                wipe(table);
            restore_pricing_snapshot(session, user_, lists);
        } catch (const RestoreError&) {
            return std::nullopt;
        } catch (const DbError&) {
            return std::nullopt;
        }
        // The lists are read inside the open transaction, where the rewrite is visible. The
        // session then ends without a commit, and the database is as it was.
        return without_time(all_lists(session, user_));
    }

    // What the two restore routes do: the reverse entry, then the restore, one commit.
    void restore_one() {
        auto session = engine_->session(Intent::write);
        auto entries =
            find_records<PricingHistory>(session, "owner_id = :o ORDER BY id", {{"o", user_.id}});
        if (entries.empty()) return;
        // Kept for undo(), which compares it with the newest id afterwards to tell whether the
        // restore wrote a reverse entry at all.
        const RecordId newest_before = entries.back().id;
        PricingHistory entry = entries[pick(entries.size())];
        // The entry is compared before the restore, while the current rows still differ from it as
        // the steps so far have left them.
        expect_reference(session, entry);
        if (HasFatalFailure()) return;
        // Two forms are needed from here on: the entry as stored, which restore_history_entry_area
        // takes, and the one filled with its lists, which the full rewrite and the whole restore
        // take.
        const PricingHistory stored_entry = entry;
        entry.snapshot = history_entry_snapshot(session, user_, entry);
        const std::string stored = entry.snapshot.value("history_area", "");
        std::string area = stored;
        // In 40 of 100 cases another area is tried. It replaces the stored one only if the entry
        // holds at least one of its lists; an entry of all lists can so be restored for customers
        // alone, while an unsuitable draw changes nothing.
        if (chance(40)) {
            const HistoryArea& candidate = HISTORY_AREAS[pick(HISTORY_AREAS.size())];
            for (const auto key : candidate.snapshot_keys)
                if (!key.empty() && entry.snapshot.contains(key)) area = candidate.key;
        }
        // A list restore writes only the rows that differ; its outcome must be the
        // full rewrite's.
        const bool lists_restore = entry.snapshot.value("history_scope", "").empty();
        std::optional<json> reference;
        if (lists_restore) {
            // Nothing has been written yet. The rollback ends this transaction before
            // rewritten_whole opens its own for writing, as SQLite allows one writer at a time.
            session.rollback();
            reference = rewritten_whole(entry, area);
        }
        const json before = all_lists(session, user_);
        const std::string target = history_target_label(entry);
        auto expect_rewritten = [&] {
            // Entries with a scope have no full rewrite to be measured against. For the others,
            // reaching this point means the restore went through, so a missing reference is a
            // failure: both ways must accept the same entries.
            if (!lists_restore) return;
            ASSERT_TRUE(reference) << "a full rewrite refused entry " << entry.id;
            const json restored = without_time(all_lists(session, user_));
            // Compared as a truth value so that a failure prints only the difference and not two
            // complete sets of lists.
            EXPECT_TRUE(restored == *reference)
                << "restore of entry " << entry.id << " under " << area << ": "
                << json::diff(*reference, restored).dump();
        };
        try {
            if (const HistoryArea* found = find_history_area(area)) {
                // As the routes restore an area: from the stored entry (the reverse
                // entry first; a restore writes no entry, so it is still the newest).
                restore_history_entry_area(session, user_, stored_entry, *found, target);
                // The lists were read into before ahead of the call, so they are the right
                // reference for the reverse entry written during it.
                remember_if_versioned(session, newest_entry(session), before);
                expect_rewritten();
            } else {
                // The reverse entry has to be written before the rows are touched; written after,
                // it would hold the restored lists and undo nothing.
                create_full_reverse_history_snapshot(session, user_, target);
                remember_if_versioned(session, newest_entry(session), before);
                restore_pricing_snapshot(session, user_, entry.snapshot);
                expect_rewritten();
                // An entry's link to a parameter gone before it was written is cleared.
                json expected = without_gone_links(entry.snapshot);
                // Only an entry carries its area; the lists read from the current state do not, so
                // the key is taken out before comparing.
                expected.erase("history_area");
                json restored = without_time(all_lists(session, user_));
                EXPECT_EQ(restored, expected) << "whole restore of entry " << entry.id;
            }
        } catch (const RestoreError&) {
            // A refusal is accepted for an entry with a scope, or when the full rewrite was
            // refused too. If only this restore refuses, comparing rows has made it stricter than
            // writing them all.
            EXPECT_FALSE(lists_restore && reference) << "only the row restore refused " << entry.id;
            references_pending_.clear();
            return;  // rolled back with the session
        } catch (const DbError&) {
            EXPECT_FALSE(lists_restore && reference) << "only the row restore failed " << entry.id;
            // PostgreSQL refuses a document scope brought back with a link to a record
            // that is gone (its own links come back as stored); rolled back likewise.
            references_pending_.clear();
            return;
        }
        // The commit comes before the copies are taken over and before undo(), which opens a write
        // session of its own and must see the restored rows.
        session.commit();
        references_.merge(references_pending_);
        references_pending_.clear();
        ++restores_;
        // Only what pdf_settings_for made (and committed on its own) stays after the undo.
        const bool settings_made = entry.snapshot.value("history_scope", "") == "pdf_settings" &&
                                   before.value("pdf_settings", json::array()).empty();
        if (chance(60) && !settings_made) undo(newest_before, before, entry);
    }

    // The undo of the restore just committed, as the routes run it: its reverse entry
    // restored under its own stored area. It gives back exactly the lists before the restore.
    void undo(RecordId newest_before, const json& before, const PricingHistory& restored) {
        auto session = engine_->session(Intent::write);
        const PricingHistory reverse = newest_entry(session);
        if (reverse.id == newest_before) return;  // the restore wrote no reverse entry
        const json snapshot = history_entry_snapshot(session, user_, reverse);
        const std::string area = snapshot.value("history_area", "");
        const std::string target = history_target_label(reverse);
        // The undo writes a reverse entry as well; these lists become its reference, so that later
        // steps can pick and check it like any other entry.
        const json lists_before_undo = all_lists(session, user_);
        try {
            if (const HistoryArea* found = find_history_area(area)) {
                restore_history_entry_area(session, user_, reverse, *found, target);
            } else {
                create_full_reverse_history_snapshot(session, user_, target);
                restore_pricing_snapshot(session, user_, snapshot);
            }
        } catch (const std::exception& error) {
            // Unlike restore_one, which accepts some refusals, every exception counts as a failure
            // here: what a restore did must be possible to take back. Returning without a commit
            // rolls the undo back, and the run goes on with the next step.
            ADD_FAILURE() << "undo of the restore of entry " << restored.id << " ("
                          << restored.label << "): " << error.what();
            return;
        }
        remember_if_versioned(session, newest_entry(session), lists_before_undo);
        // Both sides are passed through the same clearing, since the lists before the restore may
        // hold a link to a parameter that was already gone, which a restore does not bring back.
        const json expected = without_gone_links(before);
        const json undone = without_gone_links(all_lists(session, user_));
        EXPECT_TRUE(undone == expected)
            << "undo of the restore of entry " << restored.id << " (" << restored.label
            << ", scope " << restored.snapshot.value("history_scope", "")
            << "): " << json::diff(expected, undone).dump();
        session.commit();
        references_.merge(references_pending_);
        references_pending_.clear();
        ++undos_;
    }

    // Some of the oldest entries become older than a year; delete-old removes them
    // and the versions no remaining entry reaches.
    void delete_old() {
        auto session = engine_->session(Intent::write);
        auto entries =
            find_records<PricingHistory>(session, "owner_id = :o ORDER BY id", {{"o", user_.id}});
        if (entries.empty()) return;
        // Ages one to six entries, or as many as there are if fewer. They are sorted by id, so the
        // first ones are those written earliest.
        const std::size_t n = 1 + pick(std::min<std::size_t>(entries.size(), 6));
        const auto old =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
            std::chrono::days(400);
        for (std::size_t i = 0; i < n; ++i) {
            set_record_created_at<PricingHistory>(session, entries[i].id, old);
            // The reference must go with its entry: merge() does not replace a copy that is
            // already there, so an old one would stand in the way if the id came back.
            references_.erase(entries[i].id);
        }
        // Entries aged to 400 days lie 35 days beyond this limit, while those written during the
        // run lie far inside it, so just the chosen ones are removed.
        delete_history_older_than(
            session, user_.id,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                std::chrono::days(365));
        // Pruning follows the deletion because a version can be dropped only once no entry needs
        // it. The entries that remain are still compared with their copies later, which would show
        // a version removed too early.
        pruned_ += prune_record_versions(session, user_.id);
        session.commit();
    }

    // The whole model run: random steps, then every entry against its copy.
    void run();

    // Set from the default or the environment, unless a derived suite overwrites it in its
    // constructor.
    std::uint32_t seed_ = model_seed();
    std::mt19937 random_;
    User other_;
    int numbers_ = 0;
    // Full copies by entry id: those of committed entries, and those of the transaction still
    // open, which each step either merges or clears before it ends.
    std::map<RecordId, json> references_, references_pending_;
    int compared_ = 0, restores_ = 0, undos_ = 0;
    std::int64_t pruned_ = 0;
};

void HistoryModel::run() {
    // The trace puts the seed into each failure message, and with it the same sequence of steps
    // can be run again.
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (rerun with ZELMO_HISTORY_MODEL_SEED)");
    {
        auto session = engine_->session(Intent::write);
        // Both owners start with 25 changes and no entries, so the first restores have something
        // to work on. A restore or delete-old drawn before any entry exists simply returns.
        for (int i = 0; i < 25; ++i) change_something(session, other_.id);
        for (int i = 0; i < 25; ++i) change_something(session, user_.id);
        session.commit();
    }
    json other_before;
    {
        auto session = engine_->session();
        other_before = without_time(all_lists(session, other_));
    }
    // An ASSERT inside a step leaves only that helper, so the loop tests for it and stops; later
    // steps would only report what follows from the first error.
    for (int step = 0; step < OPERATIONS && !HasFatalFailure(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Out of 100: 45 changes with a commit, 5 rolled back, 22 restores, 3 delete-old, 5 steps
        // of the other owner and 20 changes without an entry. That makes about nine delete-old
        // steps in a run.
        const std::size_t action = pick(100);
        if (action < 45)
            changes(true);
        else if (action < 50)
            changes(false);  // rolled back: neither entry nor versions stay
        else if (action < 72)
            restore_one();
        else if (action < 75)
            delete_old();
        else if (action < 80) {
            // The other owner changes too; none of it may reach this owner's entries.
            auto session = engine_->session(Intent::write);
            create_pricing_history_snapshot(session, other_, "Vor Änderung", HISTORY_AREA_ALL);
            change_something(session, other_.id);
            session.commit();
            // The expected lists of the other owner are taken anew after each of its own commits;
            // between them they must not move.
            auto read = engine_->session();
            other_before = without_time(all_lists(read, other_));
        } else {
            // One to four changes without an entry, so that several commits can lie between two
            // entries and a record can change more than once in that time.
            auto session = engine_->session(Intent::write);
            for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
                change_something(session, user_.id);
            session.commit();
        }
    }
    auto session = engine_->session();
    // Entries never picked for a restore are compared here for the first time, after all the later
    // changes, restores and prunings.
    for (const auto& entry :
         find_records<PricingHistory>(session, "owner_id = :o", {{"o", user_.id}})) {
        expect_reference(session, entry);
        if (HasFatalFailure()) return;
    }
    // Restores and delete-old ran for the first owner only, so any difference here means that one
    // of its steps reached another owner's rows.
    EXPECT_EQ(without_time(all_lists(session, other_)), other_before);
    // These minimums keep the test from passing without having tested much, for example if most
    // restores were refused or no entry had a reference. They are kept well below the expected
    // numbers, as the counts vary with the seed.
    EXPECT_GT(restores_, 20);
    EXPECT_GT(undos_, 10);
    EXPECT_GT(compared_, 40);
    EXPECT_GT(pruned_, 0);
}

TEST_P(HistoryModel, VersionStoreGivesBackWhatFullCopiesHeld) { run(); }

ZELMO_BOTH_DIALECTS(HistoryModel);

// Seeds that once found an undo that was not exact: the restore of a reverse entry under
// another area than its own, whose dependent lists its own reverse entry did not hold.
#define ZELMO_HISTORY_MODEL_SEED(Suite, seed)                         \
    class Suite : public HistoryModel {                               \
      protected:                                                      \
        Suite() { seed_ = seed; }                                     \
    };                                                                \
    TEST_P(Suite, VersionStoreGivesBackWhatFullCopiesHeld) { run(); } \
    ZELMO_BOTH_DIALECTS(Suite);

// The constructor replaces the seed after the base has set it and before SetUp uses it, so these
// suites run their fixed sequence whatever the environment variable says.
ZELMO_HISTORY_MODEL_SEED(HistoryModelSeed4, 4u)
ZELMO_HISTORY_MODEL_SEED(HistoryModelSeed5, 5u)
#undef ZELMO_HISTORY_MODEL_SEED

}  // namespace
