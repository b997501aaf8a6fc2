#include "app/core/db/schema.h"
#include "app/core/records/models.h"
#include "app/core/records/record_store.h"

namespace zelmo::core {

// The data model's tables come from the records' field tables, in an order that
// creates a referenced table before the tables that point at it.
const std::vector<const TableDef*>& all_tables() {
    static const std::vector<const TableDef*> tables = {
        &record_table<User>(),
        &record_table<TextTemplate>(),
        &record_table<PdfSettings>(),
        &record_table<CalculationCategory>(),
        &record_table<CalculationSubcategory>(),
        &record_table<CalculationSubparameterPreset>(),
        &record_table<DescriptionParameter>(),
        &record_table<CalculationParameter>(),
        &record_table<CurvePoint>(),
        &record_table<CalculationProduct>(),
        &record_table<CalculationProductParameter>(),
        &record_table<Customer>(),
        &record_table<Quote>(),
        &record_table<DeliveryNote>(),
        &record_table<Invoice>(),
        &record_table<WorkOrder>(),
        &record_table<DocumentPreset>(),
        &record_table<PricingHistory>(),
    };
    return tables;
}

const TableDef& table_def(std::string_view name) {
    for (const auto* table : all_tables())
        if (table->name == name) return *table;
    throw std::out_of_range("unknown table " + std::string(name));
}

}  // namespace zelmo::core
