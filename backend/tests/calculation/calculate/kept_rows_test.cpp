/*
 * Checks a store that keeps entries in memory by record id, within a byte limit split over shards.
 * A caller takes the usable generation before reading its data and hands it back when storing;
 * clearing the store or installing another data key changes the generation, so anything read
 * earlier is neither served nor accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/calculation/calculate/kept_rows.h"
#include "app/core/crypto/field_encryption.h"

namespace zelmo::calculation::testing {
namespace {

struct Entry {
    std::string value;
    std::size_t bytes = 0;
};

// 16 shards of 100 bytes each.
constexpr std::size_t MAX_BYTES = 1600;

// Copies the value out inside the callback, so nothing refers to the entry after the call. An id
// that is not kept leaves the callback uncalled and the result empty.
std::optional<std::string> kept_value(KeptRows<Entry>& rows, core::RecordId id) {
    std::optional<std::string> found;
    rows.use(id, [&](const Entry& entry) {
        found = entry.value;
        return true;
    });
    return found;
}

class KeptRowsTest : public ::testing::Test {
  protected:
    void SetUp() override { core::install_data_key("kept rows test key"); }
    KeptRows<Entry> rows{MAX_BYTES};
};

TEST_F(KeptRowsTest, StaysWithinItsBytesAndKeepsNoEntryLargerThanAShard) {
    const auto generation = rows.usable_generation();
    ASSERT_TRUE(generation);
    // 200 entries of 30 bytes are 6000 bytes against a limit of 1600, and a shard holds at most
    // three of them, so older entries have to give way.
    for (core::RecordId id = 0; id < 200; ++id)
        rows.store(id, {std::to_string(id), 30}, *generation);
    const auto stats = rows.stats();
    EXPECT_LE(stats.bytes, MAX_BYTES);
    EXPECT_GT(stats.entries, 0u);
    // The newest entry of a shard is always kept.
    EXPECT_EQ(kept_value(rows, 199), "199");

    // One byte more than a shard's 100.
    rows.store(500, {"gross", 101}, *generation);
    EXPECT_FALSE(kept_value(rows, 500));
    // Replacing an entry counts its bytes once.
    for (int i = 0; i < 10; ++i) rows.store(7, {"sieben", 40}, *generation);
    EXPECT_EQ(kept_value(rows, 7), "sieben");
    EXPECT_LE(rows.stats().bytes, MAX_BYTES);
}

TEST_F(KeptRowsTest, NothingReadBeforeADropOrUnderAnotherKeyIsUsed) {
    struct Case {
        std::string label;
        std::function<void()> drop;
    };
    const std::vector<Case> cases = {
        {"geleert", [&] { rows.clear(); }},
        {"anderer Schlüssel", [] { core::install_data_key("ein anderer Schlüssel"); }},
    };
    for (const auto& c : cases) {
        // Taken anew in each round, because the previous round's drop made the old generation
        // unusable.
        const auto before = rows.usable_generation();
        ASSERT_TRUE(before) << c.label;
        rows.store(1, {"alt", 10}, *before);
        ASSERT_EQ(kept_value(rows, 1), "alt") << c.label;
        rows.store(2, {"vorher gelesen", 10}, *before);

        c.drop();
        const auto after = rows.usable_generation();
        ASSERT_TRUE(after) << c.label;
        EXPECT_NE(*after, *before) << c.label;
        EXPECT_FALSE(kept_value(rows, 1)) << c.label;
        // An entry read before the drop and stored after it is not kept.
        rows.store(3, {"vorher gelesen", 10}, *before);
        EXPECT_FALSE(kept_value(rows, 3)) << c.label;
        rows.store(3, {"neu", 10}, *after);
        EXPECT_EQ(kept_value(rows, 3), "neu") << c.label;
    }
}

}  // namespace
}  // namespace zelmo::calculation::testing
