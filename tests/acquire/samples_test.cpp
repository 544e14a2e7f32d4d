// Decoding a block's reply into point values and the rule that decides which samples are
// published.
#include "acquire/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalvenor::acquire {
namespace {

// One decoding case: a point's layout within the shared eight-register block at 100, and the
// SampleValue it must decode to.
struct DecodeCase
{
    const char* name;
    Table table;
    std::uint16_t address; // the block starts at 100
    DataType type;
    WordOrder order;
    int count;
    // A bitWidth of 0 takes the whole value. Otherwise bitWidth bits from bitOffset are taken:
    // register 102 holds 0x1DC0, and 0x1DC0 >> 4 = 0x1DC, whose low 3 bits are 4.
    int bitOffset;
    int bitWidth;
    // A scale other than 1 or a nonzero offset turns an integer into a double: 0x0102 = 258, and
    // 258 * 0.1 = 25.8. Likewise -2 * 0.5 - 40 = -41. For the f32 case, 3.1415927 * 2 + 1 =
    // 7.2831854.
    double scale;
    double offset;
    // The alternative held matters as much as the value. Monostate is expected when the point runs
    // past the reply: two registers from 107 would need 108, outside 100..107.
    SampleValue expected;
};

// An f32 reads as the double nearest its shortest decimal form, as everywhere in Kalvenor.
// The block at 100..107 holds these registers; as bits, 100..107 are 1 0 1 1 0 0 0 1.
const std::vector<std::uint16_t> registers
    = {0x0102, 0xFFFE, 0x1DC0, 0x4049, 0x0FDB, 0x4B61, 0x6C76, 0xFFFF};
// Read for the Coil and Discrete tables by index from 100: address 102 gives true, 104 false and
// 107 true. The coil at 107 stays true despite scale 10 and offset 5.
const std::vector<bool> bits = {true, false, true, true, false, false, false, true};

// clang-format off
const DecodeCase decodeCases[] = {
    {"u16 stays an exact integer",  Table::Holding, 100, DataType::U16, WordOrder::ABCD, 1, 0, 0, 1, 0, std::uint64_t {0x0102}},
    {"s16 negative",                Table::Holding, 101, DataType::S16, WordOrder::ABCD, 1, 0, 0, 1, 0, std::int64_t {-2}},
    {"u16 byte swapped",            Table::Holding, 100, DataType::U16, WordOrder::BADC, 1, 0, 0, 1, 0, std::uint64_t {0x0201}},
    {"s32 across two registers",    Table::Input,   101, DataType::S32, WordOrder::ABCD, 2, 0, 0, 1, 0, std::int64_t {-123456}},
    {"u32 word swapped",            Table::Input,   101, DataType::U32, WordOrder::CDAB, 2, 0, 0, 1, 0, std::uint64_t {0x1DC0FFFE}},
    {"f32",                         Table::Input,   103, DataType::F32, WordOrder::ABCD, 2, 0, 0, 1, 0, 3.1415927},
    {"u16 scaled to a float",       Table::Holding, 100, DataType::U16, WordOrder::ABCD, 1, 0, 0, 0.1, 0, 25.8},
    {"s16 with scale and offset",   Table::Holding, 101, DataType::S16, WordOrder::ABCD, 1, 0, 0, 0.5, -40, -41.0},
    {"offset alone makes a float",  Table::Holding, 100, DataType::U16, WordOrder::ABCD, 1, 0, 0, 1, 273.15, 531.15},
    {"f32 scaled",                  Table::Input,   103, DataType::F32, WordOrder::ABCD, 2, 0, 0, 2, 1, 7.2831854},
    {"bit field, 3 bits at bit 4",  Table::Holding, 102, DataType::U16, WordOrder::ABCD, 1, 4, 3, 1, 0, std::uint64_t {4}},
    {"one bit of a register",       Table::Holding, 107, DataType::U16, WordOrder::ABCD, 1, 15, 1, 1, 0, std::uint64_t {1}},
    {"bit field scaled",            Table::Holding, 100, DataType::U16, WordOrder::ABCD, 1, 8, 8, 10, 0, 10.0},
    {"ascii four characters",       Table::Holding, 105, DataType::Ascii, WordOrder::ABCD, 2, 0, 0, 1, 0, std::string("Kalv")},
    {"hex is text",                 Table::Holding, 101, DataType::Hex, WordOrder::ABCD, 1, 0, 0, 1, 0, std::string("0xFFFE")},
    {"coil on",                     Table::Coil,    102, DataType::U16, WordOrder::ABCD, 1, 0, 0, 1, 0, true},
    {"discrete input off",          Table::Discrete,104, DataType::U16, WordOrder::ABCD, 1, 0, 0, 1, 0, false},
    {"coil ignores scale",          Table::Coil,    107, DataType::U16, WordOrder::ABCD, 1, 0, 0, 10, 5, true},
    {"point past the reply",        Table::Holding, 107, DataType::U32, WordOrder::ABCD, 2, 0, 0, 1, 0, std::monostate {}},
};
// clang-format on

TEST(DecodePoint, TypeOrderBitFieldScaleAndOffset)
{
    // Each case builds a fresh point and an eight-item block starting at 100, so every address in
    // the table is relative to the same reply.
    for (const DecodeCase& c : decodeCases) {
        SCOPED_TRACE(c.name);
        PointPlan point;
        point.table = c.table;
        point.address = c.address;
        point.type = c.type;
        point.order = c.order;
        point.count = c.count;
        point.bitOffset = c.bitOffset;
        point.bitWidth = c.bitWidth;
        point.scale = c.scale;
        point.offset = c.offset;
        Block block;
        block.table = c.table;
        block.start = 100;
        block.count = 8;
        ModbusReply reply;
        // Only the reply field of the point's table kind is filled; the other stays empty.
        if (isBitTable(c.table))
            reply.bits = bits;
        else
            reply.registers = registers;
        const SampleValue value = decodePoint(point, block, reply);
        // The variant index is compared first, so an int64 where a uint64 is expected fails even
        // when the numbers agree, and the std::get below cannot throw.
        ASSERT_EQ(value.index(), c.expected.index());
        // Doubles from f32 widening or scaling are compared within a few ULPs. Integers, strings,
        // bools and monostate must match exactly.
        if (const double* d = std::get_if<double>(&value))
            EXPECT_DOUBLE_EQ(*d, std::get<double>(c.expected));
        else
            EXPECT_EQ(value, c.expected);
    }
}

// Four registers make a 64-bit value whose full range exceeds what a double holds exactly. These
// checks fail if decoding passes through floating point.
TEST(DecodePoint, SixtyFourBitIntegersStayExact)
{
    PointPlan point;
    point.type = DataType::U64;
    point.count = 4;
    Block block;
    block.start = 0;
    block.count = 4;
    ModbusReply reply;
    reply.registers = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    EXPECT_EQ(decodePoint(point, block, reply), SampleValue(std::uint64_t {18446744073709551615u}));
    // The point and block are reused; only the type and registers change. A top word of 0x7FFF
    // with the rest all ones is the largest int64.
    point.type = DataType::S64;
    reply.registers = {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF};
    EXPECT_EQ(decodePoint(point, block, reply), SampleValue(std::int64_t {9223372036854775807}));
}

// One poll result handed to takeForPublishing, with the decision expected for it.
struct PublishStep
{
    std::int64_t atMs;
    Quality quality;
    SampleValue value;
    bool published;
};

// A run of steps sharing one PublishState, so each decision depends on what was published before.
struct PublishCase
{
    const char* name;
    PublishMode mode;
    // The deadband is measured from the last published value, not the last sample. From 20.0, a
    // step to 20.49 is held back but 20.5 is published. From 20.5, 20.1 is held back but 20.0 is
    // published.
    double deadband;
    // Zero means no heartbeat in these cases. With 5000, 1.0 is held at 4999 but republished at
    // 5000. Then 1.2 stays within the deadband of 1 at 6000 and is published at 10000, 5000 after
    // the last publish.
    std::int64_t maxAgeMs;
    std::vector<PublishStep> steps;
};

// A NaN differs from every number and so publishes, but a NaN following a NaN does not.
const double nan = std::numeric_limits<double>::quiet_NaN();

// clang-format off
const PublishCase publishCases[] = {
    {"every poll publishes each sample", PublishMode::EveryPoll, 0, 0, {
        {0, Quality::Ok, 1.0, true}, {1000, Quality::Ok, 1.0, true},
        {2000, Quality::Timeout, {}, true}, {3000, Quality::Timeout, {}, true}}},
    {"on change without deadband: any change", PublishMode::OnChange, 0, 0, {
        {0, Quality::Ok, 20.0, true}, {1000, Quality::Ok, 20.0, false},
        {2000, Quality::Ok, 20.01, true}, {3000, Quality::Ok, 20.01, false}}},
    {"deadband measured from the last published value", PublishMode::OnChange, 0.5, 0, {
        {0, Quality::Ok, 20.0, true}, {1000, Quality::Ok, 20.3, false},
        {2000, Quality::Ok, 20.49, false}, {3000, Quality::Ok, 20.5, true},
        {4000, Quality::Ok, 20.1, false}, {5000, Quality::Ok, 20.05, false},
        {6000, Quality::Ok, 20.0, true}}},
    {"integers with a deadband", PublishMode::OnChange, 10, 0, {
        {0, Quality::Ok, std::uint64_t {100}, true}, {1000, Quality::Ok, std::uint64_t {109}, false},
        {2000, Quality::Ok, std::uint64_t {90}, true}}},
    {"heartbeat after max age", PublishMode::OnChange, 1, 5000, {
        {0, Quality::Ok, 1.0, true}, {4999, Quality::Ok, 1.0, false},
        {5000, Quality::Ok, 1.0, true}, {6000, Quality::Ok, 1.2, false},
        {10000, Quality::Ok, 1.2, true}}},
    {"quality changes always publish", PublishMode::OnChange, 100, 0, {
        {0, Quality::Ok, 1.0, true}, {1000, Quality::Timeout, {}, true},
        {2000, Quality::Timeout, {}, false}, {3000, Quality::Exception, {}, true},
        {4000, Quality::Ok, 1.0, true}}},
    {"a heartbeat repeats a failure too", PublishMode::OnChange, 0, 2000, {
        {0, Quality::Link, {}, true}, {1000, Quality::Link, {}, false},
        {2000, Quality::Link, {}, true}}},
    {"bits and text: any change", PublishMode::OnChange, 100, 0, {
        {0, Quality::Ok, false, true}, {1000, Quality::Ok, false, false},
        {2000, Quality::Ok, true, true}, {3000, Quality::Ok, std::string("a"), true},
        {4000, Quality::Ok, std::string("a"), false}, {5000, Quality::Ok, std::string("b"), true}}},
    {"NaN is a change both ways, not from itself", PublishMode::OnChange, 1, 0, {
        {0, Quality::Ok, 1.0, true}, {1000, Quality::Ok, nan, true},
        {2000, Quality::Ok, nan, false}, {3000, Quality::Ok, 1.0, true}}},
};
// clang-format on

TEST(Publishing, EveryPollOnChangeDeadbandAndHeartbeat)
{
    for (const PublishCase& c : publishCases) {
        SCOPED_TRACE(c.name);
        PointPlan point;
        point.publish = c.mode;
        point.deadband = c.deadband;
        point.maxAgeMs = c.maxAgeMs;
        // Default-constructed state, so the first step of every case publishes.
        PublishState state;
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            const PublishStep& s = c.steps[n];
            // The table's milliseconds are passed as microseconds, and the step index identifies
            // which step failed.
            EXPECT_EQ(takeForPublishing(point, state, s.quality, s.value, s.atMs * 1000), s.published)
                << "step " << n;
        }
    }
}

} // namespace
} // namespace kalvenor::acquire
