// The answers of the control server: safeHandle runs a Handler and turns an escaping exception into
// INTERNAL "internal error: <what>"; AnswerLine turns a handler's Reply into the one response line
// that is written back (line feed included); the two BAD_REQUEST lines are fixed. Thread-safe (no
// shared state): workers build their answers themselves.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/proto/proto.h"

namespace marvek::proto {

inline constexpr std::string_view kUnreadableLine =
    R"({"ok":false,"error":{"code":"BAD_REQUEST","message":"unreadable request"}})"
    "\n";
inline constexpr std::string_view kBadShapeLine =
    R"({"ok":false,"error":{"code":"BAD_REQUEST","message":"request must be a JSON object with a cmd"}})"
    "\n";

// The answer when the service runs out of memory while serving a request; fixed, so that it can
// be sent without allocating.
inline constexpr std::string_view kOutOfMemoryLine =
    R"({"ok":false,"error":{"code":"INTERNAL","message":"internal error: out of memory"}})"
    "\n";

// The answer when a response cannot be encoded.
inline constexpr std::string_view kCannotEncodeLine =
    R"({"ok":false,"error":{"code":"INTERNAL","message":"cannot encode the answer"}})"
    "\n";

// Calls the handler; a fault (an exception) escaping it becomes the INTERNAL answer.
Reply safeHandle(const Handler& handler, const base::Context& ctx, const Request& req);

// The response line for a reply: success with its encoded result, the reply's Error, INTERNAL with
// the encoder's text when the result cannot be encoded, or the fixed INTERNAL "cannot encode the
// answer" line when the response itself cannot be. `encodedSize`, when given, receives the size of
// the answer as encoded, before one that cannot be sent (too large, too deep) was replaced.
std::string AnswerLine(const Reply& reply, size_t* encodedSize = nullptr);

// The response line for a failure.
std::string FailureLine(const Error& e, size_t* encodedSize = nullptr);

}  // namespace marvek::proto
