/*
 * Maps the user record to its table; no field needs adjusting before a write, so
 * apply_field_writers is empty.
 */
#include "app/core/records/field_table.h"

namespace zelmo::core {

void apply_field_writers(User&) {}

namespace fields {

template <>
const FieldTable<User>& field_table<User>() {
    // The user name and keycloak_sub are each unique across the table, so a second account with
    // the same value is refused by the database. The full name takes its default from the record
    // itself through the lambda, because a fixed text could not supply each user's own name.
    static const FieldTable<User> table{
        "zavovez_users",
        {
            text<User>("username", &User::username,
                       {.type = ColumnType::varchar,
                        .length = 100,
                        .not_null = true,
                        .unique = true,
                        .indexed = true}),
            text<User>("password_hash", &User::password_hash, varchar(255)),
            enc_text<User>(
                "full_name_encrypted", &User::full_name, [](const User& r) { return r.username; },
                true),
            enc_text<User>("email_encrypted", &User::email),
            optional_text<User>(
                "keycloak_sub", &User::keycloak_sub,
                {.type = ColumnType::varchar, .length = 255, .unique = true, .indexed = true}),
            text<User>("auth_provider", &User::auth_provider, varchar(32)),
            text<User>("role", &User::role, varchar(50)),
            active_flag<User>(),
        }};
    return table;
}

}  // namespace fields

ZELMO_RECORD(User)

}  // namespace zelmo::core
