#pragma once

// A line of simulated devices on a virtual clock, for the line worker's tests: every
// transaction moves the clock by what it would take on a real line (the reply's latency, or
// the whole time-out of each attempt for a device that does not answer), and is logged with
// its start and end.

#include "acquire/records.h"
#include "acquire/runtime_clock.h"
#include "acquire/scheduler.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kalvenor::acquire::test {

struct FakeUnit
{
    bool answers = true;
    std::int64_t latencyUs = 5000;
    int exception = 0; // answers with this exception code when not 0
    bool malformed = false; // answers with a broken reply
    std::map<std::uint16_t, std::uint16_t> registers; // holding and input; absent: the address
    std::map<std::uint16_t, bool> coils; // coils and discrete inputs; absent: address % 3 == 0
};

struct Transaction
{
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    int retries = 0;
    std::int64_t startUs = 0;
    std::int64_t endUs = 0;
    FailureKind result = FailureKind::None;
};

class FakeLine final : public LineIo
{
public:
    explicit FakeLine(ManualClock& clock)
        : m_clock(clock)
    {
    }

    Failure open() override
    {
        ++opens;
        openTimesUs.push_back(m_clock.nowUs());
        m_clock.advanceUs(openLatencyUs);
        if (!openError.empty())
            return linkFailure(openError);
        m_open = true;
        return {};
    }
    void close() override { m_open = false; }
    std::string describe() const override { return "fake"; }

    Failure transact(std::uint8_t unitId, const Pdu& request, std::int64_t timeoutMs, int retries,
        ModbusReply& reply) override
    {
        reply = ModbusReply {};
        Transaction t;
        t.unit = unitId;
        t.function = request[0];
        t.address = static_cast<std::uint16_t>(request[1] << 8 | request[2]);
        t.retries = retries;
        t.startUs = m_clock.nowUs();
        const Failure failure = answer(unitId, request, timeoutMs, retries, reply);
        t.endUs = m_clock.nowUs();
        t.result = failure.kind;
        log.push_back(t);
        return failure;
    }

    FakeUnit& unit(std::uint8_t id) { return units[id]; }

    // The transactions to one unit, in order.
    std::vector<Transaction> to(std::uint8_t unitId) const
    {
        std::vector<Transaction> result;
        for (const Transaction& t : log) {
            if (t.unit == unitId)
                result.push_back(t);
        }
        return result;
    }

    std::map<std::uint8_t, FakeUnit> units;
    std::vector<Transaction> log;
    std::string openError; // not empty: open fails with it
    std::string brokenLink; // not empty: every transaction fails as Link with it
    std::int64_t openLatencyUs = 0;
    int opens = 0;
    std::vector<std::int64_t> openTimesUs;

private:
    Failure answer(std::uint8_t unitId, const Pdu& request, std::int64_t timeoutMs, int retries,
        ModbusReply& reply)
    {
        if (!m_open)
            return linkFailure("not open");
        if (!brokenLink.empty()) {
            m_clock.advanceUs(100);
            return linkFailure(brokenLink);
        }
        auto it = units.find(unitId);
        if (it == units.end() || !it->second.answers) {
            m_clock.advanceUs(timeoutMs * 1000 * (retries + 1));
            return {FailureKind::Timeout, 0, "no reply within " + std::to_string(timeoutMs) + " ms"};
        }
        FakeUnit& u = it->second;
        m_clock.advanceUs(u.malformed ? u.latencyUs * (retries + 1) : u.latencyUs);
        if (u.malformed)
            return malformed("CRC mismatch");
        if (u.exception != 0)
            return {FailureKind::Exception, u.exception, exceptionName(u.exception)};
        const std::uint16_t address = static_cast<std::uint16_t>(request[1] << 8 | request[2]);
        const std::uint16_t quantity = static_cast<std::uint16_t>(request[3] << 8 | request[4]);
        switch (request[0]) {
        case fcReadCoils:
        case fcReadDiscreteInputs:
            for (std::uint16_t i = 0; i < quantity; ++i) {
                const std::uint16_t a = static_cast<std::uint16_t>(address + i);
                auto c = u.coils.find(a);
                reply.bits.push_back(c != u.coils.end() ? c->second : a % 3 == 0);
            }
            break;
        case fcReadHoldingRegisters:
        case fcReadInputRegisters:
            for (std::uint16_t i = 0; i < quantity; ++i) {
                const std::uint16_t a = static_cast<std::uint16_t>(address + i);
                auto r = u.registers.find(a);
                reply.registers.push_back(r != u.registers.end() ? r->second : a);
            }
            break;
        case fcWriteSingleCoil:
            u.coils[address] = request[3] == 0xFF;
            break;
        case fcWriteSingleRegister:
            u.registers[address] = quantity; // the value sits where a quantity would
            break;
        case fcWriteMultipleRegisters:
            for (std::uint16_t i = 0; i < quantity; ++i) {
                u.registers[static_cast<std::uint16_t>(address + i)]
                    = static_cast<std::uint16_t>(request[6 + 2 * i] << 8 | request[7 + 2 * i]);
            }
            break;
        default:
            return {FailureKind::Exception, 1, exceptionName(1)};
        }
        return {};
    }

    ManualClock& m_clock;
    bool m_open = false;
};

// Keeps every record, numbered as the real stream numbers them.
class CaptureSink final : public RecordSink
{
public:
    void publish(Record&& record) override
    {
        record.sequence = ++m_sequence;
        records.push_back(std::move(record));
    }

    template <typename T>
    std::vector<T> all() const
    {
        std::vector<T> result;
        for (const Record& r : records) {
            if (const T* body = std::get_if<T>(&r.body))
                result.push_back(*body);
        }
        return result;
    }

    std::vector<Sample> samplesOf(const std::string& device, const std::string& point) const
    {
        std::vector<Sample> result;
        for (const Sample& s : all<Sample>()) {
            if (s.place.device->name == device && s.place.point->name == point)
                result.push_back(s);
        }
        return result;
    }

    std::vector<Record> records;

private:
    std::uint64_t m_sequence = 0;
};

} // namespace kalvenor::acquire::test
