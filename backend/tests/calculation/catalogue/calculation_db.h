/*
 * Runs each test on an engine of its own, for the dialect given as the test's parameter, and
 * offers helpers that store users, records and parameters. SetUp installs the data key, creates
 * the engine, runs the startup and then stores user_, whose id is the default owner in save and
 * add_parameter. Each helper commits its own write session before it returns, so sessions opened
 * later see the rows. The parameter index state lives outside the fixture and is therefore reset
 * before and after the test.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/calculation/catalogue/parameter_index.h"
#include "app/core/db/startup.h"
#include "app/core/records/record_store.h"
#include "app/sales/document_links.h"
#include "core/db/db_test_support.h"

namespace zelmo::calculation::testing {

// A fresh database per test, SQLite or PostgreSQL (ZELMO_TEST_PG_URL), with one user
// and an empty parameter index state.
class CalculationDb : public ::testing::TestWithParam<core::Dialect> {
  protected:
    void SetUp() override {
        core::install_data_key(core::testing::TEST_KEY_TEXT);
        auto settings =
            core::testing::dialect_test_settings(GetParam(), dir_.path(), "calculation");
        // Without settings SetUp ends with engine_ still null, so a derived SetUp has to check
        // IsSkipped() and HasFatalFailure() before it saves anything.
        if (!settings) {
            ZELMO_POSTGRES_MISSING();
            return;
        }
        settings_ = *settings;
        engine_ = core::Engine::create(settings_);
        core::StartupSettings startup;
        startup.desktop_mode = false;
        core::startup_event(*engine_, settings_, startup);
        reset_parameter_index_state();
        // As the assembly does: the history writers read the document links through it.
        sales::register_document_links();
        user_ = add_user("owner");
    }

    void TearDown() override {
        // The pause is cleared before the wait, so that no build stays held, and the state is
        // reset once the threads are done with it.
        set_parameter_index_build_pause({});
        wait_for_parameter_index_threads();
        reset_parameter_index_state();
    }

    core::User add_user(const std::string& name, bool active = true) {
        core::User user;
        user.username = name;
        user.password_hash = "x";
        user.full_name = name;
        user.is_active = active;
        auto session = engine_->session(core::Intent::write);
        core::save_record(session, user);
        session.commit();
        return user;
    }

    // Works on a copy and returns it after the commit; callers take the new id from the returned
    // record, not from the one they passed.
    template <class R>
    R save(R record) {
        auto session = engine_->session(core::Intent::write);
        if (record.owner_id == 0) record.owner_id = user_.id;
        core::save_record(session, record);
        session.commit();
        return record;
    }

    core::CalculationParameter add_parameter(const std::string& name, const std::string& type,
                                             const std::string& category = {},
                                             const std::string& role = "calculation",
                                             core::RecordId owner = 0) {
        core::CalculationParameter parameter;
        parameter.owner_id = owner ? owner : user_.id;
        parameter.name = name;
        parameter.parameter_type = type;
        parameter.category = category;
        parameter.parameter_role = role;
        parameter.color = "#176b4d";
        return save(parameter);
    }

    core::testing::TempDir dir_;
    core::DatabaseSettings settings_;
    // Declared after dir_, so this reference is released before the directory is destroyed.
    std::shared_ptr<core::Engine> engine_;
    core::User user_;
};

}  // namespace zelmo::calculation::testing

#define ZELMO_BOTH_DIALECTS(Suite)                                                            \
    INSTANTIATE_TEST_SUITE_P(                                                                 \
        Dialects, Suite, ::testing::Values(core::Dialect::sqlite, core::Dialect::postgresql), \
        [](const auto& info) { return std::string(core::dialect_name(info.param)); })
