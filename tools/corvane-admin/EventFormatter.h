#pragma once

#include <Zul/Config.h>
#include <Zul/OperationMode.h>

#include <chrono>
#include <optional>
#include <string>

namespace CorvaneAdmin {

// One event as a listener received it.
struct ReceivedEvent {
    std::chrono::system_clock::time_point time;
    std::string operation;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Context context;
    Zul::ByteSeq data;  // the encoded in-parameters, as sent
};

// Turns received events into one line of text each, for people or for
// programs. Stateless and immutable: any thread may use one formatter.
//
// Text: "TIME OPERATION MODE {K=V, ...} DATA" where DATA is
//   -               no in-parameters;
//   string "..."    the in-parameters are exactly one encoded string (as
//                   `publish --data` and most one-argument operations send);
//   text "..."      the raw bytes are printable;
//   hex 0a1bff      anything else.
// Inside quotes '"' and '\' are escaped with '\'; bytes that are not
// printable in context keys and values are written as \xHH.
//
// JSON: one object per line with "time", "operation", "mode", "context",
// "size", "hex" (always) and "string" or "text" when they apply.
class EventFormatter {
public:
    enum class Style { Text, Json };
    explicit EventFormatter(Style style) : style_(style) {}

    std::string format(const ReceivedEvent& event) const;

private:
    std::string formatText(const ReceivedEvent& event) const;
    std::string formatJson(const ReceivedEvent& event) const;

    Style style_;
};

// The value of in-parameters that consist of exactly one encoded string,
// nothing before or after it; nullopt otherwise.
std::optional<std::string> decodeStringParameter(const Zul::ByteSeq& data);

// True when every byte is printable ASCII or part of a well-formed UTF-8
// sequence (no control characters).
bool isPrintable(const std::string& bytes);

std::string toHex(const Zul::ByteSeq& data);
// A JSON string literal, quotes included.
std::string jsonQuote(const std::string& text);
// "2026-12-22 13:41:45.123" in local time.
std::string formatLocalTime(std::chrono::system_clock::time_point time);

}  // namespace CorvaneAdmin
