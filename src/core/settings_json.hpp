// Field tables of settings.json and its nested records, their readers, and
// the writer of the file.
//
// Every record here is read by the strict rules of json_reader.hpp: a
// missing key takes the member's default, only `name` of Agency and Device
// is required, null only where the member is optional. Keys are written in
// table order, every absent optional value as null; folderStats by path in
// ascending byte order, a path given twice keeping its last value.
#pragma once

#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/settings.hpp"

namespace tessaro {

template <>
struct JsonRecord<Agency> {
  static constexpr std::string_view name = "struct Agency";
  static const std::vector<JsonField<Agency>>& fields();
};

template <>
struct JsonRecord<Device> {
  static constexpr std::string_view name = "struct Device";
  static const std::vector<JsonField<Device>>& fields();
};

template <>
struct JsonRecord<Markers> {
  static constexpr std::string_view name = "struct Markers";
  static const std::vector<JsonField<Markers>>& fields();
};

template <>
struct JsonRecord<Stats> {
  static constexpr std::string_view name = "struct Stats";
  static const std::vector<JsonField<Stats>>& fields();
};

template <>
struct JsonRecord<FolderStats> {
  static constexpr std::string_view name = "struct FolderStats";
  static const std::vector<JsonField<FolderStats>>& fields();
};

template <>
struct JsonRecord<Change> {
  static constexpr std::string_view name = "struct Change";
  static const std::vector<JsonField<Change>>& fields();
};

template <>
struct JsonRecord<Settings> {
  static constexpr std::string_view name = "struct Settings";
  static const std::vector<JsonField<Settings>>& fields();
};

// settings.json is read through this (load_json too): the file must hold an
// object. The array form that a record may take elsewhere would read "[]",
// or any short array, as a whole settings record of defaults, so a file
// that is not an object is damaged like any other. Nested records keep
// their array form.
template <>
[[nodiscard]] Result<Settings> read_json<Settings>(std::string_view text);

// The reader of settings.json. A refusal rejects the whole file.
[[nodiscard]] Result<Settings> deserialize_settings(std::string_view text);

// Agency and Markers also arrive inside the portal's pairing and status
// answers; those readers pass the parsed node and the answer's text (for the
// error position).
[[nodiscard]] Result<Agency> deserialize_agency(std::string_view text);
[[nodiscard]] Result<Agency> deserialize_agency(const JsonNode& node, std::string_view text);
[[nodiscard]] Result<Markers> deserialize_markers(std::string_view text);
[[nodiscard]] Result<Markers> deserialize_markers(const JsonNode& node, std::string_view text);

}  // namespace tessaro
