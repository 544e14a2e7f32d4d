// Writes checked and prepared before anything is sent: type, range in published units,
// scale and offset undone, and the request each kind of point takes.
#include "acquire/writes.h"

#include <gtest/gtest.h>

#include <optional>

namespace kalvenor::acquire {
namespace {

// One row of the table below: the point's settings as PointPlan takes them, the text typed by the
// user, and what prepareWrite must answer for it.
struct WriteCase
{
    const char* name;
    Table table;
    DataType type;
    WordOrder order;
    int count;
    // The published value is raw × scale + offset, so a write undoes it. For example "-41" with
    // scale 0.5 and offset -40 gives (-41 + 40) / 0.5 = -2, stored as 0xFFFE. "23.56" with scale
    // 0.1 gives 235.6, which is rounded to 236 for an integer type.
    double scale;
    double offset;
    // min and max are in published units and are checked before the scale is undone. That is why
    // "30.1" is refused at max 30 even though raw 301 fits a u16. A 0x form is checked by its
    // value: 0xFF is 255, which is above max 100.
    std::optional<double> min;
    std::optional<double> max;
    const char* value;
    // Accepted: the registers (or the coil as 0/1) and the raw text; refused: the reason.
    std::vector<std::uint16_t> registers;
    // Holds the raw text when accepted is true, or the exact refusal message when it is false.
    // Which one is compared depends on accepted.
    const char* rawOrError;
    bool accepted;
};

// Short name so rows without a write limit stay on one line.
const auto none = std::nullopt;

// clang-format off
const WriteCase writeCases[] = {
    {"u16 as given",              Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "1234", {1234}, "1234", true},
    {"u16 hex notation",          Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "0x10", {16}, "0x10", true},
    {"u16 written as a float",    Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "1e3", {1000}, "1000", true},
    {"u16 with a fraction",       Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "2.5", {}, "not an integer: '2.5'", false},
    {"u16 too large",             Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "70000", {}, "out of range for u16 (0..65535): '70000'", false},
    {"s16 negative",              Table::Holding, DataType::S16, WordOrder::ABCD, 1, 1, 0, none, none, "-2", {0xFFFE}, "-2", true},
    {"u32 in word-swapped order", Table::Holding, DataType::U32, WordOrder::CDAB, 2, 1, 0, none, none, "70000", {0x1170, 0x0001}, "70000", true},
    {"u64 exact beyond doubles",  Table::Holding, DataType::U64, WordOrder::ABCD, 4, 1, 0, none, none, "18446744073709551615", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615", true},
    {"scale undone and rounded",  Table::Holding, DataType::U16, WordOrder::ABCD, 1, 0.1, 0, none, none, "23.56", {236}, "236", true},
    {"scale and offset undone",   Table::Holding, DataType::S16, WordOrder::ABCD, 1, 0.5, -40, none, none, "-41", {0xFFFE}, "-2", true},
    {"raw out of the type's range", Table::Holding, DataType::S16, WordOrder::ABCD, 1, 0.01, 0, none, none, "400", {}, "as raw 40000: out of range for s16 (-32768..32767): '40000'", false},
    {"f32 as given",              Table::Holding, DataType::F32, WordOrder::ABCD, 2, 1, 0, none, none, "3.14159274", {0x4049, 0x0FDB}, "3.14159274", true},
    {"f32 scaled, not rounded",   Table::Holding, DataType::F32, WordOrder::ABCD, 2, 2, 1, none, none, "4", {0x3FC0, 0x0000}, "1.5", true},
    {"within the range",          Table::Holding, DataType::U16, WordOrder::ABCD, 1, 0.1, 0, 5.0, 30.0, "30", {300}, "300", true},
    {"above max",                 Table::Holding, DataType::U16, WordOrder::ABCD, 1, 0.1, 0, 5.0, 30.0, "30.1", {}, "above max 30: 30.1", false},
    {"below min",                 Table::Holding, DataType::S16, WordOrder::ABCD, 1, 1, 0, -10.0, none, "-11", {}, "below min -10: -11", false},
    {"range checks 0x forms",     Table::Holding, DataType::U16, WordOrder::ABCD, 1, 1, 0, none, 100.0, "0xFF", {}, "above max 100: 0xFF", false},
    {"NaN against a range",       Table::Holding, DataType::F32, WordOrder::ABCD, 2, 1, 0, 0.0, 1.0, "nan", {}, "not a number within the write range: 'nan'", false},
    {"not a number",              Table::Holding, DataType::U16, WordOrder::ABCD, 1, 0.1, 0, none, none, "ten", {}, "not a number: 'ten'", false},
    {"ascii fills its registers", Table::Holding, DataType::Ascii, WordOrder::ABCD, 3, 1, 0, none, none, "abc", {0x6162, 0x6300, 0x0000}, "0x6162 0x6300 0x0000", true},
    {"ascii too long",            Table::Holding, DataType::Ascii, WordOrder::ABCD, 1, 1, 0, none, none, "abc", {}, "string too long: 3 characters for 1 register", false},
    {"coil on",                   Table::Coil,    DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "ON", {1}, "on", true},
    {"coil from 0",               Table::Coil,    DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "0", {0}, "off", true},
    {"coil from a word",          Table::Coil,    DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "maybe", {}, "not a coil state (true/false, on/off, 1/0): 'maybe'", false},
    {"input register",            Table::Input,   DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "1", {}, "point is read-only (input)", false},
    {"discrete input",            Table::Discrete,DataType::U16, WordOrder::ABCD, 1, 1, 0, none, none, "1", {}, "point is read-only (discrete)", false},
};
// clang-format on

TEST(PrepareWrite, TypeRangeScaleAndOffset)
{
    // SCOPED_TRACE puts the row's name on any failure inside this loop.
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.name);
        PointPlan point;
        point.table = c.table;
        point.type = c.type;
        point.order = c.order;
        point.count = c.count;
        point.scale = c.scale;
        point.offset = c.offset;
        point.writeMin = c.min;
        point.writeMax = c.max;
        // Set for every row so the type, range and table checks are reached. A default PointPlan
        // is refused earlier, as the next test shows.
        point.writable = true;
        PreparedWrite out;
        const auto why = prepareWrite(point, c.value, out);
        // For a refused row only the message is compared. Whatever prepareWrite left in out is not
        // examined.
        if (!c.accepted) {
            ASSERT_TRUE(why.has_value());
            EXPECT_EQ(*why, c.rawOrError);
            continue;
        }
        // Streaming *why shows the unexpected refusal when a row meant to pass is refused.
        ASSERT_FALSE(why.has_value()) << *why;
        EXPECT_EQ(out.raw, c.rawOrError);
        // A coil write fills out.coil rather than out.registers. In the table, the registers
        // column holds 1 for on and 0 for off.
        if (c.table == Table::Coil) {
            EXPECT_EQ(out.kind, PreparedWrite::Kind::Coil);
            EXPECT_EQ(out.coil, c.registers[0] == 1);
        } else {
            EXPECT_EQ(out.registers, c.registers);
        }
    }
}

TEST(PrepareWrite, ANotWritablePointIsRefused)
{
    // Left at its defaults, the point is not writable, and the refusal says so before the value is
    // looked at.
    PointPlan point;
    PreparedWrite out;
    EXPECT_EQ(prepareWrite(point, "1", out), std::optional<std::string>("point is not writable"));
}

TEST(PrepareWrite, BitFieldsTakeWholeValuesThatFitTheirWidth)
{
    // Offset 4 and width 3 make a field over bits 4..6, mask 0x0070, taking raw values 0..7.
    PointPlan point;
    point.writable = true;
    point.bitOffset = 4;
    point.bitWidth = 3;
    PreparedWrite out;
    ASSERT_FALSE(prepareWrite(point, "7", out));
    EXPECT_EQ(out.kind, PreparedWrite::Kind::BitField);
    EXPECT_EQ(out.field, 7);
    // Putting 0 into 0xFFFF clears only the field's bits: 0xFFFF & ~0x0070 = 0xFF8F. Putting 5
    // into 0 gives 5 << 4 = 0x0050.
    EXPECT_EQ(withField(point, 0xFFFF, 0), 0xFF8F);
    EXPECT_EQ(withField(point, 0x0000, 5), 0x0050);
    // 8 needs a fourth bit and -1 is below zero. Both are refused with the raw value named in the
    // message.
    EXPECT_EQ(prepareWrite(point, "8", out),
        std::optional<std::string>("as raw 8: out of range for a 3-bit field (0..7)"));
    EXPECT_EQ(prepareWrite(point, "-1", out),
        std::optional<std::string>("as raw -1: out of range for a 3-bit field (0..7)"));
}

TEST(PrepareWrite, EachKindOfPointTakesItsFunction)
{
    PointPlan point;
    point.writable = true;
    // The address goes into each request as a high byte then a low byte: 0x0102 becomes 01 02.
    point.address = 0x0102;
    PreparedWrite w;
    point.table = Table::Coil;
    ASSERT_FALSE(prepareWrite(point, "true", w));
    // A coil set on becomes function 0x05 with value FF 00.
    EXPECT_EQ(writeRequest(point, w), (Pdu {0x05, 0x01, 0x02, 0xFF, 0x00}));
    point.table = Table::Holding;
    ASSERT_FALSE(prepareWrite(point, "258", w));
    // A one-register holding point takes function 0x06. Here 258 is 0x0102, sent as 01 02.
    EXPECT_EQ(writeRequest(point, w), (Pdu {0x06, 0x01, 0x02, 0x01, 0x02}));
    point.type = DataType::U32;
    point.count = 2;
    // Two registers take function 0x10 with quantity 00 02 and byte count 04. 65538 is 0x00010002,
    // sent high word first as 00 01 00 02.
    ASSERT_FALSE(prepareWrite(point, "65538", w));
    EXPECT_EQ(writeRequest(point, w),
        (Pdu {0x10, 0x01, 0x02, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}));
}

} // namespace
} // namespace kalvenor::acquire
