#include "internal/proto/answer.h"

#include "internal/base/json.h"
#include "internal/proto/line.h"

#include <exception>
#include <utility>

namespace marvek::proto {

namespace {

// The body of kCannotEncodeLine (77 bytes before the line feed).
constexpr std::string_view kEncodeFailedBody = kCannotEncodeLine.substr(0, kCannotEncodeLine.size() - 1);
static_assert(kEncodeFailedBody.size() == 77);

// A client reads at most kMaxLine bytes: a longer answer would reach it as "request too large"
// with the real outcome lost. The answer says so instead.
std::string tooLarge(size_t size) {
  return R"({"ok":false,"error":{"code":"INTERNAL","message":"the answer is too large to send ()" +
         std::to_string(size) + " bytes)\"}}\n";
}

// The line as it is sent, noting the size it was encoded with.
std::string sized(std::string line, size_t* encodedSize) {
  if (encodedSize) *encodedSize = line.size();
  return line.size() > kMaxLine ? tooLarge(line.size()) : line;
}

std::string lineOf(const Response& r, size_t* encodedSize) {
  base::Result<std::string> body = EncodeResponse(r);
  std::string line = body.ok() ? std::move(*body) : std::string(kEncodeFailedBody);
  line += '\n';
  return sized(std::move(line), encodedSize);
}

}  // namespace

Reply safeHandle(const Handler& handler, const base::Context& ctx, const Request& req) {
  try {
    return handler(ctx, req);
  } catch (const std::exception& e) {
    return MakeError("INTERNAL", std::string("internal error: ") + e.what());
  } catch (...) {
    return MakeError("INTERNAL", "internal error: unknown fault");
  }
}

std::string FailureLine(const Error& e, size_t* encodedSize) { return lineOf(Response{false, {}, e}, encodedSize); }

std::string AnswerLine(const Reply& reply, size_t* encodedSize) {
  if (!reply.ok()) return FailureLine(reply.error(), encodedSize);
  base::Result<std::string> data = reply.Encode();
  if (!data.ok()) return FailureLine(MakeError("INTERNAL", data.error().text()), encodedSize);
  // Encode's text is compact and valid JSON already, so it goes into the line as it is instead of
  // being parsed again; only a nesting deeper than a reader accepts makes it unencodable, as it
  // would in EncodeResponse.
  if (base::JsonNestsDeeperThan(*data, kMaxDepth)) {
    if (encodedSize) *encodedSize = data->size();
    return std::string(kCannotEncodeLine);
  }
  std::string line;
  line.reserve(data->size() + 22);
  line += data->empty() ? R"({"ok":true)" : R"({"ok":true,"data":)";
  line += *data;
  line += "}\n";
  return sized(std::move(line), encodedSize);
}

}  // namespace marvek::proto
