#include "acquire/plan_reader.h"

#include <fstream>
#include <sstream>

namespace kalvenor::acquire {

PlanReadResult readPlanFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    PlanReadResult result;
    if (!in) {
        result.errors.push_back({ { path, 0, 0 }, "", "cannot be read" });
        return result;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return readPlanText(text.str(), path);
}

PlanReadResult readPlanText(std::string_view, const std::string& fileName)
{
    PlanReadResult result;
    result.plan.file = fileName;
    return result;
}

std::string formatPlanError(const PlanError& error)
{
    std::string text = error.position.file + ":" + std::to_string(error.position.line) + ":"
        + std::to_string(error.position.column) + ": ";
    if (!error.key.empty())
        text += error.key + ": ";
    return text + error.reason;
}

} // namespace kalvenor::acquire
