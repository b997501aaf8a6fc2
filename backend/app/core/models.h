#pragma once

// Every record of the data model: plain structs holding deciphered values.
#include "app/core/models/catalogue.h"
#include "app/core/models/documents.h"
#include "app/core/models/history.h"
#include "app/core/models/search_keys.h"
#include "app/core/models/settings_records.h"
#include "app/core/models/users.h"
