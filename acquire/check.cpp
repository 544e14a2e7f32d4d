#include "acquire/check.h"

#include "acquire/plan_reader.h"

namespace kalvenor::acquire {

int runCheck(const std::string& planFile, std::ostream& out, std::ostream& err)
{
    PlanReadResult result = readPlanFile(planFile);
    if (!result.ok()) {
        for (const PlanError& error : result.errors)
            err << formatPlanError(error) << '\n';
        return 2;
    }
    out << planFile << ": ok\n";
    return 0;
}

} // namespace kalvenor::acquire
