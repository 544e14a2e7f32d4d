#include "acquire/plan_reader.h"

#include <gtest/gtest.h>

using namespace kalvenor::acquire;

TEST(PlanReader, UnreadableFileIsOneError)
{
    PlanReadResult result = readPlanFile("/nonexistent/plan.toml");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(formatPlanError(result.errors[0]), "/nonexistent/plan.toml:0:0: cannot be read");
}
