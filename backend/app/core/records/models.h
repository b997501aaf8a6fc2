#pragma once

// Every record of the data model: plain structs holding deciphered values.
#include "app/core/records/catalogue.h"
#include "app/core/records/document_records.h"
#include "app/core/records/history.h"
#include "app/core/records/search_keys.h"
#include "app/core/records/settings_records.h"
#include "app/core/records/users.h"
