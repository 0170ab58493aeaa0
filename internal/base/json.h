// JSON helpers over nlohmann::json: parsing that never throws and tolerates invalid UTF-8
// (replaced by U+FFFD, as the panel's and clients' texts may carry it), serialising that
// never throws, and strict typed readers: a member of the wrong JSON type fails the whole
// record, absent and null members stay empty, unknown members are ignored, and an integer
// field refuses 600.0. Records are written with OJson (keys in field order); the tunnel
// document uses Json (keys sorted by byte).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace marvek::base {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);

// The deepest nesting of arrays and objects ParseJson accepts. Copying and serialising a
// parsed value recurse once per level; this bound keeps that well inside a thread's stack
// (real documents nest less than ten levels).
inline constexpr int kMaxJsonDepth = 1000;

// True when arrays and objects in `text` nest deeper than `limit` (strings are skipped).
bool JsonNestsDeeperThan(std::string_view text, int limit);

// Parses one JSON value (surrounding white space allowed); the error text has no library
// prefix ("syntax error while parsing value - ..."). Values nested deeper than
// kMaxJsonDepth are refused.
Result<Json> ParseJson(std::string_view text);

// Compact (indent < 0) or indented with `indent` blanks; invalid UTF-8 is replaced.
std::string Dump(const Json& v, int indent = -1);
std::string Dump(const OJson& v, int indent = -1);

// "string", "number", "bool", "array", "object" or "null".
std::string JsonTypeName(const Json& v);

// Strict reads of one record. `v` must be an object or null (null reads as all-empty);
// otherwise the first read reports the type mismatch. After the reads, Err() holds the
// first failure ("json: cannot unmarshal string into field State.schema of type int").
class Reader {
 public:
  Reader(const Json& v, std::string_view record);

  Reader& Str(std::string_view key, std::string& out);
  Reader& Bool(std::string_view key, bool& out);
  Reader& Int(std::string_view key, int64_t& out);
  Reader& Int(std::string_view key, int& out);
  Reader& Float(std::string_view key, double& out);
  Reader& Time(std::string_view key, base::Time& out);
  // The member's JSON text (compact); empty when absent or null.
  Reader& Raw(std::string_view key, std::string& out);
  // Calls fn with the member when it is present and not null; fn's error fails the record.
  Reader& Custom(std::string_view key, const std::function<Error(const Json&)>& fn);

  const Error& Err() const { return err_; }
  // The member or nullptr (absent, null, or the record is not an object).
  const Json* Get(std::string_view key) const;

 private:
  Reader& Mismatch(std::string_view key, const Json& got, std::string_view want);

  const Json* obj_ = nullptr;
  std::string record_;
  Error err_;
};

// Integer check shared with Reader: an integral JSON number that fits int64 (not 600.0).
bool JsonToInt64(const Json& v, int64_t& out);

}  // namespace marvek::base
