#pragma once

// Commands from outside the process, one JSON object a line, from a FIFO, a file or standard
// input (kalvenor-acquire --control PATH):
//
//   {"write":{"line":"bus1","device":"meter","point":"setpoint","value":21.5},"id":"7"}
//
// "value" is a number, true/false or a string; "id" (optional, a string or a number) comes
// back in the result. Every line is answered with exactly one "write" record on the output,
// an unreadable line with status "invalid".

#include "acquire/log.h"
#include "acquire/records.h"
#include "acquire/runtime.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kalvenor::acquire {

// The request in a control line, or why the line is not one.
std::optional<std::string> parseControlLine(std::string_view line, WriteRequest& out);

class ControlInput
{
public:
    ControlInput(Runtime& runtime, RecordSink& sink, Logger& log);
    ~ControlInput();
    ControlInput(const ControlInput&) = delete;
    ControlInput& operator=(const ControlInput&) = delete;

    // "-" is standard input. A FIFO is held open for writing as well, so that writers may come
    // and go without an end of file. False with the reason when it cannot be opened.
    bool open(const std::string& path, std::string& error);
    void start();
    // Stops reading; lines not yet read are left.
    void stop();

private:
    void run();
    void handle(std::string_view line);

    Runtime& m_runtime;
    RecordSink& m_sink;
    Logger& m_log;
    int m_fd = -1;
    bool m_ownFd = false;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace kalvenor::acquire
