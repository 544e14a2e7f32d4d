// Control lines: what a write request looks like on --control, and each way one can be wrong.
#include "acquire/control.h"

#include <gtest/gtest.h>

namespace kalvenor::acquire {
namespace {

// One row of the table below: the raw control line, the exact error text it must produce, and the
// fields a parsed request must hold when it is accepted.
struct ControlCase
{
    const char* line;
    const char* error; // empty: accepted
    // Fields are given in the order id, line, device, point, value; rows that expect an error
    // leave this default, and it is never compared.
    WriteRequest expected;
};

// clang-format off
const ControlCase controlCases[] = {
    {R"({"write":{"line":"l","device":"d","point":"p","value":21.5},"id":"7"})", "", {"7", "l", "d", "p", "21.5"}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":-3},"id":12})", "", {"12", "l", "d", "p", "-3"}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":true}})", "", {"", "l", "d", "p", "true"}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":"0x10"}})", "", {"", "l", "d", "p", "0x10"}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":1e3}})", "", {"", "l", "d", "p", "1000.0"}},
    {R"([1,2])", "not a JSON object", {}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":1})", "not a JSON object", {}},
    {R"({"read":{"line":"l"}})", "no \"write\" object (the one command there is)", {}},
    {R"({"write":{"device":"d","point":"p","value":1}})", "\"write\" needs \"line\" as a string", {}},
    {R"({"write":{"line":"l","device":4,"point":"p","value":1}})", "\"write\" needs \"device\" as a string", {}},
    {R"({"write":{"line":"l","device":"d","point":"p"}})", "\"value\" missing", {}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":[1]}})", "\"value\" is neither a string, a number nor true/false", {}},
    {R"({"write":{"line":"l","device":"d","point":"p","value":1},"id":{}})", "\"id\" is neither a string, a number nor true/false", {}},
};
// clang-format on

TEST(ControlLine, WriteRequestsAndTheirMistakes)
{
    for (const ControlCase& c : controlCases) {
        // Labels any failure with the raw line, so the failing row can be found in the table.
        SCOPED_TRACE(c.line);
        // A fresh request for each row keeps fields left by an earlier row from passing.
        WriteRequest request;
        const auto error = parseControlLine(c.line, request);
        // Any non-empty text means the line must be refused with exactly that message.
        if (*c.error) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, c.error);
            continue;
        }
        ASSERT_FALSE(error.has_value()) << *error;
        EXPECT_EQ(request.id, c.expected.id);
        EXPECT_EQ(request.line, c.expected.line);
        EXPECT_EQ(request.device, c.expected.device);
        EXPECT_EQ(request.point, c.expected.point);
        // Values are compared as text: 1e3 must come out as "1000.0", true as "true".
        EXPECT_EQ(request.value, c.expected.value);
    }
}

} // namespace
} // namespace kalvenor::acquire
