// Literals of the field values and text quoting: what the hand-built SQL is made of.
#include <gtest/gtest.h>

#include <memory>

#include "database/DatabaseExceptions.h"
#include "database/FieldValues.h"
#include "database/RowType.h"
#include "tests/support/ExpectThrow.h"

using namespace KorvaneConsole;

namespace {

// SqlEscape doubles every single quote, and SqlQuote also wraps the text in quotes: "'" escapes to
// "''" and quotes to "''''". The empty text quotes to "''".
TEST(FieldValueTest, TextQuoting) {
    struct Case {
        std::string text, quoted, escaped;
    } cases[] = {
        {"", "''", ""},
        {"plain", "'plain'", "plain"},
        {"it's", "'it''s'", "it''s"},
        {"two '' quotes", "'two '''' quotes'", "two '''' quotes"},
        {"'", "''''", "''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SqlQuote(c.text), c.quoted) << c.text;
        EXPECT_EQ(SqlEscape(c.text), c.escaped) << c.text;
        // A text field's literal is its quoted form, so hand-built SQL can embed it directly.
        EXPECT_EQ(CStrFieldValue(c.text).ToString(), c.quoted) << c.text;
    }
}

// Numbers print in plain decimal, with INT32_MIN in full. Bits print as 1 or 0, and text prints
// quoted; the buffer of 4 does not affect "x".
TEST(FieldValueTest, Literals) {
    struct Case {
        std::shared_ptr<AbstractFieldValue> value;
        std::string literal;
    } cases[] = {
        {std::make_shared<CLongFieldValue>(42), "42"},
        {std::make_shared<CLongFieldValue>(-7), "-7"},
        {std::make_shared<CLongFieldValue>(INT32_MIN), "-2147483648"},
        {std::make_shared<CBitFieldValue>(true), "1"},
        {std::make_shared<CBitFieldValue>(false), "0"},
        {std::make_shared<CStrFieldValue>("x", 4), "'x'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value->ToString(), c.literal) << c.value->ClassName();
}

TEST(FieldValueTest, TimestampLiteralAndRoundTrip) {
    struct tm local {};
    local.tm_year = 2005 - 1900;
    // tm_mon counts from 0, so 2 is March. tm_isdst -1 lets mktime decide whether daylight saving
    // applies.
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const time_t epoch = mktime(&local);
    CTimeFieldValue value(epoch);
    // The literal is the local time as 'YYYY-MM-DD HH:MM:SS' in quotes, and ToEpoch gives back the
    // same time_t that mktime made.
    EXPECT_EQ(value.ToString(), "'2005-03-07 14:05:09'");
    EXPECT_EQ(value.ToEpoch(), epoch);
    EXPECT_TRUE(CTimeFieldValue().IsNull()) << "a timestamp without a date is NULL";
}

// Every field kind, once set to NULL, must throw from ToString, while SlotLiteral is the path that
// writes NULL.
TEST(FieldValueTest, NullValuesRefuseToBeLiterals) {
    std::unique_ptr<AbstractFieldValue> values[] = {
        std::make_unique<CLongFieldValue>(1), std::make_unique<CBitFieldValue>(true),
        std::make_unique<CStrFieldValue>("a"), std::make_unique<CTimeFieldValue>(0)};
    for (auto& value : values) {
        value->SetNull();
        EXPECT_EQ(SlotLiteral(*value), "NULL");
        SCOPED_TRACE(value->ClassName());
        // The throw must carry the CheckNull message and the "Database" category, whichever kind
        // of value raised it.
        const auto e = KorvaneTest::ExpectThrow<CPersistentObjectException>(
            [&] { value->ToString(); }, "AbstractFieldValue::CheckNull: unexpected database NULL value", 0);
        if (e) {
            EXPECT_STREQ(e->category(), "Database");
        }
    }
}

// A requested size of 0 gives a buffer of at least 120, or the text length if that is longer (200
// here). A positive request fixes the buffer size.
TEST(FieldValueTest, TextBuffers) {
    struct Case {
        std::string text;
        int32_t requested;
        int32_t bufferLength;
        std::string value;
    } cases[] = {
        {"", 0, 120, ""},
        {std::string(200, 'a'), 0, 200, std::string(200, 'a')},
        {"abc", 10, 10, "abc"},
        {"abcdef", 4, 4, "abcd"},  // cut to the requested buffer
    };
    for (const auto& c : cases) {
        CStrFieldValue value(c.text, c.requested);
        EXPECT_EQ(value.BufferLength(), c.bufferLength);
        EXPECT_EQ(value.Value(), c.value);
        // The indicator keeps the full source length even when the value was cut, for example 6
        // for "abcdef" in a 4-byte buffer.
        EXPECT_EQ(value.indicator(), static_cast<SQLLEN>(c.text.size()));
    }
}

// Assign copies into the target's existing buffer, so the text is cut to 8 characters ("a
// longer"), and it carries NULL over as well.
TEST(FieldValueTest, AssignKeepsTheOwnBuffer) {
    CStrFieldValue small(8);
    small.Assign(CStrFieldValue("a longer text than eight"));
    EXPECT_EQ(small.BufferLength(), 8);
    EXPECT_EQ(small.Value(), "a longer");
    CLongFieldValue number(1);
    CLongFieldValue null(5);
    null.SetNull();
    number.Assign(null);
    EXPECT_TRUE(number.IsNull());
}

// CreateFieldValue chooses the value class from targetType alone: both signed and unsigned long
// map to CLongFieldValue, and an unsupported type such as double gives nullptr.
TEST(FieldValueTest, ValueClassFollowsTheTargetType) {
    struct Case {
        int32_t targetType;
        const char* className;
    } cases[] = {{SQL_C_SLONG, "CLongFieldValue"},
                 {SQL_C_ULONG, "CLongFieldValue"},
                 {SQL_C_BIT, "CBitFieldValue"},
                 {SQL_C_CHAR, "CStrFieldValue"},
                 {SQL_C_TYPE_TIMESTAMP, "CTimeFieldValue"},
                 {SQL_C_DOUBLE, nullptr}};
    for (const auto& c : cases) {
        FieldType field;
        field.targetType = c.targetType;
        // The caller owns the created value, so it is held in a unique_ptr.
        std::unique_ptr<AbstractFieldValue> value(CreateFieldValue(field));
        if (c.className == nullptr)
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_STREQ(value->ClassName(), c.className);
    }
}

}  // namespace
