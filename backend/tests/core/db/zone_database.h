#pragma once

// A PostgreSQL database of its own whose zone is set as an installation sets it, and the
// connections of the builds that let a session keep that zone.

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <memory>
#include <string>

#include "core/db/db_test_support.h"

namespace zelmo::core::testing {

// The database's zone is set by ALTER DATABASE ... SET timezone; dropped with the object.
class ZoneDatabase {
  public:
    ZoneDatabase(const std::string& server_url, const std::string& zone)
        : server_url_(server_url), name_(unique_name("zelmo_zone")) {
        admin("CREATE DATABASE " + name_);
        admin("ALTER DATABASE " + name_ + " SET timezone = '" + zone + "'");
        auto url = DatabaseUrl::parse(server_url_);
        url.database = name_;
        url_ = url.render();
    }
    ~ZoneDatabase() {
        try {
            admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    ZoneDatabase(const ZoneDatabase&) = delete;
    ZoneDatabase& operator=(const ZoneDatabase&) = delete;

    const std::string& url() const { return url_; }
    // A connection as the earlier build had one: the database's zone, no "SET TIME ZONE".
    std::unique_ptr<soci::session> earlier_build_session(const std::string& schema) const {
        auto sql = std::make_unique<soci::session>(soci::postgresql,
                                                   engine_options_for(url_).connect_string);
        if (!schema.empty()) *sql << "SET search_path TO " + schema;
        return sql;
    }

  private:
    void admin(const std::string& statement) const {
        soci::session sql(soci::postgresql, engine_options_for(server_url_).connect_string);
        sql << statement;
    }
    std::string server_url_;
    std::string name_;
    std::string url_;
};

// What the builds before the UTC sessions left behind, the mark this build sets after the
// move missing and their tables without the kept counts (stored_times.h reads these): in
// the database's own zone, as a connection of theirs.
inline void mark_as_before_utc_sessions(soci::session& earlier) {
    earlier << "DELETE FROM zavovez_upkeep_marks WHERE name = 'stored_times_utc'";
    earlier << "DROP TABLE zavovez_owner_counts CASCADE";
}

}  // namespace zelmo::core::testing
