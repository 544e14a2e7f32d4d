// The MQTT output's pure parts: state payloads, /set payloads, Home Assistant classes and the
// password's sources.

#include "acquire/mqtt_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kalvenor::acquire;

TEST(MqttPayload, StatePayloadsCarryValueTimeQualityAndSeq)
{
    Sample sample;
    // Microseconds since the epoch. The JSON time keeps only milliseconds, so the trailing 456 µs
    // do not appear in it.
    sample.timeUs = 1'765'597'886'123'456;
    sample.value = 230.1;
    nlohmann::json j = nlohmann::json::parse(*mqttSamplePayload(sample, MqttPayload::Json, 17));
    EXPECT_EQ(j, nlohmann::json::parse(
                     R"({"value":230.1,"time":"2025-12-13T03:51:26.123Z","quality":"ok","seq":17})"));

    // The largest u64 must print exactly, which a detour through double could not do.
    sample.value = std::uint64_t {18446744073709551615ULL};
    EXPECT_EQ(*mqttSamplePayload(sample, MqttPayload::Plain, 1), "18446744073709551615");
    sample.value = true;
    EXPECT_EQ(*mqttSamplePayload(sample, MqttPayload::Plain, 1), "true");
    // A plain payload carries the string as is, quotes included. JSON escapes the quotes, and
    // parsing undoes that.
    sample.value = std::string("Kalvenor \"demo\"");
    EXPECT_EQ(*mqttSamplePayload(sample, MqttPayload::Plain, 1), "Kalvenor \"demo\"");
    j = nlohmann::json::parse(*mqttSamplePayload(sample, MqttPayload::Json, 2));
    EXPECT_EQ(j["value"], "Kalvenor \"demo\"");
    // JSON has no NaN, so a NaN double is published as the string "nan".
    sample.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(nlohmann::json::parse(*mqttSamplePayload(sample, MqttPayload::Json, 3))["value"], "nan");

    // A failure: null value, the exception and why; a plain payload has nothing to say.
    sample.value = std::monostate {};
    sample.quality = Quality::Exception;
    sample.exceptionCode = 2;
    sample.detail = "ILLEGAL DATA ADDRESS";
    j = nlohmann::json::parse(*mqttSamplePayload(sample, MqttPayload::Json, 4));
    EXPECT_TRUE(j["value"].is_null());
    EXPECT_EQ(j["quality"], "exception");
    EXPECT_EQ(j["exception"], 2);
    EXPECT_EQ(j["detail"], "ILLEGAL DATA ADDRESS");
    // For a failed sample, the plain form returns an empty optional, not an empty string.
    EXPECT_FALSE(mqttSamplePayload(sample, MqttPayload::Plain, 4));
}

TEST(MqttPayload, SetPayloads)
{
    struct Case
    {
        std::string payload;
        std::string value; // expected when accepted
        std::string id;
        std::string error; // part of the reason when refused
    };
    // Accepted payloads are trimmed of surrounding whitespace. A bare word such as ON passes
    // through unparsed, and a numeric id becomes its decimal text. Refusals are matched on a
    // fragment of the reason, not its whole text.
    const std::vector<Case> cases = {
        {"21.5", "21.5", "", ""},
        {"  21.5\n", "21.5", "", ""},
        {"true", "true", "", ""},
        {"ON", "ON", "", ""},
        {R"({"value": 21.5})", "21.5", "", ""},
        {R"({"value": true, "id": "w7"})", "true", "w7", ""},
        {R"({"value": "0x1F", "id": 12})", "0x1F", "12", ""},
        {"", "", "", "empty payload"},
        {"   ", "", "", "empty payload"},
        {"{", "", "", "not a JSON object"},
        {R"({"val": 1})", "", "", "\"value\" missing"},
        {R"({"value": [1, 2]})", "", "", "neither a number"},
        {R"({"value": null})", "", "", "neither a number"},
        {R"({"value": 1, "id": {}})", "", "", "\"id\""},
        {"1\x01", "", "", "control characters"},
        {std::string(5000, '1'), "", "", "at most 4096"},
    };
    for (const Case& c : cases) {
        SetCommand command;
        const std::optional<std::string> why = parseSetPayload(c.payload, command);
        if (c.error.empty()) {
            // The streamed *why is evaluated only when the expectation fails, which is exactly
            // when why holds a reason.
            EXPECT_FALSE(why) << c.payload << ": " << *why;
            EXPECT_EQ(command.value, c.value) << c.payload;
            EXPECT_EQ(command.id, c.id) << c.payload;
        } else {
            // Messages show at most 40 characters, so the 5000-character case does not flood the
            // output.
            ASSERT_TRUE(why) << c.payload.substr(0, 40);
            EXPECT_NE(why->find(c.error), std::string::npos) << c.payload.substr(0, 40) << ": " << *why;
        }
    }
}

TEST(MqttPayload, HomeAssistantClassesFromTheUnit)
{
    // Each tuple is a unit, then the expected device class, then the expected state class; an
    // empty string means that class is left out. % is a measurement with no device class, and an
    // unknown or empty unit gets neither class.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"V", "voltage", "measurement"},
        {"A", "current", "measurement"},
        {"W", "power", "measurement"},
        {"kW", "power", "measurement"},
        {"kWh", "energy", "total_increasing"},
        {"°C", "temperature", "measurement"},
        {"Hz", "frequency", "measurement"},
        {"%", "", "measurement"},
        {"bar", "pressure", "measurement"},
        {"furlongs", "", ""},
        {"", "", ""},
    };
    for (const auto& [unit, deviceClass, stateClass] : cases) {
        const HaClasses classes = haClassesForUnit(unit);
        EXPECT_EQ(classes.deviceClass, deviceClass) << unit;
        EXPECT_EQ(classes.stateClass, stateClass) << unit;
    }
}

TEST(MqttPayload, SecretsComeFromAFileOrTheEnvironmentAndErrorsNeverShowThem)
{
    // The pid in the folder name keeps test processes running at the same time apart.
    const std::string dir = std::filesystem::temp_directory_path() / ("kalvenor-secret-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Only the first line counts, with its CR LF stripped. The second file's first line is empty
    // even though a later line is not.
    std::ofstream(dir + "/pw") << "s3cret-pw\r\nsecond line\n";
    std::ofstream(dir + "/empty") << "\nhunter2\n";

    std::string secret;
    std::string error;
    ASSERT_TRUE(readSecret(dir + "/pw", "", secret, error)) << error;
    EXPECT_EQ(secret, "s3cret-pw");

    EXPECT_FALSE(readSecret(dir + "/empty", "", secret, error));
    EXPECT_NE(error.find("first line is empty"), std::string::npos) << error;
    // The text after the empty line must not leak into the error message.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;

    EXPECT_FALSE(readSecret(dir + "/missing", "", secret, error));
    // The error for a missing file carries the system's reason text.
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    setenv("KALVENOR_TEST_SECRET", "from-env", 1);
    ASSERT_TRUE(readSecret("", "KALVENOR_TEST_SECRET", secret, error)) << error;
    EXPECT_EQ(secret, "from-env");
    unsetenv("KALVENOR_TEST_SECRET");
    // Once the variable is unset, naming it is an error, unlike naming no source at all.
    EXPECT_FALSE(readSecret("", "KALVENOR_TEST_SECRET", secret, error));
    EXPECT_NE(error.find("not set"), std::string::npos) << error;

    // Neither: no password at all, which is fine for a broker that takes a username alone.
    ASSERT_TRUE(readSecret("", "", secret, error));
    EXPECT_TRUE(secret.empty());
    std::filesystem::remove_all(dir);
}
