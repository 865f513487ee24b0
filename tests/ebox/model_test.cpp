// The table of unit models: how many models carry each property, and an
// order in which a lookup by the beginning of a name finds each model's row.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "ebox/ebox.h"
#include "ebox/ebox_model.h"

namespace {

using enum TOVAEBoxFamily;

template <typename Value>
std::map<Value, int> CountBy(const std::function<Value(const TOVAEBoxModel &)> &column)
{
    std::map<Value, int> counts;
    for (const TOVAEBoxModel &model : TOVAIEBoxModels())
        ++counts[column(model)];
    return counts;
}

// Rows of a family that carry a flag.
int Rows(TOVAEBoxFamily family, bool TOVAEBoxModel::*flag)
{
    int rows = 0;
    for (const TOVAEBoxModel &model : TOVAIEBoxModels())
        rows += model.family == family && model.*flag ? 1 : 0;
    return rows;
}

TEST(EBoxModels, EachPropertyIsCarriedByItsNumberOfRows)
{
    // Both families have 10 rows each, 20 in all; the fan counts (5 each of 1 to 4) and the disk
    // counts (1+10+5+4) add up to those same 20 rows.
    EXPECT_EQ(CountBy<TOVAEBoxFamily>(&TOVAEBoxModel::family), (std::map<TOVAEBoxFamily, int>{{k3xxx, 10}, {k9705, 10}}));
    EXPECT_EQ(CountBy<int>(&TOVAEBoxModel::fans), (std::map<int, int>{{1, 5}, {2, 5}, {3, 5}, {4, 5}}));
    EXPECT_EQ(CountBy<int>(&TOVAEBoxModel::disksPerChip), (std::map<int, int>{{2, 1}, {3, 10}, {4, 5}, {5, 4}}));
    struct Case {
        const char *column;
        bool TOVAEBoxModel::*flag;
        int rows3xxx;
        int rows9705;
    } cases[] = {
        {"power button", &TOVAEBoxModel::powerButton, 3, 0},
        {"redundant power", &TOVAEBoxModel::redundantPower, 1, 2},
        {"model-aware fan error", &TOVAEBoxModel::modelFanError, 5, 0},
        {"chained chips operable", &TOVAEBoxModel::chainedOperable, 3, 7},
        {"pin-6 inputs", &TOVAEBoxModel::pin6Inputs, 3, 0},
        {"fan bits exchanged", &TOVAEBoxModel::fanBitsExchanged, 2, 0},
        {"pin-20 read swap", &TOVAEBoxModel::pin20ReadSwap, 0, 3},
        {"pin-20 write swap", &TOVAEBoxModel::pin20WriteSwap, 0, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Rows(k3xxx, c.flag), c.rows3xxx) << c.column;
        EXPECT_EQ(Rows(k9705, c.flag), c.rows9705) << c.column;
    }
    for (const TOVAEBoxModel &model : TOVAIEBoxModels()) {
        const std::string name = model.displayName;
        // pin6Inputs is set exactly on the 3xxx rows whose chained chips are operable;
        // fanBitsExchanged requires pin6Inputs, and pin20WriteSwap requires pin20ReadSwap.
        EXPECT_EQ(model.pin6Inputs, model.family == k3xxx && model.chainedOperable) << name;
        EXPECT_TRUE(!model.fanBitsExchanged || model.pin6Inputs) << name;
        EXPECT_TRUE(!model.pin20WriteSwap || model.pin20ReadSwap) << name;
    }
}

TEST(EBoxModels, ANameThatBeginsAnotherStandsBeforeIt)
{
    const auto models = TOVAIEBoxModels();
    int prefixPairs = 0;
    for (size_t i = 0; i < models.size(); ++i) {
        const std::string name = models[i].displayName;
        // rfind(x, 0) == 0 tests whether the name begins with x.
        EXPECT_EQ(name.rfind(TOVA_EBOX_BRAND_PREFIX, 0), 0u) << name;
        // The model word is the display name with the brand prefix removed.
        EXPECT_EQ(std::string(TOVAIEBoxModelWord(models[i])), name.substr(strlen(TOVA_EBOX_BRAND_PREFIX)));
        // The first row that a lookup by the beginning finds is its own.
        for (size_t j = 0; j < models.size(); ++j) {
            if (j == i || std::string(models[j].displayName).rfind(name, 0) != 0)
                continue;
            ++prefixPairs;
            // When one name begins another, the shorter one must come first, so that a lookup by
            // the beginning of a name reaches its own row before the longer one's.
            EXPECT_LT(i, j) << name << " begins " << models[j].displayName;
        }
    }
    // This keeps the order check from passing vacuously on a table with no such pairs.
    EXPECT_GT(prefixPairs, 0) << "the table has names that begin others";
}

TEST(EBoxModels, AFamilyFindsOnlyItsOwnModelsByTheWholeWord)
{
    // A lookup matches the whole word within the given family: "QR12" does not find the QR12X row,
    // "QR1" finds nothing, and a name with the brand prefix is not accepted.
    EXPECT_STREQ(TOVAIEBoxModelFind(k3xxx, "QR12")->displayName, "Quorvane-QR12");
    EXPECT_STREQ(TOVAIEBoxModelFind(k3xxx, "QR12X")->displayName, "Quorvane-QR12X");
    EXPECT_STREQ(TOVAIEBoxModelFind(k9705, "QS24P")->displayName, "Quorvane-QS24P");
    EXPECT_EQ(TOVAIEBoxModelFind(k9705, "QR12"), nullptr);
    EXPECT_EQ(TOVAIEBoxModelFind(k3xxx, "QR1"), nullptr);
    EXPECT_EQ(TOVAIEBoxModelFind(k3xxx, "Quorvane-QR12"), nullptr);
    EXPECT_EQ(TOVAIEBoxModelFind(k3xxx, nullptr), nullptr);
}

TEST(EBoxFamily, TheDeviceIdNamesTheFamily)
{
    struct Case {
        const char *deviceId;
        int is3xxx;
        int is9705;
    } cases[] = {
        {"0x3726", 1, 0}, {"3826", 1, 0}, {"0x9705", 0, 1}, {"0x1234", 0, 0}, {"", 0, 0}, {"372", 0, 0},
    };
    // The id is accepted with or without "0x"; "372", which begins a known id, is not.
    for (const Case &c : cases) {
        EXPECT_EQ(TOVAEBoxIs3xxx(c.deviceId), c.is3xxx) << c.deviceId;
        EXPECT_EQ(TOVAEBoxIs9705(c.deviceId), c.is9705) << c.deviceId;
    }
    EXPECT_EQ(TOVAEBoxIs3xxx(nullptr), 0);
    EXPECT_EQ(TOVAEBoxIs9705(nullptr), 0);
}

}  // namespace
