/*
 * Adapts the Modbus client to the LineIo interface for one planned line: open builds a client for
 * the line's link kind, transact sets the timeout and retries before each request, and close drops
 * the client.
 */
#include "acquire/line_io.h"

#include "protocol/modbus_client.h"

namespace kalvenor::acquire {

namespace {

class ModbusLineIo final : public LineIo
{
public:
    explicit ModbusLineIo(const LinePlan& line)
        : m_line(line)
        , m_description(describeLink(line))
    {
    }

    // The old client is released before a new one is made; a null client without a reported
    // failure is still turned into a link failure.
    Failure open() override
    {
        m_client.reset();
        Failure failure;
        switch (m_line.kind) {
        case LinkKind::Rtu:
            m_client = openRtuClient(m_line.serial, m_line.rs485, failure);
            break;
        case LinkKind::Tcp:
            m_client = openTcpClient(m_line.host, m_line.port, m_line.connectTimeoutMs, failure);
            break;
        case LinkKind::RtuOverTcp:
            m_client
                = openRtuOverTcpClient(m_line.host, m_line.port, m_line.connectTimeoutMs, failure);
            break;
        }
        if (!m_client && !failure)
            failure = linkFailure(m_description + ": cannot be opened");
        return failure;
    }

    void close() override { m_client.reset(); }

    // Timeout and retries are set on every call because they come with each request.
    Failure transact(std::uint8_t unit, const Pdu& request, std::int64_t timeoutMs, int retries,
        ModbusReply& reply) override
    {
        if (!m_client)
            return linkFailure("not open");
        m_client->setTimeoutMs(timeoutMs);
        m_client->setRetries(retries);
        return m_client->request(unit, request, reply);
    }

    std::string describe() const override { return m_description; }

private:
    // Held by reference, so the LinePlan must outlive this object.
    const LinePlan& m_line;
    const std::string m_description;
    std::unique_ptr<ModbusClient> m_client;
};

} // namespace

// Parity 1 is O, 2 is E, anything else N; stop bits of 2 or more print "2". For example, 9600
// baud, 8 data bits, parity 0 and 1 stop bit give "rtu <name> 9600 8N1".
std::string describeLink(const LinePlan& line)
{
    if (line.kind != LinkKind::Rtu)
        return std::string(linkKindName(line.kind)) + " " + line.host + ":" + std::to_string(line.port);
    const SerialPortConfig& s = line.serial;
    const char parity = s.parity == 1 ? 'O' : s.parity == 2 ? 'E' : 'N';
    return "rtu " + s.name + " " + std::to_string(s.baudRate) + " " + std::to_string(s.dataBits)
        + parity + (s.stopBits >= 2.0f ? "2" : "1");
}

std::unique_ptr<LineIo> modbusLineIo(const LinePlan& line)
{
    return std::make_unique<ModbusLineIo>(line);
}

} // namespace kalvenor::acquire
